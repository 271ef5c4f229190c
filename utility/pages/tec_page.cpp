/*
 * Loads one TEC channel's register block from the controller over the link, shows it in the page's
 * fields and writes edited values back. TecActions holds the working values and a snapshot,
 * loaded_, taken at each successful load. Cmenu9 builds the widgets, copies the fields into those
 * values with take_values before acting, and pushes them back with show_values. Save merges only
 * the fields changed since load into freshly read registers, writes the block, then applies and
 * stores it. Group save then copies the common settings to the other channels of the controller's
 * group. Import fills the object model from the first line of a CSV or OMF file.
 */
#include "utility/pages/tec_page.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/app/shell.h"
#include "utility/app/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings_block.h"

namespace kqr {

namespace {

namespace ch = reg::channel;

// Calibration points shown when a block carries no valid calibration marker; an imported model
// also resets the points to these.
constexpr std::array<double, 6> kDefaultCalibration = {30, 30, 60, 60, 90, 90};
// Fills the R4 and R5 slots when a model file has the older six-value layout.
constexpr double kOldModelR = 10000;
// Fills the C2 slot for the older six-value layout.
constexpr double kOldModelC2 = 0.01;
// Registers after the first part; a block is read and written in two requests, the first part and
// then this rest.
constexpr int kChannelRest = reg::kChannelRegisters - reg::kChannelFirstPart;

// Channel k's registers sit in segment kSegChannel + k, so channel 2 maps to kSegChannel + 2.
std::uint8_t segment_of(int channel) {
    return static_cast<std::uint8_t>(reg::kSegChannel + channel);
}

// Comma-separated numbers of a line; stops at the first field that is not one.
std::vector<double> line_numbers(const std::string& line, int& bad_field) {
    // Sets bad_field to the zero-based index of the first field that fails, or to -1 when none
    // does. Example: "1,2,x" gives {1, 2} with bad_field 2, and "1,2," gives {1, 2} with bad_field
    // -1.
    std::vector<double> numbers;
    bad_field = -1;
    std::size_t start = 0;
    // After the last field, start becomes size + 1 and the loop ends; an empty line breaks on its
    // first pass with no numbers.
    for (int field = 0; start <= line.size(); ++field) {
        std::size_t end = line.find(',', start);
        if (end == std::string::npos) end = line.size();
        std::string text = line.substr(start, end - start);
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' '))
            text.pop_back();
        start = end + 1;
        if (text.empty() && end == line.size()) break;  // nothing after a last comma
        char* stop = nullptr;
        errno = 0;
        const double value = std::strtod(text.c_str(), &stop);
        // A stop short of the end rejects trailing text, errno catches out-of-range values, and
        // isfinite rejects the inf and nan that strtod accepts. An empty field in the middle of a
        // line also counts as bad.
        if (text.empty() || *stop != '\0' || errno != 0 || !std::isfinite(value)) {
            bad_field = field;
            break;
        }
        numbers.push_back(value);
    }
    return numbers;
}

}  // namespace

// Maps a sensor code from the register to a list position. Codes below kSensorCodeFirstDigital
// keep their value, codes from there up to 30 shift down by 6 (30 gives 24), and any larger code
// lands on the last choice.
int tec_sensor_position(std::uint16_t code) {
    if (code < reg::kSensorCodeFirstDigital) return code;
    if (code <= 30) return code - 6;
    return kSensorChoices - 1;
}

// Starts from the bits of read that kTecKeptFlags keeps, dropping the rest. It then sets bit
// kTecFirstFlagBit + i for each checked box i. Box 0 checked sets bit kTecFirstFlagBit; an
// unchecked box adds nothing.
std::uint16_t tec_flags(std::uint16_t read, const std::array<bool, kTecFlagCount>& boxes) {
    auto flags = static_cast<std::uint16_t>(read & kTecKeptFlags);
    for (int i = 0; i < kTecFlagCount; ++i)
        if (boxes[i]) flags = static_cast<std::uint16_t>(flags | 1u << (kTecFirstFlagBit + i));
    return flags;
}

