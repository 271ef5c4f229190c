// The System page's operations against the simulated controller: the block
// read-modify-write of segment 30, its encodings and the GPIO words.

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "utility/pages/models/tcoef_dialog.h"
#include "utility/pages/settings/system_page.h"

namespace kqr {
namespace {

namespace sys = reg::sys;

// Same fixture shape as the other pages: the rig is built before the page that holds its link and
// UI.
struct SystemTest : testing::Test {
    test::Rig rig;
    SystemActions page{rig.link, rig.ui};
};

// Loads segment 30 with the simulator's defaults and checks how each register is shown.
TEST_F(SystemTest, LoaderShowsTheBlock) {
    ASSERT_TRUE(page.load());
    const SystemValues& v = page.values;
    EXPECT_TRUE(v.loaded);
    EXPECT_DOUBLE_EQ(v.current_limit, 30.0);
    // PID interval and log control are text fields; log control is four hex digits, so a later
    // save of "8fff" writes 0x8FFF.
    EXPECT_EQ(v.pid_interval, "100");
    EXPECT_EQ(v.log_control, "0000");
    EXPECT_DOUBLE_EQ(v.tec_shutdown, 110.0);
    EXPECT_DOUBLE_EQ(v.heatsink_shutdown, 75.0);
    EXPECT_EQ(v.debounce, 3);
    EXPECT_EQ(v.filter, 1);
    EXPECT_EQ(v.data_port, 2);
    EXPECT_EQ(v.ambient, 7);  // A8
    EXPECT_EQ(page.ambient_sensor_code(), 7);
    // With a base period of 100, the interval register is log_interval × 10: register 5 shows as
    // 0.5 here, and a saved 2.0 is written as 20.
    EXPECT_NEAR(v.log_interval, 0.5, 1e-12);
    EXPECT_TRUE(v.auto_compensation);
    EXPECT_TRUE(v.no_integrity_check);
    // Each of the six channels is a group member and enabled, one bit per channel in two
    // registers.
    for (int c = 0; c < reg::kChannels; ++c) EXPECT_TRUE(v.group[c] && v.enable[c]) << c;
    EXPECT_EQ(v.gpio_config.mode, 0);
    EXPECT_TRUE(v.gpio_config.push_pull && v.gpio_config.normal_polarity);
    // A successful load shows no message box.
    EXPECT_TRUE(rig.ui.messages.empty());
}

// Unlike the FAN and TEC pages, a silent controller leaves the fields as typed and shows nothing.
TEST_F(SystemTest, SilentControllerLeavesTheFieldsAndSaysNothing) {
    rig.controller.faults().silence = true;
    page.values.current_limit = 12.5;
    EXPECT_FALSE(page.load());
    EXPECT_FALSE(page.values.loaded);
    EXPECT_DOUBLE_EQ(page.values.current_limit, 12.5);
    EXPECT_TRUE(rig.ui.messages.empty());
}

// Seeds an unused register, upper bits of the group mask and GPIO word 3, then changes every
// field. The checks show each field's encoding and that the rest of the block goes back as read.
TEST_F(SystemTest, SaveWritesTheFieldsAndCarriesTheRestThrough) {
    constexpr int kUnused = 0x40;
    rig.controller.set_reg(reg::kSegSystem, kUnused, 0xBEEF);
    rig.controller.set_reg(reg::kSegSystem, sys::kGroupMembers, 0xA03F);
    rig.controller.set_reg(reg::kSegSystem, sys::kGpioConfig + 3, 0x0345);
    ASSERT_TRUE(page.load());
    SystemValues& v = page.values;
    v.current_limit = 12.5;
    v.pid_interval = "200";
    v.tec_shutdown = 95.5;
    v.heatsink_shutdown = 60.9;  // truncated
    v.ambient = 12;              // D3
    v.voltage_ramp = 7;
    v.filter = 3;
    v.adc_gain_ratio = 1.25;
    v.debounce = 9;
    v.data_port = 1;
    v.log_control = "8fff";
    v.log_interval = 2.0;
    v.auto_compensation = false;
    v.compensation_constant = 30.5;
    v.no_integrity_check = false;
    v.group = {true, false, true, false, true, false};
    v.enable = {false, true, true, true, true, true};
    ASSERT_TRUE(page.save());

    // r reads one 16-bit register of segment 30; f reads a float that spans two registers.
    auto r = [this](int offset) { return rig.reg(reg::kSegSystem, offset); };
    auto f = [this](int offset) { return rig.reg_f32(reg::kSegSystem, offset); };
    EXPECT_FLOAT_EQ(f(sys::kSupplyCurrentLimit), 12.5f);
    EXPECT_EQ(r(sys::kPidInterval), 200);
    EXPECT_FLOAT_EQ(f(sys::kTecShutdownTemperature), 95.5f);
    // The integer register drops the fraction: 60.9 becomes 60.
    EXPECT_EQ(r(sys::kHeatSinkShutdownTemperature), 60);
    // Position 12 is written as code 12 + 6 = 18.
    EXPECT_EQ(r(sys::kAmbientSensor), 18);
    EXPECT_EQ(r(sys::kVoltageRampRate), 7);
    // Filter index 3 picks the fourth level of the list 8, 12, 16, 24.
    EXPECT_EQ(r(sys::kFilterLevel), 24);
    EXPECT_FLOAT_EQ(f(sys::kAdcGainCompensation), 1.25f);
    EXPECT_EQ(r(sys::kStableDebounce), 9);
    EXPECT_EQ(r(sys::kPowerOnPushPort), 1);
    EXPECT_EQ(r(sys::kPowerOnPushControl), 0x8FFF);
    EXPECT_EQ(r(sys::kPushInterval), 20);
    // Both flag bits go out clear, since auto compensation and the no-integrity-check option are
    // both false.
    EXPECT_EQ(r(sys::kFlags), 0x0000);
    EXPECT_FLOAT_EQ(f(sys::kCompensationTemperature), 30.5f);
    // Channel c is bit c: group {1,0,1,0,1,0} gives 0x15, and the loaded 0xA03F keeps its upper
    // bits, 0xA000 | 0x15 = 0xA015.
    EXPECT_EQ(r(sys::kGroupMembers), 0xA015) << "upper bits kept";
    // Likewise enable {0,1,1,1,1,1} gives 0x3E below the loaded upper byte 0xFF.
    EXPECT_EQ(r(sys::kChannelEnable), 0xFF3E) << "upper bits kept";
    EXPECT_EQ(r(kUnused), 0xBEEF);
    EXPECT_EQ(r(sys::kGpioConfig + 3), 0x0345) << "GPIOs not selected go back as loaded";

    // Apply, then the store of segment 30, which holds what was written.
    EXPECT_EQ(rig.port.writes_to(reg::kApply).back(),
              std::vector<std::uint16_t>{reg::kApplySettings});
    // The last segment command stores segment 30; the stored ambient code then matches what was
    // written.
    EXPECT_EQ(rig.port.writes_to(reg::kSegmentCommand).back(), std::vector<std::uint16_t>{0xBB30});
    EXPECT_EQ(rig.stored(reg::kSegSystem, sys::kAmbientSensor), 18);
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"New settings are stored to EEPROM."});
    // The stored message is shown with caption "info".
    EXPECT_EQ(rig.ui.messages[0].caption, "info");
    // The loader ran after the apply: the page shows the controller's values.
    EXPECT_EQ(page.values.ambient, 12);
    EXPECT_EQ(page.ambient_sensor_code(), 18);
}

