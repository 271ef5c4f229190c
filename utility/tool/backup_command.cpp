// kqr_tool backup FILE.KQR: the Advanced page's "Save full setting to file".

#include "link/link.h"
#include "utility/operations/maintenance/factory_tools_operations.h"
#include "utility/operations/maintenance/settings_backup.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// Takes exactly one positional file name and drives the Advanced page's settings-backup operation
// through a WindowlessHost, so the run needs no window.
int run_backup(Context& ctx) {
    const std::vector<std::string> files = ctx.args().positional();
    ctx.args().finish();
    if (files.size() != 1) throw UsageError("backup takes one file: backup FILE.KQR");
    Link& link = ctx.link();
    WindowlessHost host(link, ctx.device(), default_log_folder());
    SettingsBackupActions settings(link, ctx.ui(), ctx.clock(), host);
    // The fraction is blocks read over blocks in all, e.g. 3 of 12 gives 0.25.
    settings.on_progress = [&ctx](int done, int total) {
        ctx.progress(static_cast<double>(done) / total, "reading EEPROM blocks");
    };
    // The file name is queued as the answer to the file choice that save asks the user for, so it
    // must be queued before save runs.
    ctx.ui().queue_choice(files[0]);
    switch (settings.save(false)) {
        case BackupResult::Saved:
            break;
        case BackupResult::Declined:
            throw ToolError(files[0] + " exists: give --yes to overwrite it");
        case BackupResult::Failed:
            throw ToolError(ctx.ui().messages().back());
    }
    ctx.result("file", files[0]);
    // This is the constant block count, not a figure counted during the run.
    ctx.result("blocks", static_cast<long>(kSettingsBlocks));
    return 0;
}

const Command backup{"backup", "backup FILE.KQR",
                     "Reads the controller's settings (each block proven by two equal reads) into "
                     "a .KQR file; an existing file is replaced only with --yes.",
                     run_backup};

}  // namespace
