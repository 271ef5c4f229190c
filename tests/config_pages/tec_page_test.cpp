// The TEC page's operations against the simulated controller: load, the merge
// into a channel block, save, group save, object-model import and Cal VDT.

#include <gtest/gtest.h>

#include <fstream>

#include "config_fixture.h"
#include "test_folder.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr {
namespace {

namespace ch = reg::channel;

// No-response text shared by the load and save checks below.
constexpr const char* kNoResponse =
    "Device no response, please make sure NODE ID is correct and serial port is connected";

// The page gets a callback that returns the test folder, the place it reads object-model files
// from.
struct TecTest : testing::Test {
    test::Rig rig;
    test::TestFolder folder;
    TecActions page{rig.link, rig.ui, [this] { return folder.path(); }};

    // Channel c (zero-based) has its own segment, kSegChannel + c; r, f, set and set_f address it.
    int seg(int c) { return reg::kSegChannel + c; }
    std::uint16_t r(int c, int offset) { return rig.reg(seg(c), offset); }
    float f(int c, int offset) { return rig.reg_f32(seg(c), offset); }
    void set(int c, int offset, std::uint16_t value) {
        rig.controller.set_reg(seg(c), offset, value);
    }
    void set_f(int c, int offset, float value) {
        rig.controller.set_reg_f32(seg(c), offset, value);
    }
    // Binary mode keeps the "\r\n" line ends exactly as written.
    std::string write_file(const std::string& name, const std::string& text) {
        const std::string path = folder.path() + name;
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
};

// Codes 0..15 keep their position here; from 16 on they sit six places lower (30 → 24), and codes
// past 31 clamp to 25.
TEST(TecRules, SensorCodesBothWays) {
    const struct {
        std::uint16_t code;
        int position;
    } decoded[] = {{0, 0}, {9, 9}, {12, 12}, {15, 15}, {16, 10}, {30, 24}, {31, 25}, {40, 25}};
    for (const auto& c : decoded) EXPECT_EQ(tec_sensor_position(c.code), c.position) << c.code;
}

// tec_flags keeps the old word's bits 0..3 and 12..15 (0xF00F) and sets bits 4..10 from the seven
// flags, so flag 5 becomes bit 9, 0x0200, while bit 11 of the old word is dropped.
TEST(TecRules, FlagsKeepTheBitsThePageDoesNotOwn) {
    EXPECT_EQ(tec_flags(0xFFFF, {}), 0xF00F);
    EXPECT_EQ(tec_flags(0x0000, {true, true, true, true, true, true, true}), 0x07F0);
    EXPECT_EQ(tec_flags(0x0800, {false, false, false, false, false, true, false}), 0x0200)
        << "bit 11 always goes out clear";
}

// With the calibration marker clear, the page shows the default points 30, 30, 60, 60, 90, 90, not
// the registers.
TEST_F(TecTest, LoadShowsTheSelectedChannel) {
    set(2, ch::kLidSensor, 12);
    set(2, ch::kCalibrationMarker, 0);
    page.values.channel = 2;
    ASSERT_TRUE(page.load());
    const TecValues& v = page.values;
    EXPECT_TRUE(v.loaded);
    EXPECT_DOUBLE_EQ(v.kp, 1.5);
    EXPECT_DOUBLE_EQ(v.ti, 12);
    EXPECT_NEAR(v.volts_per_degree, -0.18, 1e-6);
    EXPECT_DOUBLE_EQ(v.max_cooling, 12);
    EXPECT_EQ(v.main_sensor, 2);       // A3
    EXPECT_EQ(v.lid_sensor, 12);       // code 12 shows "D3"
    EXPECT_EQ(v.heatsink_sensor, 12);  // D3, code 18
    EXPECT_EQ(v.object_sensor, 18);    // D9, code 24
    EXPECT_DOUBLE_EQ(v.model.r1, 50);
    EXPECT_EQ(v.calibration, (std::array<double, 6>{30, 30, 60, 60, 90, 90}));
    EXPECT_DOUBLE_EQ(v.calc_voltage, -10);
    // The calculator's temperature is voltage over volts per degree: -10 / -0.18.
    EXPECT_NEAR(v.calc_temperature, -10 / -0.18, 1e-4);
    // All six blocks are held, both parts.
    for (int c = 0; c < reg::kChannels; ++c) {
        EXPECT_EQ(v.blocks[c][ch::kMainSensor], c) << c;
        EXPECT_EQ(v.blocks[c][ch::kCalibrationMarker], r(c, ch::kCalibrationMarker)) << c;
    }
}

// With the marker valid, six floats are read, two registers apart.
TEST_F(TecTest, StoredCalibrationPointsAreShown) {
    set(0, ch::kCalibrationMarker, ch::kCalibrationValid);
    for (int i = 0; i < 6; ++i) set_f(0, ch::kCalibrationPoints + 2 * i, 10.5f + i);
    ASSERT_TRUE(page.load());
    EXPECT_EQ(page.values.calibration, (std::array<double, 6>{10.5, 11.5, 12.5, 13.5, 14.5, 15.5}));
}

// A failed load shows the no-response text and leaves typed fields and loaded as they were.
TEST_F(TecTest, SilentControllerIsReportedAndNothingChanges) {
    rig.controller.faults().silence = true;
    page.values.kp = 7;
    EXPECT_FALSE(page.load());
    EXPECT_EQ(rig.ui.message_texts(), std::vector<std::string>{kNoResponse});
    EXPECT_FALSE(page.values.loaded);
    EXPECT_DOUBLE_EQ(page.values.kp, 7);
}

// Clearing every flag over a controller word of 0xFFFF leaves 0xF00F. Unused registers are seeded
// in both parts to show they go back as read.
TEST_F(TecTest, SaveWritesTheBlockWithMarkerPointsAndFlagMask) {
    set(1, ch::kControlFlags, 0xFFFF);
    set(1, ch::kCalibrationMarker, 0);
    constexpr int kUnusedLow = 0x30, kUnusedHigh = 0x70;
    set(1, kUnusedLow, 0x1234);
    set(1, kUnusedHigh, 0x5678);
    page.values.channel = 1;
    ASSERT_TRUE(page.load());
    TecValues& v = page.values;
    v.flags = {};
    v.kp = 2.5;
    v.max_cooling = 10;
    v.main_sensor = 10;     // D1
    v.heatsink_sensor = 9;  // T_MCU
    v.lid_sensor = 25;      // D16
    v.object_sensor = 8;    // T_PCB
    v.gradient = 0.25;
    v.model.weight = 2;
    v.model.specific_heat = 0.5;
    v.proximity = 3;
    rig.port.requests.clear();
    ASSERT_TRUE(page.save());

    EXPECT_EQ(r(1, ch::kControlFlags), 0xF00F);
    EXPECT_FLOAT_EQ(f(1, ch::kKp), 2.5f);
    EXPECT_FLOAT_EQ(f(1, ch::kMaxCoolingVoltage), 10.0f);
    // Sensor positions are written by the reverse rule: 10 → 16 and 25 → 31, while 9 and 8 stay.
    EXPECT_EQ(r(1, ch::kMainSensor), 16);
    EXPECT_EQ(r(1, ch::kHeatSinkSensor), 9);
    EXPECT_EQ(r(1, ch::kLidSensor), 31);
    EXPECT_EQ(r(1, ch::kObjectSensor), 8);
    EXPECT_FLOAT_EQ(f(1, ch::kGradientPosition), 0.25f);
    // The heat capacity written is weight × specific heat: 2 × 0.5 = 1.0.
    EXPECT_FLOAT_EQ(f(1, ch::kObjectHeatCapacity), 1.0f);
    EXPECT_EQ(r(1, ch::kProximity), 3);
    // Save sets the marker valid and writes the six points shown, here the defaults.
    EXPECT_EQ(r(1, ch::kCalibrationMarker), ch::kCalibrationValid);
    const float points[] = {30, 30, 60, 60, 90, 90};
    for (int i = 0; i < 6; ++i) EXPECT_FLOAT_EQ(f(1, ch::kCalibrationPoints + 2 * i), points[i]);
    EXPECT_EQ(r(1, kUnusedLow), 0x1234);
    EXPECT_EQ(r(1, kUnusedHigh), 0x5678);

    // Two transfers of 90 and 30, the apply, then the store of segment 41.
    const auto low = rig.port.writes_to(seg(1), 0);
    const auto high = rig.port.writes_to(seg(1), reg::kChannelFirstPart);
    ASSERT_EQ(low.size(), 1u);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_EQ(low[0].size(), 90u);
    EXPECT_EQ(high[0].size(), 30u);
    EXPECT_EQ(rig.port.writes_to(reg::kApply).back(), std::vector<std::uint16_t>{0x00AA});
    EXPECT_EQ(rig.port.writes_to(reg::kSegmentCommand).back(), std::vector<std::uint16_t>{0xBB41});
    EXPECT_EQ(rig.stored(seg(1), ch::kMainSensor), 16);
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"New settings are stored to EEPROM."});
}