// A loaded base period of 10 is written back as 100, and log_interval 0.5 then becomes interval
// 0.5 × 1000 / 100 = 5.
TEST_F(SystemTest, ShortBasePeriodIsWrittenAsOneHundred) {
    rig.controller.set_reg(reg::kSegSystem, sys::kPushBasePeriod, 10);
    ASSERT_TRUE(page.load());
    page.values.log_interval = 0.5;
    ASSERT_TRUE(page.save());
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kPushBasePeriod), 100);
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kPushInterval), 5);
}

// Each case goes through a full load and save. Codes 0..9 keep their position and codes from 16
// sit six places lower (18 → 12), and every listed code is written back unchanged.
TEST_F(SystemTest, AmbientSensorCodesBothWays) {
    const struct {
        std::uint16_t code;
        int position;
    } cases[] = {{0, 0}, {7, 7}, {8, 8}, {9, 9}, {16, 10}, {18, 12}, {31, 25}};
    for (const auto& c : cases) {
        rig.controller.set_reg(reg::kSegSystem, sys::kAmbientSensor, c.code);
        ASSERT_TRUE(page.load());
        EXPECT_EQ(page.values.ambient, c.position) << c.code;
        ASSERT_TRUE(page.save());
        EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kAmbientSensor), c.code) << c.position;
    }
}

