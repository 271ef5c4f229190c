#pragma once

// Statistics of the waveform log: the per-block bands of the summary file and
// the stability figures of a recent span. No Qt, so the page, its dialog and
// kqr_tool share the same arithmetic.

#include <cstddef>

namespace kqr {

// Samples per column of the eight view windows and analysis periods ("6 Minutes"
// .. "72 Hours"); a period is 720 columns.
constexpr int kPeriodCount = 8;
constexpr int kPeriodSamplesPerColumn[kPeriodCount] = {1, 2, 5, 10, 80, 240, 480, 720};
constexpr int kPeriodColumns = 720;
constexpr int period_samples(int period) {
    return kPeriodColumns * kPeriodSamplesPerColumn[period];
}

// Mean and population deviation of one block column, in 32-bit floats as the
// summary file has always been computed, and its m -/+ 3s band.
struct BlockBand {
    float mean = 0;
    float deviation = 0;
    float lower = 0;
    float upper = 0;
};
BlockBand block_band(const float* values, int count);

// One column of a ring of fixed-size records: sample i (0 = oldest) is
// records[((start + i) % capacity) * stride + column].
struct SampleColumn {
    const float* records = nullptr;
    int stride = 0;
    int capacity = 0;
    int start = 0;
    int column = 0;
};

// The figures of the last `wanted` of `count` samples (all when fewer exist).
struct StabilityFigures {
    int first = 0;  // index of the first analysed sample
    int count = 0;  // samples analysed
    double mean = 0;
    double deviation = 0;  // population, divisor count
    double stability = 0;  // 3 x deviation
    float highest = -5000;
    float lowest = 5000;
    double ambient_average = 0;
    float ambient_highest = -5000;
    float ambient_lowest = 5000;
};
// count == 0 gives the initial figures with count 0.
StabilityFigures stability_figures(const SampleColumn& value, const SampleColumn& ambient,
                                   int count, int wanted);

}  // namespace kqr
