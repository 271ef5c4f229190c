// The System, TEC, Auto Tuning and FAN pages as widgets: field checks, the
// display rules, the buttons, screenshots for a person to look at, and the
// main window loading them after Connect.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>

#include "config_fixture.h"
#include "sim_rig.h"
#include "tests/shared/test_shell.h"
#include "utility/operations/operation/dashboard.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/configuration_page.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/system_page.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr {
namespace {

using test::TestShell;

// Looks a control up by object name among all descendants of the page and records a test failure
// naming it when none is found.
template <typename T>
T& find(QWidget& page, const char* name) {
    T* control = page.findChild<T*>(name);
    EXPECT_NE(control, nullptr) << name;
    return *control;
}

// The widget grows to its size hint, but no smaller than 900 by 600, before the grab. Qt picks the
// image format from the file name's suffix, and a failed save fails the test.
void save_screenshot(QWidget& widget, const char* name) {
    widget.resize(widget.sizeHint().expandedTo(QSize(900, 600)));
    const QString path = QString(SCREENSHOT_FOLDER) + "/" + name;
    ASSERT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// One simulated controller per test, reached through a shell built on the rig. Pages built on the
// shell read and write that controller, and their messages land in rig.ui.
struct PageWidgetTest : testing::Test {
    test::Rig rig;
    TestShell shell{rig, "/tmp/"};
};

TEST_F(PageWidgetTest, SystemPage) {
    SystemPage page(shell);
    // Before the first load the page shows its defaults and keeps Save disabled.
    EXPECT_FALSE(find<QPushButton>(page, "system_save").isEnabled()) << "disabled until a load";
    EXPECT_TRUE(find<QCheckBox>(page, "system_group_6").isChecked());
    EXPECT_EQ(find<QComboBox>(page, "system_data_port").currentText(), "USB CDC");

    // A controller built without channel 6.
    rig.controller.set_reg(reg::kSegBoard, reg::board::kInstalledChannels, 0x1F);
    // 0x1F sets bits 0 to 4, which are channels 1 to 5. Channel 6's group and enable boxes turn
    // disabled while channel 5's stay enabled.
    page.load();
    EXPECT_TRUE(find<QPushButton>(page, "system_save").isEnabled());
    EXPECT_FALSE(find<QCheckBox>(page, "system_group_6").isEnabled());
    EXPECT_FALSE(find<QCheckBox>(page, "system_enable_6").isEnabled());
    EXPECT_TRUE(find<QCheckBox>(page, "system_enable_5").isEnabled());
    EXPECT_EQ(find<QComboBox>(page, "system_ambient_sensor").currentText(), "A8");
    EXPECT_EQ(find<QLineEdit>(page, "system_log_interval").text(), "0.5");

    // GPIO display rules follow the mode list.
    QComboBox& mode = find<QComboBox>(page, "system_gpio_mode");
    EXPECT_TRUE(find<QComboBox>(page, "system_gpio_polarity").isHidden());
    // setCurrentIndex does not emit activated, which Qt sends only for a user's choice. The test
    // emits it so the page's display rules run.
    mode.setCurrentIndex(6);
    emit mode.activated(6);
    EXPECT_FALSE(find<QRadioButton>(page, "system_gpio_level_1").isHidden());
    EXPECT_TRUE(find<QComboBox>(page, "system_gpio_channel").isHidden());
    EXPECT_FALSE(find<QComboBox>(page, "system_gpio_output").isHidden());
    mode.setCurrentIndex(2);
    emit mode.activated(2);
    EXPECT_FALSE(find<QComboBox>(page, "system_gpio_profile").isHidden());
    EXPECT_TRUE(find<QComboBox>(page, "system_gpio_output").isHidden());
    EXPECT_TRUE(find<QRadioButton>(page, "system_gpio_level_1").isHidden());

    // Expert options show on the box.
    EXPECT_TRUE(find<QComboBox>(page, "system_pid_interval").isHidden() ||
                !find<QComboBox>(page, "system_pid_interval").isVisibleTo(&page));
    find<QCheckBox>(page, "system_expert").click();
    EXPECT_TRUE(find<QComboBox>(page, "system_pid_interval").isVisibleTo(&page));
    save_screenshot(page, "system_page.png");

    // A refused field sends nothing.
    find<QComboBox>(page, "system_pid_interval").setEditText("fast");
    // An invalid field stops Save before any request. The request log is cleared first so the
    // check covers only this click.
    rig.port.requests.clear();
    find<QPushButton>(page, "system_save").click();
    EXPECT_EQ(rig.ui.message_texts(), std::vector<std::string>{"Enter an integer."});
    EXPECT_TRUE(rig.port.requests.empty());

    find<QComboBox>(page, "system_pid_interval").setEditText("400");
    // Index 12 of the ambient list is written as sensor code 18, which the page's ambient_sensor()
    // then reports too.
    find<QComboBox>(page, "system_ambient_sensor").setCurrentIndex(12);
    find<QPushButton>(page, "system_save").click();
    EXPECT_EQ(rig.reg(reg::kSegSystem, reg::sys::kPidInterval), 400);
    EXPECT_EQ(rig.reg(reg::kSegSystem, reg::sys::kAmbientSensor), 18);
    EXPECT_EQ(rig.reg(reg::kSegSystem, reg::sys::kGpioConfig), 0x0320) << "GPIO 1 as shown";
    EXPECT_EQ(page.ambient_sensor(), 18);
}

TEST_F(PageWidgetTest, TecPage) {
    TecPage page(shell);
    // Both Save buttons stay disabled until tec_load has read a channel.
    EXPECT_FALSE(find<QPushButton>(page, "tec_save").isEnabled());
    EXPECT_FALSE(find<QPushButton>(page, "tec_group_save").isEnabled());
    find<QPushButton>(page, "tec_load").click();
    EXPECT_TRUE(find<QPushButton>(page, "tec_save").isEnabled());
    EXPECT_EQ(find<QLineEdit>(page, "tec_kp").text(), "1.5");
    // The first control target hides R1 and the lid sensor; target index 1 shows them.
    EXPECT_FALSE(find<QLineEdit>(page, "tec_r1").isVisibleTo(&page)) << "main sensor control";
    EXPECT_FALSE(find<QComboBox>(page, "tec_lid_sensor").isVisibleTo(&page));

    QComboBox& target = find<QComboBox>(page, "tec_control_target");
    target.setCurrentIndex(1);
    emit target.activated(1);
    EXPECT_TRUE(find<QLineEdit>(page, "tec_r1").isVisibleTo(&page));
    EXPECT_TRUE(find<QComboBox>(page, "tec_lid_sensor").isVisibleTo(&page));
    EXPECT_EQ(find<QComboBox>(page, "tec_object_sensor").itemText(8), "T_PCB");
    save_screenshot(page, "tec_page.png");

    // Flag box 9 maps to bit 9 of the control flags, 0x0200, which is checked after the save.
    // Heater mode hides the maximum cooling field and shows an Environment Sensor label.
    find<QCheckBox>(page, "tec_flag_9").click();  // "Resistor Heater mode"
    EXPECT_FALSE(find<QLineEdit>(page, "tec_max_cooling").isVisibleTo(&page));
    bool environment = false;
    for (QLabel* label : page.findChildren<QLabel*>())
        environment = environment || label->text() == "Environment Sensor";
    EXPECT_TRUE(environment);
    save_screenshot(page, "tec_page_heater.png");

    // Fields are checked one at a time. The gradient must lie in 0..1 and proximity must be an
    // integer. Each refused Save shows the message for that field only.
    find<QLineEdit>(page, "tec_gradient").setText("1.5");
    rig.port.requests.clear();
    find<QPushButton>(page, "tec_save").click();
    EXPECT_EQ(rig.ui.message_texts(), std::vector<std::string>{"Enter a number between 0 and 1."});
    EXPECT_TRUE(rig.port.requests.empty());
    find<QLineEdit>(page, "tec_gradient").setText("0.5");
    find<QLineEdit>(page, "tec_proximity").setText("2.5");
    find<QPushButton>(page, "tec_save").click();
    EXPECT_EQ(rig.ui.message_texts().back(), "Enter an integer.");
    find<QLineEdit>(page, "tec_proximity").setText("2");
    find<QPushButton>(page, "tec_save").click();
    EXPECT_EQ(rig.ui.message_texts().back(), "New settings are stored to EEPROM.");
    EXPECT_EQ(rig.reg(reg::kSegChannel, reg::channel::kControlTarget), 1);
    EXPECT_EQ(rig.reg(reg::kSegChannel, reg::channel::kControlFlags) & 0x0200, 0x0200);
}

TEST_F(PageWidgetTest, AutoTuningPage) {
    AutoTuningPage page(shell);
    // Channel 1 starts checked, and adding channel 2 makes the start word 0xAA03. The test calls
    // poll() itself after each simulated second instead of waiting for the one-second timer.
    EXPECT_TRUE(find<QCheckBox>(page, "tune_channel_1").isChecked());
    EXPECT_FALSE(find<QCheckBox>(page, "tune_channel_2").isChecked());
    find<QCheckBox>(page, "tune_channel_2").setChecked(true);
    find<QPushButton>(page, "tune_start").click();
    EXPECT_TRUE(page.timer().isActive());
    EXPECT_EQ(page.timer().interval(), 1000);
    EXPECT_EQ(rig.port.writes_to(reg::kAutoTuneCommand).back(), std::vector<std::uint16_t>{0xAA03});
    for (int s = 0; s < 40; ++s) {
        rig.clock.sleep_ms(1000);
        page.poll();
    }
    EXPECT_FALSE(find<QLabel>(page, "tune_status_line").text().isEmpty());
    save_screenshot(page, "auto_tuning_page.png");
    // Cancel stops the timer and the status line reports the run stopped.
    find<QPushButton>(page, "tune_cancel").click();
    EXPECT_FALSE(page.timer().isActive());
    EXPECT_EQ(find<QLabel>(page, "tune_status_line").text(), "Auto Tune Stopped.");

    // A Kp cell that is not a number refuses Save with a message.
    find<QLineEdit>(page, "tune_kp_1").setText("x");
    find<QPushButton>(page, "tune_save").click();
    EXPECT_EQ(rig.ui.message_texts().back(), "Enter a number.");
}

// The tick runs every second: a refused cell must not be warned about at every
// tick, nor lose its text, while the checked rows go on updating.
TEST_F(PageWidgetTest, AutoTuningTickLeavesARefusedCellToTheNextButton) {
    AutoTuningPage page(shell);
    find<QPushButton>(page, "tune_start").click();
    ASSERT_TRUE(page.timer().isActive());
    // Row 4 is not being tuned, so its refused Kp text must survive the ticks. Row 1 is tuned, so
    // the tick replaces its Ti.
    find<QLineEdit>(page, "tune_kp_4").setText("x");
    find<QLineEdit>(page, "tune_ti_1").setText("y");
    const std::size_t before = rig.ui.message_texts().size();
    for (int s = 0; s < 40; ++s) {
        rig.clock.sleep_ms(1000);
        page.poll();
    }
    // No message appears during the 40 ticks. The warning comes exactly once, at the Save click.
    EXPECT_EQ(rig.ui.message_texts().size(), before);
    EXPECT_EQ(find<QLineEdit>(page, "tune_kp_4").text(), "x");
    EXPECT_NE(find<QLineEdit>(page, "tune_ti_1").text(), "y");  // a tuned row shows the tuning
    EXPECT_FALSE(find<QLineEdit>(page, "tune_status_1").text().isEmpty());
    find<QPushButton>(page, "tune_save").click();
    EXPECT_EQ(rig.ui.message_texts().back(), "Enter a number.");
    EXPECT_EQ(rig.ui.message_texts().size(), before + 1);
}

TEST_F(PageWidgetTest, FanPage) {
    FanPage page(shell);
    // Before load the page shows defaults, 40 for the target, and Save is disabled.
    EXPECT_FALSE(find<QPushButton>(page, "fan_save").isEnabled());
    EXPECT_EQ(find<QLineEdit>(page, "fan_target").text(), "40");
    EXPECT_EQ(find<QComboBox>(page, "fan_max_duty").itemText(10), "100%  Fully On");
    EXPECT_TRUE(find<QRadioButton>(page, "fan_mode_2").isHidden());
    page.load();
    EXPECT_TRUE(find<QPushButton>(page, "fan_save").isEnabled());
    EXPECT_EQ(find<QComboBox>(page, "fan_sensor").currentText(), "D1");
    save_screenshot(page, "fan_page.png");

    // Hysteresis outside 1..10 is refused before Save reaches its confirmation question, so no
    // question is asked.
    find<QLineEdit>(page, "fan_hysteresis").setText("11");
    find<QPushButton>(page, "fan_save").click();
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"Enter an integer between 1 and 10."});
    EXPECT_TRUE(rig.ui.questions.empty());

