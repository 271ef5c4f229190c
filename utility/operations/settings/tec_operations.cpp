/*
 * Moves the TEC page's fields to and from the per-channel register segments, each read and written
 * in two parts. load reads every channel's block and keeps a block only when both parts answered,
 * then shows the selected one. save merges the fields changed since the load over a fresh read of
 * the first part, writes the block, and applies and stores it. group_save then copies the settings
 * onto the other group members, leaving their sensors, gradient and calibration alone. Object
 * model files are parsed from a first line of comma-separated numbers.
 */
#include "utility/operations/settings/tec_operations.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/fields.h"
#include "utility/operations/settings/settings_block.h"
#include "utility/operations/ui_services.h"

namespace kqr {

namespace {

namespace ch = reg::channel;

// Calibration points shown when a block lacks the valid marker.
constexpr std::array<double, 6> kDefaultCalibration = {30, 30, 60, 60, 90, 90};
// R4, R5 and C2 take these constants when a file uses the older six-value layout.
constexpr double kOldModelR = 10000;
constexpr double kOldModelC2 = 0.01;
// Register count of the second read and write part of a channel block.
constexpr int kChannelRest = reg::kChannelRegisters - reg::kChannelFirstPart;

// Channel 0 maps to kSegChannel, channel 3 to kSegChannel + 3.
std::uint8_t segment_of(int channel) {
    return static_cast<std::uint8_t>(reg::kSegChannel + channel);
}

// Comma-separated numbers of a line; stops at the first field that is not one.
std::vector<double> line_numbers(const std::string& line, int& bad_field) {
    std::vector<double> numbers;
    bad_field = -1;
    std::size_t start = 0;
    // Testing `start <= line.size()` lets the loop see the empty field after a trailing comma.
    // "1,2," stops cleanly after two numbers, while "1,,2" reports field 1 as bad.
    for (int field = 0; start <= line.size(); ++field) {
        std::size_t end = line.find(',', start);
        if (end == std::string::npos) end = line.size();
        std::string text = line.substr(start, end - start);
        // Trailing CR, LF and spaces are stripped here; strtod skips leading whitespace itself.
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        start = end + 1;
        if (text.empty() && end == line.size()) break;  // nothing after a last comma
        char* stop = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &stop);
        // Rejects an empty field, trailing non-numeric text, a range error and inf or nan.
        if (text.empty() || *stop != '\0' || errno != 0 || !std::isfinite(value)) {
            bad_field = field;
            break;
        }
        numbers.push_back(value);
    }
    return numbers;
}

}  // namespace

int tec_sensor_position(std::uint16_t code) {
    // Codes up to 30 drop by 6 and any larger code shows as the last position. Example: code 20
    // gives 14, and code 200 gives 25.
    if (code < reg::kSensorCodeFirstDigital) return code;
    if (code <= 30) return code - 6;
    return kSensorChoices - 1;
}

std::uint16_t tec_flags(std::uint16_t read, const std::array<bool, kTecFlagCount>& boxes) {
    // Only bits in kTecKeptFlags survive from the read word. Each checked box then sets its bit,
    // counting up from kTecFirstFlagBit.
    auto flags = static_cast<std::uint16_t>(read & kTecKeptFlags);
    for (int i = 0; i < kTecFlagCount; ++i)
        if (boxes[i]) flags = static_cast<std::uint16_t>(flags | 1u << (kTecFirstFlagBit + i));
    return flags;
}

