/*
 * Carries out the Operation page's actions: it reads each channel's mode and set-point registers
 * into OperationValues, writes edited set points to one channel or to the several-channel
 * registers, runs profile commands and status, and logs pushed data to CSV files. The free
 * functions at the top turn raw register images into texts and field values and back, and
 * OperationActions builds on them. refresh_status caches each channel's on bit and register image,
 * while channel_setting and choose_target read only that cache. A channel therefore shows nothing
 * until a refresh has answered for it. For logging, start_push sets the interval and control word,
 * flush_push appends pending lines to the current file, and stop_push drains the link before a
 * final flush.
 */
#include "utility/operations/operation/operation_operations.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>

#ifndef _WIN32
#include <pwd.h>
#include <unistd.h>
#endif

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/format_text.h"
#include "utility/operations/operation/temperature_profile.h"

namespace kqr {

namespace {

// Shown whenever a read from the active node goes unanswered.
constexpr const char* kNoResponse =
    "Device no response, please make sure NODE ID is correct and serial port is connected";
// Length of one channel's register image, which starts at kVoltageSetPoint.
constexpr int kStatusRegisters = OperationActions::kStatusRegisters;

// Push control word bit of each push check box, in the boxes' order.
constexpr std::uint16_t kPushBits[OperationValues::kPushItems] = {1u << 0,
                                                                  1u << 1,
                                                                  1u << 2,
                                                                  1u << 3,
                                                                  1u << 4,
                                                                  1u << 5,
                                                                  reg::push::kSystemTemperature,
                                                                  reg::push::kSystemPower,
                                                                  reg::push::kAnalogTemperature,
                                                                  reg::push::kAnalogResistance,
                                                                  reg::push::kDigitalSensors,
                                                                  reg::push::kSwingDuration,
                                                                  reg::push::kTemperatureVoltage};

// Two consecutive registers hold one float in memory order, and memcpy reinterprets them without
// breaking aliasing rules.
float float_at(const std::uint16_t* registers) {
    float value;
    std::memcpy(&value, registers, sizeof value);
    return value;
}

// Lets a chosen folder end in a separator, so that file names can simply be appended to it.
char folder_separator() {
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

}  // namespace

// Pure rules ------------------------------------------------------------------

std::string sensor_name(int code) {
    // Only the low five bits count, so code 33 names the same sensor as code 1, "A2".
    code &= 31;
    if (code < reg::kAnalogInputs) return format_text("A%d", code + 1);
    if (code == reg::kSensorCodeTAdc) return "T_ADC";
    if (code == reg::kSensorCodeTMcu) return "T_MCU";
    // A code c in this range reads R(c-9).
    if (code < reg::kSensorCodeFirstDigital) return format_text("R%d", code - 9);
    // Digital sensors count from D1 at kSensorCodeFirstDigital.
    return format_text("D%d", code - reg::kSensorCodeFirstDigital + 1);
}

int follow_sensor_code(int list_position) {
    // Positions up to T_MCU are the codes themselves. Later positions skip the R codes, so
    // position kSensorCodeTMcu+1 maps to kSensorCodeFirstDigital.
    constexpr int kSkipped = reg::kSensorCodeFirstDigital - (reg::kSensorCodeTMcu + 1);
    return list_position <= reg::kSensorCodeTMcu ? list_position : list_position + kSkipped;
}

std::string channel_status_line(bool enabled, const std::uint16_t* r) {
    namespace ch = reg::channel;
    // r points at an image starting at kVoltageSetPoint; at() turns an absolute channel offset
    // into a pointer inside that image.
    auto at = [r](std::uint8_t offset) { return r + (offset - ch::kVoltageSetPoint); };
    // A disabled channel reports only that, whatever its mode register says.
    if (!enabled) return "Disabled";
    const std::uint16_t code = *at(ch::kMode);
    switch (code) {
        case reg::mode::kOff:
            return "Power off";
        case reg::mode::kConstantVoltage:
            return format_text("Voltage setpoint: %8.3fV", float_at(at(ch::kVoltageSetPoint)));
        case reg::mode::kConstantTemperature:
            return format_text("Temperature setpoint:%8.4fC  Ramping:%6.4fC/S",
                               float_at(at(ch::kTemperatureSetPoint)),
                               float_at(at(ch::kRampLimit)));
        case reg::mode::kProfile:
            return format_text("Temperature profile:%d ", *at(ch::kProfileIndex) + 1);
        case reg::mode::kConstantCurrent:
            return format_text("Current setpoint:%8.3fA", float_at(at(ch::kCurrentSetPoint)));
        case reg::mode::kShutdownA:
            return "Heatsink temperature over shutdown level";
        case reg::mode::kShutdownB:
            return "TEC temperature over shutdown level";
        default:
            break;
    }
    // Follow modes use one code per sensor from kFollowSensor up; any other code is printed in hex
    // as an error.
    if (code >= reg::mode::kFollowSensor && code < reg::mode::kFollowSensor + reg::kSensorCodeCount)
        return "Follow temperature sensor: " + sensor_name(code - reg::mode::kFollowSensor);
    return format_text("Operation Error code:%4X", code);
}

std::uint16_t auto_off_value(double seconds) {
    // Zero means the timer is off. Other times are sent as tenths of a second plus one, truncated
    // and clamped: 2.5 s sends 26 and 0.04 s sends 1.
    if (seconds == 0) return 0;
    return static_cast<std::uint16_t>(std::clamp(std::trunc(10 * seconds + 1), 0.0, 65535.0));
}

double auto_off_seconds(std::uint16_t value) {
    // 1 is what any time below 0.1 s sends; 0 would switch the timer off.
    if (value <= 1) return value == 0 ? 0.0 : 0.05;
    // For example, 26 reads back as 2.5 s.
    return (value - 1) / 10.0;
}

// Listed in the same order as the mode codes that apply indexes by OperationMode.
const char* const kOperationModeNames[5] = {"Constant Voltage", "Constant Temperature",
                                            "Temperature Profile", "Constant current",
                                            "Follow Temperature"};

// Returns true when the mode code is one the page can edit. Otherwise it sets constant voltage at
// 0 V and returns false. The auto-off field changes only when a value was read.
bool show_channel_settings(const std::uint16_t* r, std::optional<std::uint16_t> auto_off,
                           OperationValues& v) {
    namespace ch = reg::channel;
    auto at = [r](std::uint8_t offset) { return r + (offset - ch::kVoltageSetPoint); };
    // A register that holds no number leaves its field as it was.
    auto take = [&at](std::uint8_t offset, double& field) {
        const float value = float_at(at(offset));
        // NaN or infinite register contents are skipped.
        if (std::isfinite(value)) field = value;
    };
    take(ch::kVoltageSetPoint, v.voltage);
    take(ch::kTemperatureSetPoint, v.temperature);
    take(ch::kRampLimit, v.ramp_limit);
    take(ch::kCurrentSetPoint, v.current);
    // An out-of-range profile index leaves profile_number as it was.
    if (*at(ch::kProfileIndex) < reg::kProfiles) v.profile_number = *at(ch::kProfileIndex);
    if (auto_off) v.auto_off = auto_off_seconds(*auto_off);

    const std::uint16_t code = *at(ch::kMode);
    // This is negative for codes below kFollowSensor, and the loop rejects those.
    const int sensor = code - reg::mode::kFollowSensor;
    switch (code) {
        case reg::mode::kConstantVoltage:
            v.mode = OperationMode::ConstantVoltage;
            return true;
        case reg::mode::kConstantTemperature:
            v.mode = OperationMode::ConstantTemperature;
            return true;
        case reg::mode::kProfile:
            v.mode = OperationMode::Profile;
            // The modulo keeps the choice in range even when the stored index is out of range.
            v.profile_number = *at(ch::kProfileIndex) % reg::kProfiles;
            return true;
        case reg::mode::kConstantCurrent:
            v.mode = OperationMode::ConstantCurrent;
            return true;
        default:
            break;
    }
    // The list position is stored, not the sensor code; follow_sensor_code maps each candidate
    // position back to a code for comparison.
    for (int position = 0; position < reg::kSensorCodeCount - 6; ++position) {
        if (sensor >= 0 && follow_sensor_code(position) == sensor) {
            v.mode = OperationMode::FollowSensor;
            v.follow_sensor = position;
            return true;
        }
    }
    // Off, shutdown and unknown codes end here.
    v.mode = OperationMode::ConstantVoltage;
    v.voltage = 0;
    return false;
}

std::uint16_t push_control_word(const std::array<bool, OperationValues::kPushItems>& items) {
    std::uint16_t word = 0;
    // Each checked box ORs in its bit, so boxes 0 and 2 give 0x0005.
    for (int i = 0; i < OperationValues::kPushItems; ++i)
        if (items[i]) word |= kPushBits[i];
    return word;
}

// records holds one record per profile as raw bytes; run_states holds one byte per profile. The
// list starts with the prompt line and the column header.
std::vector<std::string> profile_status_lines(const std::uint8_t* records,
                                              const std::uint8_t* run_states) {
    constexpr int kRecordBytes = 2 * reg::kProfileStatusRecordRegisters;
    namespace ps = reg::profile_status;
    std::vector<std::string> lines = {"Click to check profile status......",
                                      "NO.  Time(S)    Cycle   Step     TM0       TM1 "};
    for (int n = 1; n <= reg::kProfiles; ++n) {
        const std::uint8_t* rec = records + (n - 1) * kRecordBytes;
        // A zero byte at the running register marks an idle profile. The byte after it is printed
        // as the step.
        if (rec[2 * ps::kRunning] == 0) {
            lines.push_back(format_text("%02d   --------  ", n));
            continue;
        }
        float tm0, tm1;
        std::uint16_t cycles;
        std::uint32_t elapsed;
        std::memcpy(&tm0, rec + 2 * ps::kTm0, 4);
        std::memcpy(&tm1, rec + 2 * ps::kTm1, 4);
        std::memcpy(&cycles, rec + 2 * ps::kCycles, 2);
        std::memcpy(&elapsed, rec + 2 * ps::kElapsedHalfSeconds, 4);
        const char* pause = run_states[n - 1] == reg::kRunStatePaused ? "  Pause" : " ";
        // elapsed counts half seconds, so 7 shows as 3.5.
        lines.push_back(format_text("%02d  %9.1f     %5d     %02d   %8.3f  %8.3f %s", n,
                                    elapsed * 0.5, cycles, rec[2 * ps::kRunning + 1], tm0, tm1,
                                    pause));
    }
    return lines;
}

// Operations ------------------------------------------------------------------

OperationActions::OperationActions(Link& link, UiServices& ui, Clock& clock)
    : link_(link), ui_(ui), clock_(clock) {
    values.log_folder = default_log_folder();
    for (int p = 0; p < reg::kProfiles; ++p)
        values.profile_choices[p] = format_text("Profile %d", p + 1);
}

// The value is narrowed to float and sent as two registers to the active node.
void OperationActions::write_float(reg::Address address, double value) {
    const float f = static_cast<float>(value);
    std::uint16_t r[2];
    std::memcpy(r, &f, sizeof f);
    link_.modbus_write_multiple_reg(link_.active_node(), address.segment, address.offset, 2, r);
}

// Reads the on mask, then each channel's image, and stops at the first unanswered read. Channels
// read before that point get new data, while the rest keep their old cache. A single warning
// covers the whole failure.
bool OperationActions::refresh_status() {
    const std::uint8_t node = link_.active_node();
    std::uint16_t on_mask = 0;
    bool answered = link_.modbus_read(node, reg::kChannelsOn.segment, reg::kChannelsOn.offset, 1,
                                      &on_mask) != 0;
    if (answered) channels_on_ = on_mask;
    for (int c = 0; c < reg::kChannels && answered; ++c) {
        std::uint16_t r[kStatusRegisters]{};
        const reg::Address a = reg::channel_register(c, reg::channel::kVoltageSetPoint);
        answered = link_.modbus_read(node, a.segment, a.offset, kStatusRegisters, r) != 0;
        if (!answered) break;
        // Bit c of the on mask decides whether the channel shows as disabled.
        values.channel_status[c] = channel_status_line(on_mask >> c & 1, r);
        // Filling the optional marks this channel's cache as valid for channel_setting and
        // choose_target.
        channel_registers_[c].emplace();
        std::copy(std::begin(r), std::end(r), channel_registers_[c]->begin());
    }
    if (!answered) ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
    return answered;
}

// Without a cached image the default setting is returned.
ChannelSetting OperationActions::channel_setting(int channel) const {
    ChannelSetting setting;
    if (!channel_registers_[channel]) return setting;
    setting.status = values.channel_status[channel];
    OperationValues shown;
    // Only a channel that is on and in an editable mode gets mode, ramp and set point; otherwise
    // only status and auto-off are filled.
    const bool runs =
        show_channel_settings(channel_registers_[channel]->data(), auto_off_[channel], shown) &&
        (channels_on_ >> channel & 1);
    setting.auto_off = shown.auto_off;
    if (!runs) return setting;
    setting.mode = shown.mode;
    setting.ramp_limit = shown.ramp_limit;
    switch (shown.mode) {
        case OperationMode::ConstantVoltage:
            setting.set_point = shown.voltage;
            break;
        case OperationMode::ConstantTemperature:
            setting.set_point = shown.temperature;
            break;
        case OperationMode::Profile:
            // Shown one-based.
            setting.set_point = shown.profile_number + 1;
            break;
        case OperationMode::ConstantCurrent:
            setting.set_point = shown.current;
            break;
        case OperationMode::FollowSensor:
            setting.sensor = sensor_name(follow_sensor_code(shown.follow_sensor));
            break;
    }
    return setting;
}

// After a successful refresh, it reads each channel's auto-off. An unanswered read clears the
// entry, so show_channel_settings then leaves the auto_off field alone. It ends by showing the
// current target again.
bool OperationActions::read_channel_settings() {
    if (!refresh_status()) return false;
    for (int c = 0; c < reg::kChannels; ++c) {
        const reg::Address a = reg::channel_register(c, reg::channel::kAutoOff);
        std::uint16_t value = 0;
        if (link_.modbus_read(link_.active_node(), a.segment, a.offset, 1, &value) != 0)
            auto_off_[c] = value;
        else
            auto_off_[c].reset();
    }
    choose_target(values.target);
    return true;
}

void OperationActions::choose_target(int target) {
    values.target = target;
    // Several-channel targets (kChannels and above) leave the fields as they are.
    if (target < reg::kChannels && channel_registers_[target])
        show_channel_settings(channel_registers_[target]->data(), auto_off_[target], values);
}

bool OperationActions::load() {
    if (!read_channel_settings()) return false;
    const std::uint8_t node = link_.active_node();
    std::uint16_t interval = 0, base = 0, word = 0;
    // Both registers must answer before the interval is touched.
    if (link_.modbus_read(node, reg::kSegSystem, reg::sys::kPushInterval, 1, &interval) != 0 &&
        link_.modbus_read(node, reg::kSegSystem, reg::sys::kPushBasePeriod, 1, &base) != 0) {
        // The base period is read as signed, and zero or negative values fall back to 100 ms. Base
        // 100 with interval 50 gives 100 × 0.001 × 50 = 5 s.
        const int period =
            static_cast<std::int16_t>(base) <= 0 ? 100 : static_cast<std::int16_t>(base);
        values.log_interval = period * 0.001 * interval;
    }
    if (link_.modbus_read(node, reg::kPushControl.segment, reg::kPushControl.offset, 1, &word) !=
        0) {
        for (int i = 0; i < OperationValues::kPushItems; ++i)
            values.push_items[i] = (word & kPushBits[i]) != 0;
    }
    refresh_profile_list();
    return true;
}

void OperationActions::refresh_profile_list() {
    ProfileSet names{};
    // If the names cannot be read, the choices keep their previous texts.
    if (!read_profile_names(link_, names)) return;
    for (int p = 0; p < reg::kProfiles; ++p)
        values.profile_choices[p] = profile_list_text(p, names[p]);
}

namespace {

// Where the set points of one channel, or of the several-channel command, go.
struct SetPointRegisters {
    reg::Address voltage, temperature, ramp, profile, mode, current, auto_off;
};

SetPointRegisters channel_set_points(int c) {
    namespace ch = reg::channel;
    return {reg::channel_register(c, ch::kVoltageSetPoint),
            reg::channel_register(c, ch::kTemperatureSetPoint),
            reg::channel_register(c, ch::kRampLimit),
            reg::channel_register(c, ch::kProfileIndex),
            reg::channel_register(c, ch::kMode),
            reg::channel_register(c, ch::kCurrentSetPoint),
            reg::channel_register(c, ch::kAutoOff)};
}

// Registers of the several-channel command, used when the target is not a single channel.
constexpr SetPointRegisters kSeveralChannels{
    reg::kMultiVoltage, reg::kMultiTemperature, reg::kMultiRamp,   reg::kMultiProfile,
    reg::kMultiMode,    reg::kMultiCurrent,     reg::kMultiAutoOff};

}  // namespace

void OperationActions::write_single(reg::Address address, std::uint16_t value) {
    link_.modbus_write_single_reg(link_.active_node(), address.segment, address.offset, value);
}

void OperationActions::apply() {
    const OperationValues& v = values;
    constexpr std::uint16_t kModeCodes[] = {reg::mode::kConstantVoltage,
                                            reg::mode::kConstantTemperature, reg::mode::kProfile,
                                            reg::mode::kConstantCurrent, reg::mode::kFollowSensor};
    // kModeCodes is indexed by the OperationMode value, so its order must follow the enum.
    std::uint16_t code = kModeCodes[static_cast<int>(v.mode)];
    if (v.mode == OperationMode::FollowSensor)
        code = static_cast<std::uint16_t>(code + follow_sensor_code(v.follow_sensor));
    // Keeps the ramp limit positive with a small floor.
    const double ramp = std::max(v.ramp_limit, 0.00001);
    const std::uint16_t off = auto_off_value(v.auto_off);
    const bool one_channel = v.target < reg::kChannels;
    const SetPointRegisters a = one_channel ? channel_set_points(v.target) : kSeveralChannels;

    // Only the set point of the chosen mode is written; the others keep their controller values.
    switch (v.mode) {
        case OperationMode::ConstantVoltage:
            write_float(a.voltage, v.voltage);
            break;
        case OperationMode::ConstantTemperature:
            write_float(a.temperature, v.temperature);
            write_float(a.ramp, ramp);
            break;
        case OperationMode::Profile:
            write_single(a.profile, static_cast<std::uint16_t>(v.profile_number));
            break;
        case OperationMode::ConstantCurrent:
            write_float(a.current, v.current);
            break;
        case OperationMode::FollowSensor:
            // There is no set point here: the sensor is carried in the mode code.
            break;
    }
    if (one_channel) {
        write_single(a.mode, code);
        write_single(a.auto_off, off);
    } else {
        write_single(a.auto_off, off);
        write_single(a.mode, code);
        // The trigger goes last, after every several-channel register has been written.
        trigger_several_channels();
    }
    // A silent controller has had nothing sent: its warning stands alone.
    if (refresh_status())
        ui_.message("New settings have been sent to the controller.", "info",
                    MessageIcon::Information);
}

void OperationActions::trigger_several_channels() {
    // kTargetAll triggers all channels; any other several-channel target triggers the group.
    write_single(reg::kMultiTrigger, values.target == OperationValues::kTargetAll
                                         ? reg::kMultiAllChannels
                                         : reg::kMultiGroup);
}

void OperationActions::off() {
    const bool one_channel = values.target < reg::kChannels;
    const SetPointRegisters a = one_channel ? channel_set_points(values.target) : kSeveralChannels;
    // Switching off means 0 V in constant-voltage mode.
    write_float(a.voltage, 0.0);
    write_single(a.mode, reg::mode::kConstantVoltage);
    if (!one_channel) trigger_several_channels();
    refresh_status();
}

void OperationActions::choose_profile_number(int index) {
    values.profile_number = index;
    values.mode = OperationMode::Profile;
}

void OperationActions::choose_profile(int index) {
    values.profile_choice = index;
    // Choosing a profile also ticks its box; boxes are not cleared here.
    values.profile_boxes[index] = true;
}

void OperationActions::save_default() {
    bool stored = true;
    for (int c = 0; c < reg::kChannels; ++c)
        stored = link_.AccessEEPROM(SegmentMode::Save,
                                    static_cast<std::uint8_t>(reg::kSegChannel + c)) != 0 &&
                 stored;
    if (stored)
        ui_.message("New settings are stored to EEPROM.", "info", MessageIcon::Information);
    else
        ui_.message("Some problem Store Data to EEPROM.", "error", MessageIcon::Error);
}

void OperationActions::load_default() {
    // Load results are not checked; the read below shows whatever the channels now hold.
    for (int c = 0; c < reg::kChannels; ++c)
        link_.AccessEEPROM(SegmentMode::Load, static_cast<std::uint8_t>(reg::kSegChannel + c));
    // The channels now run their stored settings: the fields show them.
    read_channel_settings();
}

void OperationActions::profile_command(std::uint8_t action) {
    std::string list;
    for (int n = 1; n <= reg::kProfiles; ++n) {
        if (!values.profile_boxes[n - 1]) continue;
        // The action goes in the high byte and the profile index in the low byte: action 2 on
        // profile 3 sends 2×256+2 = 514.
        write_single(reg::kProfileCommand, static_cast<std::uint16_t>(action * 256 + (n - 1)));
        list += std::to_string(n) + ",";
    }
    // The command has already been sent by the time the message appears; an empty list means
    // nothing was written.
    if (list.empty()) {
        ui_.message("No channel is selected.", "Warning", MessageIcon::Warning);
        return;
    }
    // Any action other than stop or pause is reported as a start.
    const char* pattern = action == reg::kProfileStop    ? "STOP profile %s"
                          : action == reg::kProfilePause ? "Pause profile %s"
                                                         : "start profile %s";
    ui_.message(format_text(pattern, list.c_str()), "Information", MessageIcon::Information);
}

void OperationActions::read_profile_status() {
    constexpr int kHalf = reg::kProfileStatusSegmentCount;  // registers of records 1-8
    const std::uint8_t node = link_.active_node();
    std::array<std::uint16_t, 2 * kHalf> area{};
    std::array<std::uint8_t, reg::kProfiles> run_states{};
    std::uint16_t size = 0;
    bool answered = link_.modbus_read(node, reg::kProfileStatusRecordSize.segment,
                                      reg::kProfileStatusRecordSize.offset, 1, &size) != 0;
    // 00:0C gives the size of one record: read all eight records of each
    // segment, never more than the area holds.
    constexpr int kRecordsPerSegment = reg::kProfiles / 2;
    // The record size is halved and masked, then multiplied by the records per segment and capped
    // at kHalf. A size of 20 gives 10 registers per record.
    const int k = std::min(kRecordsPerSegment * ((size / 2) & 0x7F), kHalf);
    if (answered && k > 0) {
        answered =
            link_.modbus_read(node, reg::kSegProfileStatus, 0, k, area.data()) != 0 &&
            link_.modbus_read(node, reg::kSegProfileStatus + 1, 0, k, area.data() + kHalf) != 0;
    }
    // The run states take one byte per profile, so half as many registers as profiles.
    answered = answered && link_.modbus_read(node, reg::kProfileRunStates.segment,
                                             reg::kProfileRunStates.offset, reg::kProfiles / 2,
                                             run_states.data()) != 0;
    if (!answered) {
        // On any failure the list falls back to its prompt line.
        values.profile_status = {"Click to check profile status......"};
        ui_.message(kNoResponse, "Warning", MessageIcon::Warning);
        return;
    }
    values.profile_status =
        profile_status_lines(reinterpret_cast<const std::uint8_t*>(area.data()), run_states.data());
}

void OperationActions::start_push() {
    // Stopping first flushes and closes any previous log before a new file is named.
    stop_push();
    const std::uint8_t node = link_.active_node();
    values.log_lines = 0;
    values.log_name = "PUSH_data_" + timestamp_text() + ".CSV";
    values.log_file_path = values.log_folder + values.log_name;
    // Pushing is held off while the interval is changed.
    write_single(reg::kPushControl, 0);
    std::uint16_t base = 0;
    link_.modbus_read(node, reg::kSegSystem, reg::sys::kPushBasePeriod, 1, &base);
    // An unanswered or zero base period falls back to 100 ms.
    if (base == 0) base = 100;
    // The interval is counted in base periods: 2.5 s with a 100 ms base gives 25, clamped to
    // 1..65535.
    const double periods = std::trunc(values.log_interval * 1000 / base);
    link_.modbus_write_single_reg(node, reg::kSegSystem, reg::sys::kPushInterval,
                                  static_cast<std::uint16_t>(std::clamp(periods, 1.0, 65535.0)));
    values.log_control_word = push_control_word(values.push_items);
    write_single(reg::kPushControl, values.log_control_word);
}

void OperationActions::stop_push() {
    constexpr int kPumpStepMs = 10;
    write_single(reg::kPushControl, 0);
    // Lines pushed before the stop took effect are still on their way: take them in.
    for (int waited = 0; waited < kStopWaitMs; waited += kPumpStepMs) {
        clock_.sleep_ms(kPumpStepMs);
        link_.pump_receive();
    }
    // One pump takes a limited chunk: go on while it still brings whole lines.
    constexpr int kQuietPumps = 5, kMaxPumps = 1000;
    // Stops after five pumps in a row bring no new line, or after 1000 pumps.
    for (int quiet = 0, pumps = 0; quiet < kQuietPumps && pumps < kMaxPumps; ++pumps) {
        const int before = link_.pending_push_count();
        link_.pump_receive();
        // Any pump that adds lines resets the quiet count.
        quiet = link_.pending_push_count() == before ? quiet + 1 : 0;
    }
    if (!flush_push()) {
        // Nothing is discarded: the lines wait for the next file.
        ui_.message(format_text("Can't open and write  File: %s ", values.log_file_path.c_str()),
                    "Warning", MessageIcon::Warning);
    } else {
        std::vector<char> discard(Link::kPushTextMax + 2);
        while (link_.pending_push_count() > 0) link_.pop_push_message(discard.data());
    }
    // Clearing the path makes the next flush start a new timestamped file.
    values.log_file_path.clear();
}

bool OperationActions::flush_push() {
    // With nothing queued and nothing left over, no file is touched.
    if (link_.pending_push_count() == 0 && unwritten_.empty()) return true;
    if (values.log_file_path.empty()) {
        values.log_name = "PUSH_data_" + timestamp_text() + ".CSV";
        values.log_file_path = values.log_folder + values.log_name;
    }
    std::error_code ec;
    // Folder creation errors are ignored here; a failure shows up when fopen fails.
    if (!values.log_folder.empty()) std::filesystem::create_directories(values.log_folder, ec);
    // Binary append writes the CRLF endings unchanged and keeps earlier lines.
    std::FILE* file = std::fopen(values.log_file_path.c_str(), "ab");
    // The lines stay queued in the link for a later attempt.
    if (file == nullptr) return false;
    std::vector<char> text(Link::kPushTextMax + 2);
    while (link_.pending_push_count() > 0) {
        const int n = link_.pop_push_message(text.data());
        // Moving everything to unwritten_ first means lines survive a failed write.
        unwritten_.emplace_back(text.data(), static_cast<std::size_t>(n));
    }
    std::size_t written = 0;
    for (; written < unwritten_.size(); ++written) {
        const std::string line = unwritten_[written] + "\r\n";
        if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) break;
    }
    const bool closed = std::fclose(file) == 0;
    // Lines after a short write stay at the front for the next call.
    unwritten_.erase(unwritten_.begin(), unwritten_.begin() + static_cast<long>(written));
    values.log_lines += static_cast<int>(written);
    // Returns false when the close fails or any line is still unwritten.
    return closed && unwritten_.empty();
}

void OperationActions::open_log() {
    // Flushing first lets the viewer see the latest lines.
    flush_push();
    if (values.log_name.empty()) return;
    // The path is built from the current folder, not from log_file_path.
    const std::string path = values.log_folder + values.log_name;
    if (!ui_.open_with(path, values.viewer))
        ui_.message(format_text("Can't open %s ?", path.c_str()), "Warning", MessageIcon::Warning);
}

void OperationActions::choose_log_folder() {
    const std::optional<std::string> folder =
        ui_.choose_folder("Select File\\Folder", values.log_folder);
    // A cancelled or empty choice keeps the old folder.
    if (!folder || folder->empty()) return;
    values.log_folder = *folder;
    if (values.log_folder.back() != folder_separator()) values.log_folder += folder_separator();
}

void OperationActions::set_log_control(bool on) {
    values.log_control = on;
    // The link is told whether to accept control messages.
    link_.set_accept_control_messages(on);
}

std::string default_log_folder() {
#ifdef _WIN32
    return "c:\\KQR_test\\";
#else
    // HOME as the shell gives it; the account's entry when it is unset.
    const char* home = std::getenv("HOME");
    // If neither HOME nor the account entry gives a directory, home is empty and the result is
    // "/KQR_test/".
    if (home == nullptr || *home == '\0') {
        const passwd* account = getpwuid(getuid());
        home = account != nullptr && account->pw_dir != nullptr ? account->pw_dir : "";
    }
    return std::string(home) + "/KQR_test/";
#endif
}

}  // namespace kqr
