// The FAN page's operations against the simulated controller.

#include <gtest/gtest.h>

#include "config_fixture.h"
#include "utility/pages/settings/fan_page.h"

namespace kqr {
namespace {

namespace fan = reg::fan;

// Each test gets a fresh Rig; rig is declared before page, so it is fully built when page takes
// rig.link and rig.ui (members are initialized in declaration order).
struct FanTest : testing::Test {
    test::Rig rig;
    FanActions page{rig.link, rig.ui};
};

// In these cases codes 0..9 keep their position and higher codes sit six places lower: 12 gives 6,
// 16 gives 10 and 31 gives 25.
TEST(FanRules, SensorPositionsOfThisPage) {
    const struct {
        std::uint16_t code;
        int position;
    } cases[] = {{0, 0}, {9, 9}, {12, 6}, {16, 10}, {31, 25}};
    for (const auto& c : cases) EXPECT_EQ(fan_sensor_position(c.code), c.position) << c.code;
}

// Reads the block of the second fan (index 1) and checks the shown fields against the simulated
// controller's defaults.
TEST_F(FanTest, LoadShowsTheFanAndItsStatus) {
    rig.clock.sleep_ms(5000);  // let the fans spin up
    page.values.fan = 1;
    ASSERT_TRUE(page.load());
    const FanValues& v = page.values;
    EXPECT_TRUE(v.loaded);
    // By the rule tested above, code 18 lands at position 18 - 6 = 12.
    EXPECT_EQ(v.sensor, 12);  // D3, code 18
    EXPECT_EQ(v.mode, 0);
    EXPECT_DOUBLE_EQ(v.target, 35);
    EXPECT_DOUBLE_EQ(v.kp, 20);
    EXPECT_EQ(v.max_duty, 10);
    // A fan's block starts at its index times kFanRegisters, so fan index 1 starts at
    // kFanRegisters.
    const int base = reg::kFanRegisters;
    // The duty register counts tenths of a percent; the 0.5 margin lets the running simulation
    // move the duty between the page's read and this one.
    EXPECT_NEAR(v.duty, rig.reg(reg::kSegFan, base + fan::kDuty) * 0.1, 0.5);
    EXPECT_GE(v.rpm, 0);
}

// status() reads only duty and speed, with no load first: duty 455 tenths shows as 45.5, while the
// speed register is shown unscaled.
TEST_F(FanTest, DutyAndSpeedAreShownAsRead) {
    page.values.fan = 2;
    rig.controller.set_reg(reg::kSegFan, 2 * reg::kFanRegisters + fan::kDuty, 455);
    rig.controller.set_reg(reg::kSegFan, 2 * reg::kFanRegisters + fan::kSpeed, 2710);
    page.status();
    EXPECT_DOUBLE_EQ(page.values.duty, 45.5);
    EXPECT_EQ(page.values.rpm, 2710);
}

// Checks the read-modify-write of the third fan's block. A register the page has no field for is
// seeded at offset 12 and must survive the write of the whole block.
TEST_F(FanTest, SaveOfFanThreeWritesItsBlockOnly) {
    constexpr int kUnused = 12;
    const int base = 2 * reg::kFanRegisters;
    rig.controller.set_reg(reg::kSegFan, base + kUnused, 0x4321);
    page.values.fan = 2;
    ASSERT_TRUE(page.load());
    FanValues& v = page.values;
    v.sensor = 10;  // D1
    v.mode = 4;
    v.target = 42.5;
    v.kp = 30;
    v.hysteresis = 5;
    v.max_duty = 10;  // "100%  Fully On"
    // The single yes answers the EEPROM question. Clearing the request log leaves writes_to with
    // the save's traffic only.
    rig.ui.answers = {true};
    rig.port.requests.clear();
    ASSERT_TRUE(page.save());

    EXPECT_EQ(rig.ui.questions.at(0).text, "Do you want save those setting to EERPOM ?");
    // Exactly one write starts at this fan's block, and it spans all kFanRegisters registers.
    const auto blocks = rig.port.writes_to(reg::kSegFan, static_cast<std::uint8_t>(base));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].size(), static_cast<std::size_t>(reg::kFanRegisters));
    // Position 10 is written as code 10 + 6 = 16, the reverse of the read rule.
    EXPECT_EQ(rig.reg(reg::kSegFan, base + fan::kSensor), 16);
    EXPECT_EQ(rig.reg(reg::kSegFan, base + fan::kMode), 4);
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegFan, base + fan::kTarget), 42.5f);
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegFan, base + fan::kKp), 30.0f);
    EXPECT_EQ(rig.reg(reg::kSegFan, base + fan::kHysteresis), 5);
    EXPECT_EQ(rig.reg(reg::kSegFan, base + fan::kMaxDuty), 10);
    // Survives because the block written out is the one just read, with only the page's fields
    // replaced.
    EXPECT_EQ(rig.reg(reg::kSegFan, base + kUnused), 0x4321);
    // After the block, 0x00AA goes to kApply and then the segment command is sent; the EEPROM copy
    // then matches RAM.
    EXPECT_EQ(rig.port.writes_to(reg::kApply).back(), std::vector<std::uint16_t>{0x00AA});
    EXPECT_EQ(rig.port.writes_to(reg::kSegmentCommand).back(), std::vector<std::uint16_t>{0xBB46});
    EXPECT_EQ(rig.stored(reg::kSegFan, base + fan::kTarget),
              rig.reg(reg::kSegFan, base + fan::kTarget));
    EXPECT_EQ(rig.ui.message_texts(),
              std::vector<std::string>{"New settings are stored to EEPROM."});
    // Fans 1 and 2 untouched.
    EXPECT_TRUE(rig.port.writes_to(reg::kSegFan, 0).empty());
    EXPECT_TRUE(rig.port.writes_to(reg::kSegFan, reg::kFanRegisters).empty());
}

