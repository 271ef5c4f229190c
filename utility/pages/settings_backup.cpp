/*
 * Backs up a controller's settings to a file, and restores them from one, block by block over the
 * link. save asks the user for a path, and backup_to reads kSettingsBlocks EEPROM blocks into one
 * zeroed image. The image ends with an end mark and goes to a side file, which is renamed onto the
 * path. load picks a file, checks it with read_file, runs save, and then restore writes the blocks
 * back and restarts the controller. While blocks move, values.save_enabled or values.load_enabled
 * is held false, and fail reports every error and removes the side file.
 */
#include "utility/pages/settings_backup.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "link/link.h"
#include "utility/pages/factory_tools.h"

namespace kqr {

namespace {

// Four bytes including the terminator; written right after the last block and compared by
// valid_settings_image.
constexpr char kEndMark[4] = {'E', 'N', 'D', '\0'};
constexpr const char* kCheckConnection = "Please check device connection";

std::string side_file_of(const std::string& path) {
    return path + ".part";
}

}  // namespace

// Fields are not zero padded. For example, node 3 at 9:05:07 ends in "9-5-7.KQR". tm_year counts
// from 1900 and tm_mon from 0, hence the offsets.
std::string default_settings_file_name(const std::string& folder, int node, const std::tm& local) {
    // snprintf truncates rather than overflows if the formatted name exceeds 96 bytes.
    char name[96];
    std::snprintf(name, sizeof name, "NODE %d _%d.%d.%d %d-%d-%d.KQR", node, local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return folder + name;
}

// The size test comes first, so memcmp only reads the end-mark offset when the buffer is exactly a
// settings file long.
bool valid_settings_image(const SettingsImage& bytes) {
    return bytes.size() == static_cast<std::size_t>(kSettingsFileBytes) &&
           std::memcmp(&bytes[kSettingsBlocks * reg::kEepromBlockBytes], kEndMark,
                       sizeof kEndMark) == 0;
}

SettingsBackupActions::SettingsBackupActions(Link& link, UiServices& ui, Clock& clock,
                                             MaintenanceHost& host)
    : link_(link), ui_(ui), clock_(clock), host_(host) {}

// Always returns false, so callers can return its result directly; a failed removal is ignored.
bool SettingsBackupActions::fail(const std::string& text, const std::string& side_file) {
    if (!side_file.empty()) {
        std::error_code ignored;
        std::filesystem::remove(side_file, ignored);
    }
    ui_.message(text, "Warning", MessageIcon::Warning);
    return false;
}

// Returns Declined at any of three user refusals (backup prompt, file dialog, overwrite prompt),
// Failed only when backup_to fails.
BackupResult SettingsBackupActions::save(bool ask_first) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    if (ask_first && !ui_.ask_yes_no("Backup all existing setting to Files?", "Warning"))
        return BackupResult::Declined;
    const std::string initial =
        default_settings_file_name(host_.log_folder(), link_.active_node(), local);
    const auto path =
        ui_.save_file_name("Save full setting to file", initial, "KQR Setting FILE (*.KQR)|*.KQR");
    if (!path) return BackupResult::Declined;
    std::error_code ignored;
    // An error while checking existence counts as "does not exist", so no overwrite question is
    // asked.
    if (std::filesystem::exists(*path, ignored) &&
        !ui_.ask_yes_no("Do you want overwrite " + *path + " ?", "Warning"))
        return BackupResult::Declined;
    if (!backup_to(*path)) return BackupResult::Failed;
    ui_.message("All setting store into File: " + *path + " ", "info", MessageIcon::Information);
    return BackupResult::Saved;
}

bool SettingsBackupActions::backup_to(const std::string& path) {
    // The blocks go to a side file first: a file under the chosen name is
    // always complete.
    const std::string side = side_file_of(path);
    std::ofstream file(side, std::ios::binary | std::ios::trunc);
    if (!file) return fail("Can't open and write  File: " + path + " ", "");
    // A write to the connection-test register confirms the link answers before any block is read.
    if (!link_.modbus_write_single_reg(link_.active_node(), reg::kConnectionTest.segment,
                                       reg::kConnectionTest.offset, 0))
        return fail(kCheckConnection, side);

    // Zero-filled, so a block that was never loaded would hold zeros.
    SettingsImage image(kSettingsFileBytes, 0);
    values.save_enabled = false;
    // Polling is paused during the block loop and resumed before the result is checked, so a
    // failure never leaves it paused.
    host_.set_pause_polling(true);
    bool loaded = true;
    // The loop stops at the first block that fails to load.
    for (int p = 0; p < kSettingsBlocks && loaded; ++p) {
        if (on_progress) on_progress(p, kSettingsBlocks);
        host_.yield();
        loaded = link_.transfer_eeprom_block(&image[p * reg::kEepromBlockBytes], BlockCommand::Load,
                                             p) != 0;
    }
    host_.set_pause_polling(false);
    values.save_enabled = true;
    // A block that did not arrive would leave a file of stale bytes that looks valid.
    if (!loaded) return fail(kCheckConnection, side);
    if (on_progress) on_progress(kSettingsBlocks, kSettingsBlocks);

    std::memcpy(&image[kSettingsBlocks * reg::kEepromBlockBytes], kEndMark, sizeof kEndMark);
    file.write(reinterpret_cast<const char*>(image.data()), kSettingsFileBytes);
    file.close();
    std::error_code renamed;
    // Checking the stream after close catches both write and flush failures.
    if (!file) return fail("Can't open and write  File: " + path + " ", side);
    std::filesystem::rename(side, path, renamed);
    if (renamed) return fail("Can't open and write  File: " + path + " ", side);
    values.last_file = path;
    return true;
}

std::optional<SettingsImage> SettingsBackupActions::read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ui_.message("Can't open " + path + " ?", "Warning", MessageIcon::Warning);
        return std::nullopt;
    }
    // One byte more than a settings file holds tells a longer file from a good one.
    SettingsImage image(kSettingsFileBytes + 1);
    file.read(reinterpret_cast<char*>(image.data()), static_cast<std::streamsize>(image.size()));
    // Shrinks the buffer to the bytes actually read, so a short file fails the exact-size check
    // and a longer file shows kSettingsFileBytes + 1.
    image.resize(static_cast<std::size_t>(file.gcount()));
    if (!valid_settings_image(image)) {
        ui_.message("This is not a valid KQRN setting file", "Warning", MessageIcon::Warning);
        return std::nullopt;
    }
    return image;
}

