// Painting rules of the strip chart, checked on the rendered image.
#include <gtest/gtest.h>

#include <QImage>

#include "utility/pages/logging/chart_control.h"

namespace kqr {
namespace {

constexpr int kWidth = 640;
constexpr int kHeight = 480;

QRgb rgb(const Rgb& c) {
    return qRgb(c.r, c.g, c.b);
}

// Pixels of one exact colour inside a rectangle.
int count(const QImage& image, const QRect& area, QRgb colour) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF)) ++n;
    return n;
}

// Pixels that are neither background nor one of the given colours.
int inked(const QImage& image, const QRect& area) {
    int n = 0;
    const QRect r = area.intersected(image.rect());
    for (int y = r.top(); y <= r.bottom(); ++y)
        for (int x = r.left(); x <= r.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) != 0xFFFFFF) ++n;
    return n;
}

class ChartTest : public testing::Test {
  protected:
    ChartTest() : image(kWidth, kHeight, QImage::Format_RGB32) {
        model = std::make_unique<ChartModel>();
        model->load_page_defaults(kWidth, kHeight);
    }

    bool render() { return ChartControl::render(*model, image); }

    // A flat trace at row y over the whole plot.
    void flat(ChartModel::Columns& columns, int y) {
        for (auto& c : columns) c = {static_cast<std::int16_t>(y), static_cast<std::int16_t>(y)};
    }

    std::unique_ptr<ChartModel> model;
    QImage image;
};

TEST_F(ChartTest, NothingIsShownBeforeThePowerScaleIsSet) {
    model->band_top_value[3] = 0;
    flat(model->temperature[0], 100);
    EXPECT_FALSE(render());
    EXPECT_EQ(inked(image, image.rect()), 0);

    model->band_top_value[3] = 1000;
    EXPECT_TRUE(render());
    EXPECT_GT(count(image, image.rect(), rgb(model->trace_colour[0])), 400);
}

TEST_F(ChartTest, PageDefaultsGiveTheBandGeometry) {
    EXPECT_EQ(model->band_top[0], 10);
    EXPECT_EQ(model->band_bottom[0], kHeight / 2 - 20);
    EXPECT_EQ(model->band_bottom[1], 324);  // trunc(0.675 * 480)
    EXPECT_EQ(model->band_top[2], 334);
    EXPECT_EQ(model->band_bottom[2], 408);
    EXPECT_EQ(model->band_top[3], 418);
    EXPECT_EQ(model->band_bottom[3], kHeight - 2);
    EXPECT_EQ(model->plot_right, kWidth - 20 - ChartModel::kLegendWidth);
    EXPECT_EQ(model->trace_mask, 4095);
    EXPECT_EQ(model->trace_colour[11].g, 225);
}

TEST_F(ChartTest, GridLinesAndTheirLabels) {
    const QRgb grey = qRgb(128, 128, 128);
    model->grid_x = {model->plot_left, 300, model->plot_right - 30, 0, 0, 0};
    model->grid_label = {"left", "middle", "near right", "", "", ""};
    ASSERT_TRUE(render());

    // The line of grid x 300 runs from the top band to the bottom band.
    const int mid_y = (model->band_top[1] + model->band_bottom[1]) / 2 + 3;
    EXPECT_EQ(image.pixel(300, model->band_top[0] + 5) & 0xFFFFFF, grey & 0xFFFFFF);
    EXPECT_EQ(image.pixel(300, model->band_bottom[3] - 3) & 0xFFFFFF, grey & 0xFFFFFF);
    EXPECT_EQ(image.pixel(300, mid_y) & 0xFFFFFF, grey & 0xFFFFFF);

    // Its label sits right of it below the temperature band.
    const QRect label_area(302, model->band_bottom[0] + 1, 60, 14);
    EXPECT_GT(inked(image, label_area), 10);

    // Near plot right: line drawn, label not.
    const int near_x = model->plot_right - 30;
    EXPECT_EQ(image.pixel(near_x, model->band_top[0] + 5) & 0xFFFFFF, grey & 0xFFFFFF);
    const QRect near_label(near_x + 2, model->band_bottom[0] + 2, 26, 12);
    EXPECT_EQ(inked(image, near_label), 0);

    // At plot left: no grid line of its own (the axis is black, not grey).
    EXPECT_EQ(count(image, QRect(model->plot_left - 1, model->band_top[0] + 5, 3, 100), grey), 0);
}

