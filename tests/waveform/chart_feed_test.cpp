// How the page feeds the chart: columns fed one by one equal a full
// recomputation, the trace grows from the right, scales and the time grid.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "utility/operations/format_text.h"
#include "utility/pages/logging/chart_control.h"
#include "waveform_rig.h"

namespace kqr::test {
namespace {

using namespace waveform;

// Each test builds its own rig: a history cleared at t0, a heap-held chart model, a chart laid out
// at 820 by 400, and view values in which traces 0, 1 and 6 are shown and all others are hidden.
struct ChartRig {
    std::unique_ptr<WaveformHistory> history = std::make_unique<WaveformHistory>();
    std::unique_ptr<ChartModel> model = std::make_unique<ChartModel>();
    WaveformChart chart;
    WaveformValues values;
    // Samples are stamped t0 + i / 2, so with t0 at local 10:00:00 two samples share each second.
    std::time_t t0 = local_at(10, 0, 0);

    ChartRig() {
        history->clear(t0);
        // The chart must be initialised before any update, because initialise sets plot_left and
        // plot_right, which columns() and every column index depend on.
        chart.initialise(*model, 820, 400);
        // Traces 0 and 1 are CH1 and CH2, and trace 6 is source 1, named "Tpoint CH1" in the
        // legend; the auto-scale test relies on CH6 (index 5) staying hidden.
        values.traces = {true, true,  false, false, false, false,
                         true, false, false, false, false, false};
    }
    // Counts plot columns inclusively: a plot from x 10 to x 19 has 10 columns.
    int columns() const { return model->plot_right - model->plot_left + 1; }