// Returns an empty string on success with model filled, otherwise an error text with model left
// untouched. A bad field is an error only when fewer than six numbers precede it; past six, the
// numbers before it are used.
std::string parse_object_model(const std::string& line, ObjectModel& model) {
    constexpr int kNewValues = 9, kOldValues = 6;
    int bad_field = -1;
    const std::vector<double> v = line_numbers(line, bad_field);
    if (bad_field >= 0 && static_cast<int>(v.size()) < kOldValues)
        return format_text("value %d of the first line is not a number", bad_field + 1);
    if (static_cast<int>(v.size()) < kOldValues)
        return line.empty() ? "the file is empty"
                            : format_text("the first line holds %d values, not 6 or 9",
                                          static_cast<int>(v.size()));
    // Nine values take the new layout only when the seventh is nonzero. "1,2,3,4,5,6,0,7,8"
    // therefore falls back to the older layout with sensor delay 6. Seven or eight values also use
    // the older layout, and the extras are ignored.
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

// Needs values.channel set. Returns false, after a warning, when the controller does not answer
// for the selected channel. In that case the fields and loaded_ are unchanged.
bool TecActions::load() {
    const std::uint8_t node = link_.active_node();
    const int c = values.channel;
    ChannelBlock first{};
    // A probe only: the first part is read to see whether the controller answers, and this copy is
    // dropped.
    if (link_.modbus_read(node, segment_of(c), 0, reg::kChannelFirstPart, first.data()) == 0)
        return refuse_load();
    // A block is taken only whole: half of one would show (and save) registers never read.
    bool selected_read = false;
    // Every channel's block is refreshed, because group save later merges into the other members'
    // blocks. A channel that fails keeps its previous block.
    for (int k = 0; k < reg::kChannels; ++k) {
        ChannelBlock b{};
        const bool read =
            link_.modbus_read(node, segment_of(k), 0, reg::kChannelFirstPart, b.data()) != 0 &&
            link_.modbus_read(node, segment_of(k), reg::kChannelFirstPart, kChannelRest,
                              b.data() + reg::kChannelFirstPart) != 0;
        if (read) values.blocks[k] = b;
        if (k == c) selected_read = read;
    }
    if (!selected_read) return refuse_load();
    show_block(values.blocks[c]);
    values.loaded = true;
    shown_channel_ = c;
    values.calc_voltage = -10;
    // The -100 is -(-10)², the same form save uses in heater mode. With 2 V per degree this gives
    // -50, or -5 outside heater mode.
    values.calc_temperature = calc_temperature_for(values.heater_mode() ? -100 : -10);
    // The snapshot that save compares against, so only fields edited since this load are written.
    loaded_ = values;
    return true;
}

bool TecActions::select_channel(int channel) {
    // The channel is set before loading so that refuse_load can put it back to the one still
    // shown.
    values.channel = channel;
    return load();
}

// Always returns false, so callers can return its result directly.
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

// Decodes a raw block into the values. Floats are read by block_float at a register offset; the
// calibration points sit two registers apart.
void TecActions::show_block(const ChannelBlock& b) {
    TecValues& v = values;
    auto f = [&b](int offset) { return static_cast<double>(block_float(b.data(), offset)); };
    // Only a register value of 1 selects the object model as the target; any other value shows as
    // the main sensor.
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
    // Box i mirrors bit kTecFirstFlagBit + i of the control flags register, the same mapping
    // tec_flags writes back.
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
    // Without the valid marker, the stored points are ignored and the defaults set above stay.
    if (b[ch::kCalibrationMarker] == ch::kCalibrationValid)
        for (int i = 0; i < 6; ++i) v.calibration[i] = f(ch::kCalibrationPoints + 2 * i);
}

// Merges the edited values into channel's block. take_pid and take_model gate the PID and model
// groups, while the limit, target and control fields are always considered. Returns false, leaving
// the block as it was, when the reread gets no answer. It changes only the in-memory block;
// write_block sends it.
bool TecActions::merge_into(int channel, bool take_pid, bool take_model, const TecValues* since) {
    ChannelBlock& b = values.blocks[channel];
    // Fresh carried-through registers (the Auto Tuning page writes Ku and Tu); with
    // no answer nothing is written, rather than a copy that may be stale or never read.
    ChannelBlock fresh = b;
    // Only the first part is reread; registers past it keep what load read.
    if (link_.modbus_read(link_.active_node(), segment_of(channel), 0, reg::kChannelFirstPart,
                          fresh.data()) == 0)
        return false;
    b = fresh;
    const TecValues& v = values;
    // With `since`, a field left as it was then keeps the register's fresh value:
    // the Auto Tuning page writes Kp, Ti and Td, and a Save here must not undo that.
    const TecValues& was = since != nullptr ? *since : v;
    // Without since, every gated field is written, whether or not it was edited.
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
        // The heat capacity register holds weight times specific heat: 50 g at 0.9 J/gC stores 45.
        // Comparing the products means a change to either factor rewrites it.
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
    // tec_flags keeps the register's masked bits, so only the box bits come from the page.
    if (every || v.flags != was.flags)
        b[ch::kControlFlags] = tec_flags(b[ch::kControlFlags], v.flags);
    return true;
}

// Writes the first part and, when count exceeds it, the rest as a second request. The second
// request is skipped if the first fails. kChannelFirstPart as count leaves the registers past the
// first part as the controller holds them.
bool TecActions::write_block(int channel, int count) {
    const std::uint8_t node = link_.active_node();
    const std::uint16_t* b = values.blocks[channel].data();
    bool written = link_.modbus_write_multiple_reg(node, segment_of(channel), 0,
                                                   reg::kChannelFirstPart, b) != 0;
    if (written && count > reg::kChannelFirstPart)
        written = link_.modbus_write_multiple_reg(node, segment_of(channel), reg::kChannelFirstPart,
                                                  kChannelRest, b + reg::kChannelFirstPart) != 0;
    return written;
}

bool TecActions::save() {
    // Recomputed before any check, so the calculation field changes even when the save is refused.
    // In heater mode, a voltage of -10 with -2 V²/C per degree gives 50.
    const double v = values.calc_voltage;
    values.calc_temperature = calc_temperature_for(values.heater_mode() ? -v * v : v);
    const int c = values.channel;
    // A channel picked but never loaded has no block read for it; saving would overwrite its
    // registers with another channel's fields.
    if (!values.loaded || c != shown_channel_) {
        ui_.message(format_text("The settings of CH%d were not loaded; nothing was saved.", c + 1),
                    "Warning", MessageIcon::Warning);
        return false;
    }
    // Passing &loaded_ writes only fields edited since load, so values that other pages wrote to
    // the controller meanwhile survive.
    if (!merge_into(c, true, true, &loaded_)) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    ChannelBlock& b = values.blocks[c];
    // Sensors and gradient are handled here rather than in merge_into, so group save never copies
    // them to other channels.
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
    // Set before applying, so a later save compares against what was written even when the apply
    // step fails.
    loaded_ = values;  // the controller holds these now
    return apply_and_store(link_, ui_, segment_of(c), reg::kApplySettings, kNoResponsePort);
}

void TecActions::group_save() {
    // The selected channel is saved in full first; its own sensors and gradient are written there.
    if (!save()) return;  // the controller stopped answering: nothing more to copy
    const int selected = values.channel;
    // Bit c of this register marks channel c as a group member. A mask of 0b0101 means CH1 and
    // CH3.
    std::uint16_t mask = 0;
    if (link_.modbus_read(link_.active_node(), reg::kGroupMembers.segment,
                          reg::kGroupMembers.offset, 1, &mask) == 0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return;
    }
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
    // Each step of a channel runs only if the previous one succeeded. A failing channel does not
    // stop the others, but it turns the final message into the warning.
    for (int c = 0; c < reg::kChannels; ++c) {
        if ((mask >> c & 1) == 0 || c == selected) continue;
        // Registers 90.. of a member (its calibration marker and points) stay its own.
        const bool applied =
            merge_into(c, values.include_pid, values.include_model, nullptr) &&
            write_block(c, reg::kChannelFirstPart) &&
            link_.modbus_write_single_reg(link_.active_node(), reg::kApply.segment,
                                          reg::kApply.offset, reg::kApplySettings) != 0 &&
            link_.AccessEEPROM(SegmentMode::Save, segment_of(c)) != 0;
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
    // The folder is asked for at each import, so a log folder changed since the page was built is
    // used.
    const std::optional<std::string> path = ui_.open_file_name(
        "Open", log_folder_() + "Object model*", "Object Model File(*.CSV,*.OMF)|*.CSV;*.OMF");
    if (!path) return;
    std::FILE* file = std::fopen(path->c_str(), "rb");
    if (file == nullptr) {
        ui_.message(format_text("Can't open %s ?", path->c_str()), "Warning", MessageIcon::Warning);
        return;
    }
    // Zero-filled, so the buffer is an empty string if nothing is written into it.
    std::vector<char> line(2048, '\0');
    const bool got_line = read_text_line(line.data(), file) != 0;
    std::fclose(file);
    ObjectModel model;
    // A file with no line parses as "", which reports the file as empty.
    const std::string error = parse_object_model(got_line ? line.data() : "", model);
    if (!error.empty()) {
        ui_.message(
            format_text("%s is not an object model file: %s.", path->c_str(), error.c_str()),
            "Warning", MessageIcon::Warning);
        return;
    }
    // Only the working values change; the controller gets the model at the next Save.
    values.model = model;
    values.calibration = kDefaultCalibration;
    ui_.message(format_text("All setting load from File: %s ", path->c_str()), "info",
                MessageIcon::Information);
}

// Derives volts per degree from the calculation fields and does nothing when the temperature is 0.
// Outside heater mode it is -|v|/|t|, so 10 V over 5 C gives -2. In heater mode it is -(v²/|t|),
// so -10 V over 5 C gives -20. The result is never positive.
void TecActions::calculate_vdt() {
    const double v = values.calc_voltage, t = std::fabs(values.calc_temperature);
    if (t == 0) return;  // no temperature step: no voltage per degree to derive
    values.volts_per_degree = values.heater_mode() ? -(v * v / t) : -(std::fabs(v) / t);
}

// Page ------------------------------------------------------------------------

namespace {

// Label, field and unit in one grid row.
void add_field(QGridLayout* grid, int r, const char* caption, QLineEdit* edit,
               const char* unit = "") {
    grid->addWidget(new QLabel(caption), r, 0);
    grid->addWidget(edit, r, 1);
    grid->addWidget(new QLabel(unit), r, 2);
}

}  // namespace

// Uses a lambda so that TecActions reads the shell's log folder at import time.
Cmenu9::Cmenu9(Shell& shell, QWidget* parent)
    : Page(shell, parent),
      actions_(std::make_unique<TecActions>(shell.link(), shell.ui(),
                                            [&shell] { return shell.log_folder(); })) {
    // The widgets must exist before show_values fills them.
    build();
    show_values();
}

Cmenu9::~Cmenu9() = default;

void Cmenu9::build() {
    auto* grid = new QGridLayout(this);
    channel_ = new QComboBox;
    channel_->setObjectName("tec_channel");
    for (int c = 1; c <= reg::kChannels; ++c) channel_->addItem(QString("CH %1").arg(c));
    auto* load = new QPushButton("Load TEC Setting");
    load->setObjectName("tec_load");
    // The Load button calls load directly and does not take the fields first, unlike Cmenu9::load.
    grid->addLayout(control_row({new QLabel("Channel Selection"), channel_, load}), 0, 0, 1, 2);
    grid->addWidget(build_limits(), 1, 0);
    grid->addWidget(build_pid(), 2, 0);
    grid->addWidget(build_sensors(), 1, 1);
    grid->addWidget(build_model(), 2, 1);

    save_ = new QPushButton("Save Setting");
    save_->setObjectName("tec_save");
    group_save_ = new QPushButton("Save common setting to same group");
    group_save_->setObjectName("tec_group_save");
    include_pid_ = new QCheckBox("Include PID value ");
    include_pid_->setObjectName("tec_include_pid");
    include_model_ = new QCheckBox("Include object model");
    include_model_->setObjectName("tec_include_model");
    grid->addLayout(control_row({save_, group_save_, include_pid_, include_model_}), 3, 0, 1, 2);
    grid->setRowStretch(4, 1);

    connect(load, &QPushButton::clicked, this, [this] { act([this] { actions_->load(); }); });
    // The fields are taken before switching, so edits to the current channel are kept in values.
    connect(channel_, &QComboBox::activated, this, [this](int channel) {
        // A refused field keeps the channel shown; so does a pick the controller does not answer.
        if (!take_values()) {
            channel_->setCurrentIndex(actions_->values.channel);
            return;
        }
        // If the new channel is refused, refuse_load has put values.channel back, and show_values
        // resets the combo to it.
        actions_->select_channel(channel);
        show_values();
    });
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_->save(); }); });
    connect(group_save_, &QPushButton::clicked, this,
            [this] { act([this] { actions_->group_save(); }); });
    // The control target and heater flag change what show_rules shows, so the fields are taken
    // first and then redrawn.
    connect(control_target_, &QComboBox::activated, this, [this] {
        if (take_values()) show_values();
    });
    connect(flags_[kHeaterFlag], &QCheckBox::clicked, this, [this] {
        if (take_values()) show_values();
    });
}

