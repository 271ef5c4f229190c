/*
 * Carries out the Factory tools page's operations on a node over the link: raw register reads and
 * writes from typed text, the external ADC through its address, command and data registers, task
 * timings, I2C transfers through the controller's mailbox, EEPROM blocks and segments, the board
 * record with its supply correction, restart and bootloader entry. FactoryToolsActions keeps its
 * page state in values and asks link.active_node() for the node on every call, so a change of
 * active node elsewhere redirects the next operation. Board saves reread the record first, so only
 * the shown fields overwrite it. WindowlessHost gives the host side by forwarding to the link and
 * its port.
 */
#include "utility/operations/maintenance/factory_tools_operations.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "link/link.h"
#include "link/link_settings.h"
#include "link/text_helpers.h"
#include "utility/operations/fields.h"

namespace kqr {

namespace {

constexpr const char* kNoResponse =
    "Device no response, please make sure NODE ID is correct and serial port is connected";
constexpr reg::Address kPidInterval{reg::kSegSystem, reg::sys::kPidInterval};
constexpr reg::Address kPushInterval{reg::kSegSystem, reg::sys::kPushInterval};
constexpr std::uint16_t kLifeTestPushInterval = 5;
// The mailbox is addressed in 16-bit registers; the byte buffers used for it hold two bytes per
// register.
constexpr int kMailboxBytes = 2 * reg::kI2cMailboxCount;

// Indexed by task number in factory_task_name; the texts are shown as they stand, including their
// uneven spacing.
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

}  // namespace

// Host -------------------------------------------------------------------------

WindowlessHost::WindowlessHost(Link& link, std::string device, std::string log_folder)
    : link_(link), device_(std::move(device)), log_folder_(std::move(log_folder)) {}

void WindowlessHost::disconnect() {
    link_.port().close();
}

void WindowlessHost::connect() {
    // Reopens the device name given at construction; restart_controller relies on this after its
    // disconnect.
    link_.port().open(device_);
}

std::uint8_t WindowlessHost::active_node() const {
    return link_.active_node();
}

void WindowlessHost::set_active_node(std::uint8_t node) {
    link_.set_active_node(node);
}

bool WindowlessHost::port_open() const {
    return link_.is_open();
}

bool restart_controller(Link& link, Clock& clock, MaintenanceHost& host) {
    const std::uint8_t node = link.active_node();
    bool restarting = false;
    // Up to three tries; a failed unlock write skips straight to the next try, and the loop stops
    // once a reset write goes unanswered.
    for (int attempt = 0; attempt < 3 && !restarting; ++attempt) {
        if (!link.modbus_write_single_reg(node, reg::kUnlock.segment, reg::kUnlock.offset,
                                          unlock_words().reset))
            continue;
        // The controller restarts at once and does not answer this write; an
        // answered reset was refused (its unlock word did not count).
        restarting = link.modbus_write_single_reg(node, reg::kReset.segment, reg::kReset.offset,
                                                  reg::kResetWord) == 0;
    }
    // The port is closed, left for a second and reopened whatever the outcome, so the link
    // resynchronises with a controller that may be booting.
    host.disconnect();
    clock.sleep_ms(1000);
    host.connect();
    return restarting;
}

// Pure rules ---------------------------------------------------------------------

const char* factory_task_name(int task) {
    // Out-of-range task numbers give an empty name rather than reading past the table.
    return task >= 0 && task < kFactoryTasks ? kTaskNames[task] : "";
}

std::string eeprom_block_name(int block) {
    char number[8];
    // The number is right-aligned in two places, so block 5 starts with " 5:" and block 44 with
    // "44:".
    std::snprintf(number, sizeof number, "%2d:", block);
    std::string name;
    // The profile range is tested first and wins over every later case. Past it, blocks 32–37 and
    // 43–45 are numbered from 1, so 33 gives "33:TEC_Setting[2]" and 44 gives
    // "44:Service-record[2]".
    if (block < reg::kProfiles) {
        char text[32];
        std::snprintf(text, sizeof text, "T_Profile(%2d)", block + 1);
        name = text;
    } else if (block >= 32 && block <= 37) {
        name = "TEC_Setting[" + std::to_string(block - 31) + "]";
    } else if (block >= 43 && block <= 45) {
        name = "Service-record[" + std::to_string(block - 42) + "]";
    } else {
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
            // Every block number not named above, negative ones included, shows as reserved.
            default:
                name = "Reserve";
                break;
        }
    }
    return number + name;
}