    // Sample i: slow waves per channel so that columns differ.
    void add(int i) {
        // Zero-initialised, so any field not set below reads 0.
        std::array<float, kRecordValues> r{};
        for (int c = 0; c < 6; ++c) {
            // Channel c swings around 25 + c, so CH1 stays within 24..26 and CH6 within 29..31.
            r[kTemperature + c] = 25 + c + std::sin(0.01f * i + c);
            r[kVoltage + c] = std::cos(0.013f * i + c);
            r[kCurrent + c] = 0.5f * std::sin(0.007f * i);
        }
        // Source s sits at 30 + s with a ±0.1 ripple, so source 1 never goes above 30.1.
        for (int s = 0; s < 7; ++s) r[kSource + s] = 30 + s + 0.1f * std::sin(0.02f * i);
        r[kTotalPower] = 5 + std::sin(0.003f * i);
        r[kAmbient] = 24;
        // make_room runs before every append; in the dropping test, passing kMaxSamples this way
        // leaves dropped() at kDropSamples.
        history->make_room();
        // Integer division: samples 0 and 1 share stamp t0, samples 2 and 3 share t0 + 1.
        history->append(r.data(), t0 + i / 2);
    }
};

// The offset is asserted first because the column loop starts at a's offset; if b's offset
// differed, the loop would compare empty columns against filled ones.
void expect_same(const ChartModel& a, const ChartModel& b, int columns) {
    ASSERT_EQ(a.first_column_offset, b.first_column_offset);
    EXPECT_EQ(a.band_top_value, b.band_top_value);
    EXPECT_EQ(a.band_bottom_value, b.band_bottom_value);
    EXPECT_EQ(a.grid_x, b.grid_x);
    for (int c = a.first_column_offset; c < columns; ++c) {
        for (int t = 0; t < ChartModel::kTraces; ++t) {
            ASSERT_EQ(a.temperature[t][c].lo, b.temperature[t][c].lo) << t << " " << c;
            ASSERT_EQ(a.temperature[t][c].hi, b.temperature[t][c].hi) << t << " " << c;
        }
        for (int t = 0; t < ChartModel::kChannelTraces; ++t) {
            ASSERT_EQ(a.voltage[t][c].lo, b.voltage[t][c].lo);
            ASSERT_EQ(a.current[t][c].hi, b.current[t][c].hi);
        }
        ASSERT_EQ(a.power[c].lo, b.power[c].lo);
    }
}

// The incremental path (one update with false after each sample) must match a single update with
// true over the same samples, at views 0 and 2.
TEST(ChartFeed, ColumnsFedTickByTickEqualAFullRecomputation) {
    for (int view : {0, 2}) {
        ChartRig rig;
        rig.values.view_window = view;
        for (int i = 0; i < 1500; ++i) {
            rig.add(i);
            rig.chart.update(*rig.history, rig.values, *rig.model, false);
        }
        ChartRig full;
        // Copying the values gives both rigs the same view window and the same shown traces.
        full.values = rig.values;
        for (int i = 0; i < 1500; ++i) full.add(i);
        full.chart.update(*full.history, full.values, *full.model, true);
        expect_same(*rig.model, *full.model, rig.columns());
    }
}

TEST(ChartFeed, DroppingTheOldestSamplesRescansOnlyTheirColumns) {
    // A chart wide enough to show the oldest samples in the 72-hour window.
    ChartRig rig;
    // Re-initialising at width 1100 widens the plot, and view 7 is the 72-hour window, so the
    // oldest samples fall inside the plot.
    rig.chart.initialise(*rig.model, 1100, 400);
    rig.values.view_window = 7;
    int i = 0;
    // The history fills to five short of kMaxSamples, gets one full update, then ten incremental
    // updates cross the limit.
    for (; i < kMaxSamples - 5; ++i) rig.add(i);
    rig.chart.update(*rig.history, rig.values, *rig.model, true);
    for (int n = 0; n < 10; ++n, ++i) {
        rig.add(i);
        rig.chart.update(*rig.history, rig.values, *rig.model, false);
    }
    ASSERT_EQ(rig.history->dropped(), kDropSamples);
    // A positive offset proves the columns emptied by the drop are inside the plot, so the rescan
    // is really exercised.
    ASSERT_GT(rig.model->first_column_offset, 0) << "the oldest kept sample is on the chart";

    ChartRig full;
    full.chart.initialise(*full.model, 1100, 400);
    full.values = rig.values;
    // The reference rig appends the same i samples through make_room too, so it drops the same
    // oldest samples.
    for (int n = 0; n < i; ++n) full.add(n);
    full.chart.update(*full.history, full.values, *full.model, true);
    expect_same(*rig.model, *full.model, rig.columns());
}

TEST(ChartFeed, TheTraceGrowsFromTheRight) {
    ChartRig rig;
    for (int i = 0; i < 10; ++i) rig.add(i);
    rig.chart.update(*rig.history, rig.values, *rig.model, false);
    // At view 0, with one sample a column, ten samples take the ten rightmost columns.
    EXPECT_EQ(rig.model->first_column_offset, rig.columns() - 10);
    rig.values.view_window = 1;  // 2 samples a column
    rig.add(10);
    rig.chart.update(*rig.history, rig.values, *rig.model, true);
    // At two samples a column, 11 samples need ceil(11 / 2) = 6 columns.
    EXPECT_EQ(rig.model->first_column_offset, rig.columns() - 6);
    for (int i = 11; i < 3000; ++i) rig.add(i);
    // 3000 samples at two a column need 1500 columns, more than an 820-wide chart holds, so the
    // trace starts at the left edge.
    rig.chart.update(*rig.history, rig.values, *rig.model, false);
    EXPECT_EQ(rig.model->first_column_offset, 0) << "a full screen";
}

TEST(ChartFeed, AutoScaleEnclosesTheVisibleTracesOnly) {
    ChartRig rig;
    for (int i = 0; i < 500; ++i) rig.add(i);
    rig.chart.update(*rig.history, rig.values, *rig.model, false);
    const ChartModel& m = *rig.model;
    // Visible: CH1 (24.2..26.0), CH2 and source 1 (~30); CH6 at ~31 is hidden.
    const float top = m.band_top_value[0], bottom = m.band_bottom_value[0];
    // Both band limits must be multiples of 0.0005, within 1e-4.
    EXPECT_NEAR(std::remainder(top, 0.0005f), 0, 1e-4);
    EXPECT_NEAR(std::remainder(bottom, 0.0005f), 0, 1e-4);
    // The bottom has to reach CH1's minimum of 24; the 0.2 is margin.
    EXPECT_LE(bottom, 24.0f + std::sin(0.0f) + 0.2f);
    // Source 1 peaks at 30.1, so the top must cover it; CH6 reaches about 31, and a top under 30.2
    // shows it was left out.
    EXPECT_GE(top, 30.09f);
    EXPECT_LT(top, 30.2f) << "hidden traces do not widen the scale";
    for (int c = m.first_column_offset; c < rig.columns(); ++c)
        for (int t : {0, 1, 6}) {
            // band_top, band_bottom and the trace lo/hi values are pixel rows, where y grows
            // downward, so the higher value has the smaller row and every trace stays between the
            // band's rows.
            EXPECT_GE(m.temperature[t][c].hi, m.band_top[0]);
            EXPECT_LE(m.temperature[t][c].lo, m.band_bottom[0]);
            EXPECT_LE(m.temperature[t][c].hi, m.temperature[t][c].lo) << "hi is the higher value";
        }
    // Power values here run from 4 to 6, and the bottom of band 3 must not go below zero.
    EXPECT_GE(m.band_bottom_value[3], 0.0f);

    rig.values.auto_scale = false;
    rig.values.max = 40;
    rig.values.min = 20;
    // After switching to a manual scale, a full update applies min and max exactly as given.
    rig.chart.update(*rig.history, rig.values, *rig.model, true);
    EXPECT_EQ(m.band_top_value[0], 40.0f);
    EXPECT_EQ(m.band_bottom_value[0], 20.0f);
}

TEST(ChartFeed, TheCursorShowsTheTimeAndValuesOfTheShownTracesInItsColumn) {
    ChartRig rig;
    for (int i = 0; i < 500; ++i) rig.add(i);
    rig.chart.update(*rig.history, rig.values, *rig.model, false);
    const ChartModel& m = *rig.model;
    // Six minutes a screen: a sample a column, the newest at plot right. Ten
    // columns back is sample 489, five seconds before the latest (10:04:09).
    const float* r = rig.history->record(489);
    // The time comes first, then each shown trace in trace order with its own precision and units,
    // then the total power.
    const std::string expected =
        "10:04:04" +
        format_text("   TEC_CH1 %.4f C %.3f V %.3f A", r[kTemperature], r[kVoltage], r[kCurrent]) +
        format_text("   TEC_CH2 %.4f C %.3f V %.3f A", r[kTemperature + 1], r[kVoltage + 1],
                    r[kCurrent + 1]) +
        format_text("   Tpoint CH1 %.4f C", r[kSource]) +
        format_text("   Total Power %.2f W", r[kTotalPower]);
    EXPECT_EQ(rig.chart.values_at(*rig.history, m, m.plot_right - 10), expected);
    EXPECT_EQ(m.trace_name[6], "Tpoint CH1") << "the legend names source 1 after its selection";

    // first is the leftmost pixel x holding a sample; one column left of it, points outside the
    // plot and a negative x all give an empty string.
    const int first = m.plot_left + m.first_column_offset;
    EXPECT_NE(rig.chart.values_at(*rig.history, m, first), "");
    for (int x : {first - 1, m.plot_left - 5, m.plot_right + 1, -1})
        EXPECT_EQ(rig.chart.values_at(*rig.history, m, x), "") << "no sample at x " << x;
}

TEST(ChartFeed, AFlatZeroPowerTraceStillGetsAScale) {
    ChartRig rig;
    std::array<float, kRecordValues> r{};
    // All-zero records are appended straight to the history, bypassing make_room, so every trace
    // is flat at 0.
    for (int i = 0; i < 20; ++i) rig.history->append(r.data(), rig.t0);
    rig.chart.update(*rig.history, rig.values, *rig.model, false);
    EXPECT_GT(rig.model->band_top_value[3], rig.model->band_bottom_value[3])
        << "a top value of 0 would blank the whole chart";
    EXPECT_GT(rig.model->band_top_value[0], rig.model->band_bottom_value[0]);
}

// At view 0 a grid line falls every minute, 120 columns apart. At view 4 one falls every 80
// minutes, at 40 s a column: from 10:07:30, the 09:20 mark is 2850 s back, which is 71 columns.
TEST(ChartFeed, TimeGridLabelsEveryKMinutes) {
    struct Case {
        int view;
        int hour, minute, second;
        int columns_back;
        const char* labels[6];
    };
    const Case cases[] = {
        {0, 10, 7, 30, 60, {"10:07", "10:06", "10:05", "10:04", "10:03", "10:02 [hh:mm]"}},
        {4, 10, 7, 30, 71, {"09:20", "08:00", "06:40", "05:20", "04:00", "02:40 [hh:mm]"}},
        {4, 0, 30, 0, 45, {"00:00", "22:40", "21:20", "20:00", "18:40", "17:20 [hh:mm]"}},
    };
    for (const Case& c : cases) {
        ChartRig rig;
        // Clearing at the new t0 puts the single sample, and so the right edge, at that case's
        // time.
        rig.t0 = local_at(c.hour, c.minute, c.second);
        rig.history->clear(rig.t0);
        rig.add(0);
        rig.values.view_window = c.view;
        rig.chart.update(*rig.history, rig.values, *rig.model, true);
        const ChartModel& m = *rig.model;
        EXPECT_EQ(m.grid_x[0], m.plot_right - c.columns_back) << c.hour << ":" << c.minute;
        for (int j = 0; j < 6; ++j) {
            // Successive grid lines step 120 columns leftward, and labels step back one interval
            // each, across midnight in the third case.
            EXPECT_EQ(m.grid_x[j], m.grid_x[0] - 120 * j);
            EXPECT_EQ(m.grid_label[j], c.labels[j]) << j;
        }
    }
    // A plot about 500 columns wide at view 0 from 10:00: marks at 10:00, 09:59 and so on put
    // 09:57 at index 3, inside the plot, and 09:56 at index 4, left of it.
    ChartRig narrow;
    narrow.chart.initialise(*narrow.model, 500 + ChartModel::kLegendWidth, 400);
    narrow.add(0);
    narrow.chart.update(*narrow.history, narrow.values, *narrow.model, true);
    EXPECT_GT(narrow.model->grid_x[3], narrow.model->plot_left);
    EXPECT_EQ(narrow.model->grid_label[3], "09:57");
    EXPECT_LT(narrow.model->grid_x[4], narrow.model->plot_left);
    EXPECT_EQ(narrow.model->grid_label[4], "09:56 [hh:mm]") << "left of the plot: with its unit";
}

}  // namespace
}  // namespace kqr::test
