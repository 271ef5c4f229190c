/*
 * Finds the controllers on the bus by broadcasting reads of the node-address register and lists,
 * after the fixed broadcast entry, each responder whose UUID read also answers. Polling is paused
 * from the first probe until the UUID reads are done. rescan_and_adopt resets the selection to
 * broadcast before scanning, so the first node found is chosen and made active.
 */
#include "utility/pages/advanced_page.h"

#include "link/link.h"
#include "link/register_map.h"
#include "utility/app/shell.h"
#include "utility/app/ui_services.h"

namespace kqr {

Cmenu14::Cmenu14(Shell& shell, QWidget* parent) : Page(shell, parent), nodes_(1) {}

void Cmenu14::scan_bus() {
    Link& link = shell_.link();
    const int noted = selected_;
    nodes_.assign(1, NodeEntry{});
    selected_ = 0;

    std::uint16_t id = 0;
    // A zero return means not even one controller answered; the table is then left holding only
    // the broadcast entry.
    if (link.modbus_read(reg::kBroadcastNode, reg::kNodeAddress.segment, reg::kNodeAddress.offset,
                         1, &id) == 0) {
        shell_.ui().message("Device no response, please check Port is open or not", "Warning",
                            MessageIcon::Warning);
        return;
    }

    shell_.set_pause_polling(true);
    link.clear_responders();
    // Every controller answers a broadcast; the ones slower than the first
    // are caught as responders by the following reads.
    for (int k = 0; k < kScanProbes; ++k)
        link.modbus_read(reg::kBroadcastNode, reg::kNodeAddress.segment, reg::kNodeAddress.offset,
                         1, &id);
    const std::vector<std::uint8_t> found(link.responders(),
                                          link.responders() + link.responder_count());
    for (std::uint8_t node : found) {
        NodeEntry entry{node, {}};
        if (link.modbus_read(node, reg::kUuid.segment, reg::kUuid.offset, 3, entry.uuid.data()) !=
            0)
            nodes_.push_back(entry);
    }
    shell_.set_pause_polling(false);

    // An earlier non-zero choice is kept if that row still exists, e.g. noted 2 with three rows
    // keeps row 2, while noted 3 falls back to row 1 and makes its node the active one.
    if (noted != 0 && noted < static_cast<int>(nodes_.size())) {
        selected_ = noted;
    } else if (nodes_.size() > 1) {
        selected_ = 1;
        shell_.set_active_node(nodes_[1].node);
    }
}

void Cmenu14::rescan_and_adopt() {
    select_broadcast();
    scan_bus();
    // When no node was found, selected_ stays 0 and the broadcast node becomes active.
    shell_.set_active_node(nodes_[selected_].node);
}

}  // namespace kqr