std::vector<std::uint8_t> i2c_request(int bus, std::uint8_t id, std::uint16_t address, bool wide,
                                      const std::vector<std::uint8_t>& data, int read_length) {
    const int address_bytes = wide ? 2 : 1;
    // The header is bus, device id, count of address plus data bytes, then read length; the
    // address follows, high byte first when wide. For bus 1, id 0x50, wide address 0x0010, data
    // {0xAA} and read length 0, this gives {01 50 03 00 00 10 AA}.
    std::vector<std::uint8_t> request{static_cast<std::uint8_t>(bus), id,
                                      static_cast<std::uint8_t>(address_bytes + data.size()),
                                      static_cast<std::uint8_t>(read_length)};
    if (wide) request.push_back(static_cast<std::uint8_t>(address >> 8));
    request.push_back(static_cast<std::uint8_t>(address & 0xFF));
    request.insert(request.end(), data.begin(), data.end());
    return request;
}

std::optional<float> corrected_supply_factor(double shown, double true_voltage, float factor) {
    // A shown supply below 5 V is not used for correcting.
    if (shown < 5.0) return std::nullopt;
    // The stored factor is scaled by true over shown. For example, shown 12.0 V, true 12.3 V and
    // factor 1.0 give 1.025, which is taken; a true 13.0 V would give about 1.083, which is
    // refused by the ±5% window below.
    const double f = true_voltage / shown * factor;
    if (f < 0.95 || f > 1.05) return std::nullopt;
    return static_cast<float>(f);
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
    const std::uint16_t a = hex_to_u16(v.read_address.c_str());
    // The address text is hex with the segment in the high byte, so "1F05" reads offset 5 of
    // segment 0x1F.
    const std::uint8_t segment = a >> 8, offset = a & 0xFF;
    char text[64];
    std::uint16_t words[2] = {};
    // The external ADC is reached indirectly: its register address goes to one register, a read
    // command to another, and the answer then comes from the data register.
    if (v.ext_adc) {
        link_.modbus_write_single_reg(node(), reg::kExtAdcAddress.segment,
                                      reg::kExtAdcAddress.offset, a);
        link_.modbus_write_single_reg(node(), reg::kExtAdcCommand.segment,
                                      reg::kExtAdcCommand.offset, reg::kExtAdcRead);
        const bool ok =
            link_.modbus_read(node(), reg::kExtAdcData.segment, reg::kExtAdcData.offset, 1, words);
        std::snprintf(text, sizeof text, "0x%04X", words[0]);
        // The text was formatted before the check, but it is shown only when the data read was
        // answered.
        v.read_result = ok ? text : "";
        return;
    }
    // Long and Float span two consecutive registers; the others read one.
    const bool wide = v.read_type == RegisterType::Long || v.read_type == RegisterType::Float;
    // An unanswered read clears the result rather than leave the last value standing.
    if (!link_.modbus_read(node(), segment, offset, wide ? 2 : 1, words)) {
        v.read_result.clear();
        return;
    }
    std::int32_t whole;
    float real;
    // The two words are taken as one 32-bit value in host byte order, with the first register in
    // the lower-addressed half.
    std::memcpy(&whole, words, sizeof whole);
    std::memcpy(&real, words, sizeof real);
    switch (v.read_type) {
        case RegisterType::Hex16:
            std::snprintf(text, sizeof text, "0x%04X", words[0]);
            break;
        case RegisterType::Signed16:
            // The word is shown as signed, so 0xFFFF shows as -1.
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
        // On the external ADC path the value is always hex text, whatever type is chosen.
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
        // Hex16 text is sent as parsed, with no field check and no message.
        case RegisterType::Hex16:
            link_.modbus_write_single_reg(node(), segment, offset,
                                          hex_to_u16(v.write_value.c_str()));
            return;
        case RegisterType::Signed16:
            // Range-checked to 16 bits, then sent as the raw word, so -1 is written as 0xFFFF.
            error = integer_field_error(v.write_value, whole, -32768, 32767);
            if (error.empty())
                link_.modbus_write_single_reg(node(), segment, offset,
                                              static_cast<std::uint16_t>(whole));
            break;
        case RegisterType::Long:
            error = integer_field_error(v.write_value, whole, INT_MIN, INT_MAX);
            // The 32-bit integer goes out as two registers straight from its in-memory bytes, the
            // same layout read() takes apart.
            if (error.empty()) link_.modbus_write_multiple_reg(node(), segment, offset, 2, &whole);
            break;
        case RegisterType::Float: {
            error = number_field_error(v.write_value, real);
            // The value is narrowed to a 32-bit float before sending, so its precision is float's,
            // not double's.
            const float f = static_cast<float>(real);
            if (error.empty()) link_.modbus_write_multiple_reg(node(), segment, offset, 2, &f);
            break;
        }
    }
    if (!error.empty()) ui_.message(error, "KQR_utility", MessageIcon::Warning);
}

