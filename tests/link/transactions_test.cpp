#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <map>

#include "link/link.h"
#include "link/link_settings.h"
#include "link/register_map.h"
#include "tests/link/scripted_port.h"

namespace kqr {
namespace {

using test::FakeClock;
using test::ScriptedPort;
using Frame = std::vector<std::uint8_t>;

// A far end that answers like a controller with a register bank, unless the
// test scripts something else.
class Transactions : public ::testing::Test {
  protected:
    Transactions() : port(clock), link(port, clock) {
        port.open("sim");
        port.on_request = [this](const Frame& f) { answer(f); };
    }

    void answer(const Frame& f) {
        requests.push_back(f);
        if (script) {
            script(f);
            return;
        }
        const std::uint8_t node = f[0] == 0 ? 9 : f[0];
        const std::uint16_t addr = static_cast<std::uint16_t>(f[2] << 8 | f[3]);
        if (f[1] == 0x04) {
            Frame a{node, 0x04, static_cast<std::uint8_t>(2 * f[5])};
            for (int i = 0; i < f[5]; ++i) {
                a.push_back(static_cast<std::uint8_t>(bank[addr + i] & 0xFF));
                a.push_back(static_cast<std::uint8_t>(bank[addr + i] >> 8));
            }
            port.deliver_frame(a, delay_ms);
        } else if (f[1] == 0x06) {
            bank[addr] = static_cast<std::uint16_t>(f[4] | f[5] << 8);
            port.deliver_frame({node, 0x06, f[2], f[3], f[4], f[5]}, delay_ms);
        } else if (f[1] == 0x10) {
            for (int i = 0; i < f[5]; ++i)
                bank[addr + i] = static_cast<std::uint16_t>(f[7 + 2 * i] | f[8 + 2 * i] << 8);
            port.deliver_frame({node, 0x10, f[2], f[3], 0, f[5]}, delay_ms);
        }
    }

    FakeClock clock;
    ScriptedPort port;
    Link link;
    std::map<std::uint16_t, std::uint16_t> bank;
    std::vector<Frame> requests;
    std::function<void(const Frame&)> script;
    std::uint64_t delay_ms = 0;
};

TEST_F(Transactions, ReadCopiesRegistersLowByteFirstAndReturnsTheNode) {
    bank[0x0200] = 0x0000;
    bank[0x0201] = 0x41C8;  // 25.0f, low word first
    float value = 0;
    EXPECT_EQ(link.modbus_read(1, 0x02, 0x00, 2, &value), 1);
    EXPECT_FLOAT_EQ(value, 25.0f);
    EXPECT_NE(port.written[0].find(":(010402000002)"), std::string::npos);
}

TEST_F(Transactions, ReadClampsItsCount) {
    std::array<std::uint8_t, 300> buffer{};
    for (int i = 0; i < 125; ++i) bank[0x3000 + i] = static_cast<std::uint16_t>(i + 1);
    EXPECT_EQ(link.modbus_read(1, 0x30, 0x00, 200, buffer.data()), 1);
    EXPECT_EQ(requests.back()[5], 125);
    EXPECT_EQ(buffer[248], 125);
    EXPECT_EQ(buffer[250], 0) << "no more than 250 bytes copied";

    EXPECT_EQ(link.modbus_read(1, 0x30, 0x00, 0, buffer.data()), 1);
    EXPECT_EQ(requests.back()[5], 1);
}

TEST_F(Transactions, ReadExceptionFailsAtOnceWithoutResending) {
    script = [this](const Frame& f) { port.deliver_frame({f[0], 0x84, 0x02}); };
    std::uint16_t value = 0xFFFF;
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 1, &value), 0);
    EXPECT_EQ(port.written.size(), 1u);
    EXPECT_EQ(value & 0xFF, 0) << "first destination byte cleared";
}

