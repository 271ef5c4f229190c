/*
 * Runs the factory bench dialog. Cmenu13 lays out register, I2C, EEPROM, board and command groups,
 * and wires each button or choice to a FactoryToolsActions member through act; take_values copies
 * the fields into FactoryValues only if all pass, and show_values puts them back. The actions talk
 * to the active node through Link: raw register reads and writes, the external ADC through its
 * address, data and command registers, task timing, I2C transfers through a register mailbox
 * started at kI2cStart, EEPROM blocks and segments, and the board record, which is reread before
 * each save. WindowlessHost serves MaintenanceHost from a Link and a device name.
 */
#include "utility/pages/factory_tools.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/link_settings.h"
#include "link/text_helpers.h"
#include "utility/app/shell.h"
#include "utility/pages/fields.h"

namespace kqr {

namespace {

// Shown whenever a read of the board record gets no answer.
constexpr const char* kNoResponse =
    "Device no response, please make sure NODE ID is correct and serial port is connected";
constexpr reg::Address kPidInterval{reg::kSegSystem, reg::sys::kPidInterval};
constexpr reg::Address kPushInterval{reg::kSegSystem, reg::sys::kPushInterval};
// Written as the push interval only when the life test is turned on.
constexpr std::uint16_t kLifeTestPushInterval = 5;
// The I2C mailbox size in bytes, two per register.
constexpr int kMailboxBytes = 2 * reg::kI2cMailboxCount;
// The longest name or serial text kept in the board record, not counting the terminator that
// copy_text adds.
constexpr int kNameCharacters = 31;
// The longest date code text, counted the same way.
constexpr int kDateCharacters = 7;

// Indexed by task number, which is also the task list's item index and the index sent by
// choose_task.
constexpr const char* kTaskNames[kFactoryTasks] = {" 0: 1mS Interrupt service",
                                                   " 1: All channel PID service",
                                                   " 2: one channel PID routing",
                                                   " 3: 1mS task",
                                                   " 4: 0mS task",
                                                   " 5: Voltage_monitor routing",
                                                   " 6: Collect internal ADC Data",
                                                   " 7: Collect Ext ADC data",
                                                   " 8: Check one digital sensor",
                                                   " 9:Access_EEPROM_Block",
                                                   "10: Time to Load all EEPROM data to RAM",
                                                   "11: 50 uS interrupt service",
                                                   "12 PID auto Tunning",
                                                   "13 Heart Beat"};

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

// At most max_bytes of text into the board record, cut before a character,
// never inside one, so the reloaded text is whole UTF-8.
void copy_text(std::uint16_t* board, int offset, const std::string& text, int max_bytes) {
    // Never more than max_bytes is copied; the terminator is then written at index size.
    std::size_t size = std::min(text.size(), static_cast<std::size_t>(max_bytes));
    // Only a text that was cut is walked back. With max_bytes 31 and a two-byte character starting
    // at byte 30, byte 31 is a continuation byte, so size drops to 30 and the character is left
    // out whole.
    if (size < text.size())
        while (size > 0 && (static_cast<unsigned char>(text[size]) & 0xC0) == 0x80) --size;
    auto* bytes = reinterpret_cast<char*>(board + offset);
    std::memcpy(bytes, text.data(), size);
    bytes[size] = '\0';  // later bytes kept
}

}  // namespace

// Host -------------------------------------------------------------------------

WindowlessHost::WindowlessHost(Link& link, std::string device, std::string log_folder)
    : link_(link), device_(std::move(device)), log_folder_(std::move(log_folder)) {}

// Closes the link's port; connect reopens it on the device name given at construction.
// restart_controller calls both around a reset.
void WindowlessHost::disconnect() {
    link_.port().close();
}

void WindowlessHost::connect() {
    link_.port().open(device_);
}

// The node and the open state come straight from the link.
std::uint8_t WindowlessHost::active_node() const {
    return link_.active_node();
}

void WindowlessHost::set_active_node(std::uint8_t node) {
    link_.set_active_node(node);
}

bool WindowlessHost::port_open() const {
    return link_.is_open();
}

// Tries to reset the active node, then always reconnects the host. Returns true only when a reset
// write went unanswered after a successful unlock.
bool restart_controller(Link& link, Clock& clock, MaintenanceHost& host) {
    const std::uint8_t node = link.active_node();
    bool restarting = false;
    // At most three attempts; the loop ends at the first reset the controller did not answer.
    for (int attempt = 0; attempt < 3 && !restarting; ++attempt) {
        // An unlock write that returns zero skips the reset and uses up an attempt.
        if (!link.modbus_write_single_reg(node, reg::kUnlock.segment, reg::kUnlock.offset,
                                          unlock_words().reset))
            continue;
        // The controller restarts at once and does not answer this write; an
        // answered reset was refused (its unlock word did not count).
        restarting = link.modbus_write_single_reg(node, reg::kReset.segment, reg::kReset.offset,
                                                  reg::kResetWord) == 0;
    }
    // The port is closed, left for one second and reopened whether or not a reset was taken.
    host.disconnect();
    clock.sleep_ms(1000);
    host.connect();
    return restarting;
}

// Pure rules ---------------------------------------------------------------------

const char* factory_task_name(int task) {
    // A task outside 0..kFactoryTasks-1 gets an empty name.
    return task >= 0 && task < kFactoryTasks ? kTaskNames[task] : "";
}

std::string eeprom_block_name(int block) {
    char number[8];
    // Every name starts with the block number, right-aligned to two places, and a colon, such as "
    // 3:".
    std::snprintf(number, sizeof number, "%2d:", block);
    std::string name;
    // Profile blocks are numbered from one, so block 3 gives " 3:T_Profile( 4)".
    if (block < reg::kProfiles) {
        char text[32];
        std::snprintf(text, sizeof text, "T_Profile(%2d)", block + 1);
        name = text;
    } else if (block >= 32 && block <= 37) {
        name = "TEC_Setting[" + std::to_string(block - 31) + "]";
    } else if (block >= 43 && block <= 45) {
        name = "Service-record[" + std::to_string(block - 42) + "]";
    } else {
        // Blocks outside the ranges above are named only by this switch; any number it does not
        // list reads "Reserve".
        switch (block) {
            case 16:
                name = "SYS setting";
                break;
            case 17:
                name = "Board INFO";
                break;
            case 20:
                name = "RTD_TEMP_CONFIG[1-8]";
                break;
            case 23:
                name = "I2C_TEMP_Config [1-8]";
                break;
            case 24:
                name = "I2C_TEMP_Config [9-16]";
                break;
            case 26:
                name = "Sensor_Spec1,2,3 [each 80 bytes]";
                break;
            case 27:
                name = "Sensor_Spec 4,5,6";
                break;
            case 28:
                name = "Sensor_Spec  7,8,9";
                break;
            case 29:
                name = "Sensor_Spec 10,11,12";
                break;
            case 30:
                name = "Sensor Spec 13,14,15";
                break;
            case 31:
                name = "Sensor Spec 16,17,18";
                break;
            case 38:
                name = "FAN_CONTROL[1-3]";
                break;
            case 39:
                name = "Heat_CONTROL[1-6]";
                break;
            case 40:
                name = "I2C sensor spec 1,2,3";
                break;
            case 41:
                name = "I2C sensor spec 4,5,6";
                break;
            case 42:
                name = "I2C sensor spec 7,8,9";
                break;
            default:
                name = "Reserve";
                break;
        }
    }
    return number + name;
}

std::vector<std::uint8_t> i2c_request(int bus, std::uint8_t id, std::uint16_t address, bool wide,
                                      const std::vector<std::uint8_t>& data, int read_length) {
    // The request starts with a header of bus, id, number of bytes to send (address plus data) and
    // number to read, then the address, high byte first when wide. Bus 1, id 0x90, wide address
    // 0x0102, data {AA} and read length 0 give 01 90 03 00 01 02 AA.
    const int address_bytes = wide ? 2 : 1;
    std::vector<std::uint8_t> request{static_cast<std::uint8_t>(bus), id,
                                      static_cast<std::uint8_t>(address_bytes + data.size()),
                                      static_cast<std::uint8_t>(read_length)};
    if (wide) request.push_back(static_cast<std::uint8_t>(address >> 8));
    request.push_back(static_cast<std::uint8_t>(address & 0xFF));
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

std::optional<float> corrected_supply_factor(double shown, double true_voltage, float factor) {
    // A shown voltage below 5 is refused. Otherwise the factor is scaled by true/shown and kept
    // only within 0.95..1.05: shown 12.0, true 12.3 and factor 1.0 give 1.025, while true 13.0
    // gives about 1.083 and is refused.
    if (shown < 5.0) return std::nullopt;
    const double f = true_voltage / shown * factor;
    if (f < 0.95 || f > 1.05) return std::nullopt;
    return static_cast<float>(f);
}

std::string board_text(const std::uint16_t* board, int offset, int max_characters) {
    // Reads the register bytes as text up to the first zero byte or max_characters, whichever
    // comes first, so a full field with no terminator still ends.
    const auto* bytes = reinterpret_cast<const char*>(board + offset);
    return std::string(bytes, strnlen(bytes, static_cast<std::size_t>(max_characters)));
}

// Operations ----------------------------------------------------------------------

FactoryToolsActions::FactoryToolsActions(Link& link, UiServices& ui, Clock& clock,
                                         MaintenanceHost& host)
    : link_(link), ui_(ui), clock_(clock), host_(host) {}

std::uint8_t FactoryToolsActions::node() const {
    return link_.active_node();
}

void FactoryToolsActions::read() {
    FactoryValues& v = values;
    // The hex address holds the segment in its high byte and the offset in its low byte, so "0312"
    // reads segment 0x03, offset 0x12.
    const std::uint16_t a = hex_to_u16(v.read_address.c_str());
    const std::uint8_t segment = a >> 8, offset = a & 0xFF;
    char text[64];
    std::uint16_t words[2] = {};
    // The external ADC is reached indirectly: its register address is written, then the read
    // command, then one data word is read. The whole 16-bit address goes to the ADC.
    if (v.ext_adc) {
        link_.modbus_write_single_reg(node(), reg::kExtAdcAddress.segment,
                                      reg::kExtAdcAddress.offset, a);
        link_.modbus_write_single_reg(node(), reg::kExtAdcCommand.segment,
                                      reg::kExtAdcCommand.offset, reg::kExtAdcRead);
        // The word is formatted before the check, but an unanswered read leaves the result empty.
        const bool ok =
            link_.modbus_read(node(), reg::kExtAdcData.segment, reg::kExtAdcData.offset, 1, words);
        std::snprintf(text, sizeof text, "0x%04X", words[0]);
        v.read_result = ok ? text : "";
        return;
    }
    // Long and Float take two consecutive registers; the other types take one.
    const bool wide = v.read_type == RegisterType::Long || v.read_type == RegisterType::Float;
    // An unanswered read clears the result rather than leave the last value standing.
    if (!link_.modbus_read(node(), segment, offset, wide ? 2 : 1, words)) {
        v.read_result.clear();
        return;
    }
    std::int32_t whole;
    float real;
    // Both 32-bit views are built from the two words in the order they sit in words; the switch
    // picks the one the type needs.
    std::memcpy(&whole, words, sizeof whole);
    std::memcpy(&real, words, sizeof real);
    switch (v.read_type) {
        case RegisterType::Hex16:
            std::snprintf(text, sizeof text, "0x%04X", words[0]);
            break;
        case RegisterType::Signed16:
            // A signed type shows 0xFFFF as -1.
            std::snprintf(text, sizeof text, "%d", static_cast<std::int16_t>(words[0]));
            break;
        case RegisterType::Long:
            std::snprintf(text, sizeof text, "%ld", long{whole});
            break;
        case RegisterType::Float:
            std::snprintf(text, sizeof text, "%f", real);
            break;
    }
    v.read_result = text;
}

void FactoryToolsActions::write() {
    FactoryValues& v = values;
    const std::uint16_t a = hex_to_u16(v.write_address.c_str());
    const std::uint8_t segment = a >> 8, offset = a & 0xFF;
    if (v.ext_adc) {
        // For the external ADC the value is always hex. The data register is written before the
        // write command, so the command finds the data in place.
        const std::uint16_t value = hex_to_u16(v.write_value.c_str());
        link_.modbus_write_single_reg(node(), reg::kExtAdcAddress.segment,
                                      reg::kExtAdcAddress.offset, a);
        link_.modbus_write_single_reg(node(), reg::kExtAdcData.segment, reg::kExtAdcData.offset,
                                      value);
        link_.modbus_write_single_reg(node(), reg::kExtAdcCommand.segment,
                                      reg::kExtAdcCommand.offset, reg::kExtAdcWrite);
        return;
    }
    // A text that is not a number of the type is refused instead of writing garbage.
    std::string error;
    int whole = 0;
    double real = 0;
    switch (v.write_type) {
        case RegisterType::Hex16:
            // Hex16 writes whatever hex_to_u16 makes of the text, with no range check.
            link_.modbus_write_single_reg(node(), segment, offset,
                                          hex_to_u16(v.write_value.c_str()));
            return;
        case RegisterType::Signed16:
            // Values from -32768 to 32767 pass and are sent as their 16-bit pattern, so -1 goes
            // out as 0xFFFF.
            error = integer_field_error(v.write_value, whole, -32768, 32767);
            if (error.empty())
                link_.modbus_write_single_reg(node(), segment, offset,
                                              static_cast<std::uint16_t>(whole));
            break;
        case RegisterType::Long:
            error = integer_field_error(v.write_value, whole, INT_MIN, INT_MAX);
            // A Long goes out as two registers taken from the bytes of the int.
            if (error.empty()) link_.modbus_write_multiple_reg(node(), segment, offset, 2, &whole);
            break;
        case RegisterType::Float: {
            // The conversion to float runs even on a refused text, but the write happens only when
            // the check passed.
            error = number_field_error(v.write_value, real);
            const float f = static_cast<float>(real);
            if (error.empty()) link_.modbus_write_multiple_reg(node(), segment, offset, 2, &f);
            break;
        }
    }
    if (!error.empty()) ui_.message(error, "KQR_utility", MessageIcon::Warning);
}

void FactoryToolsActions::set_ext_adc(bool on) {
    values.ext_adc = on;
    // The external ADC paths read and write only hex words, so both types are forced to Hex16 when
    // it is turned on.
    if (on) values.read_type = values.write_type = RegisterType::Hex16;
}

void FactoryToolsActions::choose_task(int task) {
    FactoryValues& v = values;
    v.task = task;
    // The task index is written first, so the timing table read next belongs to that task.
    link_.modbus_write_single_reg(node(), reg::kTaskTimingIndex.segment,
                                  reg::kTaskTimingIndex.offset, static_cast<std::uint16_t>(task));
    std::uint16_t timing[reg::kTaskTimingCount] = {};
    std::uint16_t pid_interval = 0;
    link_.modbus_read(node(), reg::kTaskTiming.segment, reg::kTaskTiming.offset,
                      reg::kTaskTimingCount, timing);
    link_.modbus_read(node(), kPidInterval.segment, kPidInterval.offset, 1, &pid_interval);
    // The duty time is entry task of the table and the interval is entry 16 + task.
    const std::uint16_t duty = timing[task], interval = timing[16 + task];
    char text[32];
    // The PID tasks 1, 2 and 12 show the PID interval register. Tasks 9 and 10 show dashes. Any
    // other task shows its interval scaled by 0.001, so 2500 shows as " 2.500".
    if (task == 1 || task == 2 || task == 12)
        std::snprintf(text, sizeof text, "%d", pid_interval);
    else if (task == 9 || task == 10)
        std::snprintf(text, sizeof text, "----");
    else
        std::snprintf(text, sizeof text, "%6.3f", interval * 0.001);
    v.task_interval = text;
    v.task_duty = std::to_string(duty);
}

void FactoryToolsActions::i2c_read() {
    FactoryValues& v = values;
    // The id is the low byte of the hex text. Buses are sent one-based, so the list's first entry
    // is bus 1.
    const auto id = static_cast<std::uint8_t>(hex_to_u16(v.i2c_id.c_str()));
    const auto request = i2c_request(v.i2c_bus + 1, id, hex_to_u16(v.i2c_address.c_str()),
                                     v.i2c_wide_address, {}, v.i2c_read_length);
    std::uint8_t box[kMailboxBytes] = {};
    std::memcpy(box, request.data(), request.size());
    // Three registers are six bytes: the four header bytes plus one or two address bytes.
    link_.modbus_write_multiple_reg(node(), reg::kI2cMailbox.segment, reg::kI2cMailbox.offset, 3,
                                    box);
    // Writing zero to kI2cStart starts the transfer. The register is read back right away, and
    // zero there means no device answered.
    link_.modbus_write_single_reg(node(), reg::kI2cStart.segment, reg::kI2cStart.offset, 0);
    std::uint16_t answered = 0;
    link_.modbus_read(node(), reg::kI2cStart.segment, reg::kI2cStart.offset, 1, &answered);
    char text[64];
    if (answered == 0) {
        std::snprintf(text, sizeof text, "No device detected on Bus %d ID %02X", v.i2c_bus + 1, id);
        v.i2c_result = text;
        return;
    }
    link_.modbus_read(node(), reg::kI2cMailbox.segment, reg::kI2cMailbox.offset,
                      reg::kI2cMailboxCount, box);
    // Reply bytes start right after the header and address, so a 4-byte read with an 8-bit address
    // shows box[5] to box[8]. The loop also stops at the end of the mailbox.
    const int from = v.i2c_wide_address ? 6 : 5;
    v.i2c_result.clear();
    for (int i = 0; i < v.i2c_read_length && from + i < kMailboxBytes; ++i) {
        std::snprintf(text, sizeof text, "%02X ", box[from + i]);
        v.i2c_result += text;
    }
}

void FactoryToolsActions::i2c_write() {
    FactoryValues& v = values;
    std::string data = v.i2c_data;
    // The hex text is converted in a copy, and the count returned is how many leading bytes of it
    // are sent. If that count is zero, nothing is sent.
    const int n = hex_to_bytes(data.data());
    if (n == 0) return;
    const auto id = static_cast<std::uint8_t>(hex_to_u16(v.i2c_id.c_str()));
    const std::vector<std::uint8_t> bytes(data.begin(), data.begin() + n);
    const auto request = i2c_request(v.i2c_bus + 1, id, hex_to_u16(v.i2c_address.c_str()),
                                     v.i2c_wide_address, bytes, 0);
    // Rounds up with at least one spare zero byte: a request of 8 bytes (4 header, 1 address, 3
    // data) takes 5 registers, and one of 7 bytes takes 4.
    const int registers = static_cast<int>(request.size()) / 2 + 1;
    if (registers > reg::kI2cMailboxCount) {
        // The limit shown is the mailbox size minus the header and address bytes (request.size() -
        // n), minus that spare byte.
        ui_.message("The I2C mailbox takes at most " +
                        std::to_string(kMailboxBytes - 1 - static_cast<int>(request.size() - n)) +
                        " data bytes",
                    "Warning", MessageIcon::Warning);
        return;
    }
    std::uint8_t box[kMailboxBytes] = {};
    std::memcpy(box, request.data(), request.size());
    link_.modbus_write_multiple_reg(node(), reg::kI2cMailbox.segment, reg::kI2cMailbox.offset,
                                    registers, box);
    link_.modbus_write_single_reg(node(), reg::kI2cStart.segment, reg::kI2cStart.offset, 0);
    std::uint16_t answered = 0;
    link_.modbus_read(node(), reg::kI2cStart.segment, reg::kI2cStart.offset, 1, &answered);
    char text[80];
    // A nonzero start register counts as a completed write of all n bytes.
    if (answered != 0)
        std::snprintf(text, sizeof text, "Write %d Bytes data to Bus %d ID %02X", n, v.i2c_bus + 1,
                      id);
    else
        std::snprintf(text, sizeof text, "No device detected on Bus %d ID %02X", v.i2c_bus + 1, id);
    v.i2c_result = text;
}

void FactoryToolsActions::choose_eeprom_block(int block) {
    values.eeprom_block = block;
    // EEPROM block numbers map to register segments offset by kFirstEepromSegment. The segment
    // field then follows the chosen block.
    values.segment = block + reg::kFirstEepromSegment;
    show_eeprom();
}

void FactoryToolsActions::show_eeprom() {
    std::uint8_t bytes[reg::kEepromBlockBytes];
    // A failed transfer keeps the previous dump on screen.
    if (link_.transfer_eeprom_block(bytes, BlockCommand::Load, values.eeprom_block))
        values.eeprom_view = hex_dump(bytes);
}

void FactoryToolsActions::erase_eeprom() {
    if (!ui_.ask_yes_no("After Erase, This block parameter will load factor default value at next "
                        "power on.  Continue ? ",
                        "Warning"))
        return;
    std::uint8_t bytes[reg::kEepromBlockBytes];
    // An erased block is all 0xFF bytes.
    std::memset(bytes, 0xFF, sizeof bytes);
    if (!link_.transfer_eeprom_block(bytes, BlockCommand::Save, values.eeprom_block))
        ui_.message("EEPROM write Error", "Warning", MessageIcon::Warning);
}

void FactoryToolsActions::segment_command(std::uint8_t op) {
    // The segment comes from a field limited to 0..255, so it is checked against the real segment
    // count here and nothing is sent when it is out of range.
    if (values.segment >= reg::kSegmentCount || values.segment < 0) return;
    link_.AccessEEPROM(op == reg::kSegmentLoad ? SegmentMode::Load : SegmentMode::Save,
                       static_cast<std::uint8_t>(values.segment));
}

void FactoryToolsActions::eeprom_to_ram() {
    segment_command(reg::kSegmentLoad);
}

void FactoryToolsActions::ram_to_eeprom() {
    segment_command(reg::kSegmentSave);
}

bool FactoryToolsActions::load_board() {
    FactoryValues& v = values;
    std::array<std::uint16_t, reg::kBoardRegisters> board{};
    // The record is read into a local array first, so a failed read leaves the loaded values and
    // board_loaded as they were.
    if (!link_.modbus_read(node(), reg::kSegBoard, 0, reg::kBoardRegisters, board.data())) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return false;
    }
    v.board = board;
    v.board_name = board_text(v.board.data(), reg::board::kName, kNameCharacters);
    v.board_serial = board_text(v.board.data(), reg::board::kSerial, kNameCharacters);
    v.date_code = board_text(v.board.data(), reg::board::kDateCode, kDateCharacters);
    v.board_version = v.board[reg::board::kVersion];
    // Bit c of the installed word marks channel c, so 0x05 checks CH 1 and CH 3.
    for (int c = 0; c < reg::kChannels; ++c)
        v.installed[c] = (v.board[reg::board::kInstalledChannels] >> c) & 1;
    v.board_loaded = true;
    std::uint16_t hardware = 0;
    // The hardware id read is not checked; without an answer it shows 0.
    link_.modbus_read(node(), reg::kHardwareId.segment, reg::kHardwareId.offset, 1, &hardware);
    v.hardware_id = hardware & 0xFF;
    return true;
}

// Other windows write this record too (the ADC coefficient dialog its
// coefficients and the pull-up's temperature coefficient): a save rereads it
// right before writing and puts only the fields shown here over it. Nothing is
// written from a record that was never read.
bool FactoryToolsActions::take_fields_into_fresh_board() {
    FactoryValues& v = values;
    if (!v.board_loaded) {
        ui_.message("The board information was not loaded; nothing was saved.", "Warning",
                    MessageIcon::Warning);
        return false;
    }
    std::array<std::uint16_t, reg::kBoardRegisters> fresh{};
    if (!link_.modbus_read(node(), reg::kSegBoard, 0, reg::kBoardRegisters, fresh.data())) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return false;
    }
    v.board = fresh;
    copy_text(v.board.data(), reg::board::kName, v.board_name, kNameCharacters);
    copy_text(v.board.data(), reg::board::kSerial, v.board_serial, kNameCharacters);
    copy_text(v.board.data(), reg::board::kDateCode, v.date_code, kDateCharacters);
    v.board[reg::board::kVersion] = static_cast<std::uint16_t>(v.board_version);
    std::uint16_t& installed = v.board[reg::board::kInstalledChannels];
    // Only the low six bits hold channels. They are cleared and rebuilt from the check boxes, and
    // the higher bits keep what the fresh read returned.
    installed &= ~std::uint16_t{0x3F};
    for (int c = 0; c < reg::kChannels; ++c)
        if (v.installed[c]) installed |= std::uint16_t(1u << c);
    return true;
}

