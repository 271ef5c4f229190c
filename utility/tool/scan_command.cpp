// kqr_tool scan: the Advanced page's bus scan, with the board information of
// the first node found.

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/maintenance/advanced_operations.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// The value of a page text with a caption ("Application Ver: 0426" -> "0426").
std::string without_caption(const std::string& text) {
    const std::size_t colon = text.rfind(": ");
    return colon == std::string::npos ? text : text.substr(colon + 2);
}

int run_scan(Context& ctx) {
    ctx.args().finish();
    Link& link = ctx.link();
    WindowlessHost host(link, ctx.device(), default_log_folder());
    AdvancedActions actions(link, ctx.ui(), ctx.clock(), host);
    // The bar runs twice: over the broadcast probes, then over the nodes found.
    int last = 0;
    bool probed = false;
    actions.on_scan_progress = [&](int percent) {
        probed = probed || percent < last;
        last = percent;
        ctx.progress(percent / 100.0, probed ? "reading node ids" : "probing the bus");
    };
    actions.scan_bus();
    const AdvancedValues& v = actions.values;
    if (v.nodes.size() < 2) throw ToolError("no controller answered on the bus");
    ctx.result("nodes", static_cast<long>(v.nodes.size() - 1));
    for (std::size_t i = 1; i < v.nodes.size(); ++i) {
        char uuid[13];
        id_to_hex(v.nodes[i].uuid.data(), uuid);
        ctx.result("node_" + std::to_string(v.nodes[i].node), std::string(uuid));
    }
    ctx.result("selected", static_cast<long>(actions.selected_node()));
    ctx.result("board_name", v.board.name);
    ctx.result("board_serial", v.board.serial);
    ctx.result("application_version", without_caption(v.application_version));
    ctx.result("bootloader_version", without_caption(v.bootloader_version));
    return 0;
}

const Command scan{"scan", "scan",
                   "Scans the bus and prints the controllers' node ids and UUIDs, and the first "
                   "node's board and versions.",
                   run_scan};

}  // namespace