// A save with no edits writes the running mode and set point back as the controller holds them.
TEST_F(TecTest, SaveOfAnUntouchedChannelKeepsItsRunningMode) {
    ASSERT_TRUE(page.load());
    const std::uint16_t mode = r(0, ch::kMode);
    const float set_point = f(0, ch::kTemperatureSetPoint);
    ASSERT_TRUE(page.save());
    EXPECT_EQ(r(0, ch::kMode), mode);
    EXPECT_FLOAT_EQ(f(0, ch::kTemperatureSetPoint), set_point);
}

TEST_F(TecTest, ControllerLostMidSaveIsReportedNotStored) {
    ASSERT_TRUE(page.load());
    page.values.kp = 4;
    // The second-part write goes unanswered, so the save fails after the first part's write; no
    // apply or store follows and no stored message appears.
    rig.port.cut_after(2);  // the merge read and the first part go through
    EXPECT_FALSE(page.save());
    EXPECT_EQ(rig.ui.message_texts(), std::vector<std::string>{kNoResponse});
    EXPECT_FLOAT_EQ(f(0, ch::kKp), 4.0f) << "the first part reached RAM";
    EXPECT_NE(rig.ui.message_texts().back(), "New settings are stored to EEPROM.");
}

// What the Auto Tuning page stored after the load stays unless the user changed
// that field here; a sensor code that the lists show as another (10..15) stays
// while its list is left alone.
TEST_F(TecTest, SaveKeepsWhatOtherWindowsWroteSinceTheLoad) {
    set(0, ch::kMainSensor, 12);
    ASSERT_TRUE(page.load());
    // The tuning page writes PID, volts-per-degree and delay values to channel 0 after this page
    // loaded them.
    AutoTuneActions tuning(rig.link, rig.ui);
    tuning.values.rows[0] = {true, "", 2.0, 6.25, -0.25, 1.0, 4.5, 7.5, 0.75};
    ASSERT_TRUE(tuning.save());
    page.values.ti = 9;
    page.values.max_cooling = 10;
    ASSERT_TRUE(page.save());
    EXPECT_FLOAT_EQ(f(0, ch::kKp), 4.5f);
    EXPECT_FLOAT_EQ(f(0, ch::kTd), 0.75f);
    EXPECT_FLOAT_EQ(f(0, ch::kVoltsPerDegree), -0.25f);
    EXPECT_FLOAT_EQ(f(0, ch::kSensorDelay), 1.0f);
    EXPECT_FLOAT_EQ(f(0, ch::kTi), 9.0f);
    EXPECT_FLOAT_EQ(f(0, ch::kMaxCoolingVoltage), 10.0f);
    // Code 12 shows as position 12, but position 12 would be written as code 18; leaving the list
    // alone keeps 12.
    EXPECT_EQ(r(0, ch::kMainSensor), 12);

    // Typed back to what the first load showed, a field is written again.
    page.values.ti = 9;
    // 12 is the first load's value; it is written because the last save, which wrote 10, is the
    // baseline.
    page.values.max_cooling = 12;
    ASSERT_TRUE(page.save());
    EXPECT_FLOAT_EQ(f(0, ch::kMaxCoolingVoltage), 12.0f);
}