void FactoryToolsActions::write_board() {
    // The record is written, then the apply command, then the board segment is saved to EEPROM.
    // After that the host is told to refresh its board data.
    link_.modbus_write_multiple_reg(node(), reg::kSegBoard, 0, reg::kBoardRegisters,
                                    values.board.data());
    link_.modbus_write_single_reg(node(), reg::kApply.segment, reg::kApply.offset,
                                  reg::kApplySettings);
    link_.AccessEEPROM(SegmentMode::Save, reg::kSegBoard);
    host_.refresh_board();
}

void FactoryToolsActions::save_board() {
    if (take_fields_into_fresh_board()) write_board();
}

float FactoryToolsActions::supply_factor() const {
    float factor;
    // The correction factor is a float stored in the bytes of two registers at kSupplyCorrection.
    std::memcpy(&factor, &values.board[reg::board::kSupplyCorrection], sizeof factor);
    return factor;
}

void FactoryToolsActions::correct_vdd() {
    const double shown = host_.shown_supply_voltage();
    // Nothing at all is sent for a shown voltage the correction does not take.
    if (values.board_loaded && !corrected_supply_factor(shown, values.true_supply, supply_factor()))
        return;
    // The record is reread before writing, and the factor is computed again from the fresh value,
    // because another window may have changed it.
    if (!take_fields_into_fresh_board()) return;
    const auto corrected = corrected_supply_factor(shown, values.true_supply, supply_factor());
    if (!corrected) return;
    // Only the factor is placed over the fresh record; every other field is what
    // take_fields_into_fresh_board left.
    std::memcpy(&values.board[reg::board::kSupplyCorrection], &*corrected, sizeof *corrected);
    write_board();
}