QWidget* Cmenu9::build_limits() {
    auto* box = new QGroupBox("TEC");
    auto* grid = new QGridLayout(box);
    control_target_ = new QComboBox;
    control_target_->setObjectName("tec_control_target");
    control_target_->addItems({"1-Main sensor", "2-Object (thermal model)"});
    grid->addWidget(new QLabel("Control Target"), 0, 0);
    grid->addWidget(control_target_, 0, 1, 1, 2);
    // Kept as members so show_rules can hide the whole cooling row in heater mode.
    max_cooling_label_ = new QLabel("Max Cooling voltage");
    max_cooling_ = named_field("tec_max_cooling");
    max_cooling_unit_ = new QLabel("V (>=0V)");
    grid->addWidget(max_cooling_label_, 1, 0);
    grid->addWidget(max_cooling_, 1, 1);
    grid->addWidget(max_cooling_unit_, 1, 2);
    max_heating_ = named_field("tec_max_heating");
    current_limit_ = named_field("tec_current_limit");
    autotune_voltage_ = named_field("tec_autotune_voltage");
    stable_criteria_ = named_field("tec_stable_criteria");
    gradient_ = named_field("tec_gradient");
    setpoint_boundary_ = named_field("tec_setpoint_boundary");
    setpoint_boundary_->setVisible(false);  // loaded and saved, never shown
    add_field(grid, 2, "Max Heating voltage", max_heating_, "V (<=0V)");
    add_field(grid, 3, "Current Limit", current_limit_, "A");
    add_field(grid, 4, "Voltage for PID AutoTune", autotune_voltage_, "V");
    add_field(grid, 5, "Stable criteria", stable_criteria_, "C");
    add_field(grid, 6, "Gradient position*", gradient_, "(0--1.0)");
    return box;
}