    find<QLineEdit>(page, "fan_hysteresis").setText("2");
    // The duty register is shown in tenths of a percent: 455 reads as 45.5.
    rig.controller.set_reg(reg::kSegFan, reg::fan::kDuty, 455);
    find<QPushButton>(page, "fan_check").click();
    EXPECT_EQ(find<QLineEdit>(page, "fan_duty").text(), "45.5");
}

// The registers of one segment part, for "left as it was" checks.
std::vector<std::uint16_t> registers(test::Rig& rig, int segment, int first, int count) {
    // Reads count registers of one segment starting at offset first, for before-and-after
    // comparisons.
    std::vector<std::uint16_t> r;
    for (int o = first; o < first + count; ++o) r.push_back(rig.reg(segment, o));
    return r;
}

// A user's pick in a selector: the list shows it, then tells the page.
void pick(QComboBox& list, int index) {
    list.setCurrentIndex(index);
    emit list.activated(index);
}

// A pick of another entry while a field is refused, or one the controller does
// not answer, leaves the selector on the entry shown; Save after the field is
// corrected writes that entry and leaves the picked one as it was.
enum class PickFault { RefusedField, Unanswered };

TEST(SelectorPick, TecChannelStaysOnTheChannelShown) {
    // In each fault case the page loads channel 1, then channel 2 is picked while the gradient is
    // refused or the controller is silent. Either way the selector returns to channel 1. Once the
    // gradient is fixed, Save must write channel 1 and leave channel 2's whole register block as
    // snapshotted.
    for (PickFault fault : {PickFault::RefusedField, PickFault::Unanswered}) {
        SCOPED_TRACE(fault == PickFault::RefusedField ? "refused field" : "unanswered load");
        test::Rig rig;
        TestShell shell(rig, "/tmp/");
        TecPage page(shell);
        page.load();
        QLineEdit& gradient = find<QLineEdit>(page, "tec_gradient");
        gradient.setText(fault == PickFault::RefusedField ? "1.5" : "0.5");
        // Silence covers only the pick, so the later Save is answered.
        rig.controller.faults().silence = fault == PickFault::Unanswered;
        pick(find<QComboBox>(page, "tec_channel"), 1);
        rig.controller.faults().silence = false;
        EXPECT_EQ(find<QComboBox>(page, "tec_channel").currentIndex(), 0);

        gradient.setText("0.5");
        // The snapshot is taken after the fault is lifted and before Save, so any write to channel
        // 2 by Save would show.
        const auto ch2 = registers(rig, reg::kSegChannel + 1, 0, reg::kChannelRegisters);
        find<QPushButton>(page, "tec_save").click();
        EXPECT_EQ(rig.ui.message_texts().back(), "New settings are stored to EEPROM.");
        EXPECT_EQ(registers(rig, reg::kSegChannel + 1, 0, reg::kChannelRegisters), ch2);
        EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegChannel, reg::channel::kGradientPosition), 0.5f);
    }
}

