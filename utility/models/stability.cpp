/*
 * Computes waveform-log statistics. block_band returns a float mean, population deviation and m
 * -/+ 3s band for a contiguous array. stability_figures analyses the newest samples of a
 * ring-buffer column together with the matching ambient column. It walks the ring twice through a
 * shared helper: first for the extremes and sums, then for the squared deviations about the
 * finished mean.
 */
#include "utility/models/stability.h"

#include <algorithm>
#include <cmath>

namespace kqr {

namespace {

// Calls f(value, ambient) for samples first .. first + n - 1, walking the ring
// in at most two contiguous runs so the loop carries no modulo.
template <typename F>
void for_each_sample(const SampleColumn& v, const SampleColumn& a, int first, int n, F f) {
    // The ambient column shares the value column's start and capacity; only its records, stride
    // and column are its own. For example, with capacity 10, start 8, first 0 and n = 5, the walk
    // covers indices 8-9 and then 0-2.
    int index = (v.start + first) % v.capacity;
    while (n > 0) {
        const int run = std::min(n, v.capacity - index);
        const float* pv = v.records + static_cast<std::size_t>(index) * v.stride + v.column;
        const float* pa = a.records + static_cast<std::size_t>(index) * a.stride + a.column;
        for (int i = 0; i < run; ++i)
            f(pv[static_cast<std::size_t>(i) * v.stride],
              pa[static_cast<std::size_t>(i) * a.stride]);
        n -= run;
        index = 0;
    }
}

}  // namespace

BlockBand block_band(const float* values, int count) {
    BlockBand band;
    // A count of 0 or less returns the all-zero band.
    if (count <= 0) return band;
    float sum = 0;
    for (int i = 0; i < count; ++i) sum += values[i];
    band.mean = sum / static_cast<float>(count);
    float squares = 0;
    for (int i = 0; i < count; ++i) {
        const float d = values[i] - band.mean;
        squares += d * d;
    }
    band.deviation = std::sqrt(squares / static_cast<float>(count));
    band.lower = band.mean - 3 * band.deviation;
    band.upper = band.mean + 3 * band.deviation;
    return band;
}

StabilityFigures stability_figures(const SampleColumn& value, const SampleColumn& ambient,
                                   int count, int wanted) {
    StabilityFigures r;
    // Returns the initial figures: count 0 and extremes of -5000 and 5000.
    if (count <= 0 || wanted <= 0) return r;
    r.count = std::min(count, wanted);
    // For example, count 1000 and wanted 720 analyse samples 280 to 999.
    r.first = count - r.count;

    // Both sums in double: over 72 hours of samples a 32-bit sum loses a tenth
    // of a degree of the average.
    double sum = 0;
    double ambient_sum = 0;
    for_each_sample(value, ambient, r.first, r.count, [&](float v, float a) {
        r.highest = std::max(r.highest, v);
        r.lowest = std::min(r.lowest, v);
        r.ambient_highest = std::max(r.ambient_highest, a);
        r.ambient_lowest = std::min(r.ambient_lowest, a);
        sum += v;
        ambient_sum += a;
    });
    r.mean = sum / r.count;
    r.ambient_average = ambient_sum / r.count;

    double squares = 0;
    const double mean = r.mean;
    for_each_sample(value, ambient, r.first, r.count, [&](float v, float) {
        // Each difference is rounded to float before it is squared and summed in double.
        const float d = static_cast<float>(v - mean);
        squares += static_cast<double>(d) * d;
    });
    r.deviation = std::sqrt(squares / r.count);
    r.stability = 3 * r.deviation;
    return r;
}

}  // namespace kqr