void FactoryToolsActions::hard_reboot() {
    // The reset result is not passed on.
    restart_controller(link_, clock_, host_);
}

void FactoryToolsActions::update_object_model() {
    // Sends the apply command on its own, with no register data.
    link_.modbus_write_single_reg(node(), reg::kApply.segment, reg::kApply.offset,
                                  reg::kApplySettings);
}

void FactoryToolsActions::update_bootloader() {
    if (!ui_.ask_ok_cancel("Please make sure both of Raw Binary firmware *.BIN  and STMcube "
                           "programmer on hand. otherwise please Cancel.",
                           "Info"))
        return;
    // If the version read gets no answer, version stays 0 and the older path below is taken.
    std::uint16_t version = 0;
    link_.modbus_read(node(), reg::kFirmwareVersion.segment, reg::kFirmwareVersion.offset, 1,
                      &version);
    // Firmware newer than kGen1FirmwareVersion enters the bootloader through its firmware control
    // register. Older firmware uses the system bootloader register. Each path writes its own
    // unlock word first.
    if (version > kGen1FirmwareVersion) {
        link_.modbus_write_single_reg(node(), reg::kUnlock.segment, reg::kUnlock.offset,
                                      unlock_words().firmware);
        link_.modbus_write_single_reg(node(), reg::kFirmwareControl.segment,
                                      reg::kFirmwareControl.offset,
                                      reg::kFirmwareFactoryBootloader);
    } else {
        link_.modbus_write_single_reg(node(), reg::kUnlock.segment, reg::kUnlock.offset,
                                      unlock_words().system_bootloader);
        link_.modbus_write_single_reg(node(), reg::kSystemBootloader.segment,
                                      reg::kSystemBootloader.offset, reg::kSystemBootloaderWord);
    }
}

