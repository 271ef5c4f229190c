// The Operation page's operations against the simulated controller.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sim_fixture.h"
#include "test_folder.h"
#include "utility/pages/operation/operation_page.h"

namespace kqr {
namespace {

using test::float_words;
namespace ch = reg::channel;

// Each test gets one simulated controller, with the page built over its link, ui and clock.
struct OperationTest : testing::Test {
    test::SimController sim;
    OperationActions page{sim.link, sim.ui, sim.clock};

    // c is a 0-based channel index, so CH 3 is c == 2 and segment kSegChannel + 2.
    std::uint16_t channel_reg(int c, std::uint8_t offset) {
        return sim.controller.reg(reg::kSegChannel + c, offset);
    }
    float channel_float(int c, std::uint8_t offset) {
        return sim.controller.reg_f32(reg::kSegChannel + c, offset);
    }
};

// channel_status_line reads ten registers that start at kVoltageSetPoint; the lambda fills them at
// their offsets from that register, with mode and profile index as single words.
TEST(OperationRules, StatusLineOfEveryModeCode) {
    auto line = [](std::uint16_t mode, bool enabled = true) {
        std::uint16_t r[10]{};
        auto put = [&r](std::uint8_t offset, float v) {
            // Each float fills two registers in native byte order.
            std::memcpy(r + (offset - ch::kVoltageSetPoint), &v, 4);
        };
        put(ch::kVoltageSetPoint, 1.5f);
        put(ch::kTemperatureSetPoint, 25.0f);
        put(ch::kRampLimit, 0.5f);
        put(ch::kCurrentSetPoint, -2.25f);
        r[ch::kProfileIndex - ch::kVoltageSetPoint] = 3;
        r[ch::kMode - ch::kVoltageSetPoint] = mode;
        return channel_status_line(enabled, r);
    };
    EXPECT_EQ(line(0x0000), "Power off");
    // Profile index 3 shows as "profile:4": the line is 1-based, the register 0-based.
    EXPECT_EQ(line(0x55A1), "Voltage setpoint:    1.500V");
    EXPECT_EQ(line(0x55B2), "Temperature setpoint: 25.0000C  Ramping:0.5000C/S");
    EXPECT_EQ(line(0x55C3), "Temperature profile:4 ");
    EXPECT_EQ(line(0x55D4), "Current setpoint:  -2.250A");
    // Follow-sensor codes run from 0x5600 (A1) through 0x561F (D16); 0x5620 is past the range and
    // shows as an error code.
    EXPECT_EQ(line(0x5600), "Follow temperature sensor: A1");
    EXPECT_EQ(line(0x5609), "Follow temperature sensor: T_MCU");
    EXPECT_EQ(line(0x560A), "Follow temperature sensor: R1");
    EXPECT_EQ(line(0x561F), "Follow temperature sensor: D16");
    EXPECT_EQ(line(0xFFFE), "Heatsink temperature over shutdown level");
    EXPECT_EQ(line(0xFFFF), "TEC temperature over shutdown level");
    EXPECT_EQ(line(0x5620), "Operation Error code:5620");
    // An unknown code prints as 4-wide, space-padded hex, so 0x00AB shows as "  AB".
    EXPECT_EQ(line(0x00AB), "Operation Error code:  AB");
    // A disabled channel shows "Disabled" whatever its mode register holds.
    EXPECT_EQ(line(0x55B2, false), "Disabled");
}

TEST(OperationRules, EncodingsOfAutoOffFollowSensorAndPushWord) {
    // Worked examples: 5 s gives 51, 0 gives 0, and 0.04 s still gives 1, not 0.
    EXPECT_EQ(auto_off_value(5), 51);
    EXPECT_EQ(auto_off_value(0), 0);
    EXPECT_EQ(auto_off_value(0.04), 1);
    EXPECT_EQ(follow_sensor_code(0), 0);
    EXPECT_EQ(follow_sensor_code(9), reg::kSensorCodeTMcu);
    // Sensor indices from 10 upward map to codes from 16 upward: D1 is 16 and D16 is 31.
    EXPECT_EQ(follow_sensor_code(10), 16) << "D1";
    EXPECT_EQ(follow_sensor_code(25), 31) << "D16";
    std::array<bool, OperationValues::kPushItems> items{};
    items.fill(true);
    // All items give 0x8FFF, bits 0 to 11 plus bit 15; so item 12 is bit 15, and items 6 and 12
    // give 0x8040.
    EXPECT_EQ(push_control_word(items), 0x8FFF);
    items.fill(false);
    items[6] = items[12] = true;
    EXPECT_EQ(push_control_word(items), 0x8040);
}

// The number check trims surrounding spaces, refuses empty text and trailing junk, and changes the
// value only on success.
TEST(OperationRules, FieldChecksUseTheStandardTexts) {
    double v = 7;
    EXPECT_EQ(number_field_error("abc", v), "Enter a number.");
    EXPECT_EQ(number_field_error("", v), "Enter a number.");
    EXPECT_EQ(number_field_error("1.5x", v), "Enter a number.");
    EXPECT_EQ(v, 7) << "a refused text leaves the value";
    EXPECT_EQ(number_field_error(" -2.5 ", v), "");
    EXPECT_EQ(v, -2.5);
    // The range text prints the bounds as passed, so 6553.4 appears as typed.
    EXPECT_EQ(number_field_error("70000", v, 0, 6553.4), "Enter a number between 0 and 6553.4.");
    int i = 1;
    // An integer field refuses "2.5" with its own text, not with the range text.
    EXPECT_EQ(integer_field_error("2.5", i, 0, 65535), "Enter an integer.");
    EXPECT_EQ(integer_field_error("70000", i, 0, 65535), "Enter an integer between 0 and 65535.");
    EXPECT_EQ(integer_field_error("42", i, 0, 65535), "");
    EXPECT_EQ(i, 42);
    // The length limit is inclusive: 29 characters pass and 30 are refused.
    EXPECT_EQ(text_field_error(std::string(30, 'a'), 29), "Enter no more than 29 characters.");
    EXPECT_EQ(text_field_error(std::string(29, 'a'), 29), "");
}

// Each mode writes only its own value register (with the ramp limit added for constant
// temperature), plus the mode code and auto-off, each exactly once.
TEST_F(OperationTest, ApplyOneChannelInEveryMode) {
    struct Case {
        OperationMode mode;
        std::uint8_t value_offset;  // register the mode's value goes to (0: none)
        std::uint16_t code;
        std::string status;
    };
    const Case cases[] = {
        {OperationMode::ConstantVoltage, ch::kVoltageSetPoint, 0x55A1,
         "Voltage setpoint:    1.250V"},
        {OperationMode::ConstantTemperature, ch::kTemperatureSetPoint, 0x55B2,
         "Temperature setpoint: 30.5000C  Ramping:2.0000C/S"},
        {OperationMode::Profile, ch::kProfileIndex, 0x55C3, "Temperature profile:3 "},
        {OperationMode::ConstantCurrent, ch::kCurrentSetPoint, 0x55D4,
         "Current setpoint:   0.750A"},
        {OperationMode::FollowSensor, 0, 0x5610, "Follow temperature sensor: D1"},
    };
    for (const Case& c : cases) {
        // Requests and messages are cleared for each case, so the write counts and the single
        // message refer to this apply alone.
        sim.port.requests.clear();
        sim.ui.messages.clear();
        // Target 2 is the third channel, segment kSegChannel + 2.
        page.values.target = 2;  // CH 3
        page.values.mode = c.mode;
        page.values.voltage = 1.25;
        page.values.temperature = 30.5;
        page.values.ramp_limit = 2;
        page.values.current = 0.75;
        page.values.profile_number = 2;
        // Sensor index 10 gives code 16, hence the expected mode 0x5610.
        page.values.follow_sensor = 10;  // D1
        // 5 s of auto-off goes out as 51.
        page.values.auto_off = 5;
        page.apply();
        const auto seg = static_cast<std::uint8_t>(reg::kSegChannel + 2);
        for (std::uint8_t offset : {ch::kVoltageSetPoint, ch::kTemperatureSetPoint, ch::kRampLimit,
                                    ch::kProfileIndex, ch::kCurrentSetPoint}) {
            // A register must be written only if it holds this mode's value, or it is the ramp
            // limit in the temperature case.
            const bool expected =
                offset == c.value_offset ||
                (offset == ch::kRampLimit && c.value_offset == ch::kTemperatureSetPoint);
            EXPECT_EQ(sim.port.writes_to(seg, offset).size(), expected ? 1u : 0u)
                << static_cast<int>(c.mode) << " offset " << int(offset);
        }
        EXPECT_EQ(sim.port.writes_to(seg, ch::kMode),
                  (std::vector<std::vector<std::uint16_t>>{{c.code}}));
        EXPECT_EQ(sim.port.writes_to(seg, ch::kAutoOff),
                  (std::vector<std::vector<std::uint16_t>>{{51}}));
        EXPECT_EQ(page.values.channel_status[2], c.status);
        EXPECT_EQ(sim.ui.message_texts(),
                  std::vector<std::string>{"New settings have been sent to the controller."});
        EXPECT_EQ(sim.ui.messages[0].caption, "info");
    }
    // Registers the later cases left alone keep their values: the temperature from the temperature
    // case and profile index 2.
    EXPECT_EQ(channel_float(2, ch::kTemperatureSetPoint), 30.5f);
    EXPECT_EQ(channel_reg(2, ch::kProfileIndex), 2);
    // A single channel is written through its own segment only.
    EXPECT_EQ(sim.port.writes_to(reg::kMultiTrigger).size(), 0u)
        << "one channel: no several-channel command";
}

// The all-channel and group targets write the kMulti registers and then a trigger word, not each
// channel's segment.
TEST_F(OperationTest, ApplyAllChannelsAndGroupUseTheSeveralChannelCommand) {
    page.values.target = OperationValues::kTargetAll;
    page.values.mode = OperationMode::ConstantTemperature;
    page.values.temperature = 33;
    page.values.ramp_limit = 0;  // sent as 0.00001, kept as typed
    page.values.auto_off = 0.04;
    page.apply();
    EXPECT_EQ(sim.port.writes_to(reg::kMultiTemperature).at(0), float_words(33));
    // The 0.00001 goes out in place of 0, the page value stays 0, and the status shows 0.0000 as
    // read back.
    EXPECT_EQ(sim.port.writes_to(reg::kMultiRamp).at(0), float_words(0.00001f));
    EXPECT_EQ(page.values.ramp_limit, 0);
    // Auto-off 0.04 s goes out as 1.
    EXPECT_EQ(sim.port.writes_to(reg::kMultiAutoOff).at(0), std::vector<std::uint16_t>{1});
    EXPECT_EQ(sim.port.writes_to(reg::kMultiMode).at(0), std::vector<std::uint16_t>{0x55B2});
    // The all-channel trigger word is 0x3F.
    EXPECT_EQ(sim.port.writes_to(reg::kMultiTrigger).at(0), std::vector<std::uint16_t>{0x3F});
    // The trigger comes last.
    EXPECT_EQ(sim.port.requests.back().function, reg::kFnRead);
    for (int c = 0; c < reg::kChannels; ++c) {
        EXPECT_EQ(channel_reg(c, ch::kMode), 0x55B2) << c;
        EXPECT_EQ(channel_float(c, ch::kTemperatureSetPoint), 33.0f) << c;
        EXPECT_EQ(page.values.channel_status[c],
                  "Temperature setpoint: 33.0000C  Ramping:0.0000C/S");
    }

    // The group: only its members follow.
    sim.port.requests.clear();
    // The group member mask 0x05 selects the first and third channels.
    sim.controller.set_reg(reg::kGroupMembers.segment, reg::kGroupMembers.offset, 0x05);
    page.values.target = OperationValues::kTargetGroup;
    page.values.mode = OperationMode::FollowSensor;
    page.values.follow_sensor = 9;  // T_MCU
    page.apply();
    EXPECT_EQ(sim.port.writes_to(reg::kMultiMode).at(0), std::vector<std::uint16_t>{0x5609});
    // For the group, the trigger word is 0x00; the members come from the mask register set above.
    EXPECT_EQ(sim.port.writes_to(reg::kMultiTrigger).at(0), std::vector<std::uint16_t>{0x00});
    EXPECT_EQ(channel_reg(0, ch::kMode), 0x5609);
    // The second channel is outside the group and keeps 0x55B2 from the all-channel apply.
    EXPECT_EQ(channel_reg(1, ch::kMode), 0x55B2);
    EXPECT_EQ(channel_reg(2, ch::kMode), 0x5609);
    EXPECT_EQ(page.values.channel_status[0], "Follow temperature sensor: T_MCU");
}

// Off is constant voltage at 0 V: for one channel through its segment, for all through the kMulti
// registers and trigger 0x3F.
TEST_F(OperationTest, OffForOneChannelAndForAll) {
    page.values.target = 4;
    page.off();
    const auto seg = static_cast<std::uint8_t>(reg::kSegChannel + 4);
    EXPECT_EQ(sim.port.writes_to(seg, ch::kVoltageSetPoint).at(0), float_words(0));
    EXPECT_EQ(sim.port.writes_to(seg, ch::kMode).at(0), std::vector<std::uint16_t>{0x55A1});
    EXPECT_EQ(page.values.channel_status[4], "Voltage setpoint:    0.000V");
    // Off shows no message, unlike apply.
    EXPECT_TRUE(sim.ui.messages.empty());

    page.values.target = OperationValues::kTargetAll;
    page.off();
    EXPECT_EQ(sim.port.writes_to(reg::kMultiVoltage).at(0), float_words(0));
    EXPECT_EQ(sim.port.writes_to(reg::kMultiMode).at(0), std::vector<std::uint16_t>{0x55A1});
    EXPECT_EQ(sim.port.writes_to(reg::kMultiTrigger).at(0), std::vector<std::uint16_t>{0x3F});
    for (int c = 0; c < reg::kChannels; ++c) EXPECT_EQ(channel_reg(c, ch::kMode), 0x55A1);
}

TEST_F(OperationTest, DisabledChannelsAndASilentController) {
    // Bit 1 clear in 0x3D disables the channel at index 1, CH 2.
    sim.controller.set_reg(reg::kSegSystem, reg::sys::kChannelEnable, 0x3D);  // CH 2 off
    ASSERT_TRUE(page.refresh_status());
    EXPECT_EQ(page.values.channel_status[1], "Disabled");
    EXPECT_NE(page.values.channel_status[0], "Disabled");

    sim.controller.faults().silence = true;
    page.values.channel_status[0] = "kept";
    // With no answer, refresh_status returns false and leaves the shown status untouched.
    EXPECT_FALSE(page.refresh_status());
    EXPECT_EQ(page.values.channel_status[0], "kept");
    // With no answer, apply gives two warnings and never the info text.
    page.apply();
    EXPECT_EQ(sim.ui.message_texts(),
              (std::vector<std::string>(2,
                                        "Device no response, please make sure NODE ID is correct "
                                        "and serial port is connected")))
        << "no claim that settings were sent";
    EXPECT_EQ(sim.ui.messages[0].caption, "Warning");
}

TEST_F(OperationTest, LoaderReadsPushSettingsAndProfileNames) {
    // Interval 7 with the period taken as 100 gives 700, read back as a 0.7 s log interval.
    sim.controller.set_reg(reg::kSegSystem, reg::sys::kPushBasePeriod, 0);  // taken as 100
    sim.controller.set_reg(reg::kSegSystem, reg::sys::kPushInterval, 7);
    // The name sits low byte first, 'A' then 'b', and a 0 word ends it, giving "Ab".
    sim.controller.set_reg(reg::kSegProfile + 1, 0, 'A' | 'b' << 8);
    sim.controller.set_reg(reg::kSegProfile + 1, 1, 0);
    page.values.profile_choice = 5;
    // Push word with items 1, 7 and 16 of the boxes.
    sim.link.modbus_write_single_reg(1, reg::kPushControl.segment, reg::kPushControl.offset,
                                     0x8081);
    // Push bits 0, 7 and 15 of 0x8081 come back as items 0, 7 and 12.
    page.load();
    EXPECT_NEAR(page.values.log_interval, 0.7, 1e-9);
    std::array<bool, OperationValues::kPushItems> expected{};
    expected[0] = expected[7] = expected[12] = true;
    EXPECT_EQ(page.values.push_items, expected);
    EXPECT_EQ(page.values.profile_choices[1], "Profile  2 :Ab");
    // Loading leaves the chosen profile at 5.
    EXPECT_EQ(page.values.profile_choice, 5);
    // The push word goes back to 0 at the end.
    sim.link.modbus_write_single_reg(1, reg::kPushControl.segment, reg::kPushControl.offset, 0);
}

// For each mode code the loader shows, Apply with no edits resends the same code and the same
// value words.
TEST_F(OperationTest, TheLoaderShowsEachModeAChannelRunsAndApplyLeavesIt) {
    // CH 3 (segment 42) as the register map prints it; set points low word first.
    struct Case {
        std::uint16_t code;       // 42:2D
        std::uint8_t offset;      // the mode's value register (0: none)
        std::uint16_t words[2];   // its value
        OperationMode mode;       // what the page shows
        std::uint16_t sent_code;  // what Apply without edits sends to 42:2D
    };
    const Case cases[] = {
        {0x55A1, 0x26, {0x0000, 0x3FA0}, OperationMode::ConstantVoltage, 0x55A1},      // 1.25 V
        {0x55B2, 0x28, {0x7E6B, 0x4214}, OperationMode::ConstantTemperature, 0x55B2},  // 37.1234...
        {0x55C3, 0x2C, {0x0006, 0}, OperationMode::Profile, 0x55C3},                   // profile 7
        {0x55D4, 0x2E, {0x0000, 0xBF40}, OperationMode::ConstantCurrent, 0x55D4},      // -0.75 A
        {0x5610, 0, {}, OperationMode::FollowSensor, 0x5610},                          // D1
        {0x5609, 0, {}, OperationMode::FollowSensor, 0x5609},                          // T_MCU
        // What Apply cannot send shows as OFF leaves a channel: 0 V.
        {0x0000, 0, {}, OperationMode::ConstantVoltage, 0x55A1},
        {0xFFFF, 0, {}, OperationMode::ConstantVoltage, 0x55A1},
        {0x560A, 0, {}, OperationMode::ConstantVoltage, 0x55A1},  // R1, not in the list
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        // The page values start fresh for each case, so nothing carries over from the case before.
        page.values = OperationValues{};
        page.values.target = 2;
        // 3.3 V left in the voltage register from an earlier run.
        sim.controller.set_reg(0x42, 0x26, 0x3333);
        // 0x26 and 0x27 together hold the stale 3.3 V that Apply must overwrite when the mode
        // shows as off.
        sim.controller.set_reg(0x42, 0x27, 0x4053);
        // The profile index is a single register; the other modes' values take two.
        if (c.offset == 0x2C) {
            sim.controller.set_reg(0x42, 0x2C, c.words[0]);
        } else if (c.offset != 0) {
            sim.controller.set_reg(0x42, c.offset, c.words[0]);
            sim.controller.set_reg(0x42, c.offset + 1, c.words[1]);
        }
        sim.controller.set_reg(0x42, 0x2D, c.code);
        // The auto-off register holds 51, which the page shows as 5.0 s.
        sim.controller.set_reg(0x42, 0x4B, 51);  // 5 s
        page.load();
        EXPECT_EQ(page.values.mode, c.mode);
        EXPECT_EQ(page.values.auto_off, 5.0);
        // Codes Apply cannot send show as constant voltage; for those, 0 V goes to 0x26 in place
        // of the stale 3.3 V.
        const bool shown_off = c.sent_code == 0x55A1 && c.code != 0x55A1;

        sim.port.requests.clear();
        page.apply();
        if (shown_off) {
            EXPECT_EQ(sim.port.writes_to(0x42, 0x26).at(0), (std::vector<std::uint16_t>{0, 0}));
        }
        EXPECT_EQ(sim.port.writes_to(0x42, 0x2D).at(0), std::vector<std::uint16_t>{c.sent_code});
        EXPECT_EQ(sim.port.writes_to(0x42, 0x4B).at(0), std::vector<std::uint16_t>{51});
        if (c.offset == 0x2C) {
            // Register value 6 is sent back unchanged: the page keeps the 0-based index.
            EXPECT_EQ(sim.port.writes_to(0x42, 0x2C).at(0), std::vector<std::uint16_t>{6});
        } else if (c.offset != 0) {
            EXPECT_EQ(sim.port.writes_to(0x42, c.offset).at(0),
                      (std::vector<std::uint16_t>{c.words[0], c.words[1]}));
        }
    }
}

// The loader shows the first channel; choosing another channel shows that channel's mode and
// value.
TEST_F(OperationTest, AChannelTargetShowsThatChannelAndTheSeveralChannelTargetsKeepTheFields) {
    sim.controller.set_reg(0x40, 0x2D, 0x55A1);
    sim.controller.set_reg(0x40, 0x26, 0x0000);
    sim.controller.set_reg(0x40, 0x27, 0x4000);  // 2 V
    sim.controller.set_reg(0x45, 0x2D, 0x55C3);
    sim.controller.set_reg(0x45, 0x2C, 11);  // profile 12
    page.load();
    EXPECT_EQ(page.values.voltage, 2.0);
    // Target 5 reads segment 0x45, so profile_number becomes the raw register value 11.
    page.choose_target(5);
    EXPECT_EQ(page.values.mode, OperationMode::Profile);
    EXPECT_EQ(page.values.profile_number, 11);
    page.values.temperature = 12.5;  // typed
    // An all-channel target keeps the fields as they are, including the typed 12.5.
    page.choose_target(OperationValues::kTargetAll);
    EXPECT_EQ(page.values.mode, OperationMode::Profile);
    EXPECT_EQ(page.values.temperature, 12.5);
    // Choosing channel 0 again shows its 2 V.
    page.choose_target(0);
    EXPECT_EQ(page.values.mode, OperationMode::ConstantVoltage);
    EXPECT_EQ(page.values.voltage, 2.0);

    // Loading the stored settings shows what the channel now runs.
    sim.controller.set_reg(0x40, 0x2D, 0x55D4);
    // save_default stores the current 0x55D4, so load_default brings back constant current despite
    // the RAM change to 0x55A1.
    page.save_default();
    sim.controller.set_reg(0x40, 0x2D, 0x55A1);
    page.load_default();
    EXPECT_EQ(page.values.mode, OperationMode::ConstantCurrent);
}

// Every 16-bit auto-off value must survive its text field and come back unchanged; 6553.4 is the
// field bound that 0xFFFF, the largest value, shows as.
TEST(OperationRules, EveryAutoOffValueSurvivesItsField) {
    for (int value = 0; value <= 0xFFFF; ++value) {
        double seconds = -1;
        ASSERT_EQ(
            number_field_error(field_number_text(auto_off_seconds(value)), seconds, 0, 6553.4), "")
            << value;
        // ASSERT stops at the first value that fails, and the streamed value names it.
        ASSERT_EQ(auto_off_value(seconds), value);
    }
}

TEST_F(OperationTest, ProfileChoicesTickBoxesAndTheNumberSetsTheMode) {
    // After choosing profile 9, box 9 is ticked and box 0 is ticked as well.
    page.choose_profile(9);
    EXPECT_TRUE(page.values.profile_boxes[9]);
    EXPECT_TRUE(page.values.profile_boxes[0]);
    // Choosing a profile number switches the mode to Profile.
    page.choose_profile_number(4);
    EXPECT_EQ(page.values.mode, OperationMode::Profile);
    EXPECT_EQ(page.values.profile_number, 4);
}

TEST_F(OperationTest, ProfileCommandsAndMessages) {
    page.values.profile_boxes.fill(false);
    page.values.profile_boxes[1] = page.values.profile_boxes[9] = true;
    // Each ticked box gets its own command write, in box order: stop sends 0xFF01 and 0xFF09 for
    // boxes 1 and 9.
    page.profile_command(reg::kProfileStop);
    EXPECT_EQ(sim.port.writes_to(reg::kProfileCommand),
              (std::vector<std::vector<std::uint16_t>>{{0xFF01}, {0xFF09}}));
    // The message lists the boxes 1-based, each followed by a comma.
    EXPECT_EQ(sim.ui.message_texts().back(), "STOP profile 2,10,");
    EXPECT_EQ(sim.ui.messages.back().caption, "Information");
    page.profile_command(0);
    EXPECT_EQ(sim.ui.message_texts().back(), "start profile 2,10,");
    page.profile_command(reg::kProfilePause);
    EXPECT_EQ(sim.ui.message_texts().back(), "Pause profile 2,10,");
    // Pause writes 0xFE plus the box index, 0xFE09 for box 9 as the last write.
    EXPECT_EQ(sim.port.writes_to(reg::kProfileCommand).back(), std::vector<std::uint16_t>{0xFE09});

    sim.port.requests.clear();
    page.values.profile_boxes.fill(false);
    // With no box ticked, only a warning appears and no request is sent.
    page.profile_command(0);
    EXPECT_EQ(sim.ui.message_texts().back(), "No channel is selected.");
    EXPECT_EQ(sim.ui.messages.back().caption, "Warning");
    EXPECT_TRUE(sim.port.requests.empty());
}

TEST(OperationRules, ProfileStatusLines) {
    // 16 records of 28 bytes make 448; states holds one run state per profile.
    std::array<std::uint8_t, 448> area{};
    std::array<std::uint8_t, 16> states{};
    auto put = [&area](int n, float tm0, float tm1, std::uint8_t step, std::uint16_t cycles,
                       std::uint32_t half_seconds) {
        // Record layout: TM0 at 0, TM1 at 4, an in-use flag at 12, step at 13, cycles at 14 and
        // the time in half-seconds at 16.
        std::uint8_t* r = area.data() + (n - 1) * 28;
        std::memcpy(r, &tm0, 4);
        std::memcpy(r + 4, &tm1, 4);
        r[12] = 1;
        r[13] = step;
        std::memcpy(r + 14, &cycles, 2);
        std::memcpy(r + 16, &half_seconds, 4);
    };
    // 2001 half-seconds print as 1000.5 s, and 7 as 3.5 s.
    put(2, 25.5f, 26.25f, 3, 12, 2001);
    put(16, -5.0f, 100.0f, 26, 65535, 7);
    states[15] = reg::kRunStatePaused;
    const auto lines = profile_status_lines(area.data(), states.data());
    // Two header lines plus one line per record give 18; a record without the flag, such as record
    // 1, shows dashes.
    ASSERT_EQ(lines.size(), 18u);
    EXPECT_EQ(lines[0], "Click to check profile status......");
    EXPECT_EQ(lines[1], "NO.  Time(S)    Cycle   Step     TM0       TM1 ");
    EXPECT_EQ(lines[2], "01   --------  ");
    EXPECT_EQ(lines[3], "02     1000.5        12     03     25.500    26.250  ");
    // A paused state adds "Pause" at the end; step prints with two digits, as 26.
    EXPECT_EQ(lines[17], "16        3.5     65535     26     -5.000   100.000   Pause");
}

TEST_F(OperationTest, StartedProfileRunsAndShowsInTheStatusList) {
    // Profile 3: 30 C, then hold at 32 C, on CH 1 and CH 2.
    TemperatureProfile p;
    // The profile is stored at index 2, shown as profile 3.
    p.set_name("two channels");
    p.steps[0] = {3000, 3000, 2000, 20};
    p.steps[1] = {3200, 3200, 2000, 40};
    p.steps[2] = {3200, 3200, 1000, 0};
    ASSERT_TRUE(store_profile(sim.link, 2, p).written);
    page.values.target = OperationValues::kTargetGroup;
    // Mask 0x03 puts the first two channels in the group.
    sim.controller.set_reg(reg::kGroupMembers.segment, reg::kGroupMembers.offset, 0x03);
    page.values.mode = OperationMode::Profile;
    page.values.profile_number = 2;
    page.apply();
    EXPECT_EQ(page.values.channel_status[0], "Temperature profile:3 ");
    EXPECT_EQ(page.values.channel_status[1], "Temperature profile:3 ");
    page.values.profile_boxes.fill(false);
    page.values.profile_boxes[2] = true;
    // Command 0 starts the profile ticked in box 2.
    page.profile_command(0);
    const float start =
        sim.controller.reg_f32(reg::kSegChannelAnalysis, reg::analysis::kTargetPoint);
    // After 5 s, each group member's target has risen by more than 1 and not past 30.01, while the
    // third channel stays within 0.5 of the start.
    sim.bus.advance_ms(5000);
    for (int c = 0; c < 2; ++c) {
        const float target =
            sim.controller.reg_f32(reg::kSegChannelAnalysis + c, reg::analysis::kTargetPoint);
        EXPECT_GT(target, start + 1) << "CH " << c + 1 << " runs the profile towards 30 C";
        EXPECT_LE(target, 30.01f) << "CH " << c + 1;
    }
    EXPECT_NEAR(sim.controller.reg_f32(reg::kSegChannelAnalysis + 2, reg::analysis::kTargetPoint),
                start, 0.5)
        << "CH 3 is not in the group";
    page.read_profile_status();
    ASSERT_EQ(page.values.profile_status.size(), 18u);
    const std::string& line = page.values.profile_status[4];
    EXPECT_EQ(line.substr(0, 4), "03  ") << line;
    EXPECT_EQ(line.find("--------"), std::string::npos) << line;
    // A running profile's line ends in a space; a paused one ends in "Pause".
    EXPECT_EQ(line.back(), ' ') << "running, not paused: " << line;
    EXPECT_EQ(page.values.profile_status[2], "01   --------  ");

    page.profile_command(reg::kProfilePause);
    page.read_profile_status();
    EXPECT_NE(page.values.profile_status[4].find("  Pause"), std::string::npos)
        << page.values.profile_status[4];

    page.profile_command(reg::kProfileStop);
    page.read_profile_status();
    // After stop, profile 3 shows dashes like an unused record.
    EXPECT_EQ(page.values.profile_status[4], "03   --------  ");
}

// With a 1 C/s ramp, the target after 4 s lies between 2.5 and 5.5 degrees above the start, and
// the live temperature reaches 35 within a minute.
TEST_F(OperationTest, ConstantTemperatureWithARampIsFollowed) {
    page.values.target = 0;
    page.values.mode = OperationMode::ConstantTemperature;
    page.values.temperature = 35;
    page.values.ramp_limit = 1;
    page.apply();
    auto read_float = [this](std::uint8_t segment, std::uint8_t offset) {
        float value = 0;
        // modbus_read returning 0 counts as a failed read; the value then stays 0.
        EXPECT_NE(sim.link.modbus_read(1, segment, offset, 2, &value), 0);
        return value;
    };
    const float start = read_float(reg::kSegLive, reg::live::kTemperature);
    sim.bus.advance_ms(4000);
    const float ramped = read_float(reg::kSegChannelAnalysis, reg::analysis::kTargetPoint);
    EXPECT_GT(ramped, start + 2.5) << "1 C/s for 4 s";
    EXPECT_LT(ramped, start + 5.5) << "1 C/s for 4 s";
    sim.bus.advance_ms(60000);
    EXPECT_NEAR(read_float(reg::kSegLive, reg::live::kTemperature), 35.0, 0.5);
}

TEST_F(OperationTest, StoreAndReloadChannelSettingsInEeprom) {
    page.save_default();
    EXPECT_EQ(sim.ui.message_texts().back(), "New settings are stored to EEPROM.");
    EXPECT_EQ(sim.ui.messages.back().caption, "info");
    // Saving writes one segment command per channel, 0xBB40 plus the channel index.
    for (int c = 0; c < reg::kChannels; ++c)
        EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand).at(c),
                  std::vector<std::uint16_t>{static_cast<std::uint16_t>(0xBB40 + c)});