TEST_F(Transactions, ReadSkipsWrongByteCountsThenGivesUpAfterThreeAttempts) {
    script = [this](const Frame& f) { port.deliver_frame({f[0], 0x04, 0x04, 1, 2, 3, 4}); };
    std::uint16_t value = 0;
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 1, &value), 0);
    EXPECT_EQ(port.written.size(), 3u);
    EXPECT_EQ(clock.slept_, 3 * 30 * 3);
}

TEST_F(Transactions, ShortAnswerThatClaimsMoreBytesIsNotTakenAsData) {
    // Byte count says 4 but only 2 data bytes follow.
    script = [this](const Frame& f) { port.deliver_frame({f[0], 0x04, 0x04, 0xAA, 0xBB}); };
    std::uint32_t value = 0;
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 2, &value), 0);
    EXPECT_EQ(port.written.size(), 3u);
}

TEST_F(Transactions, ForeignAndLateFramesAreSkippedOnePerPoll) {
    // Two unrelated frames arrive first, then the answer; a frame left from an
    // earlier exchange (already in the ring before sending) is never looked at.
    port.deliver_frame({1, 0x04, 0x02, 0x11, 0x22});
    link.pump_receive();
    script = [this](const Frame& f) {
        port.deliver_frame({2, 0x06, 0x30, 0x18, 0, 0});
        port.deliver_frame({3, 0x10, 0x30, 0x18, 0, 1});
        port.deliver_frame({f[0], 0x04, 0x02, 0x34, 0x12});
    };
    std::uint16_t value = 0;
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 1, &value), 1);
    EXPECT_EQ(value, 0x1234);
    EXPECT_EQ(clock.slept_, 3 * 3) << "one poll per examined slot";
}

TEST_F(Transactions, AnswerLaterThanThirtyPollsIsTakenByTheResend) {
    delay_ms = 100;  // 30 polls of 3 ms pass before it arrives
    bank[0x0002] = 0x0400;
    std::uint16_t value = 0;
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 1, &value), 1);
    EXPECT_EQ(value, 0x0400);
    EXPECT_EQ(port.written.size(), 2u);
}

TEST_F(Transactions, BroadcastReadReturnsTheFirstControllersAddress) {
    script = [this](const Frame&) {
        port.deliver_frame({5, 0x04, 0x02, 0x21, 0x03});
        port.deliver_frame({6, 0x04, 0x02, 0x22, 0x03});
    };
    std::uint16_t value = 0;
    EXPECT_EQ(link.modbus_read(0, 0x00, 0x02, 1, &value), 5);
    EXPECT_EQ(value, 0x0321);
}

TEST_F(Transactions, WriteSingleSendsValueLowByteFirstAndDoesNotRetry) {
    EXPECT_EQ(link.modbus_write_single_reg(1, 0x30, 0x18, 0x1234), 1);
    EXPECT_EQ(requests[0], (Frame{0x01, 0x06, 0x30, 0x18, 0x34, 0x12}));

    script = [](const Frame&) {};
    clock.slept_ = 0;
    EXPECT_EQ(link.modbus_write_single_reg(1, 0x30, 0x18, 1), 0);
    EXPECT_EQ(port.written.size(), 2u);
    EXPECT_EQ(clock.slept_, 100 * 3);

    script = [this](const Frame& f) {
        port.deliver_frame({f[0], 0x06, 0x30, 0x19, 0, 0});  // other register: skipped
        port.deliver_frame({f[0], 0x86, 0x01});
    };
    EXPECT_EQ(link.modbus_write_single_reg(1, 0x30, 0x18, 1), 0);
    EXPECT_LT(clock.slept_, 100 * 3 + 10 * 3);
}