QWidget* Cmenu9::build_pid() {
    auto* box = new QGroupBox("PID");
    auto* grid = new QGridLayout(box);
    kp_ = named_field("tec_kp");
    ti_ = named_field("tec_ti");
    td_ = named_field("tec_td");
    sensor_delay_ = named_field("tec_sensor_delay");
    vdt_ = named_field("tec_vdt");
    // Filled by Cal VDT or by load, and read back by take_values like any other field.
    vdt_->setReadOnly(true);
    add_field(grid, 0, "Kp", kp_);
    add_field(grid, 1, "Ti", ti_);
    add_field(grid, 2, "Td", td_);
    add_field(grid, 3, "Main sensor delay time compensation", sensor_delay_, "S");
    grid->addWidget(new QLabel("Voltage per degree"), 4, 0);
    grid->addWidget(vdt_, 4, 1);
    // Kept so show_rules can switch the unit to V^2/C in heater mode.
    vdt_unit_ = new QLabel("V/C");
    grid->addWidget(vdt_unit_, 4, 2);

    auto* calc = new QGroupBox("Caculate voltage per degree");
    calc_voltage_ = named_field("tec_calc_voltage");
    calc_temperature_ = named_field("tec_calc_temperature");
    auto* cal_vdt = new QPushButton("Cal VDT");
    cal_vdt->setObjectName("tec_cal_vdt");
    auto* calc_row = new QHBoxLayout(calc);
    for (QWidget* w : {static_cast<QWidget*>(calc_voltage_), static_cast<QWidget*>(new QLabel("V")),
                       static_cast<QWidget*>(calc_temperature_),
                       static_cast<QWidget*>(new QLabel("C")), static_cast<QWidget*>(cal_vdt)})
        calc_row->addWidget(w);
    grid->addWidget(calc, 5, 0, 1, 3);

    const char* captions[kTecFlagCount] = {
        "Enable anti-windup control",    "Slowly approaching ",     "Positional pid algorithm",
        "Full PID ,  unchecked: P only", "Enhance offset control ", "Resistor Heater mode",
        "Enable Curve Ramping "};
    // Caption i belongs to bit kTecFirstFlagBit + i, and each box's object name carries that bit
    // number.
    for (int i = 0; i < kTecFlagCount; ++i) {
        flags_[i] = new QCheckBox(captions[i]);
        flags_[i]->setObjectName(QString("tec_flag_%1").arg(kTecFirstFlagBit + i));
    }
    anti_windup_ = named_field("tec_anti_windup", 50);
    slow_approach_ = named_field("tec_slow_approach", 50);
    // The first two flags share a row with the values they use; the others take one row each from
    // row 8.
    grid->addLayout(control_row({flags_[0], anti_windup_, new QLabel("C")}), 6, 0, 1, 3);
    grid->addLayout(control_row({flags_[1], slow_approach_, new QLabel("S")}), 7, 0, 1, 3);
    for (int i = 2; i < kTecFlagCount; ++i) grid->addWidget(flags_[i], 6 + i, 0, 1, 3);
    connect(cal_vdt, &QPushButton::clicked, this,
            [this] { act([this] { actions_->calculate_vdt(); }); });
    return box;
}