void FactoryToolsActions::set_command_logging(bool on) {
    values.command_logging = on;
    // Each time logging is turned on it opens a new file in the host's log folder, named with the
    // current timestamp. Turning it off passes an empty name.
    link_.set_command_log(
        on, on ? host_.log_folder() + "CMD_LOG_" + timestamp_text() + ".TXT" : std::string());
}

void FactoryToolsActions::set_life_test(bool on) {
    values.life_test = on;
    // Turning the test on selects temperature and voltage pushes at interval 5. Turning it off
    // clears the push control and leaves the interval as it was.
    link_.modbus_write_single_reg(node(), reg::kPushControl.segment, reg::kPushControl.offset,
                                  on ? reg::push::kTemperatureVoltage : 0);
    if (on)
        link_.modbus_write_single_reg(node(), kPushInterval.segment, kPushInterval.offset,
                                      kLifeTestPushInterval);
}

// Dialog ---------------------------------------------------------------------------

namespace {

QPushButton* button(const QString& caption, const QString& name) {
    auto* b = new QPushButton(caption);
    // Factory bench buttons are never pressed by Enter.
    b->setAutoDefault(false);
    b->setObjectName(name);
    return b;
}

QLineEdit* field(const QString& name, bool read_only = false, int width = 0) {
    auto* f = new QLineEdit;
    f->setObjectName(name);
    f->setReadOnly(read_only);
    // A width of 0 leaves the field's maximum width unset.
    if (width > 0) f->setMaximumWidth(width);
    return f;
}

QButtonGroup* type_group(QWidget* owner, QGridLayout* grid, int row, int column,
                         const QString& prefix) {
    // Each radio's id t is cast straight to RegisterType by take_values and back by show_values,
    // so these captions must follow the enum's order.
    static const char* kTypes[] = {"uint16_t (HEX)", "int16_t (decimal)", "Long(decimal)", "Float"};
    auto* group = new QButtonGroup(owner);
    for (int t = 0; t < 4; ++t) {
        auto* radio = new QRadioButton(kTypes[t]);
        radio->setObjectName(prefix + QString::number(t));
        group->addButton(radio, t);
        grid->addWidget(radio, row + t, column, 1, 2);
    }
    // One radio is always checked, so checkedId never returns -1.
    group->button(0)->setChecked(true);
    return group;
}

}  // namespace

