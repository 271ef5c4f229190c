/*
 * Computes a temperature coefficient for each analog input from a log of chip temperatures and raw
 * readings. The last records, up to 100, give a base temperature (the mean chip temperature) and a
 * base reading per input. Every record more than 2 C from that base adds (reading − base) /
 * reading per degree to an average. The pull-high resistor's share is then subtracted; it comes
 * from the sensor resistance that the base reading implies. The text helpers format the results
 * and the over-range warning for the dialog.
 */
#include "utility/models/adc_coefficient.h"

#include <algorithm>
#include <cmath>

#include "utility/models/model_text.h"

namespace kqr::models {

namespace {

constexpr int kBaseWindow = 100;         // records at the end that give the base
constexpr double kFullScale = 16777216;  // 24 bits
constexpr long kTopCode = 16777215;
constexpr double kInputResistance = 387000;  // the input's own resistance, ohm
constexpr double kMaxSensor = 5000000;
constexpr double kBand = 2;  // C around the base temperature that tells nothing

// Zero, negative readings and values from 16777216 up are rejected. The top code 16777215 still
// counts as valid.
bool valid(long reading) {
    return reading > 0 && reading < static_cast<long>(kFullScale);
}

// The sensor-side resistance the base reading stands for, at least 10 ohm.
double sensor_resistance(double base, double pull_high) {
    const double x = base / 1.038;
    double rs = 0;
    // When x ≤ 2, rs stays 0 and the 10 ohm floor is returned.
    if (x > 2) {
        // c is clamped to a small positive value so that r stays finite when x reaches full scale.
        const double c = std::max(kFullScale / x - 1, 0.000001);
        const double r = pull_high / c;
        // This removes the input resistance from r as if the two were in parallel: r = 193500
        // gives 1 / (1/193500 − 1/387000) = 387000. An r at or above the input resistance is
        // capped at 5,000,000.
        rs = kInputResistance > r ? std::min(1 / (1 / r - 1 / kInputResistance), kMaxSensor)
                                  : kMaxSensor;
    }
    return std::max(rs, 10.0);
}

}  // namespace

AdcCoefficients adc_coefficients(const AdcLog& log, double pull_high, double tcr_ppm) {
    AdcCoefficients out;
    const int n = static_cast<int>(log.chip.size());
    // A log shorter than 100 records uses all of them, and an empty log leaves tb at 0.
    const int from = std::max(0, n - kBaseWindow);
    double tb = 0;
    for (int i = from; i < n; ++i) tb += log.chip[static_cast<std::size_t>(i)];
    if (n > from) tb /= n - from;
    for (int k = 0; k < kAdcInputs; ++k) {
        const auto& r = log.readings[static_cast<std::size_t>(k)];
        long long sum = 0;
        int count = 0, at_top = 0;
        for (int i = from; i < n; ++i)
            if (valid(r[static_cast<std::size_t>(i)])) {
                sum += r[static_cast<std::size_t>(i)];
                ++count;
                if (r[static_cast<std::size_t>(i)] == kTopCode) ++at_top;
            }
        out.at_full_scale[static_cast<std::size_t>(k)] = count > 0 && at_top == count;
        // Without any valid reading in the window, the base falls back to 100000.
        const long base = count > 0 ? static_cast<long>(sum / count) : 100000;
        double tco = 0;
        int used = 0;
        // The slope uses every record, not only the base window.
        for (int i = 0; i < n; ++i) {
            const double t = log.chip[static_cast<std::size_t>(i)];
            const long reading = r[static_cast<std::size_t>(i)];
            // Records within 2 C of tb are skipped so that a tiny difference does not inflate the
            // quotient. For example, tb 25, t 35, reading 1010000 and base 1000000 add
            // (10000/1010000)/10 ≈ 0.00099.
            if (std::fabs(t - tb) <= kBand || !valid(reading)) continue;
            tco += (static_cast<double>(reading - base) / static_cast<double>(reading)) / (t - tb);
            ++used;
        }
        if (used > 0) tco /= used;
        const double rx = sensor_resistance(static_cast<double>(base), pull_high);
        const double rh = (-pull_high / rx * tcr_ppm * 0.000001) /
                          (pull_high / rx + pull_high / kInputResistance + 1);
        out.pull_high[static_cast<std::size_t>(k)] = rh;
        out.result[static_cast<std::size_t>(k)] = tco - rh;
    }
    return out;
}

std::string coefficients_text(const std::array<double, kAdcInputs>& v) {
    // Each value is printed with 7 decimals in a 10-wide field, separated by commas.
    return format_text("%10.7f,%10.7f,%10.7f,%10.7f,%10.7f,%10.7f,%10.7f,%10.7f", v[0], v[1], v[2],
                       v[3], v[4], v[5], v[6], v[7]);
}

std::string pull_high_text(const std::array<double, kAdcInputs>& v) {
    return "RH_TCR " + coefficients_text(v);
}

std::string full_scale_text(const std::array<bool, kAdcInputs>& at_full_scale) {
    std::string inputs;
    for (int k = 0; k < kAdcInputs; ++k)
        if (at_full_scale[static_cast<std::size_t>(k)]) inputs += format_text(" A%d", k + 1);
    if (inputs.empty()) return "";
    return "Full scale (over range) in the last 100 records:" + inputs +
           ". Their results are not coefficients; record them again at a lower gain.";
}

}  // namespace kqr::models