QWidget* Cmenu9::build_sensors() {
    auto* box = new QGroupBox("Temperature Sensor");
    auto* grid = new QGridLayout(box);
    main_sensor_ = sensor_list("tec_main_sensor");
    heatsink_sensor_ = sensor_list("tec_heatsink_sensor");
    lid_sensor_ = sensor_list("tec_lid_sensor");
    object_sensor_ = sensor_list("tec_object_sensor");
    // The object sensor list names the board sensor by where it sits.
    object_sensor_->setItemText(reg::kSensorCodeTAdc, "T_PCB");
    heatsink_label_ = new QLabel("Heatsink Sensor");
    grid->addWidget(new QLabel("Main Sensor"), 0, 0);
    grid->addWidget(main_sensor_, 0, 1);
    grid->addWidget(heatsink_label_, 1, 0);
    grid->addWidget(heatsink_sensor_, 1, 1);
    // Holds the lid and object selectors, so show_rules can hide them together when the target is
    // the main sensor.
    object_selectors_ = new QWidget;
    auto* object_grid = new QGridLayout(object_selectors_);
    object_grid->setContentsMargins(0, 0, 0, 0);
    object_grid->addWidget(new QLabel("Lid Sensor"), 0, 0);
    object_grid->addWidget(lid_sensor_, 0, 1);
    object_grid->addWidget(new QLabel("Object Sensor **"), 1, 0);
    object_grid->addWidget(object_sensor_, 1, 1);
    auto* note = new QLabel(
        "** Object Sensor is not used in any control  loop, only use to  check the object real "
        "temperature during development stage. ");
    note->setWordWrap(true);
    object_grid->addWidget(note, 2, 0, 1, 2);
    grid->addWidget(object_selectors_, 2, 0, 1, 2);
    return box;
}