Cmenu13::Cmenu13(Shell& shell, MaintenanceHost& host, QWidget* parent, ModelTools* tools)
    : QDialog(parent),
      shell_(shell),
      actions_(std::make_unique<FactoryToolsActions>(shell.link(), shell.ui(), clock_, host)),
      own_tools_(tools != nullptr ? nullptr : std::make_unique<ModelTools>(shell, *this)),
      tools_(tools != nullptr ? *tools : *own_tools_) {
    setWindowTitle("    Factory Tools");
    setObjectName("factory_tools");
    auto* grid = new QGridLayout(this);
    grid->addWidget(build_registers(), 0, 0);
    grid->addWidget(build_i2c(), 0, 1);
    grid->addWidget(build_eeprom(), 1, 0, 1, 2);
    grid->addWidget(build_board(), 0, 2);
    grid->addWidget(build_commands(), 1, 2);
    // The board record is read as the dialog opens, so a later save has a record to start from.
    actions_->load_board();
    show_values();
}

Cmenu13::~Cmenu13() = default;

QWidget* Cmenu13::build_registers() {
    auto* box = new QGroupBox("Register");
    auto* grid = new QGridLayout(box);
    grid->addWidget(new QLabel("Address(HEX)"), 0, 0);
    read_address_ = field("read_address", false, 80);
    grid->addWidget(read_address_, 0, 1);
    read_result_ = field("read_result", true);
    grid->addWidget(read_result_, 1, 0, 1, 2);
    read_type_ = type_group(this, grid, 2, 0, "read_type_");
    auto* read = button("Read", "read");
    grid->addWidget(read, 6, 0, 1, 2);

    grid->addWidget(new QLabel("Address(HEX)"), 0, 2);
    write_address_ = field("write_address", false, 80);
    grid->addWidget(write_address_, 0, 3);
    write_value_ = field("write_value");
    grid->addWidget(write_value_, 1, 2, 1, 2);
    write_type_ = type_group(this, grid, 2, 2, "write_type_");
    auto* write = button("Write", "write");
    grid->addWidget(write, 6, 2, 1, 2);

    ext_adc_ = new QCheckBox("ADS131 ");
    ext_adc_->setObjectName("ext_adc");
    grid->addWidget(ext_adc_, 7, 0, 1, 2);

    grid->addWidget(new QLabel("Task"), 8, 0);
    task_ = new QComboBox;
    task_->setObjectName("task");
    // The task list's item index is the task number passed to choose_task.
    for (int t = 0; t < kFactoryTasks; ++t) task_->addItem(factory_task_name(t));
    grid->addWidget(task_, 8, 1, 1, 3);
    grid->addWidget(new QLabel("Interval "), 9, 0);
    task_interval_ = field("task_interval", true, 90);
    grid->addWidget(task_interval_, 9, 1);
    grid->addWidget(new QLabel("mS"), 9, 2);
    grid->addWidget(new QLabel("Duty Time"), 10, 0);
    task_duty_ = field("task_duty", true, 90);
    grid->addWidget(task_duty_, 10, 1);
    grid->addWidget(new QLabel("uS"), 10, 2);

    connect(read, &QPushButton::clicked, this, [this] { act([this] { actions_->read(); }); });
    connect(write, &QPushButton::clicked, this, [this] { act([this] { actions_->write(); }); });
    connect(ext_adc_, &QCheckBox::clicked, this,
            [this](bool on) { act([this, on] { actions_->set_ext_adc(on); }); });
    connect(task_, &QComboBox::activated, this,
            [this](int t) { act([this, t] { actions_->choose_task(t); }); });
    return box;
}