void FactoryToolsActions::set_ext_adc(bool on) {
    values.ext_adc = on;
    // The external ADC path handles only single hex words, so both types are forced to Hex16.
    if (on) values.read_type = values.write_type = RegisterType::Hex16;
}

void FactoryToolsActions::choose_task(int task) {
    FactoryValues& v = values;
    v.task = task;
    // The index must be written before the timing read, since the controller reports the timings
    // for the task chosen here.
    link_.modbus_write_single_reg(node(), reg::kTaskTimingIndex.segment,
                                  reg::kTaskTimingIndex.offset, static_cast<std::uint16_t>(task));
    std::uint16_t timing[reg::kTaskTimingCount] = {};
    std::uint16_t pid_interval = 0;
    link_.modbus_read(node(), reg::kTaskTiming.segment, reg::kTaskTiming.offset,
                      reg::kTaskTimingCount, timing);
    link_.modbus_read(node(), kPidInterval.segment, kPidInterval.offset, 1, &pid_interval);
    // The table holds durations in its first 16 entries and intervals from entry 16 on, both
    // indexed by task number.
    const std::uint16_t duty = timing[task], interval = timing[16 + task];
    char text[32];
    // The PID tasks show the system's PID interval as it stands, the EEPROM tasks show no
    // interval, and the rest show thousandths of their interval value, so 1500 reads " 1.500".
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
    const auto id = static_cast<std::uint8_t>(hex_to_u16(v.i2c_id.c_str()));
    // The bus is 0-based on the page and 1-based on the wire.
    const auto request = i2c_request(v.i2c_bus + 1, id, hex_to_u16(v.i2c_address.c_str()),
                                     v.i2c_wide_address, {}, v.i2c_read_length);
    std::uint8_t box[kMailboxBytes] = {};
    std::memcpy(box, request.data(), request.size());
    // Three registers (six bytes) cover a read request's header and address, narrow or wide.
    link_.modbus_write_multiple_reg(node(), reg::kI2cMailbox.segment, reg::kI2cMailbox.offset, 3,
                                    box);
    // Writing the start register runs the transfer; reading it back then tells whether a device
    // answered, nonzero meaning yes.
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
    // Received bytes are taken from the position right after the request's own header and address:
    // 6 bytes for a wide address, 5 for a narrow one.
    const int from = v.i2c_wide_address ? 6 : 5;
    v.i2c_result.clear();
    // Stops at the mailbox end, however large the requested read length.
    for (int i = 0; i < v.i2c_read_length && from + i < kMailboxBytes; ++i) {
        std::snprintf(text, sizeof text, "%02X ", box[from + i]);
        v.i2c_result += text;
    }
}

void FactoryToolsActions::i2c_write() {
    FactoryValues& v = values;
    std::string data = v.i2c_data;
    // The hex text is converted in place in the copy, and the first n bytes then hold the data;
    // text that gives no bytes sends nothing.
    const int n = hex_to_bytes(data.data());
    if (n == 0) return;
    const auto id = static_cast<std::uint8_t>(hex_to_u16(v.i2c_id.c_str()));
    const std::vector<std::uint8_t> bytes(data.begin(), data.begin() + n);
    const auto request = i2c_request(v.i2c_bus + 1, id, hex_to_u16(v.i2c_address.c_str()),
                                     v.i2c_wide_address, bytes, 0);
    // One register more than half the request size; a 7-byte request takes 4 registers, and so
    // does a 6-byte one.
    const int registers = static_cast<int>(request.size()) / 2 + 1;
    if (registers > reg::kI2cMailboxCount) {
        // The allowed count is the mailbox bytes, less one, less the header and address bytes,
        // i.e. request size minus data size.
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
    if (answered != 0)
        std::snprintf(text, sizeof text, "Write %d Bytes data to Bus %d ID %02X", n, v.i2c_bus + 1,
                      id);
    else
        std::snprintf(text, sizeof text, "No device detected on Bus %d ID %02X", v.i2c_bus + 1, id);
    v.i2c_result = text;
}

void FactoryToolsActions::choose_eeprom_block(int block) {
    values.eeprom_block = block;
    // The segment follows the block at a fixed distance, so the segment commands below act on the
    // block just chosen.
    values.segment = block + reg::kFirstEepromSegment;
    show_eeprom();
}

void FactoryToolsActions::show_eeprom() {
    std::uint8_t bytes[reg::kEepromBlockBytes];
    // A failed load keeps the previous dump on show.
    if (link_.transfer_eeprom_block(bytes, BlockCommand::Load, values.eeprom_block))
        values.eeprom_view = hex_dump(bytes);
}

void FactoryToolsActions::erase_eeprom() {
    if (!ui_.ask_yes_no("After Erase, This block parameter will load factor default value at next "
                        "power on.  Continue ? ",
                        "Warning"))
        return;
    std::uint8_t bytes[reg::kEepromBlockBytes];
    // All bytes 0xFF make up the erased block that is saved.
    std::memset(bytes, 0xFF, sizeof bytes);
    if (!link_.transfer_eeprom_block(bytes, BlockCommand::Save, values.eeprom_block))
        ui_.message("EEPROM write Error", "Warning", MessageIcon::Warning);
}

void FactoryToolsActions::segment_command(std::uint8_t op) {
    // A segment outside 0 up to reg::kSegmentCount sends nothing.
    if (values.segment >= reg::kSegmentCount || values.segment < 0) return;
    // Any op other than the load code is treated as a save.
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
    std::array<std::uint16_t, reg::kBoardRegisters> registers{};
    if (!read_board_registers(link_, node(), registers)) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return false;
    }
    v.board.registers = registers;
    // The fields are decoded from the registers just read, and board_loaded then allows saves.
    take_board_fields(v.board);
    v.board_loaded = true;
    // The hardware id is read separately and becomes 0 when it gets no answer.
    v.board.hardware_id = read_hardware_id(link_, node());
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
    if (!read_board_registers(link_, node(), fresh)) {
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return false;
    }
    // The fresh copy replaces the loaded one, so words written by other windows since the load are
    // kept and only the page's fields are laid over them.
    v.board.registers = fresh;
    put_board_fields(v.board);
    return true;
}