TEST(SelectorPick, FanStaysOnTheFanShown) {
    // FAN 2's block starts one fan's register count into the fan segment.
    constexpr int kFan2 = reg::kFanRegisters;
    for (PickFault fault : {PickFault::RefusedField, PickFault::Unanswered}) {
        SCOPED_TRACE(fault == PickFault::RefusedField ? "refused field" : "unanswered load");
        test::Rig rig;
        TestShell shell(rig, "/tmp/");
        // FAN 2's registers that the page carries through, and its own sensor.
        rig.controller.set_reg(reg::kSegFan, kFan2 + 12, 0x1212);
        rig.controller.set_reg(reg::kSegFan, kFan2 + 26, 0x2626);
        rig.controller.set_reg(reg::kSegFan, kFan2 + reg::fan::kSensor, 18);
        FanPage page(shell);
        page.load();
        QLineEdit& target = find<QLineEdit>(page, "fan_target");
        target.setText(fault == PickFault::RefusedField ? "warm" : "45");
        rig.controller.faults().silence = fault == PickFault::Unanswered;
        pick(find<QComboBox>(page, "fan_select"), 1);
        rig.controller.faults().silence = false;
        EXPECT_EQ(find<QComboBox>(page, "fan_select").currentIndex(), 0);

        target.setText("45");
        // The snapshot spans FAN 2's registers from its start up to the duty offset.
        const auto fan2 = registers(rig, reg::kSegFan, kFan2, reg::fan::kDuty);
        // Fan Save asks a question first; the scripted answer true lets it go on.
        rig.ui.answers = {true};
        find<QPushButton>(page, "fan_save").click();
        EXPECT_EQ(rig.ui.message_texts().back(), "New settings are stored to EEPROM.");
        EXPECT_EQ(registers(rig, reg::kSegFan, kFan2, reg::fan::kDuty), fan2);
        EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegFan, reg::fan::kTarget), 45.0f);
    }
}

