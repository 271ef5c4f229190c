// The module firmware upgrader against the bootloaders of module_sim: images,
// the block pieces, both links, refusals and a module that hangs.

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ZarnixLib/HXR.h"
#include "ZarnixLib/text_module.h"
#include "bus_line.h"
#include "sim/modules/node_module.h"
#include "upgrader_stm.h"

namespace kelm::test {
namespace {

// An image file: header with version, checksum and tag, then data bytes
// (which name their version after "FWV:").
std::string write_image(const std::string& tag, std::size_t data_size,
                        const std::string& version = "HA1.09") {
    // Counts the images written by this process, so several images in one test get separate paths;
    // the pid keeps concurrently running test processes apart.
    static int serial = 0;
    const std::string path = "/tmp/upgrader_test_" + std::to_string(::getpid()) + "_" +
                             std::to_string(serial++) + ".bin";
    // With a three-letter tag and a six-character version the header is 7+6+5+8+1+3+2 = 32 bytes,
    // so 300 data bytes make the 332-byte file of the first test.
    std::string header = "HDR-IMG" + version + "HDR-Z" + "CAFEBABE" + "-" + tag + "--";
    std::string data(data_size, '\x11');
    // Files with fewer than 12 data bytes stay all 0x11; otherwise the first 10 bytes become
    // "FWV:" and the six-character version, e.g. "FWV:HA1.09".
    if (data_size >= 12) data.replace(0, 10, "FWV:" + version);
    std::ofstream(path, std::ios::binary) << header << data;
    return path;
}

// A simulated bus with the given node numbers, an HXR board opened through the simulator's opener,
// and the reply lines the upgrader reports.
struct UpgradeRig {
    SimModule sim;
    std::shared_ptr<HXR> board;
    std::vector<std::string> replies;

