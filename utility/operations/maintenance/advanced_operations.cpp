/*
 * Runs the advanced maintenance page: finding controllers on the bus, showing the chosen one's
 * board, ids and versions, moving a controller to a new bus id, gain and calibration commands, the
 * controller clock and the factory login. Inputs and results live in values. scan_bus fills
 * values.nodes with a default entry at position 0 and the found nodes after it, and refresh_board
 * reads whichever position values.selected names. The host is told to pause polling during a scan
 * and to change the active node, reload pages or connect. Calibration writes end with an EEPROM
 * save of the board segment and a read-back shown to the user.
 */
#include "utility/operations/maintenance/advanced_operations.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/fields.h"

namespace kqr {

namespace {

constexpr const char* kNoResponse =
    "Device no response, please make sure NODE ID is correct and serial port is connected";
constexpr int kScanFullAfter = 30;  // probes after which the scan bar is full
// A bootloader version word is shown only when its top four bits carry this tag.
constexpr std::uint16_t kBootloaderVersionMask = 0xF000;
constexpr std::uint16_t kBootloaderVersionTag = 0xB000;

// An unset or empty variable gives the fallback.
std::string setting(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    return value && *value ? value : fallback;
}

}  // namespace

// Read once on first use; later changes to the environment are not seen.
const std::string& factory_password() {
    static const std::string password = setting("KQR_FACTORY_PASSWORD", "K20746");
    return password;
}

const std::string& reveal_code() {
    static const std::string code = setting("KQR_REVEAL_CODE", "##");
    return code;
}

// Broadcast entries print node 0 and no UUID; others print the six UUID bytes as 12 hex digits
// after the position and node, e.g. "  1  Node ID:  5   UUID:" followed by the digits.
std::string node_entry_text(int position, const NodeEntry& entry) {
    char text[80];
    if (entry.node == reg::kBroadcastNode) {
        std::snprintf(text, sizeof text, "%3d  Node ID:%3d   Broadcast", position, 0);
    } else {
        const auto& u = entry.uuid;
        std::snprintf(text, sizeof text, "%3d  Node ID:%3d   UUID:%02X%02X%02X%02X%02X%02X",
                      position, entry.node, u[0], u[1], u[2], u[3], u[4], u[5]);
    }
    return text;
}

// tm_mday is 1-based, so day 3 at 04:05:06 gives (3*86400 + 4*3600 + 5*60 + 6)*1000 = 273906000,
// and day 1 at midnight gives 86400000. The largest value, day 31 at 23:59:59, is 2764799000,
// which fits in 32 bits.
std::uint32_t controller_clock_value(const std::tm& local) {
    const std::uint32_t seconds = static_cast<std::uint32_t>(local.tm_mday) * 86400u +
                                  static_cast<std::uint32_t>(local.tm_hour) * 3600u +
                                  static_cast<std::uint32_t>(local.tm_min) * 60u +
                                  static_cast<std::uint32_t>(local.tm_sec);
    return seconds * 1000u;
}

// Operations -------------------------------------------------------------------

AdvancedActions::AdvancedActions(Link& link, UiServices& ui, Clock& clock, MaintenanceHost& host)
    : link_(link), ui_(ui), clock_(clock), host_(host) {}

// The position chosen before the scan is noted so it can be kept afterwards.
void AdvancedActions::scan_bus() {
    AdvancedValues& v = values;
    const int noted = v.selected;
    v.nodes.assign(1, NodeEntry{});
    v.selected = 0;
    const auto progress = [this](int percent) {
        values.scan_percent = percent;
        if (on_scan_progress) on_scan_progress(percent);
    };

    // A first broadcast read checks the port before polling is paused; a zero return means no
    // answer and ends the scan with only the default entry.
    std::uint16_t id = 0;
    if (link_.modbus_read(reg::kBroadcastNode, reg::kNodeAddress.segment, reg::kNodeAddress.offset,
                          1, &id) == 0) {
        ui_.message("Device no response, please check Port is open or not", "Warning",
                    MessageIcon::Warning);
        return;
    }
    host_.set_pause_polling(true);
    v.scanning = true;
    link_.clear_responders();
    // Every controller answers a broadcast; the ones slower than the first
    // are caught as responders by the following reads.
    for (int k = 1; k <= kScanProbes; ++k) {
        link_.modbus_read(reg::kBroadcastNode, reg::kNodeAddress.segment, reg::kNodeAddress.offset,
                          1, &id);
        // Progress is full after kScanFullAfter probes, e.g. probe 15 shows 15*100/30 = 50%.
        progress(std::min(k, kScanFullAfter) * 100 / kScanFullAfter);
    }
    const std::vector<std::uint8_t> found(link_.responders(),
                                          link_.responders() + link_.responder_count());
    // A found node is listed only if it answers a read of its three UUID registers (six bytes);
    // progress starts again from 0 for this phase.
    for (std::size_t i = 0; i < found.size(); ++i) {
        NodeEntry entry{found[i], {}};
        const bool answered = link_.modbus_read(found[i], reg::kUuid.segment, reg::kUuid.offset, 3,
                                                entry.uuid.data()) != 0;
        progress(static_cast<int>(i * 100 / found.size()));
        if (answered) v.nodes.push_back(entry);
    }
    progress(100);
    host_.set_pause_polling(false);
    v.scanning = false;

    // The old selection is kept by position only and only while still in range, so after a scan it
    // may name another node. Otherwise the first found node is selected and made active.
    if (noted != 0 && noted < static_cast<int>(v.nodes.size())) {
        v.selected = noted;
    } else if (v.nodes.size() > 1) {
        v.selected = 1;
        host_.set_active_node(v.nodes[1].node);
    }
    refresh_board();
}

// Clearing the selection first makes scan_bus pick the first found node; the host then adopts the
// selected node, which is the default entry when nothing was found.
void AdvancedActions::rescan_and_adopt() {
    values.selected = 0;
    scan_bus();
    host_.set_active_node(selected_node());
}

// Out-of-range positions are ignored.
void AdvancedActions::choose_entry(int position) {
    if (position < 0 || position >= static_cast<int>(values.nodes.size())) return;
    values.selected = position;
    refresh_board();
}

bool AdvancedActions::read_board(std::uint8_t node) {
    return read_board_registers(link_, node, values.board.registers);
}

// A failed board read warns and stops. The later reads each leave their field unchanged on
// failure, except the bootloader text, which is cleared first so a node without a tagged version
// shows none.
bool AdvancedActions::refresh_board() {
    AdvancedValues& v = values;
    const std::uint8_t node = selected_node();
    if (!read_board(node)) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return false;
    }
    std::uint16_t word = 0;
    // The low byte is the bus id and the high byte the short id: 0x0305 gives bus id 5 and short
    // id 3.
    if (link_.modbus_read(node, reg::kNodeAddress.segment, reg::kNodeAddress.offset, 1, &word)) {
        v.bus_id = word & 0xFF;
        v.short_id = word >> 8;
    }
    v.board.hardware_id = read_hardware_id(link_, node);
    take_board_fields(v.board);

