// The Wave form page as a widget after a minute of simulated logging, and the
// stability analysis dialog: buttons, and pictures for a person to look at.

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "tests/shared/test_shell.h"
#include "utility/pages/logging/chart_control.h"
#include "utility/pages/logging/stability_dialog.h"
#include "waveform_rig.h"

namespace kqr::test {
namespace {

// Throws with the object name instead of handing back null, so a renamed control fails the test by
// name rather than crashing it.
template <typename T>
T& child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    if (!found) throw std::runtime_error(std::string("no control ") + name);
    return *found;
}

// Pixels of the chart that are neither background nor grid grey nor black.
int trace_pixels(const QImage& image) {
    // Grey, black and white have saturation 0, so only coloured pixels pass the threshold of 60.
    int n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.saturation() > 60) ++n;
        }
    return n;
}

// Declaration order matters here. shell is built from sim and folder.path(), page from shell and
// sim.clock, and next_ reads sim's bus.
struct PageRig {
    SimController sim;
    TestFolder folder;
    TestShell shell{sim, folder.path()};
    WaveformPage page{shell, nullptr, &sim.clock};

    PageRig() {
        // CH 1 heads for 35 C and CH 2 for 15 C, so the traces move.
        const float targets[] = {35.0f, 15.0f};
        // Set point first, then the mode, for channels 0 and 1 of unit 1 on the link.
        for (int c = 0; c < 2; ++c) {
            const reg::Address t = reg::channel_register(c, reg::channel::kTemperatureSetPoint);
            sim.link.modbus_write_multiple_reg(1, t.segment, t.offset, 2, &targets[c]);
            const reg::Address m = reg::channel_register(c, reg::channel::kMode);
            sim.link.modbus_write_single_reg(1, m.segment, m.offset,
                                             reg::mode::kConstantTemperature);
        }
        page.resize(page.minimumSizeHint());  // as small as the main window may make it
        page.show();
        QApplication::processEvents();
    }
    // n timer ticks 500 ms apart on the simulator's clock.
    void ticks(int n) {
        // next_ moves 500 ms per tick from construction, and the bus is advanced only up to it.
        // When a tick's own reads have already carried time past next_, the next tick runs at
        // once, keeping the average at one tick per 500 ms.
        for (int i = 0; i < n; ++i) {
            next_ += waveform::kTickMs;
            const double now = sim.bus.now_ms();
            if (next_ > now) sim.bus.advance_ms(next_ - now);
            page.tick();
        }
    }

  private:
    double next_ = sim.bus.now_ms();
};

// Start and Pause swap only the caption; running stays on until Stop.
TEST(WaveformPage, ButtonsDriveTheTimerAndTheCaption) {
    PageRig rig;
    QPushButton& start = child<QPushButton>(rig.page, "start");
    EXPECT_EQ(start.text(), "Start");
    start.click();
    EXPECT_EQ(start.text(), "Pause");
    EXPECT_TRUE(rig.page.actions().values.running);
    start.click();
    EXPECT_EQ(start.text(), "Start") << "frozen, still sampling";
    EXPECT_TRUE(rig.page.actions().values.running);
    child<QPushButton>(rig.page, "stop").click();
    EXPECT_FALSE(rig.page.actions().values.running);

    QCheckBox& auto_scale = child<QCheckBox>(rig.page, "auto_scale");
    // Max is disabled while auto scale is on, as it starts.
    EXPECT_FALSE(child<QLineEdit>(rig.page, "max").isEnabled());
    auto_scale.click();
    EXPECT_TRUE(child<QLineEdit>(rig.page, "max").isEnabled());
    child<QLineEdit>(rig.page, "max").setText("hot");
    auto_scale.click();  // back on: Max is not read
    // No message means the "hot" text was never parsed once auto scale was back on.
    EXPECT_TRUE(rig.sim.ui.messages.empty());
}

TEST(WaveformPage, AControllerThatStopsAnsweringStopsTheTimerAndSaysSo) {
    PageRig rig;
    child<QPushButton>(rig.page, "start").click();
    // Two answered samples, then eleven silent ticks, the number of failures in a row that stops
    // the timer.
    rig.ticks(2);
    rig.sim.controller.faults().silence = true;
    rig.ticks(11);
    EXPECT_EQ(child<QPushButton>(rig.page, "start").text(), "Start");
    EXPECT_FALSE(rig.page.actions().values.running);
    ASSERT_EQ(rig.sim.ui.messages.size(), 1u);
    EXPECT_EQ(rig.sim.ui.messages[0].caption, "Warning");
    EXPECT_NE(rig.sim.ui.messages[0].text.find("sampling stopped after 2 samples"),
              std::string::npos);
}

TEST(WaveformPage, AMinuteOfLoggingWithSeveralTraces) {
    PageRig rig;
    // Four more trace boxes on top of those already on.
    for (const char* name : {"TEC_CH2", "trace_source_1", "trace_source_2", "trace_source_3"})
        child<QCheckBox>(rig.page, name).click();
    child<QPushButton>(rig.page, "start").click();
    // 125 ticks of 500 ms are 62.5 s, so the status reads one minute.
    rig.ticks(125);
    QApplication::processEvents();
    EXPECT_EQ(rig.page.actions().history().count(), 125);
    // 0x1C3 sets bits 0, 1, 6, 7 and 8.
    EXPECT_EQ(rig.page.chart().model().trace_mask, 0x1C3);
    EXPECT_NE(child<QLabel>(rig.page, "status").text().indexOf("Duration: 1 min"), -1)
        << child<QLabel>(rig.page, "status").text().toStdString();

    const QImage chart = rig.page.chart().grab().toImage();
    EXPECT_GT(trace_pixels(chart), 400) << "coloured traces and legend on the chart";
    ASSERT_TRUE(rig.page.grab().save(QString(SCREENSHOT_FOLDER) + "/waveform_page.png"));

    StabilityDialog dialog(rig.page.actions(), rig.sim.link, rig.sim.ui, rig.folder.path(),
                           &rig.page);
    dialog.show();
    QApplication::processEvents();
    // 13 data channels, the seventh being "Tpoint CH1".
    EXPECT_EQ(child<QComboBox>(dialog, "data_channel").count(), 13);
    EXPECT_EQ(child<QComboBox>(dialog, "data_channel").itemText(6).toStdString(), "Tpoint CH1");
    // Right after show, the stability field already holds a figure.
    EXPECT_FALSE(child<QLineEdit>(dialog, "stability").text().isEmpty());
    ASSERT_TRUE(dialog.grab().save(QString(SCREENSHOT_FOLDER) + "/stability_dialog.png"));
}

}  // namespace
}  // namespace kqr::test