TEST(SelectorPick, GpioStaysOnTheGpioShownWhileAFieldIsRefused) {
    test::Rig rig;
    TestShell shell(rig, "/tmp/");
    // GPIO 1 and GPIO 2 get distinct words. Picking GPIO 2 while debounce is refused leaves the
    // selector on GPIO 1, with its mode still at index 3.
    rig.controller.set_reg(reg::kSegSystem, reg::sys::kGpioConfig, 0x0331);  // TEC_RUN, CH 2
    rig.controller.set_reg(reg::kSegSystem, reg::sys::kGpioConfig + 1, 0x0245);
    SystemPage page(shell);
    page.load();
    QLineEdit& debounce = find<QLineEdit>(page, "system_debounce");
    debounce.setText("x");
    pick(find<QComboBox>(page, "system_gpio"), 1);
    EXPECT_EQ(find<QComboBox>(page, "system_gpio").currentIndex(), 0);
    EXPECT_EQ(find<QComboBox>(page, "system_gpio_mode").currentIndex(), 3);

    debounce.setText("4");
    find<QComboBox>(page, "system_gpio_channel").setCurrentIndex(4);
    find<QPushButton>(page, "system_save").click();
    EXPECT_EQ(rig.ui.message_texts().back(), "New settings are stored to EEPROM.");
    EXPECT_EQ(rig.reg(reg::kSegSystem, reg::sys::kGpioConfig + 1), 0x0245);
    // Only the last hex digit moves, 1 to 4, with the channel pick of index 4, while GPIO 2's word
    // is untouched.
    EXPECT_EQ(rig.reg(reg::kSegSystem, reg::sys::kGpioConfig), 0x0334);
}

