// Block bands and stability figures on series whose answers are known by hand.

#include <gtest/gtest.h>

#include <vector>

#include "utility/models/stability.h"

namespace kqr {
namespace {

// A constant series has deviation 0 and both band edges on the value. The 20/22 alternation gives
// mean 21, deviation 1 and the band 21 ∓ 3 × 1, from 18 to 24.
TEST(BlockBand, ConstantAndAlternatingSeries) {
    const std::vector<float> constant(120, 25.125f);
    const BlockBand c = block_band(constant.data(), 120);
    EXPECT_EQ(c.lower, 25.125f);
    EXPECT_EQ(c.upper, 25.125f);
    EXPECT_EQ(c.deviation, 0.0f);

    std::vector<float> alternating;
    for (int i = 0; i < 120; ++i) alternating.push_back(i % 2 ? 22.0f : 20.0f);
    const BlockBand a = block_band(alternating.data(), 120);
    EXPECT_FLOAT_EQ(a.mean, 21.0f);
    EXPECT_FLOAT_EQ(a.deviation, 1.0f) << "population deviation, divisor n";
    EXPECT_FLOAT_EQ(a.lower, 18.0f);
    EXPECT_FLOAT_EQ(a.upper, 24.0f);
}

// Records of two values (value, ambient) in a ring of the given capacity,
// the oldest at start.
struct Ring {
    // Two floats per slot, value then ambient. Slots never written hold -999, which would show in
    // any figure that read them.
    std::vector<float> data;
    int capacity;
    int start;
    Ring(const std::vector<float>& values, float ambient, int capacity, int start)
        : data(2 * capacity, -999.0f), capacity(capacity), start(start) {
        for (std::size_t i = 0; i < values.size(); ++i) {
            // Example: capacity 1000 and start 777 put value 222 in slot 999 and value 223 in slot
            // 0.
            const std::size_t slot = (start + i) % capacity;
            data[2 * slot] = values[i];
            // Ambient cycles through ambient, ambient + 1 and ambient + 2.
            data[2 * slot + 1] = ambient + static_cast<float>(i % 3);
        }
    }
    // Both views share the buffer, capacity and start and differ only in the last field: 0 for the
    // value slot, 1 for the ambient slot.
    SampleColumn value() const { return {data.data(), 2, capacity, start, 0}; }
    SampleColumn ambient() const { return {data.data(), 2, capacity, start, 1}; }
};

TEST(StabilityFigures, AlternatingSeriesGivesMeanDeviationAndStability) {
    std::vector<float> v;
    for (int i = 0; i < 720; ++i) v.push_back(i % 2 ? 22.0f : 20.0f);
    const Ring ring(v, 24.0f, 720, 0);
    // Ambient 24, 25, 26 repeats evenly over 720 samples, so highest 26, lowest 24 and average 25;
    // stability is three times the deviation.
    const StabilityFigures f = stability_figures(ring.value(), ring.ambient(), 720, 720);
    EXPECT_DOUBLE_EQ(f.mean, 21.0);
    EXPECT_DOUBLE_EQ(f.deviation, 1.0);
    EXPECT_DOUBLE_EQ(f.stability, 3.0);
    EXPECT_EQ(f.highest, 22.0f);
    EXPECT_EQ(f.lowest, 20.0f);
    EXPECT_EQ(f.ambient_highest, 26.0f);
    EXPECT_EQ(f.ambient_lowest, 24.0f);
    EXPECT_NEAR(f.ambient_average, 25.0f, 1e-5);
}

TEST(StabilityFigures, ThePeriodTakesTheNewestSamplesOrAllThereAre) {
    // 280 old samples at 100 that a wrong window would pull into the mean.
    struct Case {
        int count, wanted, first, analysed;
    };
    // 1000 samples wanting 720 start at 280 and skip the 280 at 100. 500 samples wanting 720 take
    // all 500 from 0; count − 720 is negative there, so none of them is 100.
    for (const Case c : {Case{1000, 720, 280, 720}, Case{500, 720, 0, 500}}) {
        std::vector<float> v;
        for (int i = 0; i < c.count; ++i)
            v.push_back(i < c.count - 720 ? 100.0f : (i % 2 ? 22.0f : 20.0f));
        const Ring ring(v, 25.0f, c.count, 0);
        const StabilityFigures f =
            stability_figures(ring.value(), ring.ambient(), c.count, c.wanted);
        EXPECT_EQ(f.first, c.first);
        EXPECT_EQ(f.count, c.analysed);
        EXPECT_DOUBLE_EQ(f.mean, 21.0) << c.count << " samples";
    }
}

TEST(StabilityFigures, AWrappedRingGivesTheSameFiguresAsAStraightOne) {
    std::vector<float> v;
    // Values from 20.000 to 20.100 in an uneven order, so reading in a different order or window
    // changes the figures.
    for (int i = 0; i < 900; ++i) v.push_back(20.0f + 0.001f * static_cast<float>((i * 37) % 101));
    const Ring straight(v, 25.0f, 1000, 0);
    // Start 777 wraps after 223 samples; the exact equalities below need the wrapped ring read in
    // the same oldest-first order.
    const Ring wrapped(v, 25.0f, 1000, 777);
    const StabilityFigures a = stability_figures(straight.value(), straight.ambient(), 900, 720);
    const StabilityFigures b = stability_figures(wrapped.value(), wrapped.ambient(), 900, 720);
    EXPECT_EQ(a.mean, b.mean);
    EXPECT_EQ(a.deviation, b.deviation);
    EXPECT_EQ(a.highest, b.highest);
    EXPECT_EQ(a.lowest, b.lowest);
    EXPECT_EQ(a.ambient_average, b.ambient_average);
}

TEST(StabilityFigures, SeventyTwoHoursAverageWithinTheRangeOfTheirSamples) {
    // 72 hours at two samples a second; sums this long lose whole degrees in
    // 32-bit floats.
    const int n = 72 * 3600 * 2;
    std::vector<float> v(n);
    for (int i = 0; i < n; ++i) v[i] = 40.0f + 0.01f * static_cast<float>(i % 3);
    // Ambient 0 makes the constructor's cycle 0, 1, 2; the loop below overwrites it.
    Ring ring(v, 0, n, 5);
    for (int i = 0; i < n; ++i)  // ambient 25.36, 25.37, 25.38, ...
        ring.data[2 * ((5 + i) % n) + 1] = 25.36f + 0.01f * static_cast<float>(i % 3);
    const StabilityFigures f = stability_figures(ring.value(), ring.ambient(), n, n);
    EXPECT_GE(f.ambient_average, 25.36f);
    EXPECT_LE(f.ambient_average, 25.38f);
    EXPECT_NEAR(f.ambient_average, 25.37, 1e-4);
    // Values 40, 40.01 and 40.02 repeat evenly, so the mean is 40.01.
    EXPECT_NEAR(f.mean, 40.01, 1e-4);
}

TEST(StabilityFigures, NoSamplesLeaveTheStartingValues) {
    const Ring ring({}, 0, 10, 0);
    const StabilityFigures f = stability_figures(ring.value(), ring.ambient(), 0, 720);
    EXPECT_EQ(f.count, 0);
    // With count 0, highest and lowest keep -5000 and 5000.
    EXPECT_EQ(f.highest, -5000.0f);
    EXPECT_EQ(f.lowest, 5000.0f);
}

TEST(StabilityFigures, AConstantSeriesIsPerfectlyStable) {
    const Ring ring(std::vector<float>(720, 37.25f), 25.0f, 720, 0);
    const StabilityFigures f = stability_figures(ring.value(), ring.ambient(), 720, 720);
    EXPECT_EQ(f.deviation, 0.0);
    EXPECT_EQ(f.stability, 0.0);
}

}  // namespace
}  // namespace kqr