// Levels 8, 12, 16 and 24 show as indexes 0..3; any level off the list, here 10 or 0, shows as
// index 1, the level 12.
TEST_F(SystemTest, FilterLevelsOtherThanTheListShowAsTwelve) {
    const struct {
        std::uint16_t level;
        int index;
    } cases[] = {{8, 0}, {12, 1}, {16, 2}, {24, 3}, {10, 1}, {0, 1}};
    for (const auto& c : cases) {
        rig.controller.set_reg(reg::kSegSystem, sys::kFilterLevel, c.level);
        ASSERT_TRUE(page.load());
        EXPECT_EQ(page.values.filter, c.index) << c.level;
    }
}

// Only the selected GPIO word, kGpioConfig + 1, takes the edited config; word 0 keeps its loaded
// 0x0300.
TEST_F(SystemTest, SelectedGpioWordIsSaved) {
    ASSERT_TRUE(page.load());
    page.select_gpio(1);
    page.values.gpio_config = {3, 3, 0, true, true};  // Output ( TEC_RUN ), Channel 4
    ASSERT_TRUE(page.save());
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kGpioConfig + 1), 0x0333);
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kGpioConfig + 0), 0x0300);
}

// Mode sits in bits 4..7 and the channel or the profile in bits 0..3; the fourth initializer sets
// 0x0100 and the fifth 0x0200. For example {7,2,0,true,false} gives 0x0070 | 0x0002 | 0x0100 =
// 0x0172.
TEST(GpioWords, EncodingAndDecoding) {
    const struct {
        GpioConfig config;
        std::uint16_t word;
    } cases[] = {
        {{3, 3, 0, true, true}, 0x0333},    // TEC_RUN, Channel 4, push-pull, normal
        {{2, 0, 5, false, false}, 0x0025},  // T_profile_Enable, Profile 5
        {{2, 0, 5, true, true}, 0x0325},
        {{1, 6, 0, false, true}, 0x0216},  // TEC Enable by the group
        {{7, 2, 0, true, false}, 0x0172},
    };
    // Decoding then encoding again must give back the same word.
    for (const auto& c : cases) {
        EXPECT_EQ(encode_gpio(c.config), c.word);
        const GpioConfig back = decode_gpio(c.word);
        EXPECT_EQ(encode_gpio(back), c.word);
    }
    // Mode 0 carries no list value: the lists keep theirs.
    const GpioConfig kept = decode_gpio(0x0305, GpioConfig{0, 4, 9, true, true});
    EXPECT_EQ(kept.mode, 0);
    EXPECT_EQ(kept.channel, 4);
    EXPECT_EQ(kept.profile, 9);
}

// One row per mode across all eight modes; mode 0 shows no controls, and only modes 6 and 7 show
// the level choice.
TEST(GpioWords, ControlsEachModeShows) {
    // polarity, output type, channel list, profile list, "0"/"1"
    const GpioVisibility expected[kGpioModes] = {
        {false, false, false, false, false}, {true, false, true, false, false},
        {true, false, false, true, false},   {true, true, true, false, false},
        {true, true, true, false, false},    {true, true, true, false, false},
        {true, true, false, false, true},    {true, true, false, false, true}};
    for (int m = 0; m < kGpioModes; ++m) {
        const GpioVisibility v = gpio_visibility(m);
        EXPECT_EQ(v.polarity, expected[m].polarity) << m;
        EXPECT_EQ(v.output_type, expected[m].output_type) << m;
        EXPECT_EQ(v.channel, expected[m].channel) << m;
        EXPECT_EQ(v.profile, expected[m].profile) << m;
        EXPECT_EQ(v.level, expected[m].level) << m;
    }
}

// The output register holds one bit per GPIO, and set_gpio_level writes it at once, with no save.
// Setting GPIO 2 turns 0x0001 into 0x0005; clearing GPIO 0 leaves 0x0004.
TEST_F(SystemTest, GpioLevelIsWrittenAtOnce) {
    rig.controller.set_reg(reg::kSegSystem, sys::kGpioOutputs, 0x0001);
    ASSERT_TRUE(page.load());
    page.select_gpio(2);
    page.set_gpio_level(true);
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kGpioOutputs), 0x0005);
    EXPECT_TRUE(page.gpio_level());
    page.select_gpio(0);
    page.set_gpio_level(false);
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kGpioOutputs), 0x0004);
}