    sim.port.requests.clear();
    // Channel index 3 is changed in RAM only, so a reload from EEPROM must replace the change.
    sim.controller.set_reg(reg::kSegChannel + 3, ch::kMode, 0x55D4);
    page.load_default();
    // Reloading writes six commands, the sixth being 0xAA45.
    EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand).size(), 6u);
    EXPECT_EQ(sim.port.writes_to(reg::kSegmentCommand).at(5), std::vector<std::uint16_t>{0xAA45});
    EXPECT_NE(page.values.channel_status[3].rfind("Current", 0), 0u) << "reloaded from EEPROM";

    // When the controller is silent, saving reports an error rather than success.
    sim.controller.faults().silence = true;
    page.save_default();
    EXPECT_EQ(sim.ui.message_texts().back(), "Some problem Store Data to EEPROM.");
    EXPECT_EQ(sim.ui.messages.back().caption, "error");
}

// Push data logging --------------------------------------------------------

struct PushLogTest : OperationTest {
    // Each push-log test writes into its own test folder.
    test::TestFolder folder;
    PushLogTest() { page.values.log_folder = folder.path(); }

    // Runs the controller for ms, pumping the link as the main window's timer does.
    void run(int ms) {
        // Each 20 ms of simulated time is followed by eight pump_receive calls, so pushed lines
        // are taken in as they arrive.
        for (int t = 0; t < ms; t += 20) {
            sim.clock.sleep_ms(20);
            for (int k = 0; k < 8; ++k) sim.link.pump_receive();
        }
    }
    std::vector<std::string> csv_lines(const std::string& name) {
        // Binary mode keeps each CR, so the check below can require CR LF line ends before
        // stripping them.
        std::ifstream file(folder.path() + name, std::ios::binary);
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) {
            EXPECT_FALSE(line.empty() || line.back() != '\r') << "CR LF line ends";
            lines.push_back(line.substr(0, line.size() - 1));
        }
        return lines;
    }
};