// A save with nothing loaded names the channel one-based and writes nothing.
TEST_F(TecTest, ChannelNeverLoadedIsNotSaved) {
    rig.port.requests.clear();
    EXPECT_FALSE(page.save());
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"The settings of CH1 were not loaded; nothing was saved."});
    EXPECT_TRUE(rig.port.writes_to(seg(0), 0).empty());
}

// A pick the controller stops answering at any request keeps the channel whose
// values are shown.
TEST_F(TecTest, UnansweredPickKeepsTheChannelShown) {
    ASSERT_TRUE(page.load());
    // Picks cycle through channels 1..5 while the controller answers 0..14 requests. A pick loads
    // only when answered ≥ 3 + 2 × picked: at answered 5 channel 1 loads, at answered 4 channel 5
    // does not and channel 0 stays shown.
    for (int answered = 0; answered <= 14; ++answered) {
        SCOPED_TRACE(answered);
        const int picked = 1 + answered % 5;
        rig.port.cut_after(answered);
        const bool loaded = page.select_channel(picked);
        // answer_limit -1 ends the cut so the reset to channel 0 can load.
        rig.port.answer_limit = -1;
        // The pick reads the picked channel first, then every channel as 90 + 30.
        const bool picked_read = answered >= 3 + 2 * picked;
        EXPECT_EQ(loaded, picked_read);
        EXPECT_EQ(page.values.channel, picked_read ? picked : 0);
        ASSERT_TRUE(page.select_channel(0));
    }
}

