#pragma once

// Settings backup and restore of the Advanced page: EEPROM blocks 0..47 of the
// active controller to a ".KQR" file and back. No widgets here: the page and
// kqr_tool run the same operations.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;
class MaintenanceHost;

// File: blocks 0..47 as loaded, then block 48 starting with "END" and a NUL.
constexpr int kSettingsBlocks = 48;
constexpr int kSettingsFileBytes = (kSettingsBlocks + 1) * reg::kEepromBlockBytes;  // 12544
// Blocks written back: 0..42 without the board's identity and calibration (17).
constexpr int kRestoredBlocks = 43;
constexpr int kBoardInfoBlock = 17;
// Loads of one block before it counts as lost: a backup needs two loads that
// agree, a restore one load that equals the file.
constexpr int kBlockLoadTries = 4;
// Saves of one block before the restore stops: a whole transfer may be repeated
// (it stores the same bytes), so one lost or refused request does not end a restore.
constexpr int kBlockSaveTries = 3;

using SettingsImage = std::vector<std::uint8_t>;

// A restore whose blocks are all stored and read back, but whose restart was refused.
constexpr const char* kNotRestarted =
    "The settings are stored to EEPROM, but the controller did not restart: restart it (Reset "
    "MCU) to run them.";

// "%sNODE %d _%d.%d.%d %d-%d-%d.KQR" of folder, node and the local time.
std::string default_settings_file_name(const std::string& folder, int node, const std::tm& local);
// Exactly the file's size, and block 48 starting with "END" and a NUL.
bool valid_settings_image(const SettingsImage& bytes);
// The message of a restore that stopped at block `failed` (before it, the
// blocks that a restore writes were written); `verifying` when every block was
// written and `failed` did not read back as written.
std::string restore_failure_text(int failed, bool verifying);

enum class BackupResult { Declined, Saved, Failed };

struct SettingsValues {
    bool save_enabled = true;  // "Save full setting to file"
    bool load_enabled = true;  // "Load full setting from file"
    std::string last_file;     // the file last written or loaded
};

class SettingsBackupActions {
  public:
    SettingsBackupActions(Link& link, UiServices& ui, Clock& clock, MaintenanceHost& host);

    SettingsValues values;
    // Called before each block moved: blocks done so far and their number (a
    // restore counts its writes, then its read-backs).
    std::function<void(int done, int total)> on_progress;

    // "Save full setting to file". ask_first false when the user has already
    // asked for it (kqr_tool backup).
    BackupResult save(bool ask_first = true);
    // "Load full setting from file".
    bool load();

    // The steps that kqr_tool puts together in its own order.
    // The file's image, or nothing after the message.
    std::optional<SettingsImage> read_file(const std::string& path);
    // Copies the controller's blocks into path, each one proven by two loads
    // that agree; a side file is renamed into place only when complete.
    bool backup_to(const std::string& path);
    // Writes the blocks of a valid image, reads each one back, and restarts
    // the controller only when all of them hold the file's bytes.
    bool restore(const SettingsImage& image, const std::string& path);

  private:
    bool fail(const std::string& text);
    bool load_blocks(SettingsImage& image);
    bool load_proven(int block, std::uint8_t* out);
    bool reads_back(int block, const std::uint8_t* expected);
    int write_blocks(const SettingsImage& image);
    int verify_blocks(const SettingsImage& image);

    Link& link_;
    UiServices& ui_;
    Clock& clock_;
    MaintenanceHost& host_;
};

}  // namespace kqr