TEST_F(PushLogTest, EveryPushedLineLandsInTheCsv) {
    page.values.push_items[0] = page.values.push_items[1] = true;
    page.values.log_interval = 0.5;
    page.start_push();
    // A 0.5 s interval goes out as 5.
    EXPECT_EQ(sim.port.writes_to(reg::kSegSystem, reg::sys::kPushInterval).at(0),
              std::vector<std::uint16_t>{5});
    // The push word is written 0, 0 and then 0x0003 for items 0 and 1; the page keeps that word as
    // log_control_word.
    EXPECT_EQ(sim.port.writes_to(reg::kPushControl),
              (std::vector<std::vector<std::uint16_t>>{{0}, {0}, {0x0003}}));
    EXPECT_EQ(page.values.log_control_word, 0x0003);
    const std::string name = page.values.log_name;
    EXPECT_EQ(name.rfind("PUSH_data_", 0), 0u);
    EXPECT_EQ(name.substr(name.size() - 4), ".CSV");
    EXPECT_EQ(page.values.log_file_path, folder.path() + name);

    // Five 3 s runs, each followed by a flush, before the final 1234 ms.
    for (int k = 0; k < 5; ++k) {
        run(3000);
        ASSERT_TRUE(page.flush_push());  // as the dashboard does now and then
    }
    run(1234);
    // Stopping clears the file path but keeps the name, so the log can still be opened.
    page.stop_push();
    EXPECT_TRUE(page.values.log_file_path.empty());
    EXPECT_EQ(page.values.log_name, name) << "the name stays for Open";
    run(2000);
    // After stop, no pushed line is left waiting.
    EXPECT_EQ(sim.link.pending_push_count(), 0) << "the push is off";

    const auto lines = csv_lines(name);
    // Every pushed line must be in the CSV and counted, more than 25 in about 16 s.
    EXPECT_GT(sim.port.push_lines, 25);
    EXPECT_EQ(static_cast<long>(lines.size()), sim.port.push_lines);
    EXPECT_EQ(page.values.log_lines, sim.port.push_lines);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("x01,", 0), 0u) << "pushed text without its parentheses: " << lines[0];

    page.values.viewer = Viewer::TextEditor;
    page.open_log();
    ASSERT_EQ(sim.ui.opened.size(), 1u);
    EXPECT_EQ(sim.ui.opened[0].path, folder.path() + name);
    EXPECT_EQ(sim.ui.opened[0].viewer, Viewer::TextEditor);
}

