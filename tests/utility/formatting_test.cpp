// The dashboard's text, lamp and mask rules.
#include <gtest/gtest.h>

#include "utility/operations/operation/dashboard.h"

namespace kqr {
namespace {

TEST(SensorText, SpecialValuesAndNumbers) {
    const struct {
        float value;
        const char* text;
    } cases[] = {
        {800.2f, "OPEN"},         {799.6f, "OPEN"},        {804.6f, "SHORT"},
        {805.4f, "SHORT"},        {801.0f, "N.A"},         {25.5f, "  25.5000 C"},
        {-12.25f, " -12.2500 C"}, {799.4f, " 799.4000 C"}, {802.0f, " 802.0000 C"},
    };
    for (const auto& c : cases) EXPECT_EQ(sensor_text(c.value), c.text) << c.value;
}

TEST(SensorText, DigitalLines) {
    EXPECT_EQ(digital_sensor_text(1, 800.0f), "D1    N.A");
    EXPECT_EQ(digital_sensor_text(12, 800.3f), "D12   N.A");
    EXPECT_EQ(digital_sensor_text(5, 25.5f), "D5    25.5000 C");
    EXPECT_EQ(digital_sensor_text(16, -3.0f), "D16   -3.0000 C");
    // Only the open value counts as absent on a digital line.
    EXPECT_EQ(digital_sensor_text(2, 805.0f), "D2   805.0000 C");
}

TEST(ChannelLamp, TwoBitsPerChannel) {
    const Lamp expected[] = {Lamp::Grey, Lamp::Blue, Lamp::Green,
                             Lamp::Red,  Lamp::Grey, Lamp::Grey};
    for (int j = 0; j < 6; ++j) EXPECT_EQ(channel_lamp(0x0E4, j), expected[j]) << j;
    EXPECT_EQ(channel_lamp(0xC00, 5), Lamp::Red);
}

TEST(StatusMask, GateDriverBitsFollowTheirChannels) {
    const struct {
        std::uint16_t enable, board, mask;
    } cases[] = {
        {0x07, 0x3F, 0xFD07},                        // channels 4-6 off: their driver need not work
        {0x38, 0x3F, 0xFE38},                        // channels 1-3 off
        {0x3F, 0x3F, 0xFF3F}, {0x3F, 0x09, 0xFF09},  // the board has only channels 1 and 4
        {0x00, 0x3F, 0xFC00}, {0xFFFF, 0xFFFF, 0xFF3F},  // bits above the channels never count
    };
    for (const auto& c : cases)
        EXPECT_EQ(expected_status_mask(c.enable, c.board), c.mask) << std::hex << c.enable;
}

TEST(GpioText, HighAndLowPerBit) {
    EXPECT_EQ(gpio_text(0x21), "1H 2L 3L 4L 5L 6H");
    EXPECT_EQ(gpio_text(0x00), "1L 2L 3L 4L 5L 6L");
    EXPECT_EQ(gpio_text(0xFFDE), "1L 2H 3H 4H 5H 6L");
}

}  // namespace
}  // namespace kqr
