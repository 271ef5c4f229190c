#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "utility/pages/page.h"

namespace kqr {

// The "Advanced" page: nodes on the bus, board information, calibrations,
// firmware update and settings files. For now it holds the node table and the
// bus scan that Connect and the dashboard rely on.
class Cmenu14 : public Page {
  public:
    static constexpr int kScanProbes = 50;

    struct NodeEntry {
        std::uint8_t node = 0;
        std::array<std::uint8_t, 6> uuid{};
    };

    explicit Cmenu14(Shell& shell, QWidget* parent = nullptr);

    // Entry 0 is always broadcast (node 0).
    const std::vector<NodeEntry>& node_table() const { return nodes_; }
    int selected() const { return selected_; }
    void select_broadcast() { selected_ = 0; }

    // Lists every node that answers a broadcast; when nothing was selected
    // before, selects the first one found and makes it the active node.
    void scan_bus();
    // The dashboard's rescan: from the broadcast entry, scan, adopt the selection.
    void rescan_and_adopt();

  private:
    std::vector<NodeEntry> nodes_;
    int selected_ = 0;
};

}  // namespace kqr