TEST_F(PushLogTest, IntervalEncodingAndANewFileWhenNoneRuns) {
    page.values.log_interval = 0.01;
    page.values.push_items[6] = true;
    page.start_push();
    // 0.01 s goes out as 1, not 0.
    EXPECT_EQ(sim.port.writes_to(reg::kSegSystem, reg::sys::kPushInterval).at(0),
              std::vector<std::uint16_t>{1});
    page.stop_push();

    // Lines that come while no log runs start a file of their own.
    sim.link.modbus_write_single_reg(1, reg::kPushControl.segment, reg::kPushControl.offset,
                                     0x0040);
    // Lines pushed while no log runs are left waiting until the next flush.
    run(1000);
    sim.link.modbus_write_single_reg(1, reg::kPushControl.segment, reg::kPushControl.offset, 0);
    run(500);
    // With the name cleared, flush starts a new file in the log folder.
    page.values.log_name.clear();
    const long pushed = sim.port.push_lines;
    ASSERT_TRUE(page.flush_push());
    EXPECT_FALSE(page.values.log_name.empty());
    EXPECT_EQ(page.values.log_file_path, folder.path() + page.values.log_name);
    EXPECT_GT(csv_lines(page.values.log_name).size(), 0u);
    // The file holds at least one line and no more than the total pushed so far.
    EXPECT_LE(static_cast<long>(csv_lines(page.values.log_name).size()), pushed);
}