QWidget* Cmenu9::build_model() {
    auto* holder = new QWidget;
    // Page 0 is the model group and page 1 is a blank cover. show_rules finds this layout through
    // the group's parent, which is holder.
    auto* stack = new QStackedLayout(holder);
    auto* box = new QGroupBox("Object  thermal Model");
    model_group_ = box;
    auto* grid = new QGridLayout(box);
    // Wide enough for a fitted value such as 3639.9 beside the calibration columns.
    auto model_field = [](const QString& name) {
        QLineEdit* edit = named_field(name);
        edit->setMinimumWidth(70);
        return edit;
    };
    weight_ = model_field("tec_object_weight");
    heat_capacity_ = model_field("tec_heat_capacity");
    add_field(grid, 0, "Object weight", weight_, "g");
    add_field(grid, 1, "Object heat capcity", heat_capacity_, "J/gC");
    for (int i = 0; i < 5; ++i) {
        resistances_[i] = model_field(QString("tec_r%1").arg(i + 1));
        grid->addWidget(new QLabel(QString("R%1").arg(i + 1)), 2 + i, 0);
        grid->addWidget(resistances_[i], 2 + i, 1);
        grid->addWidget(new QLabel("C/W"), 2 + i, 2);
    }
    c2_ = model_field("tec_c2");
    model_delay_ = model_field("tec_model_delay");
    pre_emphasis_ = model_field("tec_pre_emphasis");
    proximity_ = model_field("tec_proximity");
    add_field(grid, 7, "C2", c2_, "J/C");
    add_field(grid, 8, "Sensor Delay", model_delay_, "S");
    add_field(grid, 9, "Pre-emphasis", pre_emphasis_, "C");
    add_field(grid, 10, "Proximity", proximity_, "C");
    grid->addWidget(new QLabel("Model"), 0, 4);
    grid->addWidget(new QLabel("True"), 0, 5);
    for (int i = 0; i < 3; ++i) {
        grid->addWidget(new QLabel(QString("Cal %1").arg(i + 1)), 1 + i, 3);
        for (int k = 0; k < 2; ++k) {
            // Calibration index 2i is the model column of row i and 2i + 1 its true column,
            // matching the order in values.calibration.
            calibration_[2 * i + k] =
                named_field(QString("tec_cal_%1_%2").arg(i + 1).arg(k == 0 ? "model" : "true"), 60);
            grid->addWidget(calibration_[2 * i + k], 1 + i, 4 + k);
        }
        grid->addWidget(new QLabel("C"), 1 + i, 6);
    }
    auto* import = new QPushButton("Import object Model");
    import->setObjectName("tec_import_model");
    grid->addWidget(import, 5, 3, 1, 4);
    model_cover_ = new QWidget;  // the blank panel over the group while the model is unused
    stack->addWidget(box);
    stack->addWidget(model_cover_);
    connect(import, &QPushButton::clicked, this,
            [this] { act([this] { actions_->import_object_model(); }); });
    return holder;
}