// Group mask 0x000B sets bits 0, 1 and 3, so CH1, CH2 and CH4 are members. Each channel gets its
// own flag bits, points and gradient so the checks can tell which were copied.
struct GroupSave : TecTest {
    void SetUp() override {
        // Group CH1, CH2, CH4; every channel with its own sensors, points and low flag bits.
        rig.controller.set_reg(reg::kSegSystem, reg::sys::kGroupMembers, 0x000B);
        for (int c = 0; c < reg::kChannels; ++c) {
            set(c, ch::kControlFlags, static_cast<std::uint16_t>(0x00D0 | (c + 1)));
            set(c, ch::kCalibrationMarker, 0);
            set_f(c, ch::kCalibrationPoints, 100.0f + c);
            set_f(c, ch::kGradientPosition, 0.1f * c);
        }
        ASSERT_TRUE(page.load());
        page.values.max_cooling = 9;
        page.values.kp = 3;
        page.values.model.r1 = 77;
        page.values.main_sensor = 20;
        page.values.stable_criteria = 0.3;
    }
};

// Members CH2 and CH4 (indexes 1 and 3) take only the common fields; non-members keep the default
// 12.
TEST_F(GroupSave, MembersGetTheCommonSettingsOnly) {
    rig.ui.answers = {true};
    page.group_save();
    ASSERT_EQ(rig.ui.questions.size(), 1u);
    EXPECT_EQ(rig.ui.questions[0].text,
              "Apply current TEC setting (exclude temperature sensor channel and gradient position "
              "value) to CH1 CH2 CH4  ?");
    EXPECT_EQ(rig.ui.message_texts(),
              (std::vector<std::string>{"New settings are stored to EEPROM.",
                                        "New setting had applied to CH1 CH2 CH4 "}));
    for (int c : {1, 3}) {
        EXPECT_FLOAT_EQ(f(c, ch::kMaxCoolingVoltage), 9.0f) << c;
        EXPECT_FLOAT_EQ(f(c, ch::kStableCriterion), 0.3f) << c;
        EXPECT_FLOAT_EQ(f(c, ch::kKp), 1.5f) << "PID not included";
        EXPECT_FLOAT_EQ(f(c, ch::kModelR1), 50.0f) << "model not included";
        EXPECT_EQ(r(c, ch::kMainSensor), c) << "own sensor kept";
        EXPECT_FLOAT_EQ(f(c, ch::kGradientPosition), 0.1f * c);
        EXPECT_EQ(r(c, ch::kCalibrationMarker), 0);
        EXPECT_FLOAT_EQ(f(c, ch::kCalibrationPoints), 100.0f + c);
        EXPECT_EQ(r(c, ch::kControlFlags), 0x00D0 | (c + 1)) << "own low flag bits kept";
        EXPECT_EQ(rig.stored(seg(c), ch::kMaxCoolingVoltage), r(c, ch::kMaxCoolingVoltage));
    }
    for (int c : {2, 4, 5}) EXPECT_FLOAT_EQ(f(c, ch::kMaxCoolingVoltage), 12.0f) << c;
    // Channel 0 itself is saved in full: position 20 is written as code 26.
    EXPECT_EQ(r(0, ch::kMainSensor), 26) << "the selected channel saved whole";
}

