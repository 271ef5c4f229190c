// kqr_tool update IMAGE.ECB: the Advanced page's firmware update, stepped every
// 80 ms as the page's timer does. Exit 0 only when the new application runs.

#include <cstdio>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/operations/maintenance/factory_tools_operations.h"
#include "utility/operations/maintenance/firmware_update.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

std::string version_text(Link& link) {
    std::uint16_t version = 0;
    if (!link.modbus_read(link.active_node(), reg::kFirmwareVersion.segment,
                          reg::kFirmwareVersion.offset, 1, &version))
        return "";
    char text[8];
    std::snprintf(text, sizeof text, "%04X", version);
    return text;
}

int run_update(Context& ctx) {
    const std::vector<std::string> files = ctx.args().positional();
    ctx.args().finish();
    if (files.size() != 1) throw UsageError("update takes one image: update IMAGE.ECB");
    Link& link = ctx.link();
    WindowlessHost host(link, ctx.device(), default_log_folder());
    const std::string before = version_text(link);

    FirmwareUpdate update(link, ctx.ui(), host);
    update.values.path = files[0];
    update.values.selected_node = link.active_node();
    // A signal stops the update while the controller runs its application; from
    // the restart into the bootloader on, the update ends first.
    InterruptGuard guard;
    update.start();
    Clock& clock = ctx.clock();
    // Like a window timer: the next tick comes a period after this one started,
    // or at once when the step took longer.
    while (update.running()) {
        if (InterruptGuard::caught() && !update.controller_leaving_application()) {
            update.stop();
            throw ToolError(InterruptGuard::caught_name() +
                            ": update stopped before the controller was changed");
        }
        if (update.controller_leaving_application())
            guard.hold(ctx.err(),
                       "the update ends first, so that the controller has an application");
        const std::uint64_t started = clock.now_ms();
        update.step();
        if (update.running()) ctx.progress(update.values.bar / 100.0, update.phase());
        const std::uint64_t spent = clock.now_ms() - started;
        if (update.running() && spent < kFirmwareTickMs)
            clock.sleep_ms(static_cast<int>(kFirmwareTickMs - spent));
    }
    if (update.outcome() != UpdateOutcome::Completed)
        throw ToolError(ctx.ui().messages().empty() ? "the update stopped"
                                                    : ctx.ui().messages().back());
    ctx.progress(1.0, "done");
    ctx.result("image", files[0]);
    ctx.result("version_before", before);
    ctx.result("version", version_text(link));
    if (InterruptGuard::caught())
        throw ToolError(InterruptGuard::caught_name() +
                        ": the update was finished before stopping");
    return 0;
}

const Command update{"update", "update IMAGE.ECB",
                     "Writes a firmware image (.ECB) through the controller's bootloader and "
                     "checks that the new application runs.",
                     run_update};

}  // namespace
