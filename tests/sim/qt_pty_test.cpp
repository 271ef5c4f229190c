// The utility's own serial port (QtSerialPort) against the kqr_sim program.

#include <gtest/gtest.h>

#include <QCoreApplication>

#include "link/link.h"
#include "link/register_map.h"
#include "sim_process.h"
#include "utility/app/qt_serial_port.h"

namespace kqr::sim::test {
namespace {

namespace r = kqr::reg;

TEST(SimQtPort, LinkTransactionsThroughQSerialPort) {
    SimProcess sim({"--quiet", "--speed", "10"});
    QtSerialPort port;
    SystemClock clock;
    Link l(port, clock);
    // If the open fails, the port's last_failure reason is printed with the assertion.
    ASSERT_TRUE(port.open(sim.path())) << port.last_failure().reason;
    std::uint16_t v = 0;
    EXPECT_EQ(l.modbus_read(1, 0x00, r::kFirmwareVersion.offset, 1, &v), 1);
    EXPECT_EQ(v, 0x0426);
    float live[27];
    EXPECT_EQ(l.modbus_read(1, r::kSegLive, 0, r::kLiveBlockCount, live), 1);
    l.set_active_node(1);
    std::uint8_t block[256];
    EXPECT_EQ(l.transfer_eeprom_block(block, BlockCommand::Load, 16), 1);
    // Push lines arrive in the push ring.
    EXPECT_EQ(l.modbus_write_single_reg(1, r::kSegSystem, r::sys::kPushInterval, 1), 1);
    EXPECT_EQ(l.modbus_write_single_reg(1, r::kPushControl.segment, r::kPushControl.offset, 0x0001),
              1);
    // The port runs in real time, so this polls every 10 ms, at most 100 times (about 1 s),
    // pumping receive until three push lines are waiting.
    for (int i = 0; i < 100 && l.pending_push_count() < 3; ++i) {
        clock.sleep_ms(10);
        l.pump_receive();
    }
    ASSERT_GE(l.pending_push_count(), 3);
    char text[2048];
    l.pop_push_message(text);
    // The first message is the header line for node x01 and mask 01.
    EXPECT_EQ(std::string(text).rfind("x01,01, Time_S", 0), 0u) << text;
    port.close();
}

}  // namespace
}  // namespace kqr::sim::test

// A QCoreApplication exists for the whole run, so QtSerialPort works with an application object
// present.
int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
