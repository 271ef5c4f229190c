// kqr_tool scan, backup, restore and update against the in-process controller:
// the page's operations without a window.

#include <gtest/gtest.h>

#include <sstream>

#include "advanced_fixture.h"
#include "sim/controller.h"
#include "utility/operations/maintenance/settings_backup.h"
#include "utility/tool/tool.h"

namespace kqr::test {
namespace {

// The exit code plus everything the tool printed; says searches both streams, so a test need not
// know which one a line goes to.
struct ToolRun {
    int code;
    std::string out;
    std::string err;
    bool says(const std::string& text) const {
        return out.find(text) != std::string::npos || err.find(text) != std::string::npos;
    }
};

// Runs the tool in-process against the simulator's port and clock, building a fresh Environment
// with its own captured streams for each run.
struct ToolRig {
    SimController sim;
    TempFolder folder{"tool"};

    ToolRun run(const std::vector<std::string>& argv) {
        std::ostringstream out, err;
        tool::Environment env{&sim.port, &sim.clock, &out, &err};
        const int code = tool::run_tool(argv, env);
        return {code, out.str(), err.str()};
    }
    // Counts block-command writes whose high byte is the store command, that is, the blocks the
    // tool asked the controller to store.
    int stored_blocks() const {
        int n = 0;
        for (const auto& w : sim.port.writes_to(reg::kBlockCommand))
            if ((w[0] >> 8) == reg::kBlockStore) ++n;
        return n;
    }
};

// The output lists the node count, each node's UUID, the selected node and the versions without
// the page's "Ver:" labels.
TEST(ToolScan, ListsNodesOneAndFive) {
    ToolRig rig;
    sim::ControllerConfig five;
    five.node = 5;
    five.uuid[5] = 5;
    rig.sim.bus.add(five);
    const ToolRun run = rig.run({"scan"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.says("nodes: 2\n"));
    EXPECT_TRUE(run.says("node_1: 4B5152000001\n"));
    EXPECT_TRUE(run.says("node_5: 4B5152000005\n"));
    EXPECT_TRUE(run.says("selected: 1\n"));
    EXPECT_TRUE(run.says("application_version: 0426\n"));
    EXPECT_TRUE(run.says("bootloader_version: B105\n"));
}

TEST(ToolBackupRestore, RoundTripAsksBeforeWritingAndBacksUpFirst) {
    ToolRig rig;
    const std::string file = rig.folder.file("n1.KQR");
    const ToolRun backup = rig.run({"backup", file});
    ASSERT_EQ(backup.code, 0) << backup.err;
    EXPECT_TRUE(backup.says("file: " + file));
    EXPECT_EQ(read_bytes(file).size(), static_cast<std::size_t>(kSettingsFileBytes));
    // An existing file is not overwritten without --yes.
    EXPECT_EQ(rig.run({"backup", file}).code, 1);

    // A reference into block 3 of the simulated EEPROM, so flipping it shows whether a restore
    // wrote that block back.
    std::uint8_t& profile = rig.sim.controller.eeprom_block(3)[0];
    const std::uint8_t original = profile;
    profile ^= 0xFF;
    const std::string before = rig.folder.file("before.KQR");

    // Without --yes the restore stops before any store, and the flipped byte stays as it is.
    const ToolRun refused = rig.run({"restore", file, "--backup", before});
    EXPECT_EQ(refused.code, 1);
    EXPECT_TRUE(refused.says("give --yes"));
    EXPECT_EQ(rig.stored_blocks(), 0);
    EXPECT_EQ(profile, static_cast<std::uint8_t>(original ^ 0xFF));

    const int restarts = rig.sim.controller.restarts();
    const ToolRun restored = rig.run({"--yes", "restore", file, "--backup", before});
    ASSERT_EQ(restored.code, 0) << restored.err;
    // A confirmed restore stores 42 blocks and restarts the controller once.
    EXPECT_EQ(rig.stored_blocks(), 42);
    EXPECT_EQ(profile, original);
    EXPECT_EQ(rig.sim.controller.restarts(), restarts + 1);
    EXPECT_TRUE(restored.says("backup: " + before));
    // The --backup file is taken before anything is written, so it still holds the flipped byte at
    // offset 3*256.
    EXPECT_EQ(read_bytes(before)[3 * 256], static_cast<std::uint8_t>(original ^ 0xFF));

    const ToolRun no_backup = rig.run({"--yes", "restore", file, "--no-backup"});
    ASSERT_EQ(no_backup.code, 0) << no_backup.err;
    EXPECT_FALSE(no_backup.says("backup:"));
}

// A 100-byte file is rejected before any store; a missing argument and a surplus one are usage
// errors with exit code 2 rather than 1.
TEST(ToolBackupRestore, BadFilesAndUsage) {
    ToolRig rig;
    const std::string file = rig.folder.file("short.KQR");
    write_bytes(file, std::vector<std::uint8_t>(100, 0));
    const ToolRun bad = rig.run({"--yes", "restore", file});
    EXPECT_EQ(bad.code, 1);
    EXPECT_TRUE(bad.says("This is not a valid KQRN setting file"));
    EXPECT_EQ(rig.stored_blocks(), 0);
    EXPECT_EQ(rig.run({"backup"}).code, 2);
    EXPECT_EQ(rig.run({"restore", "a", "b"}).code, 2);

    rig.sim.controller.faults().silence = true;
    const ToolRun silent = rig.run({"backup", rig.folder.file("x.KQR")});
    EXPECT_EQ(silent.code, 1);
    EXPECT_TRUE(silent.says("Please check device connection"));
    // A failed backup leaves no file behind.
    EXPECT_TRUE(rig.folder.names().size() == 1);  // only short.KQR
}

// fail_block_saves(20) makes the save of block 20 fail; block 17, whose bytes hold the board name
// in a backup file, is absent from the written list, and the failure stops before the restart.
TEST(ToolBackupRestore, FailedRestoreNamesTheWrittenBlocksOnItsErrorLine) {
    ToolRig rig;
    const std::string file = rig.folder.file("n1.KQR");
    ASSERT_EQ(rig.run({"backup", file}).code, 0);
    rig.sim.controller.fail_block_saves(20);
    const int restarts = rig.sim.controller.restarts();
    const ToolRun run = rig.run({"--yes", "restore", file, "--no-backup"});
    EXPECT_EQ(run.code, 1);
    EXPECT_TRUE(
        run.says("kqr_tool: Please check device connection. Blocks 0-16, 18-19 were "
                 "written; block 20 failed; the controller was not restarted.\n"))
        << run.err;
    EXPECT_EQ(rig.sim.controller.restarts(), restarts);
    EXPECT_FALSE(run.says("restored:"));
}

// The image body is tagged version 0x0510; the tool prints the version before and after, and the
// simulator then runs the new firmware.
TEST(ToolUpdate, NewApplicationRunsOrTheToolFails) {
    ToolRig rig;
    const std::string image = rig.folder.file("new.ECB");
    write_bytes(image, firmware_file(firmware_body(5000, 0x0510)));
    const ToolRun run = rig.run({"update", image});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(run.says("version_before: 0426\n"));
    EXPECT_TRUE(run.says("version: 0510\n"));
    EXPECT_TRUE(run.says("Firmware Update completed!"));
    EXPECT_EQ(rig.sim.controller.firmware_version(), 0x0510);

    // A header starting with "7" instead of "8" is rejected with the file's path in the message.
    write_bytes(image, {'7', '\t', 'x'});
    const ToolRun invalid = rig.run({"update", image});
    EXPECT_EQ(invalid.code, 1);
    EXPECT_TRUE(invalid.says(image + " is not a valid KQR firmware!"));

    // Node 0 is refused for updates even when it is given explicitly with --node.
    const ToolRun broadcast = rig.run({"--node", "0", "update", image});
    EXPECT_EQ(broadcast.code, 1);
    EXPECT_TRUE(broadcast.says("Firmware update can't use broadcast Node ID 0"));
}

}  // namespace
}  // namespace kqr::test
