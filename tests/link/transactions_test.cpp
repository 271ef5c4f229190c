#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <random>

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
        respond(f);
    }

    // What a controller with the register bank answers.
    void respond(const Frame& f) {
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

TEST_F(Transactions, ForeignAndLateFramesAreSkipped) {
    // Two unrelated frames arrive first, then the answer; a frame left from an
    // earlier exchange (already in the ring before sending) is never taken.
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
    EXPECT_EQ(clock.slept_, 3) << "every frame that arrived is looked at in the same poll";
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

    // Once the unanswered write's bound has passed, an exception can only be this write's.
    clock.now_ += Link::kAnswerBoundMs;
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

    clock.now_ += Link::kAnswerBoundMs;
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

// Each block transfer fails when any one of its four requests goes unanswered,
// and sends nothing after the step that failed.
TEST_F(Transactions, EveryStepOfABlockTransferIsChecked) {
    for (const BlockCommand command : {BlockCommand::Load, BlockCommand::Save}) {
        for (std::size_t lost = 0; lost < 4; ++lost) {
            clock.now_ += Link::kAnswerBoundMs;  // nothing owed from the previous round
            requests.clear();
            // A step is a function and an address; each of its attempts is lost.
            std::vector<Frame> steps;
            script = [&](const Frame& f) {
                const Frame step(f.begin(), f.begin() + 4);
                if (std::find(steps.begin(), steps.end(), step) == steps.end())
                    steps.push_back(step);
                if (steps.size() - 1 != lost || steps.back() != step) respond(f);
            };
            std::array<std::uint8_t, 256> block{};
            EXPECT_EQ(link.transfer_eeprom_block(block.data(), command, 5), 0)
                << "step " << lost + 1
                << (command == BlockCommand::Load ? " of a load" : " of a save");
            EXPECT_EQ(steps.size(), lost + 1) << "a step after the lost one was sent";
        }
    }
}

// A far end that gives every request a number and answers with it, so that a
// read's value tells which request it answered. Requests are lost, answered
// late (after the read gave up) or with an exception at random; whatever
// happens, a read that succeeds holds the answer to one of its own attempts.
TEST(TransactionOwnership, ASucceedingReadHoldsTheAnswerToItsOwnRequest) {
    for (const unsigned seed : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u}) {
        FakeClock clock;
        ScriptedPort port(clock);
        Link link(port, clock);
        port.open("sim");
        std::mt19937 rng(seed);
        std::uint16_t number = 0;
        port.on_request = [&](const Frame& f) {
            ++number;
            std::uniform_int_distribution<int> fate(0, 9), late(1, 400);
            const int k = fate(rng);
            if (k == 0) return;  // lost
            const std::uint64_t delay = k <= 3 ? static_cast<std::uint64_t>(late(rng)) : 0;
            if (k == 4)
                return port.deliver_frame({f[0], static_cast<std::uint8_t>(f[1] | 0x80), 4}, delay);
            if (f[1] == 0x04) {  // the number in every register asked for
                Frame a{f[0], 0x04, static_cast<std::uint8_t>(2 * f[5])};
                for (int r = 0; r < f[5]; ++r) {
                    a.push_back(static_cast<std::uint8_t>(number & 0xFF));
                    a.push_back(static_cast<std::uint8_t>(number >> 8));
                }
                return port.deliver_frame(a, delay);
            }
            port.deliver_frame({f[0], f[1], f[2], f[3], f[4], f[5]}, delay);
        };
        int reads_good = 0, reads_failed = 0;
        for (int i = 0; i < 400; ++i) {
            const std::uint16_t first = static_cast<std::uint16_t>(number + 1);
            if (rng() % 4 == 0) {
                link.modbus_write_single_reg(1, 0x30, 0x10, 7);
                continue;
            }
            std::uint16_t value = 0;
            const auto node =
                link.modbus_read(1, 0x30, static_cast<std::uint8_t>(rng() % 3), 1, &value);
            if (node == 0) {
                ++reads_failed;
                continue;
            }
            ++reads_good;
            EXPECT_GE(value, first) << "seed " << seed << ": an earlier request's answer";
            EXPECT_LE(value, number) << "seed " << seed;
        }
        EXPECT_GT(reads_good, 100) << "seed " << seed;  // the faults leave most reads working
        EXPECT_GT(reads_failed, 0) << "seed " << seed;  // and the faults did hit
    }
}

// After a broadcast, the answer of a slower controller is not taken by the next
// addressed read of the same shape.
TEST_F(Transactions, LeftoverBroadcastAnswersAreNotTakenByAnAddressedRead) {
    script = [this](const Frame& f) {
        if (f[0] == 0) {
            port.deliver_frame({5, 0x04, 0x02, 0x05, 0x00});
            port.deliver_frame({6, 0x04, 0x02, 0x06, 0x00}, 20);
        } else {
            port.deliver_frame({f[0], 0x04, 0x02, 0x66, 0x00}, 20);
        }
    };
    std::uint16_t value = 0;
    EXPECT_EQ(link.modbus_read(0, 0x00, 0x01, 1, &value), 5);
    EXPECT_EQ(link.modbus_read(6, 0x00, 0x01, 1, &value), 6);
    EXPECT_EQ(value, 0x66);
    // An answer from another node never completes an addressed request.
    script = [this](const Frame&) { port.deliver_frame({7, 0x04, 0x02, 0x77, 0x00}); };
    EXPECT_EQ(link.modbus_read(6, 0x00, 0x01, 1, &value), 0);
}

// Requests lost while the controller was silent (a restart) do not make the
// next read of their shape fail: one read of a shape nobody owes resolves them.
TEST_F(Transactions, LostRequestsDoNotCostTheNextReadOfTheirShape) {
    bank[0x0002] = 0x0426;
    script = [](const Frame&) {};
    std::uint16_t value = 0;
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 1, &value), 0);
    script = nullptr;
    requests.clear();
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 1, &value), 1);
    EXPECT_EQ(value, 0x0426);
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_NE(requests[0][5], 1) << "the first read has a count the lost ones do not";
    EXPECT_EQ(requests[1], (Frame{1, 0x04, 0x00, 0x02, 0x00, 0x01}));
}

// A port opened again (the COM scan moves from port to port) owes nothing of
// the connection before: another device may answer there.
TEST_F(Transactions, AReopenedPortOwesNothing) {
    script = [](const Frame&) {};
    std::uint16_t value = 0;
    EXPECT_EQ(link.modbus_read(0, 0x00, 0x01, 1, &value), 0);
    link.port().close();
    EXPECT_FALSE(link.is_open());
    ASSERT_TRUE(link.port().open("other"));
    script = [this](const Frame&) { port.deliver_frame({7, 0x04, 0x02, 0x07, 0x00}); };
    requests.clear();
    EXPECT_EQ(link.modbus_read(0, 0x00, 0x01, 1, &value), 7);
    EXPECT_EQ(requests.size(), 1u);
}

}  // namespace
}  // namespace kqr
