// module_sim on its pseudo-terminal: the first line names the pty, and a board
// that restarts on USB comes back as a new pty behind the same symlink.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "sim_process.h"

namespace kqr::sim::test {
namespace {

TEST(ModuleSimProgram, ServesThePumpAndReenumeratesABoardOnUsb) {
    {
        SimProcess sim({"--model", "DLQ", "--quiet"});
        ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u) << sim.path();
        PosixSerialPort port;
        ASSERT_TRUE(port.open(sim.path()));
        EXPECT_EQ(exchange(port, "GetFWVersion()"), "GetFWVersion(0x0000,1.2.3)");
    }
    const std::string link = "/tmp/module_sim_pty_" + std::to_string(::getpid());
    SimProcess sim({"--model", "NAX", "--link", link, "--reenumerate-ms", "200", "--quiet"});
    const std::string first = sim.path();
    PosixSerialPort port;
    ASSERT_TRUE(port.open(link));
    EXPECT_EQ(exchange(port, "/01#GetFWVersion()"), "@01#GetFWVersion(0x0000,NA1.05)");
    EXPECT_EQ(exchange(port, "/01#PrepareForDownloadv3()"), "@01#PrepareForDownloadv3(0x0070)");
    const std::string second = sim.read_line(3000);
    ASSERT_EQ(second.rfind("/dev/pts/", 0), 0u) << second;
    port.close();
    char target[128] = {};
    ASSERT_GT(::readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(second, target);
    ASSERT_TRUE(port.open(link));
    EXPECT_EQ(exchange(port, "/01#GetFWVersion()"), "@01#GetFWVersion(0x0000,NB1.00)");
    EXPECT_NE(second, first);
}

}  // namespace
}  // namespace kqr::sim::test