    // The board's iom_id becomes the prefix of every expected reply ("KXR-01:FWUpdate(...)"); the
    // 300 ms exchange_limit makes a silent module fail its exchange quickly.
    UpgradeRig(const char* node, std::vector<int> nodes) : sim("HXR", std::move(nodes)) {
        board = std::make_shared<HXR>("/dev/sim-hxr", sim.opener());
        board->identity.node_id = node;
        board->identity.iom_id = std::string("KXR-") + node;
        board->identity.fw_ver = "HA1.02";
        board->exchange_limit = std::chrono::milliseconds(300);
    }
    // A fresh upgrader per call, so a second upgrade starts with no state left from the first; the
    // 1 ms pauses keep tests fast, and the 2000 ms reopen_limit is the bound that the
    // never-returning-port test relies on.
    bool upgrade(const std::string& path) {
        STMUpgrader upgrader(board, [this](std::string line) { replies.push_back(line); });
        upgrader.reopen_pause = std::chrono::milliseconds(1);
        upgrader.rs485_pause = std::chrono::milliseconds(1);
        upgrader.reopen_limit = std::chrono::milliseconds(2000);
        return run_blocking(upgrader.upgrade_start(path));
    }
    // Reads a simulated board's own state (version, installed bytes) by node id; the cast takes
    // the simulator's module to be a NodeModule.
    kqr::sim::modules::Board& model(const char* node) {
        return *static_cast<kqr::sim::modules::NodeModule&>(*sim.module).board(node);
    }
};

// 300 data bytes in 256-byte blocks give two blocks, 256 and 44 bytes; at two hex digits a byte,
// block 0 is 16 pieces of 32 digits and block 1 is 88 digits, or 22 pieces of 4.
TEST(FirmwareImage, BlocksAreCutIntoThePiecesOfTheRule) {
    const std::string path = write_image("HB1", 300);  // a 332-byte file
    std::string error;
    auto image = FirmwareImage::load(path, error);
    ASSERT_TRUE(image) << error;
    EXPECT_EQ(image->compatibility, "HB1");
    EXPECT_EQ(image->version, "HA1.09");
    EXPECT_EQ(image->checksum, "CAFEBABE");
    ASSERT_EQ(image->blocks(), 2u);
    // Splits on commas and returns each piece's length; text ending in a comma yields a final
    // length of 0.
    auto pieces = [](const std::string& text) {
        std::vector<std::size_t> sizes;
        for (std::size_t start = 0;;) {
            auto comma = text.find(',', start);
            sizes.push_back((comma == std::string::npos ? text.size() : comma) - start);
            if (comma == std::string::npos) return sizes;
            start = comma + 1;
        }
    };
    EXPECT_EQ(pieces(image->block_pieces(0)), std::vector<std::size_t>(16, 32));
    EXPECT_EQ(pieces(image->block_pieces(1)), std::vector<std::size_t>(22, 4));
    // The second block is plain 0x11 data, so its hex starts "1111".
    EXPECT_EQ(image->block_pieces(1).substr(0, 4), "1111");
    EXPECT_EQ(image->block_pieces(0).substr(0, 8), "4657563A");  // "FWV:"
    // 50 bytes: pieces of 6 digits, the last taking the 4 left.
    auto odd = FirmwareImage::load(write_image("HB1", 256 + 50), error);
    ASSERT_TRUE(odd);
    // 50 bytes are 100 hex digits: 16 pieces of 6 take 96 and the 17th holds the remaining 4.
    auto sizes = pieces(odd->block_pieces(1));
    EXPECT_EQ(sizes.size(), 17u);
    EXPECT_EQ(sizes.back(), 4u);
    std::remove(path.c_str());
}

// Refused: a missing file, a header with no data, a last block of only 8 bytes whose error names
// that size, and a tag that is not text.
TEST(FirmwareImage, UnusableFilesAreRefused) {
    std::string error;
    EXPECT_FALSE(FirmwareImage::load("/tmp/no_such_image.bin", error));
    EXPECT_FALSE(FirmwareImage::load(write_image("HB1", 0), error));        // header only
    EXPECT_FALSE(FirmwareImage::load(write_image("HB1", 256 + 8), error));  // last block < 16
    EXPECT_NE(error.find("8 bytes"), std::string::npos);
    EXPECT_FALSE(FirmwareImage::load(write_image("\xFF\xFE\xFD", 300), error));
}

// 300 bytes are two blocks, hence two DownloadFirmwareV3 lines; the port generation rises by two
// because the board leaves and returns once for the bootloader and once for the new application.
TEST(Upgrader, UsbBoardIsSwitchedDownloadedAndChecked) {
    UpgradeRig rig("01", {1});
    const auto generation = rig.sim.bus.port_generation();
    EXPECT_TRUE(rig.upgrade(write_image("HB1", 300, "HA1.09")));
    EXPECT_EQ(rig.replies, std::vector<std::string>{"KXR-01:FWUpdate(E00,None,0x0000)"});
    EXPECT_EQ(rig.model("01").version, "HA1.09");
    EXPECT_EQ(rig.model("01").installed.size(), 300u);
    EXPECT_EQ(rig.sim.bus.port_generation(), generation + 2);  // away twice, back twice
    EXPECT_EQ(rig.board->identity.node, "USB");
    EXPECT_EQ(rig.sim.count_sent("/01#DownloadFirmwareV3("), 2);
    auto version = rig.board->call_blocking("GetFWVersion", {});  // the reopened port serves
    ASSERT_TRUE(version && version->status);
    EXPECT_EQ(version->retval[1], "HA1.09");
}

// 1000 bytes are four blocks; node 02 shares the bus with node 01, which keeps its version, and
// the unchanged port generation shows the port was never reopened.
TEST(Upgrader, Rs485BoardSucceedsWithoutReopening) {
    UpgradeRig rig("02", {1, 2});
    const auto generation = rig.sim.bus.port_generation();
    EXPECT_TRUE(rig.upgrade(write_image("HB1", 1000, "HA2.00")));
    EXPECT_EQ(rig.replies, std::vector<std::string>{"KXR-02:FWUpdate(E00,None,0x0000)"});
    EXPECT_EQ(rig.model("02").version, "HA2.00");
    EXPECT_EQ(rig.model("01").version, "HA1.02");
    EXPECT_EQ(rig.sim.bus.port_generation(), generation);
    EXPECT_EQ(rig.board->identity.node, "RS485");
}

// Each path gets its own rig, so replies and sent lines are counted per refusal; all three end in
// the same E08 reply before any block is sent.
TEST(Upgrader, RefusalsSendNoBlockAndGiveTheFailureReply) {
    const std::string wrong_model = write_image("WB1", 300);
    const std::string missing = "/tmp/upgrader_test_missing.bin";
    const std::string short_tail = write_image("HB1", 256 + 10);
    for (const auto& path : {wrong_model, missing, short_tail}) {
        UpgradeRig rig("01", {1});
        EXPECT_FALSE(rig.upgrade(path)) << path;
        EXPECT_EQ(rig.replies, std::vector<std::string>{"KXR-01:FWUpdate(E08,None,0x0083)"})
            << path;
        EXPECT_EQ(rig.sim.count_sent("/01#DownloadFirmwareV3("), 0) << path;
    }
    // A file that cannot be used never touches the module.
    UpgradeRig rig("01", {1});
    rig.upgrade(missing);
    EXPECT_TRUE(rig.sim.written.empty());
}

// 1024 bytes are four blocks; the module falls silent on the third, so the 300 ms exchange limit
// ends the upgrade before the fourth is sent.
TEST(Upgrader, ModuleSilentMidDownloadFailsAndIsUpgradedAfterItsRestart) {
    UpgradeRig rig("02", {1, 2});
    rig.sim.module->faults().hang_at_block = 2;
    rig.sim.module->faults().hang_ms = 1500;
    EXPECT_FALSE(rig.upgrade(write_image("HB1", 1024)));
    EXPECT_EQ(rig.replies, std::vector<std::string>{"KXR-02:FWUpdate(E08,None,0x0083)"});
    EXPECT_EQ(rig.sim.count_sent("/02#DownloadFirmwareV3("), 3);  // none after the silent one
    // Time moves past the 1500 ms hang, and the cleared replies and written lines leave only the
    // second attempt to be checked.
    rig.sim.bus.advance_ms(2000);  // the board restarts into its bootloader
    rig.replies.clear();
    rig.sim.written.clear();
    EXPECT_TRUE(rig.upgrade(write_image("HB1", 1024, "HA1.05")));
    EXPECT_EQ(rig.replies, std::vector<std::string>{"KXR-02:FWUpdate(E00,None,0x0000)"});
    EXPECT_EQ(rig.sim.count_sent("/02#PrepareForDownloadv3("), 0);  // it was in boot mode
    EXPECT_EQ(rig.model("02").version, "HA1.05");
}

TEST(Upgrader, PortThatNeverComesBackFailsWithinItsBound) {
    UpgradeRig rig("01", {1});
    // The port stays away far longer than the test runs, so only the upgrader's 2000 ms
    // reopen_limit ends the upgrade, with the failure reply.
    rig.sim.module->reenumerate_ms = 1e9;
    EXPECT_FALSE(rig.upgrade(write_image("HB1", 300)));
    EXPECT_EQ(rig.replies, std::vector<std::string>{"KXR-01:FWUpdate(E08,None,0x0083)"});
}

// A reply counts only when its node and command match the request: a different node, a different
// command or unparsable text each give no values.
TEST(Upgrader, ParseResultNeedsTheSameNodeAndCommand) {
    UpgradeRig rig("01", {1});
    STMUpgrader upgrader(rig.board, [](std::string) {});
    auto values =
        upgrader.parse_result("/01#GetFWVersion()\n", "@01#GetFWVersion(0x0000,HB1.00)\r\n");
    ASSERT_TRUE(values);
    EXPECT_EQ(values->at(1), "HB1.00");
    EXPECT_FALSE(upgrader.parse_result("/01#GetFWVersion()\n", "@02#GetFWVersion(0x0000,HB1.00)"));
    EXPECT_FALSE(upgrader.parse_result("/01#GetFWVersion()\n", "@01#Move(MT0,0x0000)"));
    EXPECT_FALSE(upgrader.parse_result("/01#GetFWVersion()\n", "junk"));
}

}  // namespace
}  // namespace kelm::test