TEST_F(PushLogTest, AnUnwritableFileKeepsTheLinesWaiting) {
    page.values.push_items[0] = true;
    page.values.log_interval = 0.1;
    page.start_push();
    const std::string good_folder = page.values.log_folder;
    // A file where the folder should be: nothing can be written.
    std::ofstream(folder.path() + "blocked") << "x";
    // A plain file stands where the folder should be, so the log file cannot be opened.
    page.values.log_folder = folder.path() + "blocked/";
    page.values.log_file_path = page.values.log_folder + page.values.log_name;
    run(2000);
    // The failed flush keeps the lines waiting, and stopping shows the can't-open message.
    EXPECT_FALSE(page.flush_push());
    EXPECT_GT(sim.link.pending_push_count(), 0);
    page.stop_push();
    EXPECT_NE(sim.ui.message_texts().back().find("Can't open and write  File: "),
              std::string::npos);

    // With the folder restored, one flush writes every line pushed, including those held back.
    page.values.log_folder = good_folder;
    ASSERT_TRUE(page.flush_push());
    EXPECT_EQ(static_cast<long>(csv_lines(page.values.log_name).size()), sim.port.push_lines);
}

TEST_F(PushLogTest, ControlMessagesAndTheFolderChooser) {
    // The log-control switch sets whether the link takes control messages.
    page.set_log_control(true);
    EXPECT_TRUE(sim.link.accept_control_messages());
    page.set_log_control(false);
    EXPECT_FALSE(sim.link.accept_control_messages());

    // The first choice is a folder, which the page stores with "/" appended; the second, nullopt,
    // is a cancel.
    sim.ui.choices = {folder.path() + "sub", std::nullopt};
    page.choose_log_folder();
    EXPECT_EQ(page.values.log_folder, folder.path() + "sub/");
    page.choose_log_folder();
    EXPECT_EQ(page.values.log_folder, folder.path() + "sub/") << "cancel keeps the folder";

    // With no log name, open does nothing.
    page.values.log_name.clear();
    page.open_log();
    EXPECT_TRUE(sim.ui.opened.empty()) << "nothing logged, nothing to open";
    page.values.log_name = "x.CSV";
    // When opening fails, the message names the full path and ends in " ?".
    sim.ui.open_succeeds = false;
    page.open_log();
    EXPECT_EQ(sim.ui.message_texts().back(), "Can't open " + folder.path() + "sub/x.CSV ?");
}

}  // namespace
}  // namespace kqr
