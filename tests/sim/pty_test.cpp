// The kqr_sim program on its pseudo-terminal, driven by the link's transactions.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <string>

#include "link/link.h"
#include "link/register_map.h"
#include "sim_process.h"

namespace kqr::sim::test {
namespace {

namespace r = kqr::reg;

// The process id keeps the symlink path apart from that of any other run of the tests on the
// machine.
std::string link_name(const char* tag) {
    return "/tmp/kqr_sim_" + std::string(tag) + "_" + std::to_string(::getpid());
}

// --link makes the simulator publish a symlink to its pty; the first line it prints is the pty
// path, which must start with /dev/pts/ and match the symlink's target.
TEST(SimProgram, LinkTransactionsOverThePty) {
    const std::string link = link_name("pty");
    SimProcess sim({"--link", link, "--node", "1", "--node", "5", "--quiet"});
    ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
    char target[128] = {};
    // readlink writes no terminator; the zeroed buffer and the size - 1 limit leave one in place.
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(sim.path(), target);

    PosixSerialPort port;
    SystemClock clock;
    Link l(port, clock);
    ASSERT_TRUE(port.open(link));
    std::uint16_t v = 0;
    EXPECT_EQ(l.modbus_read(1, 0x00, r::kFirmwareVersion.offset, 1, &v), 1);
    EXPECT_EQ(v, 0x0426);
    float live[27];
    EXPECT_EQ(l.modbus_read(5, r::kSegLive, 0, r::kLiveBlockCount, live), 5);
    EXPECT_NEAR(live[19], 24.1, 0.3);
    // transfer_eeprom_block and AccessEEPROM take no node argument, so the active node is set
    // before them.
    l.set_active_node(1);
    EXPECT_EQ(l.modbus_write_single_reg(1, r::kSegSystem, r::sys::kAmbientSensor, 9), 1);
    const float sp = 31.5f;
    EXPECT_EQ(l.modbus_write_multiple_reg(1, 0x40, r::channel::kTemperatureSetPoint, 2, &sp), 1);
    float back = 0;
    EXPECT_EQ(l.modbus_read(1, 0x40, r::channel::kTemperatureSetPoint, 2, &back), 1);
    EXPECT_EQ(back, 31.5f);
    std::uint8_t block[256];
    EXPECT_EQ(l.transfer_eeprom_block(block, BlockCommand::Load, 17), 1);
    EXPECT_STREQ(reinterpret_cast<char*>(block), "KQR-6CH TEC Controller");
    EXPECT_EQ(l.AccessEEPROM(SegmentMode::Save, r::kSegSystem), 1);
    l.clear_responders();
    // A read addressed to node 0 gets at least one answer; pumping again after 50 ms gathers the
    // rest, so both configured nodes, 1 and 5, are counted.
    EXPECT_NE(l.modbus_read(0, 0x00, r::kNodeAddress.offset, 1, &v), 0);
    clock.sleep_ms(50);
    l.pump_receive();
    EXPECT_EQ(l.responder_count(), 2);

    // Closing and opening again works; what was pushed meanwhile is gone.
    port.close();
    clock.sleep_ms(100);
    ASSERT_TRUE(port.open(link));
    // The ambient-sensor value of 9 written earlier survives closing and reopening the port.
    EXPECT_EQ(l.modbus_read(1, r::kSegSystem, r::sys::kAmbientSensor, 1, &v), 1);
    EXPECT_EQ(v, 9);
    port.close();

    // SIGTERM ends the program with status 0, and it removes its symlink as it exits.
    EXPECT_EQ(sim.stop(), 0);
    struct stat st {};
    EXPECT_NE(::lstat(link.c_str(), &st), 0);  // the symlink went with the program
}

// silence@2 mutes node 2 alone, so node 1 still answers while node 2's read returns 0.
TEST(SimProgram, FaultOptionsReachTheController) {
    SimProcess sim({"--fault", "silence@2", "--node", "1", "--node", "2", "--quiet"});
    PosixSerialPort port;
    SystemClock clock;
    Link l(port, clock);
    ASSERT_TRUE(port.open(sim.path()));
    std::uint16_t v = 0;
    EXPECT_EQ(l.modbus_read(1, 0x00, 0x02, 1, &v), 1);
    EXPECT_EQ(l.modbus_read(2, 0x00, 0x02, 1, &v), 0);
}

// With --help the first printed line is the usage text, read through path(), and the exit status
// is 0; an unreadable --fault value exits with 2.
TEST(SimProgram, HelpAndBadOptions) {
    SimProcess help({"--help"});
    EXPECT_EQ(help.path().rfind("usage: kqr_sim", 0), 0u);
    EXPECT_EQ(help.wait_exit(), 0);
    SimProcess bad({"--fault", "nonsense"});
    EXPECT_EQ(bad.wait_exit(), 2);
}

}  // namespace
}  // namespace kqr::sim::test