TEST_F(ChartTest, TraceMaskSelectsTracesAndOnlyChannelTracesHaveVoltageAndCurrent) {
    // Trace 6 (magenta) in every band it could appear in; trace 2 only in voltage.
    const int temperature_y = 60, voltage_y = 280, current_y = 370;
    flat(model->temperature[6], temperature_y);
    flat(model->voltage[2], voltage_y);
    flat(model->current[2], current_y);
    const QRgb magenta = rgb(model->trace_colour[6]);
    const QRgb blue2 = rgb(model->trace_colour[2]);

    model->trace_mask = 0;
    ASSERT_TRUE(render());
    EXPECT_EQ(count(image, image.rect(), magenta), 0);
    EXPECT_LT(count(image, QRect(100, voltage_y, 400, 1), blue2), 5);
    // Axes, labels and the power trace still show.
    EXPECT_GT(inked(image, QRect(0, 0, 80, kHeight)), 100);

    model->trace_mask = 1u << 6 | 1u << 2;
    ASSERT_TRUE(render());
    if (qEnvironmentVariableIsSet("KQR_SAVE_CHART")) image.save("chart_test.png");
    const int plot_width = model->plot_right - model->plot_left;
    EXPECT_GE(count(image, QRect(model->plot_left, temperature_y, plot_width, 1), magenta),
              plot_width - 2);
    EXPECT_GE(count(image, QRect(model->plot_left, voltage_y, plot_width, 1), blue2),
              plot_width - 2);
    EXPECT_GE(count(image, QRect(model->plot_left, current_y, plot_width, 1), blue2),
              plot_width - 2);
    // The legend right of the plot: a swatch for each trace shown, its name beside it.
    const QRect swatches(model->plot_right + 8, model->band_top[0], 12, kHeight / 2);
    EXPECT_GT(count(image, swatches, magenta), 20);
    EXPECT_GT(count(image, swatches, blue2), 20);
    EXPECT_EQ(count(image, swatches, rgb(model->trace_colour[0])), 0) << "hidden: no entry";
    EXPECT_GT(inked(image, QRect(model->plot_right + 24, model->band_top[0], 100, 30)), 30)
        << "the names beside the swatches";
}

TEST_F(ChartTest, SevenAndUpDrawTemperatureColumnsOnly) {
    flat(model->temperature[9], 80);
    model->trace_mask = 1u << 9;
    ASSERT_TRUE(render());
    const QRgb pink = rgb(model->trace_colour[9]);
    // Colour 9 is also the power band's line colour; count only inside the plot of band 0.
    EXPECT_GT(count(image, QRect(model->plot_left + 1, 80, 200, 1), pink), 190);
}

TEST_F(ChartTest, ColumnsStartAtTheFirstColumnOffsetAndSpanLoToHi) {
    auto& power = model->power;
    for (int k = 0; k < ChartModel::kMaxColumns; ++k) power[k] = {440, 460};
    model->first_column_offset = 200;
    model->trace_mask = 0;
    ASSERT_TRUE(render());
    const QRgb blue = qRgb(0, 0, 255);
    const int start = model->plot_left + model->first_column_offset;
    EXPECT_EQ(count(image, QRect(model->plot_left + 5, 445, 150, 10), blue), 0);
    // Each column is filled from lo to hi.
    EXPECT_EQ(count(image, QRect(start + 50, 440, 1, 21), blue), 21);
}

TEST_F(ChartTest, WideWindowsNeverReadPastTheColumnArrays) {
    QImage wide(2400, 300, QImage::Format_RGB32);
    model->load_page_defaults(2400, 300);
    flat(model->temperature[0], 50);
    ASSERT_TRUE(ChartControl::render(*model, wide));
    const QRgb red = rgb(model->trace_colour[0]);
    // Columns beyond the 2000th are not drawn.
    EXPECT_GT(count(wide, QRect(model->plot_left, 50, 1990, 1), red), 1980);
    EXPECT_EQ(count(wide, QRect(model->plot_left + 2001, 50, 300, 1), red), 0);
}

}  // namespace
}  // namespace kqr
