// kqr_tool restore FILE.KQR: the Advanced page's "Load full setting from
// file". The controller's settings are backed up first (unless --no-backup),
// and nothing is written without --yes.

#include <ctime>
#include <filesystem>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/operations/maintenance/factory_tools_operations.h"
#include "utility/operations/maintenance/settings_backup.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// The page's message on the tool's one error line: its lines become sentences.
std::string one_line(std::string text) {
    // Each newline becomes ". ", and the search resumes at the inserted '.'. For example, "A\nB\n"
    // becomes "A. B. ".
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at))
        text.replace(at, 1, ". ");
    return text;
}

// A chosen --backup path is used as given. Otherwise the default log folder is created, with
// errors ignored, and the file is named from the node and the local time.
std::string backup_path(Context& ctx, const std::optional<std::string>& chosen) {
    if (chosen) return *chosen;
    const std::string folder = default_log_folder();
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return default_settings_file_name(folder, ctx.options().node, local);
}

int run_restore(Context& ctx) {
    const bool no_backup = ctx.args().flag("--no-backup");
    const std::optional<std::string> chosen_backup = ctx.args().value("--backup");
    const std::vector<std::string> files = ctx.args().positional();
    ctx.args().finish();
    if (files.size() != 1)
        throw UsageError("restore takes one file: restore FILE.KQR [--no-backup] [--backup FILE]");
    const std::string& file = files[0];

    Link& link = ctx.link();
    WindowlessHost host(link, ctx.device(), default_log_folder());
    SettingsBackupActions settings(link, ctx.ui(), ctx.clock(), host);
    // The file is read and checked before the question is asked, so a bad file fails without any
    // prompt or write.
    const auto image = settings.read_file(file);
    if (!image) throw ToolError(ctx.ui().messages().back());
    // A declined question stops the command here, before the backup and before any write.
    if (!ctx.ui().ask_yes_no("Write the settings of " + file + " to node " +
                                 std::to_string(ctx.options().node) + " and restart it?",
                             "Warning"))
        throw ToolError("nothing written: give --yes to restore the settings");

    // A signal before the first write stops the job; after it, the restore ends
    // first: a half-written EEPROM would run a mix of two settings.
    InterruptGuard guard;
    // The backup is taken before writing. If it fails, the command stops with nothing written.
    if (!no_backup) {
        const std::string path = backup_path(ctx, chosen_backup);
        settings.on_progress = [&ctx](int done, int total) {
            ctx.progress(static_cast<double>(done) / total, "backing up");
        };
        if (!settings.backup_to(path)) throw ToolError(ctx.ui().messages().back());
        ctx.result("backup", path);
    }
    // A signal that arrives during the backup stops the job here, the last point before EEPROM
    // writes begin.
    if (InterruptGuard::caught())
        throw ToolError(InterruptGuard::caught_name() +
                        ": stopped before writing; nothing was written");
    // Every block's progress passes through guard.hold with its reason, so a signal during writing
    // is held back and the restore runs to the end.
    settings.on_progress = [&ctx, &guard](int done, int total) {
        guard.hold(ctx.err(), "the restore ends first, so that the EEPROM holds one whole setting");
        ctx.progress(static_cast<double>(done) / total, "writing and checking EEPROM blocks");
    };
    if (!settings.restore(*image, file)) throw ToolError(one_line(ctx.ui().messages().back()));
    std::uint16_t version = 0;
    bool answered = false;
    // Up to three reads of the firmware version register check that the controller answers again
    // after its restart. A nonzero return from modbus_read counts as an answer.
    for (int attempt = 0; attempt < 3 && !answered; ++attempt)
        answered = link.modbus_read(link.active_node(), reg::kFirmwareVersion.segment,
                                    reg::kFirmwareVersion.offset, 1, &version) != 0;
    if (!answered)
        throw ToolError(
            "the settings were written, but the controller did not answer after "
            "its restart");
    ctx.result("restored", file);
    ctx.result("blocks", static_cast<long>(kRestoredBlocks - 1));
    // A held signal is reported only now, after every block was written and the controller
    // answered.
    if (InterruptGuard::caught())
        throw ToolError(InterruptGuard::caught_name() +
                        ": the settings were restored in full before stopping");
    return 0;
}

const Command restore{"restore", "restore FILE.KQR [--no-backup] [--backup FILE]",
                      "Writes a .KQR settings file to the controller, checks every block and "
                      "restarts it; needs --yes.\n  --backup FILE  where the settings are backed "
                      "up first (default: the log folder)\n  --no-backup    no backup",
                      run_restore};

}  // namespace