void Cmenu9::load() {
    // The result is ignored: the load replaces the fields anyway.
    take_values();  // a refused field keeps its last good value; the loader goes on
    actions_->load();
    show_values();
}

bool Cmenu9::take_values() {
    // Works on a copy, so a refused field leaves the stored values whole.
    TecValues v = actions_->values;
    FieldReader read(shell_.ui());
    v.control_target = control_target_->currentIndex();
    read.number(*max_cooling_, v.max_cooling);
    read.number(*max_heating_, v.max_heating);
    read.number(*current_limit_, v.current_limit);
    read.number(*autotune_voltage_, v.autotune_voltage);
    read.number(*stable_criteria_, v.stable_criteria);
    // Gradient position is held to 0–1. The integer fields below are held to 0–65535 because each
    // is written as one 16-bit register.
    read.number(*gradient_, v.gradient, 0, 1);
    read.number(*setpoint_boundary_, v.setpoint_boundary);
    read.number(*kp_, v.kp);
    read.number(*ti_, v.ti);
    read.number(*td_, v.td);
    read.number(*sensor_delay_, v.sensor_delay);
    read.number(*vdt_, v.volts_per_degree);
    read.number(*calc_voltage_, v.calc_voltage);
    read.number(*calc_temperature_, v.calc_temperature);
    read.integer(*anti_windup_, v.anti_windup, 0, 65535);
    read.integer(*slow_approach_, v.slow_approach, 0, 65535);
    read.number(*weight_, v.model.weight);
    read.number(*heat_capacity_, v.model.specific_heat);
    double* r[5] = {&v.model.r1, &v.model.r2, &v.model.r3, &v.model.r4, &v.model.r5};
    for (int i = 0; i < 5; ++i) read.number(*resistances_[i], *r[i]);
    read.number(*c2_, v.model.c2);
    read.number(*model_delay_, v.model.sensor_delay);
    read.integer(*pre_emphasis_, v.pre_emphasis, 0, 65535);
    read.integer(*proximity_, v.proximity, 0, 65535);
    for (int i = 0; i < 6; ++i) read.number(*calibration_[i], v.calibration[i]);
    // The checkboxes and lists cannot hold bad input; they are taken only once every typed field
    // passed.
    if (!read.ok()) return false;
    for (int i = 0; i < kTecFlagCount; ++i) v.flags[i] = flags_[i]->isChecked();
    v.main_sensor = main_sensor_->currentIndex();
    v.lid_sensor = lid_sensor_->currentIndex();
    v.heatsink_sensor = heatsink_sensor_->currentIndex();
    v.object_sensor = object_sensor_->currentIndex();
    v.include_pid = include_pid_->isChecked();
    v.include_model = include_model_->isChecked();
    actions_->values = v;
    return true;
}