QWidget* Cmenu13::build_i2c() {
    auto* box = new QGroupBox("I2C");
    auto* grid = new QGridLayout(box);
    i2c_bus_ = new QComboBox;
    i2c_bus_->setObjectName("i2c_bus");
    i2c_bus_->addItems({"BUS 1", "BUS 2", "BUS 3"});
    grid->addWidget(i2c_bus_, 0, 0, 1, 2);
    grid->addWidget(new QLabel("8 bit ID (HEX)"), 1, 0);
    i2c_id_ = field("i2c_id", false, 60);
    grid->addWidget(i2c_id_, 1, 1);
    grid->addWidget(new QLabel("Address(HEX)"), 2, 0);
    i2c_address_ = field("i2c_address", false, 60);
    grid->addWidget(i2c_address_, 2, 1);
    i2c_width_ = new QComboBox;
    i2c_width_->setObjectName("i2c_width");
    i2c_width_->addItems({"8bit", "16bit"});
    grid->addWidget(i2c_width_, 3, 0, 1, 2);
    grid->addWidget(new QLabel("Bytes"), 4, 0);
    i2c_length_ = field("i2c_length", false, 60);
    grid->addWidget(i2c_length_, 4, 1);
    auto* read = button("READ", "i2c_read");
    grid->addWidget(read, 5, 0, 1, 2);
    auto* write = button("WRITE", "i2c_write");
    grid->addWidget(write, 6, 0);
    i2c_data_ = field("i2c_data");
    grid->addWidget(i2c_data_, 6, 1);
    i2c_result_ = field("i2c_result", true);
    i2c_result_->setMinimumWidth(240);
    grid->addWidget(i2c_result_, 7, 0, 1, 2);
    connect(read, &QPushButton::clicked, this, [this] { act([this] { actions_->i2c_read(); }); });
    connect(write, &QPushButton::clicked, this, [this] { act([this] { actions_->i2c_write(); }); });
    return box;
}