TEST(ConfigurationTabs, ScreenshotOfTheNestedSet) {
    test::Rig rig;
    TestShell shell(rig, "/tmp/");
    ConfigurationPage page(shell);
    // build_pages creates the nested pages before system() is used. The load fills the System page
    // from the controller for the shot.
    page.build_pages();
    page.system().load();
    save_screenshot(page, "configuration_system.png");
}

// After Connect the main window runs the loaders: the dashboard's T_AMB then
// follows the ambient sensor the controller is configured with.
TEST(MainWindow, AmbientSensorOfTheSystemPageDrivesTAmb) {
    // One simulated port with a controller at node 1. The ambient sensor register is set before
    // Connect so the loaders read it.
    test::SimRig rig({"/dev/sim1"});
    sim::Controller& controller = rig.add_controller("/dev/sim1", 1);
    controller.set_reg(reg::kSegSystem, reg::sys::kAmbientSensor, reg::kSensorCodeFirstDigital + 2);
    MainWindow& w = rig.window();
    w.com_selector().setEditText("1");
    w.connect_clicked();
    // Connect runs the loaders. The System page's ambient code and the enabled TEC and FAN Save
    // buttons show they ran.
    ASSERT_TRUE(w.connected());
    EXPECT_EQ(w.configuration().system().ambient_sensor(), 18);
    EXPECT_TRUE(w.configuration().tec().findChild<QPushButton*>("tec_save")->isEnabled());
    EXPECT_TRUE(w.configuration().fan().findChild<QPushButton*>("fan_save")->isEnabled());
    // After one poll, T_AMB must show sensor 18's temperature register formatted by sensor_text.
    rig.polls(1);
    const float d3 =
        controller.reg_f32(reg::kSegSensorTemperatures, reg::sensor_temperature_offset(18));
    EXPECT_EQ(w.t_amb_line().text().toStdString(), sensor_text(d3));
}

}  // namespace
}  // namespace kqr