    char text[40];
    if (link_.modbus_read(node, reg::kFirmwareVersion.segment, reg::kFirmwareVersion.offset, 1,
                          &word)) {
        std::snprintf(text, sizeof text, "Application Ver: %04X", word);
        v.application_version = text;
    }
    v.bootloader_version.clear();
    if (link_.modbus_read(node, reg::kBootloaderVersion.segment, reg::kBootloaderVersion.offset, 1,
                          &word) &&
        (word & kBootloaderVersionMask) == kBootloaderVersionTag) {
        std::snprintf(text, sizeof text, "Bootloader  Ver: %04X", word);
        v.bootloader_version = text;
    }
    // Three registers hold the six UUID bytes, shown as 12 hex digits.
    std::uint8_t uuid[6];
    if (link_.modbus_read(node, reg::kUuid.segment, reg::kUuid.offset, 3, uuid)) {
        char hex[13];
        id_to_hex(uuid, hex);
        v.uuid = hex;
    }
    return true;
}

// Nothing happens if the node is already active; otherwise the pages are reloaded over the open
// port, or a connection is made.
void AdvancedActions::set_active() {
    const std::uint8_t node = selected_node();
    if (node == host_.active_node()) return;
    host_.set_active_node(node);
    if (host_.port_open())
        host_.load_pages();
    else
        host_.connect();
}

// The UUID text is converted in a copy, so values.uuid keeps its text; only exactly six bytes
// pass.
void AdvancedActions::change_bus_id() {
    AdvancedValues& v = values;
    std::string uuid = v.uuid;
    if (hex_to_bytes(uuid.data()) != 6) {
        ui_.message("Must use matched 6 bytes UUID to change MODBUS_ID", "Warning",
                    MessageIcon::None);
        return;
    }
    if (v.bus_id < 1 || v.bus_id > reg::kMaxNode) {
        ui_.message("MODBUS device ID must within 1-247", "Warning", MessageIcon::None);
        return;
    }
    if (!ui_.ask_yes_no("Are you sure want change this device MODBUS ID? ", "Warning")) return;
    // Every node hears it; only the one with this UUID takes the id.
    std::uint8_t request[8] = {};
    std::memcpy(request, uuid.data(), 6);
    // The request fills four registers: six UUID bytes, the new id and a zero pad byte, all sent
    // to the broadcast node.
    request[6] = static_cast<std::uint8_t>(v.bus_id);
    if (!link_.modbus_write_multiple_reg(reg::kBroadcastNode, reg::kNodeChange.segment,
                                         reg::kNodeChange.offset, 4, request)) {
        ui_.message("Device no response, please check serial port is connected or not", "Warning",
                    MessageIcon::Warning);
        return;
    }
    // The active node follows the change when the changed node was the active one; after the
    // rescan, the entry carrying the new id is selected.
    const auto new_id = static_cast<std::uint8_t>(v.bus_id);
    if (selected_node() == host_.active_node()) host_.set_active_node(new_id);
    scan_bus();
    for (std::size_t i = 1; i < v.nodes.size(); ++i)
        if (v.nodes[i].node == new_id) {
            choose_entry(static_cast<int>(i));
            break;
        }
}

