#include "utility/operations/logging/value_axis.h"

#include <algorithm>
#include <cmath>

namespace kqr {

namespace {

// A little slack so that values a rounding error off a multiple count as on it.
constexpr double kSlack = 1e-9;

// The round steps next to step: 1 -> 2 -> 5 -> 10 and back.
double larger_step(double step) {
    return round_step(step * 1.5, 1);
}

double smaller_step(double step) {
    const double power = std::pow(10.0, std::floor(std::log10(step) + kSlack));
    const double m = step / power;
    return m > 4 ? 2 * power : m > 1.5 ? power : power / 2;
}

}  // namespace

double round_step(double span, int intervals) {
    const double raw = std::abs(span) / std::max(1, intervals);
    if (!(raw > 0) || !std::isfinite(raw)) return 1;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0})
        if (m * power >= raw * (1 - kSlack)) return m * power;
    return 10 * power;
}

int step_decimals(double step) {
    if (!(step > 0) || step >= 1 - kSlack) return 0;
    return static_cast<int>(std::ceil(-std::log10(step) - kSlack));
}

std::vector<double> tick_values(double bottom, double top, double step) {
    std::vector<double> values;
    if (!(step > 0) || !(top >= bottom)) return values;
    const double first = std::ceil(bottom / step - kSlack);
    const double last = std::floor(top / step + kSlack);
    for (double n = first; n <= last && values.size() < 1000; ++n)
        values.push_back(n == 0 ? 0.0 : n * step);  // no "-0"
    return values;
}

AxisTicks axis_ticks(double bottom, double top, int most) {
    AxisTicks ticks;
    most = std::max(2, most);
    double step = round_step(top - bottom, most);
    ticks.values = tick_values(bottom, top, step);
    // The count of multiples inside depends on where the ends fall: a step
    // up while there are too many, down while there are fewer than two.
    for (int tries = 0; tries < 8 && ticks.values.size() > static_cast<std::size_t>(most); ++tries)
        ticks.values = tick_values(bottom, top, step = larger_step(step));
    for (int tries = 0; tries < 8 && ticks.values.size() < 2 && top > bottom; ++tries)
        ticks.values = tick_values(bottom, top, step = smaller_step(step));
    ticks.step = step;
    ticks.decimals = step_decimals(step);
    return ticks;
}

}  // namespace kqr
