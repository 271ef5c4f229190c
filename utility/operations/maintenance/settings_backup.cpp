#include "utility/operations/maintenance/settings_backup.h"

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "link/link.h"
#include "link/side_file.h"
#include "link/text_helpers.h"
#include "utility/operations/maintenance/factory_tools_operations.h"

namespace kqr {

namespace {

constexpr char kEndMark[4] = {'E', 'N', 'D', '\0'};
constexpr const char* kCheckConnection = "Please check device connection";

// The blocks below `end` that a restore writes, as ranges ("0-16, 18-20");
// count gets their number.
std::string restored_ranges(int end, int& count) {
    std::string text;
    count = 0;
    for (int p = 0; p < end; ++p) {
        if (p == kBoardInfoBlock) continue;
        int last = p;
        while (last + 1 < end && last + 1 != kBoardInfoBlock) ++last;
        count += last - p + 1;
        if (!text.empty()) text += ", ";
        text += std::to_string(p);
        if (last > p) text += "-" + std::to_string(last);
        p = last;
    }
    return text;
}

}  // namespace

std::string restore_failure_text(int failed, bool verifying) {
    int count = 0;
    const std::string ranges = restored_ranges(verifying ? kRestoredBlocks : failed, count);
    std::string text = std::string(kCheckConnection) + "\n";
    if (count == 0)
        text += "No block was written";
    else if (count == 1)
        text += "Block " + ranges + " was written";
    else
        text += "Blocks " + ranges + " were written";
    text += "; block " + std::to_string(failed) +
            (verifying ? " did not read back as written" : " failed");
    return text + "; the controller was not restarted.";
}

std::string default_settings_file_name(const std::string& folder, int node, const std::tm& local) {
    char name[96];
    std::snprintf(name, sizeof name, "NODE %d _%d.%d.%d %d-%d-%d.KQR", node, local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    return folder + name;
}

bool valid_settings_image(const SettingsImage& bytes) {
    return bytes.size() == static_cast<std::size_t>(kSettingsFileBytes) &&
           std::memcmp(&bytes[kSettingsBlocks * reg::kEepromBlockBytes], kEndMark,
                       sizeof kEndMark) == 0;
}

SettingsBackupActions::SettingsBackupActions(Link& link, UiServices& ui, Clock& clock,
                                             MaintenanceHost& host)
    : link_(link), ui_(ui), clock_(clock), host_(host) {}

bool SettingsBackupActions::fail(const std::string& text) {
    ui_.message(text, "Warning", MessageIcon::Warning);
    return false;
}

BackupResult SettingsBackupActions::save(bool ask_first) {
    const std::tm local = local_time(std::time(nullptr));
    if (ask_first && !ui_.ask_yes_no("Backup all existing setting to Files?", "Warning"))
        return BackupResult::Declined;
    const std::string initial =
        default_settings_file_name(host_.log_folder(), link_.active_node(), local);
    const auto path =
        ui_.save_file_name("Save full setting to file", initial, "KQR Setting FILE (*.KQR)|*.KQR");
    if (!path) return BackupResult::Declined;
    std::error_code ignored;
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
    SideFile file(path);
    if (!file.is_open()) return fail("Can't open and write  File: " + path + " ");
    if (!link_.modbus_write_single_reg(link_.active_node(), reg::kConnectionTest.segment,
                                       reg::kConnectionTest.offset, 0))
        return fail(kCheckConnection);

    SettingsImage image(kSettingsFileBytes, 0);
    values.save_enabled = false;
    host_.set_pause_polling(true);
    const bool loaded = load_blocks(image);
    host_.set_pause_polling(false);
    values.save_enabled = true;
    // A block that was not proven would leave a file that looks valid and is not.
    if (!loaded) return fail(kCheckConnection);

    std::memcpy(&image[kSettingsBlocks * reg::kEepromBlockBytes], kEndMark, sizeof kEndMark);
    file.write(image.data(), kSettingsFileBytes);
    if (!file.commit()) return fail("Can't open and write  File: " + path + " ");
    values.last_file = path;
    return true;
}

bool SettingsBackupActions::load_blocks(SettingsImage& image) {
    for (int p = 0; p < kSettingsBlocks; ++p) {
        if (on_progress) on_progress(p, kSettingsBlocks);
        host_.yield();
        if (!load_proven(p, &image[p * reg::kEepromBlockBytes])) return false;
    }
    if (on_progress) on_progress(kSettingsBlocks, kSettingsBlocks);
    return true;
}

// Acknowledged steps say that the controller heard them, not that the window
// held this block when it was read: a block counts only when two good loads
// give the same bytes. A failed load in between does not break the pair.
bool SettingsBackupActions::load_proven(int block, std::uint8_t* out) {
    std::array<std::uint8_t, reg::kEepromBlockBytes> last{}, next{};
    bool have_last = false;
    for (int attempt = 0; attempt < kBlockLoadTries; ++attempt) {
        if (!link_.transfer_eeprom_block(next.data(), BlockCommand::Load, block)) continue;
        if (have_last && next == last) {
            std::memcpy(out, next.data(), next.size());
            return true;
        }
        last = next;
        have_last = true;
    }
    return false;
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
    image.resize(static_cast<std::size_t>(file.gcount()));
    if (!valid_settings_image(image)) {
        ui_.message("This is not a valid KQRN setting file", "Warning", MessageIcon::Warning);
        return std::nullopt;
    }
    return image;
}

bool SettingsBackupActions::restore(const SettingsImage& image, const std::string& path) {
    values.load_enabled = false;
    int failed = write_blocks(image);
    const bool verifying = failed < 0;
    if (verifying) failed = verify_blocks(image);
    values.load_enabled = true;
    // Blocks already written stay; a restart would run a mix of old and new settings.
    if (failed >= 0) return fail(restore_failure_text(failed, verifying));
    if (on_progress) on_progress(2 * kRestoredBlocks, 2 * kRestoredBlocks);
    values.last_file = path;
    ui_.message(
        "All setting load from File: " + path + " , Store to EEPROM, system will restart now.",
        "info", MessageIcon::Information);
    if (!restart_controller(link_, clock_, host_)) return fail(kNotRestarted);
    return true;
}

// The first block whose save was not acknowledged, or -1.
int SettingsBackupActions::write_blocks(const SettingsImage& image) {
    SettingsImage block(reg::kEepromBlockBytes);
    for (int p = 0; p < kRestoredBlocks; ++p) {
        if (on_progress) on_progress(p, 2 * kRestoredBlocks);
        if (p == kBoardInfoBlock) continue;
        host_.yield();
        std::memcpy(block.data(), &image[p * reg::kEepromBlockBytes], block.size());
        bool saved = false;
        for (int attempt = 0; attempt < kBlockSaveTries && !saved; ++attempt)
            saved = link_.transfer_eeprom_block(block.data(), BlockCommand::Save, p) != 0;
        if (!saved) return p;
    }
    return -1;
}

// The first written block that does not read back as the file holds it, or -1.
int SettingsBackupActions::verify_blocks(const SettingsImage& image) {
    for (int p = 0; p < kRestoredBlocks; ++p) {
        if (on_progress) on_progress(kRestoredBlocks + p, 2 * kRestoredBlocks);
        if (p == kBoardInfoBlock) continue;
        host_.yield();
        if (!reads_back(p, &image[p * reg::kEepromBlockBytes])) return p;
    }
    return -1;
}

// A load that fails or differs may be the line's fault, so it is tried again;
// only a load equal to the file proves the block.
bool SettingsBackupActions::reads_back(int block, const std::uint8_t* expected) {
    std::array<std::uint8_t, reg::kEepromBlockBytes> got{};
    for (int attempt = 0; attempt < kBlockLoadTries; ++attempt)
        if (link_.transfer_eeprom_block(got.data(), BlockCommand::Load, block) &&
            std::memcmp(got.data(), expected, got.size()) == 0)
            return true;
    return false;
}

bool SettingsBackupActions::load() {
    const auto path = ui_.open_file_name("Load full setting from file", host_.log_folder(),
                                         "TEC SETTING FILE (*.KQR)|*.KQR");
    if (!path) return false;
    const auto image = read_file(*path);
    if (!image) return false;
    // A backup the user asked for and that failed stops the load: the
    // controller's settings are not overwritten without their copy.
    if (save() == BackupResult::Failed) return false;
    return restore(*image, *path);
}

}  // namespace kqr
