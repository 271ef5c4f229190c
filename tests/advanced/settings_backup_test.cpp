// Settings backup and restore against the in-process controller: the round
// trip (blocks 0..16 and 18..42 written back, 17 never), invalid files, a
// controller that stops answering during a backup or a restore.

#include <gtest/gtest.h>

#include <cstring>

#include "advanced_fixture.h"
#include "sim/controller.h"
#include "utility/operations/maintenance/settings_backup.h"

namespace kqr::test {
namespace {

// Member order matters: sim must exist before host and settings take references to its link, ui
// and clock.
struct BackupRig {
    SimController sim;
    RecordingHost host{sim.link};
    SettingsBackupActions settings{sim.link, sim.ui, sim.clock, host};
    TempFolder folder{"settings"};

    // The host's folder is pointed at the temporary folder.
    BackupRig() { host.folder = folder.folder(); }

    // Backs up into name through the page's button; the file's bytes.
    std::vector<std::uint8_t> backup(const std::string& name) {
        // Queues a yes and the target file, then saves. The bytes are read back from disk so
        // callers can compare or tamper with them.
        sim.ui.answers.push_back(true);
        sim.ui.choices.push_back(folder.file(name));
        EXPECT_EQ(settings.save(), BackupResult::Saved);
        return read_bytes(folder.file(name));
    }
    // A store command carries kBlockStore in its high byte and the block number in its low byte.
    // For example, (kBlockStore << 8) | 17 yields 17.
    std::vector<int> stored_blocks() const {
        std::vector<int> out;
        for (const auto& w : sim.port.writes_to(reg::kBlockCommand))
            if ((w[0] >> 8) == reg::kBlockStore) out.push_back(w[0] & 0xFF);
        return out;
    }
    // Returns a reference into the simulated EEPROM, so tests can change stored bytes directly.
    std::uint8_t& eeprom(int block, int byte) { return sim.controller.eeprom_block(block)[byte]; }
};

TEST(SettingsBackup, RoundTripWritesBackEveryBlockButTheBoardRecordAndRestarts) {
    BackupRig rig;
    const auto file = rig.backup("a.KQR");
    ASSERT_EQ(file.size(), static_cast<std::size_t>(kSettingsFileBytes));
    for (int p = 0; p < kSettingsBlocks; ++p)
        ASSERT_EQ(std::memcmp(&file[p * 256], rig.sim.controller.eeprom_block(p), 256), 0) << p;
    // The four compared bytes are "END" plus its terminating zero, at offset 48 * 256 = 12288.
    EXPECT_EQ(std::memcmp(&file[48 * 256], "END", 4), 0);
    EXPECT_EQ(
        rig.sim.ui.message_texts(),
        std::vector<std::string>{"All setting store into File: " + rig.folder.file("a.KQR") + " "});
    EXPECT_EQ(rig.folder.names(), std::vector<std::string>{"a.KQR"});  // no side file left
    EXPECT_FALSE(rig.host.paused);
    // The pause is switched twice: on for the backup and off again.
    EXPECT_EQ(rig.host.pause_changes, 2);

    // Change a profile, the board record and a service record, then load the file.
    const std::uint8_t profile = rig.eeprom(3, 0), board = rig.eeprom(17, 0);
    rig.eeprom(3, 0) ^= 0xFF;
    rig.eeprom(17, 0) ^= 0xFF;
    rig.eeprom(45, 0) ^= 0xFF;
    // Read after the flip, so the check below expects block 45 to keep its changed byte: the
    // restore never writes it.
    const std::uint8_t service = rig.eeprom(45, 0);
    rig.sim.ui.messages.clear();
    rig.sim.ui.choices.push_back(rig.folder.file("a.KQR"));
    rig.sim.ui.answers.push_back(false);  // no backup first: the load goes on
    const int restarts = rig.sim.controller.restarts();
    EXPECT_TRUE(rig.settings.load());

    std::vector<int> expected;
    // Blocks 0..42 without 17, which makes the 42 store commands.
    for (int p = 0; p < 43; ++p)
        if (p != 17) expected.push_back(p);
    EXPECT_EQ(rig.stored_blocks(), expected);
    EXPECT_EQ(rig.eeprom(3, 0), profile);
    // The board record keeps its changed value because block 17 is skipped.
    EXPECT_EQ(rig.eeprom(17, 0), static_cast<std::uint8_t>(board ^ 0xFF));
    EXPECT_EQ(rig.eeprom(45, 0), service);
    EXPECT_EQ(rig.sim.ui.message_texts(),
              std::vector<std::string>{"All setting load from File: " + rig.folder.file("a.KQR") +
                                       " , Store to EEPROM, system will restart now."});
    EXPECT_EQ(rig.sim.controller.restarts(), restarts + 1);
    // The restart is the last write to the reset register, with kResetWord.
    EXPECT_EQ(rig.sim.port.writes_to(reg::kReset).back()[0], reg::kResetWord);
    EXPECT_EQ(rig.host.disconnects, 1);
    EXPECT_EQ(rig.host.connects, 1);
}

TEST(SettingsBackup, LoadBacksUpFirstWhenAsked) {
    BackupRig rig;
    rig.backup("a.KQR");
    // The first choice is the file to load, and the second is where the requested backup goes.
    rig.sim.ui.choices = {rig.folder.file("a.KQR"), rig.folder.file("before.KQR")};
    rig.sim.ui.answers = {true};
    EXPECT_TRUE(rig.settings.load());
    // Nothing changed since a.KQR was made, so the backup taken before loading is byte for byte
    // the same.
    EXPECT_EQ(read_bytes(rig.folder.file("before.KQR")), read_bytes(rig.folder.file("a.KQR")));
    EXPECT_EQ(rig.stored_blocks().size(), 42u);
}

TEST(SettingsBackup, FailedBackupThatWasWantedStopsTheLoad) {
    BackupRig rig;
    rig.backup("a.KQR");
    rig.sim.ui.messages.clear();
    // The folder "missing" does not exist, so the backup cannot be written and the load stops
    // before any block is stored.
    rig.sim.ui.choices = {rig.folder.file("a.KQR"), rig.folder.file("missing/before.KQR")};
    rig.sim.ui.answers = {true};
    EXPECT_FALSE(rig.settings.load());
    EXPECT_EQ(rig.sim.ui.message_texts(),
              std::vector<std::string>{
                  "Can't open and write  File: " + rig.folder.file("missing/before.KQR") + " "});
    EXPECT_TRUE(rig.stored_blocks().empty());
}

TEST(SettingsBackup, InvalidFilesAreRefusedWithoutWriting) {
    BackupRig rig;
    const auto good = rig.backup("good.KQR");
    // Copies the good file, overwrites four bytes at at, then resizes. Growing pads with zero
    // bytes, and shrinking cuts the tail.
    auto with = [&](int at, const char* text, std::size_t size) {
        std::vector<std::uint8_t> bytes = good;
        std::memcpy(&bytes[at], text, 4);
        bytes.resize(size);
        return bytes;
    };
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        bool exists;
        std::string message;
    };
    const std::string not_valid = "This is not a valid KQRN setting file";
    // A good file is 12544 bytes (49 blocks of 256), so "short" and "longer" are one byte off.
    // "ENDX" replaces the terminating zero.
    const std::vector<Case> cases = {
        {"short", with(48 * 256, "END", 12543), true, not_valid},
        {"END then X", with(48 * 256, "ENDX", 12544), true, not_valid},
        {"lower case", with(48 * 256, "end", 12544), true, not_valid},
        {"longer", with(48 * 256, "END", 12545), true, not_valid},
        {"empty", {}, true, not_valid},
        {"missing", {}, false, "Can't open %s ?"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = rig.folder.file(std::string(c.name) + ".KQR");
        // The missing case writes nothing, so the open itself fails.
        if (c.exists) write_bytes(path, c.bytes);
        rig.sim.ui.messages.clear();
        rig.sim.ui.questions.clear();
        rig.sim.ui.choices = {path};
        EXPECT_FALSE(rig.settings.load());
        std::string expected = c.message;
        if (const auto at = expected.find("%s"); at != std::string::npos)
            expected.replace(at, 2, path);
        EXPECT_EQ(rig.sim.ui.message_texts(), std::vector<std::string>{expected});
        EXPECT_TRUE(rig.sim.ui.questions.empty());  // no backup question either
        EXPECT_TRUE(rig.stored_blocks().empty());
    }
}

TEST(SettingsBackup, ControllerThatStopsAnsweringLeavesNoFile) {
    for (int silent_from : {-1, 20}) {  // before the connection test, after 20 blocks
        SCOPED_TRACE(silent_from);
        BackupRig rig;
        if (silent_from < 0) rig.sim.controller.faults().silence = true;
        // on_progress reports the blocks done so far. Case 20 silences the controller once 20
        // blocks are read.
        rig.settings.on_progress = [&](int done, int) {
            if (done == silent_from) rig.sim.controller.faults().silence = true;
        };
        rig.sim.ui.answers.push_back(true);
        rig.sim.ui.choices.push_back(rig.folder.file("a.KQR"));
        EXPECT_EQ(rig.settings.save(), BackupResult::Failed);
        EXPECT_EQ(rig.sim.ui.message_texts(),
                  std::vector<std::string>{"Please check device connection"});
        // A failed backup leaves no file, not even a partial one.
        EXPECT_TRUE(rig.folder.names().empty());
        EXPECT_FALSE(rig.host.paused);
        // The save button is enabled again after the failure.
        EXPECT_TRUE(rig.settings.values.save_enabled);
    }
}

TEST(SettingsBackup, ExistingFileIsKeptUnlessOverwriteIsConfirmed) {
    BackupRig rig;
    write_bytes(rig.folder.file("a.KQR"), {1, 2, 3});
    // The first answer is the one backup() always queues. The second declines the overwrite
    // question.
    rig.sim.ui.answers = {true, false};
    rig.sim.ui.choices = {rig.folder.file("a.KQR")};
    EXPECT_EQ(rig.settings.save(), BackupResult::Declined);
    EXPECT_EQ(rig.sim.ui.questions.back().text,
              "Do you want overwrite " + rig.folder.file("a.KQR") + " ?");
    EXPECT_EQ(read_bytes(rig.folder.file("a.KQR")), (std::vector<std::uint8_t>{1, 2, 3}));

    rig.sim.ui.answers = {true, true};
    rig.sim.ui.choices = {rig.folder.file("a.KQR")};
    EXPECT_EQ(rig.settings.save(), BackupResult::Saved);
    EXPECT_EQ(read_bytes(rig.folder.file("a.KQR")).size(),
              static_cast<std::size_t>(kSettingsFileBytes));
}

TEST(SettingsBackup, BlockSaveFailingMidRestoreStopsWithoutRestart) {
    for (bool refused : {true, false}) {  // block 20 refused; the controller gone from block 10
        SCOPED_TRACE(refused);
        BackupRig rig;
        rig.backup("a.KQR");
        rig.eeprom(5, 0) ^= 0xFF;
        rig.eeprom(30, 0) ^= 0xFF;
        const std::uint8_t unrestored = rig.eeprom(30, 0);
        rig.sim.ui.messages.clear();
        // fail_block_saves(20) makes block 20's store fail.
        if (refused) rig.sim.controller.fail_block_saves(20);
        rig.settings.on_progress = [&](int done, int) {
            // In the other case the controller goes silent once 10 blocks are reported.
            if (!refused && done == 10) rig.sim.controller.faults().silence = true;
        };
        rig.sim.ui.choices = {rig.folder.file("a.KQR")};
        rig.sim.ui.answers = {false};
        const int restarts = rig.sim.controller.restarts();
        EXPECT_FALSE(rig.settings.load());
        EXPECT_EQ(rig.sim.ui.message_texts(),
                  std::vector<std::string>{
                      refused ? "Please check device connection\nBlocks 0-16, 18-19 were written; "
                                "block 20 failed; the controller was not restarted."
                              : "Please check device connection\nBlocks 0-9 were written; block "
                                "10 failed; the controller was not restarted."});
        EXPECT_EQ(rig.eeprom(5, 0),
                  read_bytes(rig.folder.file("a.KQR"))[5 * 256]);  // written before
        // Block 30 comes after either failure point, so its changed byte is not restored.
        EXPECT_EQ(rig.eeprom(30, 0), unrestored);
        // A silent controller does not acknowledge the unlock word: block 10's
        // store command is never sent.
        EXPECT_EQ(rig.stored_blocks().back(), refused ? 20 : 9);
        // No restart is sent after a partial restore.
        EXPECT_EQ(rig.sim.controller.restarts(), restarts);
        EXPECT_TRUE(rig.settings.values.load_enabled);
    }
}

TEST(SettingsBackup, BlockThatDoesNotReadBackStopsBeforeTheRestart) {
    BackupRig rig;
    rig.backup("a.KQR");
    rig.sim.ui.messages.clear();
    // The EEPROM cell of block 13 does not keep what the restore wrote there.
    rig.settings.on_progress = [&](int done, int) {
        // Once kRestoredBlocks are stored, a bit of block 13 is flipped, so only the read-back
        // check can catch it.
        if (done == kRestoredBlocks) rig.eeprom(13, 7) ^= 0x01;
    };
    rig.sim.ui.choices = {rig.folder.file("a.KQR")};
    rig.sim.ui.answers = {false};
    const int restarts = rig.sim.controller.restarts();
    EXPECT_FALSE(rig.settings.load());
    EXPECT_EQ(rig.sim.ui.message_texts(),
              std::vector<std::string>{"Please check device connection\nBlocks 0-16, 18-42 were "
                                       "written; block 13 did not read back as written; the "
                                       "controller was not restarted."});
    // All 42 blocks were stored before the read-back mismatch stopped the load.
    EXPECT_EQ(rig.stored_blocks().size(), 42u);
    EXPECT_EQ(rig.sim.controller.restarts(), restarts);
    // The reset register is never written.
    EXPECT_TRUE(rig.sim.port.writes_to(reg::kReset).empty());
    EXPECT_TRUE(rig.settings.values.load_enabled);
}

// The text names the blocks written before the failure and skips 17. For example, block 19 failing
// gives "0-16, 18", and block 0 failing gives "No block was written". A read-back failure always
// reports all blocks written.
TEST(SettingsBackup, RestoreFailureNamesTheBlocksWritten) {
    struct Case {
        int failed;
        bool verifying;
        const char* second_line;
    };
    const Case cases[] = {
        {0, false, "No block was written; block 0 failed"},
        {1, false, "Block 0 was written; block 1 failed"},
        {13, false, "Blocks 0-12 were written; block 13 failed"},
        {18, false, "Blocks 0-16 were written; block 18 failed"},
        {19, false, "Blocks 0-16, 18 were written; block 19 failed"},
        {42, false, "Blocks 0-16, 18-41 were written; block 42 failed"},
        {0, true, "Blocks 0-16, 18-42 were written; block 0 did not read back as written"},
        {42, true, "Blocks 0-16, 18-42 were written; block 42 did not read back as written"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.second_line);
        EXPECT_EQ(restore_failure_text(c.failed, c.verifying),
                  std::string("Please check device connection\n") + c.second_line +
                      "; the controller was not restarted.");
    }
}

TEST(SettingsBackup, DefaultFileName) {
    std::tm t{};
    t.tm_year = 2024 - 1900;
    // tm_mon counts from 0, so 2 is March. No field is zero-padded, as shown by "2024.3.7 9-5-30".
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 9;
    t.tm_min = 5;
    t.tm_sec = 30;
    EXPECT_EQ(default_settings_file_name("/logs/", 1, t), "/logs/NODE 1 _2024.3.7 9-5-30.KQR");
}

}  // namespace
}  // namespace kqr::test