QWidget* Cmenu13::build_eeprom() {
    auto* box = new QGroupBox("EEPROM");
    auto* grid = new QGridLayout(box);
    eeprom_choice_ = new QComboBox;
    eeprom_choice_->setObjectName("eeprom_choice");
    // No block is selected at first, so the placeholder shows and choosing any block, including
    // block 0, raises activated.
    eeprom_choice_->setPlaceholderText("Check EEPROM");
    for (int b = 0; b < reg::kEepromSegmentCount; ++b)
        eeprom_choice_->addItem(q(eeprom_block_name(b)));
    eeprom_choice_->setCurrentIndex(-1);
    grid->addWidget(eeprom_choice_, 0, 0, 1, 2);
    grid->addWidget(new QLabel("EEPROM BLOCK"), 1, 0);
    eeprom_block_ = field("eeprom_block", true, 60);
    grid->addWidget(eeprom_block_, 1, 1);
    grid->addWidget(new QLabel("Segment"), 2, 0);
    segment_ = field("segment", false, 60);
    grid->addWidget(segment_, 2, 1);
    auto* content = button("EEPROM Content", "eeprom_content");
    auto* erase = button("Erase EEPROM", "erase_eeprom");
    auto* to_ram = button("EEPROM to RAM", "eeprom_to_ram");
    auto* to_eeprom = button("RAM to EEPROM", "ram_to_eeprom");
    grid->addWidget(content, 3, 0, 1, 2);
    grid->addWidget(erase, 4, 0, 1, 2);
    grid->addWidget(to_ram, 5, 0, 1, 2);
    grid->addWidget(to_eeprom, 6, 0, 1, 2);
    grid->setRowStretch(7, 1);
    eeprom_view_ = new QPlainTextEdit;
    eeprom_view_->setObjectName("eeprom_view");
    eeprom_view_->setReadOnly(true);
    eeprom_view_->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    eeprom_view_->setLineWrapMode(QPlainTextEdit::NoWrap);
    const QFontMetrics metrics(eeprom_view_->font());
    // Room for 60 fixed-width characters and 17 lines, plus margins.
    eeprom_view_->setMinimumWidth(metrics.horizontalAdvance(QString(60, 'W')) + 30);
    eeprom_view_->setMinimumHeight(metrics.lineSpacing() * 17 + 12);
    grid->addWidget(eeprom_view_, 0, 2, 8, 1);
    connect(eeprom_choice_, &QComboBox::activated, this,
            [this](int b) { act([this, b] { actions_->choose_eeprom_block(b); }); });
    connect(content, &QPushButton::clicked, this,
            [this] { act([this] { actions_->show_eeprom(); }); });
    connect(erase, &QPushButton::clicked, this,
            [this] { act([this] { actions_->erase_eeprom(); }); });
    connect(to_ram, &QPushButton::clicked, this,
            [this] { act([this] { actions_->eeprom_to_ram(); }); });
    connect(to_eeprom, &QPushButton::clicked, this,
            [this] { act([this] { actions_->ram_to_eeprom(); }); });
    return box;
}

QWidget* Cmenu13::build_board() {
    auto* box = new QGroupBox("Board Information");
    auto* grid = new QGridLayout(box);
    int row = 0;
    auto add = [&](const char* caption, QLineEdit* f) {
        grid->addWidget(new QLabel(caption), row, 0);
        grid->addWidget(f, row++, 1, 1, 3);
        return f;
    };
    board_name_ = add("Board Name", field("board_name"));
    board_serial_ = add("Board SN", field("board_serial"));
    date_code_ = add("Date code", field("date_code"));
    board_version_ = add("Board Version", field("board_version"));
    hardware_id_ = add("Hardware ID", field("hardware_id", true));
    grid->addWidget(new QLabel("Installed  Channel"), row++, 0, 1, 4);
    for (int c = 0; c < reg::kChannels; ++c) {
        installed_[c] = new QCheckBox(QString("CH %1").arg(c + 1));
        installed_[c]->setObjectName(QString("installed_%1").arg(c + 1));
        // Channel check boxes are placed three to a row.
        grid->addWidget(installed_[c], row + c / 3, c % 3);
    }
    // The channel boxes take up two grid rows.
    row += 2;
    auto* load = button("Load board Info", "load_board");
    auto* save = button("Save board Info", "save_board");
    grid->addWidget(load, row, 0, 1, 2);
    grid->addWidget(save, row++, 2, 1, 2);
    true_supply_ = field("true_supply", false, 70);
    grid->addWidget(true_supply_, row, 0);
    grid->addWidget(new QLabel("V"), row, 1);
    auto* vdd = button("Correct_VDD", "correct_vdd");
    grid->addWidget(vdd, row, 2, 1, 2);
    connect(load, &QPushButton::clicked, this, [this] { act([this] { actions_->load_board(); }); });
    connect(save, &QPushButton::clicked, this, [this] { act([this] { actions_->save_board(); }); });
    connect(vdd, &QPushButton::clicked, this, [this] { act([this] { actions_->correct_vdd(); }); });
    return box;
}