std::string parse_object_model(const std::string& line, ObjectModel& model) {
    constexpr int kNewValues = 9, kOldValues = 6;
    int bad_field = -1;
    const std::vector<double> v = line_numbers(line, bad_field);
    // A bad field fails only when fewer than six numbers precede it. "1,2,3,4,5,6,x" still yields
    // the older layout from its six numbers.
    if (bad_field >= 0 && static_cast<int>(v.size()) < kOldValues)
        return format_text("value %d of the first line is not a number", bad_field + 1);
    // An empty line, including one that could not be read, gets its own message. Any other short
    // line reports its count.
    if (static_cast<int>(v.size()) < kOldValues)
        return line.empty() ? "the file is empty"
                            : format_text("the first line holds %d values, not 6 or 9",
                                          static_cast<int>(v.size()));
    // Nine or more values with a nonzero seventh take the new layout. With a zero seventh, the
    // older layout is used, and v[5] becomes the sensor delay.
    if (static_cast<int>(v.size()) >= kNewValues && v[6] != 0) {
        model = {v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
    } else {
        // The older layout: weight, heat, R1, R2, R3 and the sensor delay.
        model = {v[0], v[1], v[2], v[3], v[4], kOldModelR, kOldModelR, kOldModelC2, v[5]};
    }
    return "";
}

// Operations ------------------------------------------------------------------

TecActions::TecActions(Link& link, UiServices& ui, std::function<std::string()> log_folder)
    : link_(link), ui_(ui), log_folder_(std::move(log_folder)) {}

bool TecActions::load() {
    const std::uint8_t node = link_.active_node();
    const int c = values.channel;
    ChannelBlock first{};
    // The selected channel's first part is read once as a probe. Without an answer, nothing is
    // changed.
    if (link_.modbus_read(node, segment_of(c), 0, reg::kChannelFirstPart, first.data()) == 0)
        return refuse_load();
    // A block is taken only whole: half of one would show (and save) registers never read.
    bool selected_read = false;
    // Every channel is read so that group_save has blocks to merge into. A channel that fails
    // either part keeps its previous block.
    for (int k = 0; k < reg::kChannels; ++k) {
        ChannelBlock b{};
        const bool read =
            link_.modbus_read(node, segment_of(k), 0, reg::kChannelFirstPart, b.data()) != 0 &&
            link_.modbus_read(node, segment_of(k), reg::kChannelFirstPart, kChannelRest,
                              b.data() + reg::kChannelFirstPart) != 0;
        if (read) values.blocks[k] = b;
        if (k == c) selected_read = read;
    }
    // The selected channel may fail in the loop even after the probe answered; it is refused then
    // too.
    if (!selected_read) return refuse_load();
    show_block(values.blocks[c]);
    values.loaded = true;
    shown_channel_ = c;
    // -10 V is the default. The temperature uses the same formula save applies: -(-10)² = -100 in
    // heater mode, else -10.
    values.calc_voltage = -10;
    values.calc_temperature = calc_temperature_for(values.heater_mode() ? -100 : -10);
    // Baseline for save's comparison of changed fields.
    loaded_ = values;
    return true;
}

bool TecActions::select_channel(int channel) {
    // The selection is set before loading, so refuse_load can put it back on failure.
    values.channel = channel;
    return load();
}

bool TecActions::refuse_load() {
    ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
    // The fields still hold the channel read last: the selection goes back to it.
    if (values.loaded) values.channel = shown_channel_;
    return false;
}

double TecActions::calc_temperature_for(double voltage) const {
    // A channel never calibrated has no voltage per degree: nothing to divide by.
    return values.volts_per_degree == 0 ? 0 : voltage / values.volts_per_degree;
}

void TecActions::show_block(const ChannelBlock& b) {
    TecValues& v = values;
    auto f = [&b](int offset) { return static_cast<double>(block_float(b.data(), offset)); };
    // Any register value other than 1 shows as 0.
    v.control_target = b[ch::kControlTarget] == 1 ? 1 : 0;
    v.max_cooling = f(ch::kMaxCoolingVoltage);
    v.max_heating = f(ch::kMaxHeatingVoltage);
    v.current_limit = f(ch::kCurrentLimit);
    v.kp = f(ch::kKp);
    v.ti = f(ch::kTi);
    v.td = f(ch::kTd);
    v.sensor_delay = f(ch::kSensorDelay);
    v.volts_per_degree = f(ch::kVoltsPerDegree);
    v.model = {f(ch::kObjectWeight),    f(ch::kObjectSpecificHeat),
               f(ch::kModelR1),         f(ch::kModelR2),
               f(ch::kModelR3),         f(ch::kModelR4),
               f(ch::kModelR5),         f(ch::kModelC2),
               f(ch::kModelSensorDelay)};
    for (int i = 0; i < kTecFlagCount; ++i)
        v.flags[i] = (b[ch::kControlFlags] >> (kTecFirstFlagBit + i) & 1) != 0;
    v.main_sensor = tec_sensor_position(b[ch::kMainSensor]);
    v.lid_sensor = tec_sensor_position(b[ch::kLidSensor]);
    v.heatsink_sensor = tec_sensor_position(b[ch::kHeatSinkSensor]);
    v.object_sensor = tec_sensor_position(b[ch::kObjectSensor]);
    v.anti_windup = b[ch::kAntiWindup];
    v.stable_criteria = f(ch::kStableCriterion);
    v.gradient = f(ch::kGradientPosition);
    v.autotune_voltage = f(ch::kAutoTuneVoltage);
    v.proximity = b[ch::kProximity];
    v.pre_emphasis = b[ch::kPreEmphasis];
    v.slow_approach = b[ch::kSlowApproachTime];
    v.setpoint_boundary = f(ch::kSetPointBoundary);
    v.calibration = kDefaultCalibration;
    // The stored points are shown only when the marker says they are valid; otherwise the defaults
    // stay.
    if (b[ch::kCalibrationMarker] == ch::kCalibrationValid)
        for (int i = 0; i < 6; ++i) v.calibration[i] = f(ch::kCalibrationPoints + 2 * i);
}

bool TecActions::merge_into(int channel, bool take_pid, bool take_model, const TecValues* since) {
    ChannelBlock& b = values.blocks[channel];
    // Fresh carried-through registers (the Auto Tuning page writes Ku and Tu); with
    // no answer nothing is written, rather than a copy that may be stale or never read.
    ChannelBlock fresh = b;
    // Only the first part is reread; the second part keeps the copy from load.
    if (link_.modbus_read(link_.active_node(), segment_of(channel), 0, reg::kChannelFirstPart,
                          fresh.data()) == 0)
        return false;
    // b is replaced only after the read succeeded, so a failure leaves the held block as it was.
    b = fresh;
    const TecValues& v = values;
    // With `since`, a field left as it was then keeps the register's fresh value:
    // the Auto Tuning page writes Kp, Ti and Td, and a Save here must not undo that.
    const TecValues& was = since != nullptr ? *since : v;
    // With no `since`, every field is written. This is the group copy, where the selected
    // channel's values replace the member's.
    const bool every = since == nullptr;
    auto put = [&](int offset, double now, double then) {
        if (every || now != then) set_block_float(b.data(), offset, now);
    };
    auto put_word = [&](int offset, int now, int then) {
        if (every || now != then) b[offset] = static_cast<std::uint16_t>(now);
    };
    if (take_pid) {
        put(ch::kKp, v.kp, was.kp);
        put(ch::kTi, v.ti, was.ti);
        put(ch::kTd, v.td, was.td);
    }
    if (take_model) {
        const ObjectModel& m = v.model;
        const ObjectModel& n = was.model;
        put(ch::kObjectWeight, m.weight, n.weight);
        put(ch::kObjectSpecificHeat, m.specific_heat, n.specific_heat);
        // The stored heat capacity is derived as weight × specific heat. It is written when that
        // product differs, e.g. 2 × 0.5 = 1.
        put(ch::kObjectHeatCapacity, m.weight * m.specific_heat, n.weight * n.specific_heat);
        put(ch::kModelSensorDelay, m.sensor_delay, n.sensor_delay);
        put(ch::kModelR1, m.r1, n.r1);
        put(ch::kModelR2, m.r2, n.r2);
        put(ch::kModelR3, m.r3, n.r3);
        put(ch::kModelR4, m.r4, n.r4);
        put(ch::kModelR5, m.r5, n.r5);
        put(ch::kModelC2, m.c2, n.c2);
        // Points shown as defaults (no valid marker) are stored with the marker.
        if (every || v.calibration != was.calibration ||
            b[ch::kCalibrationMarker] != ch::kCalibrationValid) {
            b[ch::kCalibrationMarker] = ch::kCalibrationValid;
            for (int i = 0; i < 6; ++i)
                set_block_float(b.data(), ch::kCalibrationPoints + 2 * i, v.calibration[i]);
        }
    }
    put(ch::kMaxCoolingVoltage, v.max_cooling, was.max_cooling);
    put(ch::kMaxHeatingVoltage, v.max_heating, was.max_heating);
    put(ch::kCurrentLimit, v.current_limit, was.current_limit);
    put(ch::kSensorDelay, v.sensor_delay, was.sensor_delay);
    put(ch::kVoltsPerDegree, v.volts_per_degree, was.volts_per_degree);
    put_word(ch::kControlTarget, v.control_target, was.control_target);
    put(ch::kAutoTuneVoltage, v.autotune_voltage, was.autotune_voltage);
    put(ch::kSetPointBoundary, v.setpoint_boundary, was.setpoint_boundary);
    put(ch::kStableCriterion, v.stable_criteria, was.stable_criteria);
    put_word(ch::kAntiWindup, v.anti_windup, was.anti_windup);
    put_word(ch::kPreEmphasis, v.pre_emphasis, was.pre_emphasis);
    put_word(ch::kProximity, v.proximity, was.proximity);
    put_word(ch::kSlowApproachTime, v.slow_approach, was.slow_approach);
    // Flags go through tec_flags, so the kept bits come from the fresh register, not from the
    // load.
    if (every || v.flags != was.flags)
        b[ch::kControlFlags] = tec_flags(b[ch::kControlFlags], v.flags);
    return true;
}

bool TecActions::write_block(int channel, int count) {
    const std::uint8_t node = link_.active_node();
    const std::uint16_t* b = values.blocks[channel].data();
    bool written = link_.modbus_write_multiple_reg(node, segment_of(channel), 0,
                                                   reg::kChannelFirstPart, b) != 0;
    // Group copies pass kChannelFirstPart, so the second part is written only for the selected
    // channel's own save.
    if (written && count > reg::kChannelFirstPart)
        written = link_.modbus_write_multiple_reg(node, segment_of(channel), reg::kChannelFirstPart,
                                                  kChannelRest, b + reg::kChannelFirstPart) != 0;
    return written;
}

bool TecActions::save() {
    const double v = values.calc_voltage;
    // Heater mode uses -v². Example: v = 3 gives -9, divided by volts per degree. This runs before
    // the guards, so it also happens when nothing is saved.
    values.calc_temperature = calc_temperature_for(values.heater_mode() ? -v * v : v);
    const int c = values.channel;
    // A channel selected whose load failed is refused, so its fields cannot be written to the
    // wrong channel.
    if (!values.loaded || c != shown_channel_) {
        ui_.message(format_text("The settings of CH%d were not loaded; nothing was saved.", c + 1),
                    "Warning", MessageIcon::Warning);
        return false;
    }
    if (!merge_into(c, true, true, &loaded_)) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    ChannelBlock& b = values.blocks[c];
    // Sensors and the gradient are set only here, not in merge_into, so group copies leave each
    // member's own values.
    auto put_sensor = [&b](int offset, int now, int then) {
        if (now != then) b[offset] = static_cast<std::uint16_t>(sensor_choice_code(now));
    };
    put_sensor(ch::kMainSensor, values.main_sensor, loaded_.main_sensor);
    put_sensor(ch::kLidSensor, values.lid_sensor, loaded_.lid_sensor);
    put_sensor(ch::kHeatSinkSensor, values.heatsink_sensor, loaded_.heatsink_sensor);
    put_sensor(ch::kObjectSensor, values.object_sensor, loaded_.object_sensor);
    if (values.gradient != loaded_.gradient)
        set_block_float(b.data(), ch::kGradientPosition, values.gradient);
    if (!write_block(c, reg::kChannelRegisters)) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    // The baseline is updated before the store, so a failed EEPROM store still compares against
    // what the controller holds.
    loaded_ = values;  // the controller holds these now
    return apply_and_store(link_, ui_, segment_of(c), reg::kApplySettings, kNoResponsePort);
}

void TecActions::group_save() {
    if (!save()) return;  // the controller stopped answering: nothing more to copy
    const int selected = values.channel;
    std::uint16_t mask = 0;
    // The member mask is read fresh from the controller, not from the System page.
    if (link_.modbus_read(link_.active_node(), reg::kGroupMembers.segment,
                          reg::kGroupMembers.offset, 1, &mask) == 0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return;
    }
    // A channel outside the group saves only itself; its save has already happened.
    if ((mask >> selected & 1) == 0) {
        ui_.message(format_text("CH%d is not group member, Save itself only.", selected + 1),
                    "Warning", MessageIcon::Warning);
        return;
    }
    std::string members;
    for (int c = 0; c < reg::kChannels; ++c)
        if (mask >> c & 1) members += format_text("CH%d ", c + 1);
    if (!ui_.ask_yes_no(format_text("Apply current TEC setting (exclude temperature sensor channel "
                                    "and gradient position value) to %s ?",
                                    members.c_str()),
                        "Warning"))
        return;
    bool all_applied = true;
    for (int c = 0; c < reg::kChannels; ++c) {
        // The selected channel is skipped because save already wrote and stored it.
        if ((mask >> c & 1) == 0 || c == selected) continue;
        // Registers 90.. of a member (its calibration marker and points) stay its own.
        const bool applied =
            merge_into(c, values.include_pid, values.include_model, nullptr) &&
            write_block(c, reg::kChannelFirstPart) &&
            link_.modbus_write_single_reg(link_.active_node(), reg::kApply.segment,
                                          reg::kApply.offset, reg::kApplySettings) != 0 &&
            link_.AccessEEPROM(SegmentMode::Save, segment_of(c)) != 0;
        // A failing member does not stop the others; one warning covers all failures.
        all_applied = all_applied && applied;
    }
    if (!all_applied) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return;
    }
    ui_.message(format_text("New setting had applied to %s", members.c_str()), "info",
                MessageIcon::Information);
}