// The include options copy PID and model values to members too, but the calibration part is still
// left as each member had it.
TEST_F(GroupSave, IncludedPidAndModelGoToMembersWithoutTheirPoints) {
    page.values.include_pid = true;
    page.values.include_model = true;
    rig.ui.answers = {true};
    page.group_save();
    EXPECT_FLOAT_EQ(f(3, ch::kKp), 3.0f);
    EXPECT_FLOAT_EQ(f(3, ch::kModelR1), 77.0f);
    EXPECT_EQ(r(3, ch::kCalibrationMarker), 0) << "registers 90 on are never written";
    EXPECT_FLOAT_EQ(f(3, ch::kCalibrationPoints), 103.0f);
}

// Answering No still leaves the selected channel's own save and its stored message.
TEST_F(GroupSave, NoWritesToMembersOnNo) {
    rig.ui.answers = {false};
    page.group_save();
    EXPECT_FLOAT_EQ(f(1, ch::kMaxCoolingVoltage), 12.0f);
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"New settings are stored to EEPROM."});
}

// Bit 2 of 0x000B is clear, so CH3 is no member: there is no question, and only its own block
// changes.
TEST_F(GroupSave, ChannelOutsideTheGroupSavesItselfOnly) {
    page.values.channel = 2;
    ASSERT_TRUE(page.load());
    page.values.max_cooling = 8;
    page.group_save();
    EXPECT_TRUE(rig.ui.questions.empty());
    EXPECT_EQ(rig.ui.message_texts(),
              (std::vector<std::string>{"New settings are stored to EEPROM.",
                                        "CH3 is not group member, Save itself only."}));
    EXPECT_FLOAT_EQ(f(2, ch::kMaxCoolingVoltage), 8.0f);
    EXPECT_FLOAT_EQ(f(0, ch::kMaxCoolingVoltage), 12.0f);
}

// Counts the requests of one plain save, then allows that many plus one, the group read, so the
// first member's write fails and the no-response text follows the stored message.
TEST_F(GroupSave, MemberLostMidwayIsReported) {
    rig.ui.answers = {true};
    // The selected channel's save and the group read pass; the members do not.
    page.values.channel = 0;
    const std::size_t before = rig.port.requests.size();
    page.save();
    const int save_requests = static_cast<int>(rig.port.requests.size() - before);
    rig.ui.messages.clear();
    rig.port.cut_after(save_requests + 1);
    page.group_save();
    EXPECT_EQ(rig.ui.message_texts(),
              (std::vector<std::string>{"New settings are stored to EEPROM.", kNoResponse}));
}

