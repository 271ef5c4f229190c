// The value axis of the Wave form chart: ticks on round values (1, 2 or 5
// times a power of ten) inside the band, never more than it has room for and
// never fewer than two.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utility/operations/logging/value_axis.h"

namespace kqr::test {
namespace {

std::string listed(const std::vector<double>& values, int decimals) {
    std::string text;
    char value[32];
    for (double v : values) {
        std::snprintf(value, sizeof value, "%s%.*f", text.empty() ? "" : " ", decimals, v);
        text += value;
    }
    return text;
}

TEST(ValueAxis, BandsGetTicksOnRoundValues) {
    const struct Case {
        double bottom, top;
        int most;
        const char* ticks;
    } cases[] = {
        {45.829, 46.3, 6, "45.9 46.0 46.1 46.2 46.3"},  // a logged temperature
        {0, 100, 6, "0 20 40 60 80 100"},
        {24.1835, 30.0915, 6, "25 26 27 28 29 30"},
        {24.1835, 30.0915, 4, "26 28 30"},
        {-0.013, 0.021, 4, "-0.01 0.00 0.01 0.02"},
        {-20, 20, 3, "-20 0 20"},  // the voltage band's defaults
        {1234, 5678, 6, "2000 3000 4000 5000"},
        {0, 3.7, 2, "0 2"},          // the power band has room for two
        {0.51, 0.93, 2, "0.6 0.8"},  // a step of 0.5 would leave one tick
        {24.9995, 25.0005, 6, "24.9996 24.9998 25.0000 25.0002 25.0004"},  // a flat trace
        {-12.5, -12.25, 6, "-12.50 -12.45 -12.40 -12.35 -12.30 -12.25"},
    };
    for (const Case& c : cases) {
        const AxisTicks t = axis_ticks(c.bottom, c.top, c.most);
        EXPECT_EQ(listed(t.values, t.decimals), c.ticks) << c.bottom << ".." << c.top;
    }
}

TEST(ValueAxis, StepsAreOneTwoOrFiveTimesAPowerOfTen) {
    const struct Case {
        double span;
        int intervals;
        double step;
    } cases[] = {
        {1, 5, 0.2}, {1, 4, 0.5}, {1, 10, 0.1}, {0.0003, 3, 0.0001}, {7, 1, 10},
        {2, 1, 2},   {45, 5, 10}, {0, 5, 1},    {-6, 3, 2},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(round_step(c.span, c.intervals), c.step, c.step * 1e-9)
            << c.span << " in " << c.intervals;
}

}  // namespace
}  // namespace kqr::test