TEST_F(Transactions, WriteMultipleClampsTo123RegistersAndRetriesThreeTimes) {
    std::array<std::uint8_t, 260> data{};
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
    EXPECT_EQ(link.modbus_write_multiple_reg(1, 0x40, 0x00, 124, data.data()), 1);
    const Frame& f = requests[0];
    EXPECT_EQ(f.size(), 7u + 246u);
    EXPECT_EQ(f[5], 123);
    EXPECT_EQ(f[6], 0xF6);
    EXPECT_EQ(f[7 + 245], 245);

    script = [](const Frame&) {};
    EXPECT_EQ(link.modbus_write_multiple_reg(1, 0x40, 0x00, 2, data.data()), 0);
    EXPECT_EQ(port.written.size(), 1u + 3u);

    script = [this](const Frame& f) { port.deliver_frame({f[0], 0x90, 0x02}); };
    EXPECT_EQ(link.modbus_write_multiple_reg(1, 0x40, 0x00, 2, data.data()), 0);
    EXPECT_EQ(port.written.size(), 1u + 3u + 1u);
}

TEST_F(Transactions, EepromBlockLoadAndSaveSequences) {
    link.set_active_node(3);
    std::array<std::uint8_t, 256> block{};
    for (int i = 0; i < 128; ++i) bank[0x0E00 + i] = static_cast<std::uint16_t>(0x0100 * i + i);
    EXPECT_EQ(link.transfer_eeprom_block(block.data(), BlockCommand::Load, 7), 3);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[0], (Frame{3, 0x06, 0x0F, 0x22,
                                  static_cast<std::uint8_t>(unlock_words().block_window & 0xFF),
                                  static_cast<std::uint8_t>(unlock_words().block_window >> 8)}));
    EXPECT_EQ(requests[1], (Frame{3, 0x06, 0x0F, 0x55, 0x07, 0xAB}));
    EXPECT_EQ(requests[2][3], 0x00);
    EXPECT_EQ(requests[3][3], 0x40);
    EXPECT_EQ(block[2 * 100], 100);
    EXPECT_EQ(block[2 * 100 + 1], 100);

    requests.clear();
    EXPECT_EQ(link.transfer_eeprom_block(block.data(), BlockCommand::Save, 127), 3);
    ASSERT_EQ(requests.size(), 4u);
    EXPECT_EQ(requests[1][1], 0x10);
    EXPECT_EQ(requests[2][3], 0x40);
    EXPECT_EQ(requests[3], (Frame{3, 0x06, 0x0F, 0x55, 0x7F, 0xBA}));

    requests.clear();
    EXPECT_EQ(link.transfer_eeprom_block(block.data(), BlockCommand::Load, 128), 0);
    EXPECT_TRUE(requests.empty());
}

TEST_F(Transactions, AccessEepromWritesUnlockWordThenSegmentCommand) {
    link.set_active_node(2);
    EXPECT_EQ(link.AccessEEPROM(SegmentMode::Save, 0x46), 2);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0][4] | requests[0][5] << 8, unlock_words().segment);
    EXPECT_EQ(requests[1], (Frame{2, 0x06, 0x0F, 0x2B, 0x46, 0xBB}));
    link.AccessEEPROM(SegmentMode::Load, 0x30);
    link.AccessEEPROM(SegmentMode::Erase, 0x20);
    EXPECT_EQ(requests[3][5], 0xAA);
    EXPECT_EQ(requests[5][5], 0xCC);
}

TEST_F(Transactions, NothingIsSentWhilePortIsClosed) {
    port.close();
    std::array<std::uint8_t, 256> buffer{};
    EXPECT_EQ(link.modbus_read(1, 0, 2, 1, buffer.data()), 0);
    EXPECT_EQ(link.modbus_write_single_reg(1, 0x30, 0x18, 1), 0);
    EXPECT_EQ(link.modbus_write_multiple_reg(1, 0x30, 0x18, 1, buffer.data()), 0);
    EXPECT_EQ(link.transfer_eeprom_block(buffer.data(), BlockCommand::Load, 1), 0);
    EXPECT_EQ(link.AccessEEPROM(SegmentMode::Save, 0x30), 0);
    EXPECT_TRUE(port.written.empty());
    EXPECT_EQ(clock.slept_, 0);
}

}  // namespace
}  // namespace kqr