// With no answer queued, the question counts as No: save returns false and sends no request at
// all, so fan 0's target stays at its default of 35.
TEST_F(FanTest, NoAnswersNo) {
    ASSERT_TRUE(page.load());
    page.values.target = 50;
    rig.port.requests.clear();
    EXPECT_FALSE(page.save());
    EXPECT_TRUE(rig.port.requests.empty());
    EXPECT_FLOAT_EQ(rig.reg_f32(reg::kSegFan, fan::kTarget), 35.0f);
}

// A save with no successful load refuses even after a yes, names the fan one-based and writes
// nothing.
TEST_F(FanTest, FanNeverLoadedIsNotSaved) {
    rig.ui.answers = {true};
    EXPECT_FALSE(page.save());
    EXPECT_EQ(
        rig.ui.message_texts(),
        std::vector<std::string>{"The settings of FAN 1 were not loaded; nothing was saved."});
    EXPECT_TRUE(rig.port.writes_to(reg::kSegFan, 0).empty());

    // An unanswered pick of FAN 2 keeps FAN 1, whose values are shown.
    ASSERT_TRUE(page.load());
    // With the controller silent, the read for the picked fan fails, so select_fan returns false
    // and the page keeps fan index 0.
    rig.controller.faults().silence = true;
    EXPECT_FALSE(page.select_fan(1));
    EXPECT_EQ(page.values.fan, 0);
}

// A failed load shows the no-response text once and leaves loaded false.
TEST_F(FanTest, SilentControllerAndLostLine) {
    rig.controller.faults().silence = true;
    EXPECT_FALSE(page.load());
    EXPECT_FALSE(page.values.loaded);
    const std::string no_response =
        "Device no response, please make sure NODE ID is correct and serial port is connected";
    EXPECT_EQ(rig.ui.message_texts(), std::vector<std::string>{no_response});

    rig.controller.faults().silence = false;
    ASSERT_TRUE(page.load());
    rig.ui.messages.clear();
    rig.ui.answers = {true};
    // The EEPROM store command therefore goes unanswered: save returns false, shows only the
    // no-response text and never shows the stored message.
    rig.port.cut_after(2);  // block and apply, then the line is cut
    EXPECT_FALSE(page.save());
    EXPECT_EQ(rig.ui.message_texts(), std::vector<std::string>{no_response});
}

}  // namespace
}  // namespace kqr