// Writes the gain index into each checked input's record, at kAnalogInputRecordRegisters*i +
// kGainIndex in the analog input segment, then writes 0 to the gain apply register. The write
// results are not checked.
void AdvancedActions::change_gain(int index) {
    values.gain_index = index;
    const std::uint8_t node = host_.active_node();
    for (int i = 0; i < reg::kAnalogInputs; ++i)
        if (values.inputs[i])
            link_.modbus_write_single_reg(
                node, reg::kSegAnalogInputs,
                static_cast<std::uint8_t>(reg::kAnalogInputRecordRegisters * i +
                                          reg::analog_input::kGainIndex),
                static_cast<std::uint16_t>(index));
    link_.modbus_write_single_reg(node, reg::kGainApply.segment, reg::kGainApply.offset, 0);
}

// Each input reading is a float over two registers; a failed read leaves the captions as they
// were.
void AdvancedActions::read_adc() {
    float readings[reg::kAnalogInputs];
    if (!link_.modbus_read(host_.active_node(), reg::kSegLive, reg::live::kRawAnalog,
                           2 * reg::kAnalogInputs, readings))
        return;
    char text[40];
    for (int k = 0; k < reg::kAnalogInputs; ++k) {
        std::snprintf(text, sizeof text, "A%d %8.3f", k + 1, readings[k]);
        values.input_captions[k] = text;
    }
    // When the firmware path text begins with the reveal code, the factory controls are revealed;
    // nothing here hides them again.
    if (values.firmware_path.compare(0, reveal_code().size(), reveal_code()) == 0)
        values.factory_revealed = true;
}

// pattern takes the 1-based channel number and the value. Each float is copied out of two
// consecutive board registers starting at offset, and the parts are joined with commas into one
// message.
void AdvancedActions::show_board_values(const char* pattern, std::uint8_t offset,
                                        const std::string& caption) {
    if (!read_board(host_.active_node())) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return;
    }
    std::string text;
    for (int k = 0; k < reg::kAnalogInputs; ++k) {
        float value;
        std::memcpy(&value, &values.board.registers[offset + 2 * k], sizeof value);
        char part[48];
        std::snprintf(part, sizeof part, pattern, k + 1, value);
        text += (k ? ", " : "") + std::string(part);
    }
    ui_.message(text, caption, MessageIcon::Information);
}

// The reference resistance is written first as a float, and if that fails nothing else is sent.
// Each checked input then gets its own gain calibration command, the board segment is saved to
// EEPROM, and the resulting gains are read back and shown.
void AdvancedActions::calibrate_gain() {
    const std::uint8_t node = host_.active_node();
    const float reference = static_cast<float>(values.actual_resistance);
    if (!link_.modbus_write_multiple_reg(node, reg::kReferenceResistance.segment,
                                         reg::kReferenceResistance.offset, 2, &reference)) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return;
    }
    for (int i = 0; i < reg::kAnalogInputs; ++i)
        if (values.inputs[i])
            link_.modbus_write_single_reg(node, reg::kAnalogCalibration.segment,
                                          reg::kAnalogCalibration.offset,
                                          static_cast<std::uint16_t>(reg::kGainCalibration + i));
    link_.AccessEEPROM(SegmentMode::Save, reg::kSegBoard);
    show_board_values("CH%d_R:%.4f", reg::board::kAdcGains, "Latest ADC Gain value");
}

// Cancelling skips the commands and the save, but the current open resistances are still read and
// shown.
void AdvancedActions::calibrate_open() {
    const std::uint8_t node = host_.active_node();
    if (ui_.ask_ok_cancel("To do analog channel open resistance calibration, Please remove the "
                          "sensor on selected channel and Set Gain to 1.",
                          "CHECK")) {
        for (int i = 0; i < reg::kAnalogInputs; ++i)
            if (values.inputs[i])
                link_.modbus_write_single_reg(
                    node, reg::kAnalogCalibration.segment, reg::kAnalogCalibration.offset,
                    static_cast<std::uint16_t>(reg::kOpenCalibration + i));
        link_.AccessEEPROM(SegmentMode::Save, reg::kSegBoard);
    }
    show_board_values("CH%d_R:%.1f", reg::board::kOpenResistances,
                      "Latest ADC Input resistance Value");
}

void AdvancedActions::reset_mcu() {
    restart_controller(link_, clock_, host_);
}

// The 32-bit value spans two registers; the write result is not checked.
void AdvancedActions::update_time(const std::tm& local) {
    const std::uint32_t ms = controller_clock_value(local);
    link_.modbus_write_multiple_reg(host_.active_node(), reg::kClock.segment, reg::kClock.offset, 2,
                                    &ms);
}

// A wrong password warns and returns false.
bool AdvancedActions::factory_login() {
    if (values.password == factory_password()) return true;
    ui_.message("Login to do factory program, please input password", "Warning",
                MessageIcon::Warning);
    return false;
}

}  // namespace kqr