// The nine-value layout sets every model field; an import also resets the calibration points to
// their defaults and reports the file's path.
TEST_F(TecTest, ImportOfBothLayouts) {
    const std::string nine =
        write_file("Object model 9.CSV",
                   "0.500,4.200,45.000,2400.000,900.000,60.000,1800.000,0.350,1.25\r\n"
                   "Weight of object,0.5\r\n");
    rig.ui.choices = {nine};
    page.values.calibration = {1, 2, 3, 4, 5, 6};
    page.import_object_model();
    const ObjectModel& m = page.values.model;
    EXPECT_DOUBLE_EQ(m.weight, 0.5);
    EXPECT_DOUBLE_EQ(m.r4, 60);
    EXPECT_DOUBLE_EQ(m.r5, 1800);
    EXPECT_DOUBLE_EQ(m.c2, 0.35);
    EXPECT_DOUBLE_EQ(m.sensor_delay, 1.25);
    EXPECT_EQ(page.values.calibration, (std::array<double, 6>{30, 30, 60, 60, 90, 90}));
    EXPECT_EQ(rig.ui.message_texts().back(), "All setting load from File: " + nine + " ");

    // The six-value layout has no R4, R5 or C2, so these take 10000, 10000 and 0.01, and the last
    // value is the sensor delay.
    rig.ui.choices = {write_file("old.OMF", "0.2,4.2,50,2500,1000,0.8\r\n")};
    page.import_object_model();
    EXPECT_DOUBLE_EQ(m.r3, 1000);
    EXPECT_DOUBLE_EQ(m.r4, 10000);
    EXPECT_DOUBLE_EQ(m.r5, 10000);
    EXPECT_DOUBLE_EQ(m.c2, 0.01);
    EXPECT_DOUBLE_EQ(m.sensor_delay, 0.8);
    EXPECT_TRUE(rig.port.requests.empty()) << "nothing is written before a save";
}

// Each bad file shows one "Warning" whose text takes the path through %s, and leaves the model
// unchanged.
TEST_F(TecTest, BadObjectModelFilesChangeNothing) {
    const struct {
        const char* name;
        const char* text;  // nullptr: no such file
        const char* message;
    } cases[] = {
        {"missing.CSV", nullptr, "Can't open %s ?"},
        {"empty.CSV", "", "%s is not an object model file: the file is empty."},
        {"short.CSV", "0.5,4.2,45\r\n",
         "%s is not an object model file: the first line holds 3 values, not 6 or 9."},
        {"words.CSV", "0.5,4.2,R1,2400,900,60,1800,0.35,1.25\r\n",
         "%s is not an object model file: value 3 of the first line is not a number."},
    };
    page.values.model.r1 = 123;
    for (const auto& c : cases) {
        const std::string path = c.text ? write_file(c.name, c.text) : folder.path() + c.name;
        rig.ui.choices = {path};
        rig.ui.messages.clear();
        page.import_object_model();
        char expected[512];
        std::snprintf(expected, sizeof expected, c.message, path.c_str());
        EXPECT_EQ(rig.ui.message_texts(), std::vector<std::string>{expected}) << c.name;
        EXPECT_EQ(rig.ui.messages[0].caption, "Warning");
        EXPECT_DOUBLE_EQ(page.values.model.r1, 123) << c.name;
    }
    rig.ui.messages.clear();
    // With no choice queued, the file dialog counts as cancelled and nothing is shown.
    page.import_object_model();  // cancelled
    EXPECT_TRUE(rig.ui.messages.empty());
}

// Flag word 0x0200 sets bit 9, the heater flag, which changes how the calculator works.
TEST_F(TecTest, HeaterModeCalculator) {
    set(0, ch::kControlFlags, 0x0200);
    set_f(0, ch::kVoltsPerDegree, -2.0f);
    ASSERT_TRUE(page.load());
    EXPECT_TRUE(page.values.heater_mode());
    EXPECT_DOUBLE_EQ(page.values.calc_temperature, 50);
    page.values.volts_per_degree = 0;
    page.calculate_vdt();
    EXPECT_DOUBLE_EQ(page.values.volts_per_degree, -2);

    page.values.flags[kHeaterFlag] = false;
    page.values.calc_voltage = 3;
    page.values.calc_temperature = -12;
    page.calculate_vdt();
    // Outside heater mode, volts per degree is voltage over temperature: 3 / -12 = -0.25.
    EXPECT_DOUBLE_EQ(page.values.volts_per_degree, -0.25);
}

// A volts-per-degree of zero shows a temperature of 0 rather than dividing by zero.
TEST_F(TecTest, UncalibratedChannelGivesNoInfiniteTemperature) {
    set_f(0, ch::kVoltsPerDegree, 0.0f);
    ASSERT_TRUE(page.load());
    EXPECT_DOUBLE_EQ(page.values.calc_temperature, 0);
}

}  // namespace
}  // namespace kqr