void Cmenu9::show_values() {
    const TecValues& v = actions_->values;
    // Sets the combo from values.channel, which also restores it after a refused channel switch.
    channel_->setCurrentIndex(v.channel);
    control_target_->setCurrentIndex(v.control_target);
    max_cooling_->setText(field_text(v.max_cooling));
    max_heating_->setText(field_text(v.max_heating));
    current_limit_->setText(field_text(v.current_limit));
    autotune_voltage_->setText(field_text(v.autotune_voltage));
    stable_criteria_->setText(field_text(v.stable_criteria));
    gradient_->setText(field_text(v.gradient));
    setpoint_boundary_->setText(field_text(v.setpoint_boundary));
    kp_->setText(field_text(v.kp));
    ti_->setText(field_text(v.ti));
    td_->setText(field_text(v.td));
    sensor_delay_->setText(field_text(v.sensor_delay));
    vdt_->setText(field_text(v.volts_per_degree));
    calc_voltage_->setText(field_text(v.calc_voltage));
    calc_temperature_->setText(field_text(v.calc_temperature));
    anti_windup_->setText(QString::number(v.anti_windup));
    slow_approach_->setText(QString::number(v.slow_approach));
    weight_->setText(field_text(v.model.weight));
    heat_capacity_->setText(field_text(v.model.specific_heat));
    const double r[5] = {v.model.r1, v.model.r2, v.model.r3, v.model.r4, v.model.r5};
    for (int i = 0; i < 5; ++i) resistances_[i]->setText(field_text(r[i]));
    c2_->setText(field_text(v.model.c2));
    model_delay_->setText(field_text(v.model.sensor_delay));
    pre_emphasis_->setText(QString::number(v.pre_emphasis));
    proximity_->setText(QString::number(v.proximity));
    for (int i = 0; i < 6; ++i) calibration_[i]->setText(field_text(v.calibration[i]));
    for (int i = 0; i < kTecFlagCount; ++i) flags_[i]->setChecked(v.flags[i]);
    main_sensor_->setCurrentIndex(v.main_sensor);
    lid_sensor_->setCurrentIndex(v.lid_sensor);
    heatsink_sensor_->setCurrentIndex(v.heatsink_sensor);
    object_sensor_->setCurrentIndex(v.object_sensor);
    include_pid_->setChecked(v.include_pid);
    include_model_->setChecked(v.include_model);
    // Saving needs a successful load, so both save buttons stay disabled until then.
    save_->setEnabled(v.loaded);
    group_save_->setEnabled(v.loaded);
    show_rules();
}

// Visibility by control target, captions by heater mode.
void Cmenu9::show_rules() {
    const TecValues& v = actions_->values;
    const bool model = v.control_target == 1;
    // Relies on build_model having given the model group's parent a QStackedLayout.
    static_cast<QStackedLayout*>(model_group_->parentWidget()->layout())
        ->setCurrentWidget(model ? model_group_ : model_cover_);
    object_selectors_->setVisible(model);
    const bool heater = v.heater_mode();
    max_cooling_label_->setVisible(!heater);
    max_cooling_->setVisible(!heater);
    max_cooling_unit_->setVisible(!heater);
    heatsink_label_->setText(heater ? "Environment Sensor" : "Heatsink Sensor");
    // Matches calculate_vdt, which squares the voltage in heater mode.
    vdt_unit_->setText(heater ? "V^2/C" : "V/C");
}

}  // namespace kqr
