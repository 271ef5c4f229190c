#pragma once

// The Advanced page's values and operations: the nodes on the bus and the board
// information of the selected one, bus id change, the ADC calibrations, clock,
// restart and the factory login.

#include <array>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/maintenance/factory_tools_operations.h"
#include "utility/operations/maintenance/firmware_update.h"
#include "utility/operations/maintenance/settings_backup.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;

struct NodeEntry {
    std::uint8_t node = 0;
    std::array<std::uint8_t, 6> uuid{};
};

// The factory password and the code that reveals its field; settings with an
// environment override (KQR_FACTORY_PASSWORD, KQR_REVEAL_CODE).
const std::string& factory_password();
const std::string& reveal_code();

// "  0  Node ID:  0   Broadcast", "%3d  Node ID:%3d   UUID:%02X..." of a list position.
std::string node_entry_text(int position, const NodeEntry& entry);
// The controller clock: milliseconds since midnight before the month's first day.
std::uint32_t controller_clock_value(const std::tm& local);

// The page's values ("field values").
struct AdvancedValues {
    std::vector<NodeEntry> nodes{1};  // entry 0 is always broadcast
    int selected = 0;
    int scan_percent = 0;
    bool scanning = false;

    BoardInfo board;
    int bus_id = 0;  // the new id for "Change BUS ID"
    int short_id = 0;
    std::string uuid;
    std::string application_version;  // "Application Ver: %04X"
    std::string bootloader_version;   // "Bootloader  Ver: %04X", empty when not valid

    int gain_index = 0;  // gain 2 to the power of the index
    double actual_resistance = 10000.1;
    std::array<bool, reg::kAnalogInputs> inputs{};
    std::array<std::string, reg::kAnalogInputs> input_captions{"A1", "A2", "A3", "A4",
                                                               "A5", "A6", "A7", "A8"};
    std::string firmware_path;
    std::string password;
    bool factory_revealed = false;
};

// Node management and calibration: the Advanced page's operations on its values.
class AdvancedActions {
  public:
    static constexpr int kScanProbes = 50;

    AdvancedActions(Link& link, UiServices& ui, Clock& clock, MaintenanceHost& host);

    AdvancedValues values;
    // Called while the scan runs, 0..100.
    std::function<void(int percent)> on_scan_progress;

    // "Scan Network": lists every node that answers a broadcast; when nothing
    // was selected before, selects the first one found and makes it active.
    void scan_bus();
    // The dashboard's rescan: from the broadcast entry, scan, adopt the selection.
    void rescan_and_adopt();
    void choose_entry(int position);
    // Board information of the selected entry's node; false after the message.
    bool refresh_board();
    // "Set as active node".
    void set_active();
    // "Change BUS ID".
    void change_bus_id();
    // The "Gain=" list.
    void change_gain(int index);
    void read_adc();
    // "Calibration", "Cali Open_R".
    void calibrate_gain();
    void calibrate_open();
    // "Reset MCU".
    void reset_mcu();
    // "Update Time" with the given local time.
    void update_time(const std::tm& local);
    // "Factory login": true when the password is right (the page then opens the tools).
    bool factory_login();

    std::uint8_t selected_node() const { return values.nodes[values.selected].node; }

  private:
    bool read_board(std::uint8_t node);
    void show_board_values(const char* pattern, std::uint8_t offset, const std::string& caption);

    Link& link_;
    UiServices& ui_;
    Clock& clock_;
    MaintenanceHost& host_;
};

}  // namespace kqr