void FactoryToolsActions::write_board() {
    // Order matters: the record is written to the registers, applied, and then saved to EEPROM,
    // and the host refreshes its board view last.
    link_.modbus_write_multiple_reg(node(), reg::kSegBoard, 0, reg::kBoardRegisters,
                                    values.board.registers.data());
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
    // The correction factor is a 32-bit float held in two registers, copied out byte for byte.
    std::memcpy(&factor, &values.board.registers[reg::board::kSupplyCorrection], sizeof factor);
    return factor;
}

void FactoryToolsActions::correct_vdd() {
    const double shown = host_.shown_supply_voltage();
    // Nothing at all is sent for a shown voltage the correction does not take.
    if (values.board_loaded && !corrected_supply_factor(shown, values.true_supply, supply_factor()))
        return;
    // The record is reread before correcting, so the check below runs again on the factor now in
    // the controller; another window may have changed it.
    if (!take_fields_into_fresh_board()) return;
    const auto corrected = corrected_supply_factor(shown, values.true_supply, supply_factor());
    if (!corrected) return;
    // Only the factor's two registers change in the fresh copy before it is written back.
    std::memcpy(&values.board.registers[reg::board::kSupplyCorrection], &*corrected,
                sizeof *corrected);
    write_board();
}

void FactoryToolsActions::hard_reboot() {
    // Its result is not used here.
    restart_controller(link_, clock_, host_);
}

void FactoryToolsActions::update_object_model() {
    link_.modbus_write_single_reg(node(), reg::kApply.segment, reg::kApply.offset,
                                  reg::kApplySettings);
}

void FactoryToolsActions::update_bootloader() {
    if (!ui_.ask_ok_cancel("Please make sure both of Raw Binary firmware *.BIN  and STMcube "
                           "programmer on hand. otherwise please Cancel.",
                           "Info"))
        return;
    std::uint16_t version = 0;
    link_.modbus_read(node(), reg::kFirmwareVersion.segment, reg::kFirmwareVersion.offset, 1,
                      &version);
    // Controllers newer than the first generation enter the factory bootloader through the
    // firmware control register; older ones go through the system bootloader word. Each path sends
    // its own unlock word first, and no answer is checked.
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
    // Logging goes to a new timestamped file in the host's log folder; turning it off passes an
    // empty path.
    link_.set_command_log(
        on, on ? host_.log_folder() + "CMD_LOG_" + timestamp_text() + ".TXT" : std::string());
}

void FactoryToolsActions::set_life_test(bool on) {
    values.life_test = on;
    // Life test turns on pushing of temperature and voltage; off clears the whole push control
    // word.
    link_.modbus_write_single_reg(node(), reg::kPushControl.segment, reg::kPushControl.offset,
                                  on ? reg::push::kTemperatureVoltage : 0);
    // The push interval is set only when the test starts and is left as it is when it stops.
    if (on)
        link_.modbus_write_single_reg(node(), kPushInterval.segment, kPushInterval.offset,
                                      kLifeTestPushInterval);
}

}  // namespace kqr
