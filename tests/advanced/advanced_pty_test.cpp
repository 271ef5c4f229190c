// kqr_tool backup and restore over the real path: the Qt serial port against
// the kqr_sim program on a pty.

#include <gtest/gtest.h>

#include <QThread>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <sstream>

#include "advanced_fixture.h"
#include "sim_program.h"
#include "tool_runner.h"
#include "utility/operations/maintenance/settings_backup.h"
#include "utility/tool/tool.h"

namespace kqr::test {
namespace {

TEST(AdvancedPty, BackupAndRestoreOverThePty) {
    SimProgram sim;
    ASSERT_FALSE(sim.path().empty());
    TempFolder folder("pty");
    const std::string file = folder.file("n1.KQR");
    std::string err;
    ASSERT_EQ(run_kqr_tool({"--port", sim.path(), "backup", file}, err), 0) << err;
    const auto bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kSettingsFileBytes));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[17 * 256])),
              "KQR-6CH TEC Controller");

    ASSERT_EQ(run_kqr_tool({"--port", sim.path(), "--yes", "restore", file, "--no-backup"}, err), 0)
        << err;
    EXPECT_NE(err.find("system will restart now."), std::string::npos);
    // The controller answers again after its restart.
    ASSERT_EQ(run_kqr_tool({"--port", sim.path(), "scan"}, err), 0) << err;
}

// An EEPROM file whose 48 settings blocks all differ, so that a block taken
// from the wrong place shows.
std::vector<std::uint8_t> distinct_eeprom() {
    std::vector<std::uint8_t> image;
    {
        TempFolder folder("factory");
        const std::string file = folder.file("factory.eeprom");
        SimProgram sim({"--quiet", "--node", "1", "--eeprom", QString::fromStdString(file)});
        if (sim.path().empty()) return image;
        for (int i = 0; i < 50 && read_bytes(file).size() < 128u * 256u; ++i) QThread::msleep(20);
        image = read_bytes(file);
    }
    if (image.size() != 128u * 256u) return {};
    // Blocks equal to an earlier one (the "user define" profiles, reserved and
    // unused pages) get their block number as their first bytes (a profile's name).
    for (int block = 1; block < kSettingsBlocks; ++block) {
        const auto begin = image.begin() + block * 256;
        bool repeated = false;
        for (int earlier = 0; earlier < block && !repeated; ++earlier)
            repeated = std::equal(begin, begin + 256, image.begin() + earlier * 256);
        if (!repeated) continue;
        char name[16];
        std::snprintf(name, sizeof name, "Block %02d", block);
        std::memcpy(&image[block * 256], name, std::strlen(name) + 1);
    }
    return image;
}

// A backup under a slow line (answers later than a read waits) or garbage on
// the line either fails, or holds exactly the simulator's EEPROM file.
TEST(AdvancedPty, BackupUnderFaultsHoldsTheEepromOrFails) {
    const auto truth = distinct_eeprom();
    ASSERT_EQ(truth.size(), 128u * 256u);
    std::set<std::vector<std::uint8_t>> blocks;
    for (int p = 0; p < kSettingsBlocks; ++p)
        blocks.insert({truth.begin() + p * 256, truth.begin() + (p + 1) * 256});
    ASSERT_EQ(blocks.size(), static_cast<std::size_t>(kSettingsBlocks));

    struct Case {
        const char* fault;
        bool must_succeed;
    };
    for (const Case c :
         {Case{"slow=1000", true}, Case{"garbage=0.3", true}, Case{"exception=0.02", false}}) {
        TempFolder folder("pty_fault");
        const std::string eeprom = folder.file("sim.eeprom");
        write_bytes(eeprom, truth);
        SimProgram sim({"--quiet", "--node", "1", "--speed", "10", "--eeprom",
                        QString::fromStdString(eeprom), "--fault", c.fault});
        ASSERT_FALSE(sim.path().empty());
        const std::string file = folder.file("n1.KQR");
        std::string err;
        const int code = run_kqr_tool({"--port", sim.path(), "backup", file}, err);
        if (code != 0) {
            EXPECT_FALSE(c.must_succeed) << c.fault << ": " << err;
            EXPECT_FALSE(std::filesystem::exists(file)) << c.fault;
            continue;
        }
        const auto bytes = read_bytes(file);
        ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kSettingsFileBytes)) << c.fault;
        for (int p = 0; p < kSettingsBlocks; ++p)
            EXPECT_TRUE(std::equal(bytes.begin() + p * 256, bytes.begin() + (p + 1) * 256,
                                   truth.begin() + p * 256))
                << c.fault << ": block " << p << " differs from the EEPROM";
    }
}

}  // namespace
}  // namespace kqr::test
