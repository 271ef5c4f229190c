// module_sim on its pseudo-terminal: the first line names the pty, and a board
// that restarts on USB comes back as a new pty behind the same symlink.

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>

#include "sim_process.h"

namespace kqr::sim::test {
namespace {

std::string exchange(PosixSerialPort& port, const std::string& line, int wait_ms = 1000) {
    const std::string wire = line + "\n";
    port.write(reinterpret_cast<const std::uint8_t*>(wire.data()), static_cast<int>(wire.size()));
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end && got.find('\n') == std::string::npos) {
        std::uint8_t buffer[256];
        const int n = port.read(buffer, sizeof buffer);
        if (n > 0)
            got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    return got;
}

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