// A save before any successful load shows a message and writes nothing to the block.
TEST_F(SystemTest, NothingLoadedIsNotSaved) {
    EXPECT_FALSE(page.save());
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"The system settings were not loaded; nothing was saved."});
    EXPECT_TRUE(rig.port.writes_to(reg::kSegSystem, 0).empty());
}

// Registers of this block that another window wrote after the load stay as it
// wrote them unless the user changed their field here.
TEST_F(SystemTest, SaveKeepsWhatOtherWindowsWroteSinceTheLoad) {
    ASSERT_TRUE(page.load());
    // The coefficient dialog writes the auto-compensation flag, temperature and ratio, and the
    // push interval is changed straight in the controller; the System page itself edits only two
    // fields.
    TcoefActions dialog(&rig.link, rig.ui, [] { return std::string(); });
    dialog.load();
    dialog.values.auto_compensation = false;
    dialog.values.compensation_temperature = 30;
    dialog.values.ratio = 0.25;
    dialog.apply();
    rig.controller.set_reg(reg::kSegSystem, sys::kPushInterval, 40);  // the Operation page
    page.values.current_limit = 12.5;
    page.values.tec_shutdown = 95;
    ASSERT_TRUE(page.save());

    // The save's fresh read supplies every field left unchanged since the load, so the dialog's
    // and the direct write's values survive.
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kFlags) & sys::kFlagAutoCompensation, 0);
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegSystem, sys::kCompensationTemperature), 30.0f);
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegSystem, sys::kCompensationRatio), 0.25f);
    EXPECT_EQ(rig.reg(reg::kSegSystem, sys::kPushInterval), 40);
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegSystem, sys::kSupplyCurrentLimit), 12.5f);
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegSystem, sys::kTecShutdownTemperature), 95.0f);
    EXPECT_EQ(rig.stored(reg::kSegSystem, sys::kCompensationRatio),
              rig.reg(reg::kSegSystem, sys::kCompensationRatio));
    // The loader ran after the save: the page now shows the dialog's values.
    EXPECT_FALSE(page.values.auto_compensation);
    // Push interval 40 at base period 100 reloads as 4.0.
    EXPECT_NEAR(page.values.log_interval, 4.0, 1e-9);
}

// A save whose reload goes unanswered still counts as what the controller
// holds: a field typed back to its first value is written again.
TEST_F(SystemTest, FieldTypedBackAfterAnUnansweredReloadIsWritten) {
    ASSERT_TRUE(page.load());
    page.values.current_limit = 12.5;
    // After the failed save, answer_limit = -1 lets every later request be answered again.
    rig.port.cut_after(3);  // fresh read, block write and apply; the reload is lost
    EXPECT_FALSE(page.save());
    rig.port.answer_limit = -1;
    ASSERT_FLOAT_EQ(rig.reg_f32(reg::kSegSystem, sys::kSupplyCurrentLimit), 12.5f);
    // 30 is what the first load showed; it is still written, because the save that reached RAM
    // with 12.5 is now taken as the controller's value.
    page.values.current_limit = 30;
    ASSERT_TRUE(page.save());
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegSystem, sys::kSupplyCurrentLimit), 30.0f);
}

// After the block write succeeds, the apply goes unanswered, so the store never runs and the
// EEPROM copy never holds code 18.
TEST_F(SystemTest, ControllerLostMidSaveIsReportedNotStored) {
    ASSERT_TRUE(page.load());
    page.values.ambient = 12;
    // The fresh read and the block write go through, then the line is cut.
    rig.port.cut_after(2);
    EXPECT_FALSE(page.save());
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"Device no response, please make sure NODE ID is correct "
                                       "and serial port is connected"});
    EXPECT_NE(rig.stored(reg::kSegSystem, sys::kAmbientSensor), 18);

    rig.ui.messages.clear();
    // With no request answered, the save fails at its fresh read and shows exactly one message,
    // captioned "Warning".
    rig.port.answer_limit = 0;  // nothing at all
    EXPECT_FALSE(page.save());
    EXPECT_EQ(rig.ui.messages.size(), 1u);
    EXPECT_EQ(rig.ui.messages[0].caption, "Warning");
}

}  // namespace
}  // namespace kqr