QWidget* Cmenu13::build_commands() {
    auto* box = new QGroupBox("Commands");
    auto* grid = new QGridLayout(box);
    auto* reboot = button("Hard  Reboot", "hard_reboot");
    auto* model = button("Update Object Model ", "update_object_model");
    auto* boot = button("Update Bootloader", "update_bootloader");
    command_logging_ = new QCheckBox("Logging all command");
    command_logging_->setObjectName("command_logging");
    life_test_ = new QCheckBox("Enable Life test Log");
    life_test_->setObjectName("life_test");
    auto* sample = button("Sample modeling", "sample_modeling");
    auto* tec = button("TEC modeling", "tec_modeling");
    auto* tcoef = button("Calibrate T Coef", "calibrate_t_coef");
    grid->addWidget(reboot, 0, 0);
    grid->addWidget(model, 0, 1);
    grid->addWidget(boot, 1, 0);
    grid->addWidget(command_logging_, 2, 0);
    grid->addWidget(life_test_, 2, 1);
    grid->addWidget(sample, 3, 0);
    grid->addWidget(tec, 3, 1);
    grid->addWidget(tcoef, 4, 0);
    connect(reboot, &QPushButton::clicked, this,
            [this] { act([this] { actions_->hard_reboot(); }); });
    connect(model, &QPushButton::clicked, this,
            [this] { act([this] { actions_->update_object_model(); }); });
    connect(boot, &QPushButton::clicked, this,
            [this] { act([this] { actions_->update_bootloader(); }); });
    connect(command_logging_, &QCheckBox::clicked, this,
            [this](bool on) { act([this, on] { actions_->set_command_logging(on); }); });
    connect(life_test_, &QCheckBox::clicked, this,
            [this](bool on) { act([this, on] { actions_->set_life_test(on); }); });
    connect(sample, &QPushButton::clicked, this, [this] { tools_.open(ModelTool::SampleModel); });
    connect(tec, &QPushButton::clicked, this, [this] { tools_.open(ModelTool::TecModel); });
    connect(tcoef, &QPushButton::clicked, this,
            [this] { tools_.open(ModelTool::TemperatureCoefficient); });
    return box;
}

bool Cmenu13::take_values() {
    // Works on a copy, so values changes only when every field passes.
    FactoryValues v = actions_->values;
    FieldReader read(shell_.ui());
    v.read_address = read_address_->text().trimmed().toStdString();
    v.read_type = static_cast<RegisterType>(read_type_->checkedId());
    v.write_address = write_address_->text().trimmed().toStdString();
    v.write_value = write_value_->text().trimmed().toStdString();
    v.write_type = static_cast<RegisterType>(write_type_->checkedId());
    v.ext_adc = ext_adc_->isChecked();
    v.i2c_bus = i2c_bus_->currentIndex();
    v.i2c_id = i2c_id_->text().toStdString();
    v.i2c_address = i2c_address_->text().toStdString();
    v.i2c_wide_address = i2c_width_->currentIndex() == 1;
    // The reply must fit the mailbox behind the request header and address.
    read.integer(*i2c_length_, v.i2c_read_length, 0, 40);
    v.i2c_data = i2c_data_->text().toStdString();
    // Any segment from 0 to 255 is accepted here; segment_command checks it against the real
    // segment count.
    read.integer(*segment_, v.segment, 0, 255);
    read.text(*board_name_, v.board_name, kNameCharacters);
    read.text(*board_serial_, v.board_serial, kNameCharacters);
    read.text(*date_code_, v.date_code, kDateCharacters);
    // The version must fit the single 16-bit register it is saved to.
    read.integer(*board_version_, v.board_version, 0, 65535);
    for (int c = 0; c < reg::kChannels; ++c) v.installed[c] = installed_[c]->isChecked();
    read.number(*true_supply_, v.true_supply);
    if (!read.ok()) return false;
    actions_->values = v;
    return true;
}

void Cmenu13::show_values() {
    const FactoryValues& v = actions_->values;
    read_address_->setText(q(v.read_address));
    // The read and write types pick their radio buttons by enum value.
    read_type_->button(static_cast<int>(v.read_type))->setChecked(true);
    read_result_->setText(q(v.read_result));
    write_address_->setText(q(v.write_address));
    write_value_->setText(q(v.write_value));
    write_type_->button(static_cast<int>(v.write_type))->setChecked(true);
    ext_adc_->setChecked(v.ext_adc);
    i2c_bus_->setCurrentIndex(v.i2c_bus);
    i2c_id_->setText(q(v.i2c_id));
    i2c_address_->setText(q(v.i2c_address));
    i2c_width_->setCurrentIndex(v.i2c_wide_address ? 1 : 0);
    i2c_length_->setText(QString::number(v.i2c_read_length));
    i2c_data_->setText(q(v.i2c_data));
    i2c_result_->setText(q(v.i2c_result));
    task_->setCurrentIndex(v.task);
    task_interval_->setText(q(v.task_interval));
    task_duty_->setText(q(v.task_duty));
    eeprom_block_->setText(QString::number(v.eeprom_block));
    segment_->setText(QString::number(v.segment));
    // Bytes above 7F are shown as they are, not read as UTF-8.
    const QString dump =
        QString::fromLatin1(v.eeprom_view.data(), static_cast<int>(v.eeprom_view.size()))
            .remove('\r');
    // setPlainText is skipped when the dump is unchanged, so the view is not reset on every
    // refresh.
    if (eeprom_view_->toPlainText() != dump) eeprom_view_->setPlainText(dump);
    board_name_->setText(q(v.board_name));
    board_serial_->setText(q(v.board_serial));
    date_code_->setText(q(v.date_code));
    board_version_->setText(QString::number(v.board_version));
    hardware_id_->setText(QString::number(v.hardware_id));
    for (int c = 0; c < reg::kChannels; ++c) installed_[c]->setChecked(v.installed[c]);
    // The true supply voltage is shown the same way the fields read numbers back.
    true_supply_->setText(q(field_number_text(v.true_supply)));
    command_logging_->setChecked(v.command_logging);
    life_test_->setChecked(v.life_test);
}

}  // namespace kqr
