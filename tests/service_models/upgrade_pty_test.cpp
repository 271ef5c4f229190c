// The upgrader over a real port: module_sim's board restarts on USB, its pty
// disappears and comes back behind the same symlink, and the upgrade ends with
// the new application answering on the reopened port.

#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <fstream>

#include "ZarnixLib/HXR.h"
#include "sim_process.h"
#include "upgrader_stm.h"

namespace kelm::test {
namespace {

TEST(UpgraderOverPty, UsbBoardReenumeratesAndAnswersAgainOnTheSamePath) {
    const std::string link = "/tmp/upgrade_pty_" + std::to_string(::getpid());
    kqr::sim::test::SimProcess sim(
        {"--model", "GEQ", "--node", "3", "--link", link, "--reenumerate-ms", "300", "--quiet"});
    ASSERT_EQ(sim.path().rfind("/dev/pts/", 0), 0u);
    const std::string image = link + ".bin";
    {
        std::string header = "HDR-IMGGA1.20HDR-ZCAFEBABE-GB1--";
        std::string data(2000, '\x22');
        data.replace(100, 10, "FWV:GA1.20");
        std::ofstream(image, std::ios::binary) << header << data;
    }
    boost::asio::io_context io;
    auto board = std::make_shared<HXR>(link, asio_serial_opener(io.get_executor()));
    ASSERT_TRUE(board->connection());
    board->identity.node_id = "03";
    board->identity.iom_id = "KXR-03";
    board->identity.fw_ver = "GA1.10";
    std::vector<std::string> replies;
    STMUpgrader upgrader(board, [&](std::string line) { replies.push_back(line); });
    EXPECT_TRUE(run_blocking(upgrader.upgrade_start(image)));
    EXPECT_EQ(replies, std::vector<std::string>{"KXR-03:FWUpdate(E00,None,0x0000)"});
    EXPECT_EQ(upgrader.firmware_version(), "GA1.20");
    // Two re-enumerations: the switch to the bootloader and the new application.
    EXPECT_EQ(sim.read_line(2000).rfind("/dev/pts/", 0), 0u);
    EXPECT_EQ(sim.read_line(2000).rfind("/dev/pts/", 0), 0u);
    auto version = board->call_blocking("GetFWVersion", {});
    ASSERT_TRUE(version && version->status);
    EXPECT_EQ(version->retval[1], "GA1.20");
    std::remove(image.c_str());
}

}  // namespace
}  // namespace kelm::test