void TecActions::import_object_model() {
    const std::optional<std::string> path = ui_.open_file_name(
        "Open", log_folder_() + "Object model*", "Object Model File(*.CSV,*.OMF)|*.CSV;*.OMF");
    if (!path) return;
    std::FILE* file = std::fopen(path->c_str(), "rb");
    if (file == nullptr) {
        ui_.message(format_text("Can't open %s ?", path->c_str()), "Warning", MessageIcon::Warning);
        return;
    }
    std::vector<char> line(2048, '\0');
    const bool got_line = read_text_line(line.data(), file) != 0;
    std::fclose(file);
    ObjectModel model;
    // A file whose first line could not be read is parsed as "" and reported as empty.
    const std::string error = parse_object_model(got_line ? line.data() : "", model);
    if (!error.empty()) {
        ui_.message(
            format_text("%s is not an object model file: %s.", path->c_str(), error.c_str()),
            "Warning", MessageIcon::Warning);
        return;
    }
    // The model replaces only the fields. The calibration resets to defaults, and nothing reaches
    // the controller until Save.
    values.model = model;
    values.calibration = kDefaultCalibration;
    ui_.message(format_text("All setting load from File: %s ", path->c_str()), "info",
                MessageIcon::Information);
}

void TecActions::calculate_vdt() {
    // The absolute temperature is used, so the sign of the entered temperature never matters.
    const double v = values.calc_voltage, t = std::fabs(values.calc_temperature);
    if (t == 0) return;  // no temperature step: no voltage per degree to derive
    // The result is never positive. Example: v = -10 and t = 20 give -0.5; in heater mode v = 10
    // and t = 50 give -2.
    values.volts_per_degree = values.heater_mode() ? -(v * v / t) : -(std::fabs(v) / t);
}

}  // namespace kqr