// Writes only the first kRestoredBlocks blocks, and the image is expected to hold at least that
// many.
bool SettingsBackupActions::restore(const SettingsImage& image, const std::string& path) {
    values.load_enabled = false;
    SettingsImage block(reg::kEepromBlockBytes);
    for (int p = 0; p < kRestoredBlocks; ++p) {
        if (on_progress) on_progress(p, kRestoredBlocks);
        // The board info block is never written back. Progress is still reported for it.
        if (p == kBoardInfoBlock) continue;
        host_.yield();
        std::memcpy(block.data(), &image[p * reg::kEepromBlockBytes], block.size());
        if (!link_.transfer_eeprom_block(block.data(), BlockCommand::Save, p)) {
            // Re-enables loading before reporting, so a failed block does not leave loading
            // disabled.
            values.load_enabled = true;
            return fail(kCheckConnection, "");
        }
    }
    if (on_progress) on_progress(kRestoredBlocks, kRestoredBlocks);
    values.load_enabled = true;
    values.last_file = path;
    ui_.message(
        "All setting load from File: " + path + " , Store to EEPROM, system will restart now.",
        "info", MessageIcon::Information);
    // The restart follows the information message, so the user sees it first.
    restart_controller(link_, clock_, host_);
    return true;
}

bool SettingsBackupActions::load() {
    const auto path = ui_.open_file_name("Load full setting from file", host_.log_folder(),
                                         "TEC SETTING FILE (*.KQR)|*.KQR");
    if (!path) return false;
    // The file is validated before any backup is offered, so a bad file ends the load without
    // prompting.
    const auto image = read_file(*path);
    if (!image) return false;
    // A backup the user asked for and that failed stops the load: the
    // controller's settings are not overwritten without their copy.
    if (save() == BackupResult::Failed) return false;
    return restore(*image, *path);
}

}  // namespace kqr
