#pragma once

// The TEC page's values and operations on the six channel blocks, and the
// object model file's line.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/register_map.h"

namespace kqr {

class Link;
class UiServices;

using ChannelBlock = std::array<std::uint16_t, reg::kChannelRegisters>;

// Control option check boxes, flag bits 4..10 of channel register 20.
constexpr int kTecFlagCount = 7;
constexpr int kTecFirstFlagBit = 4;
constexpr int kHeaterFlag = 5;  // "Resistor Heater mode", bit 9
// Flag bits the page does not own; they go back as read.
constexpr std::uint16_t kTecKeptFlags = 0xF00F;

// Sensor register value to list position (codes 10..15 fall on D1..D6, 31 and
// up on D16) and back.
int tec_sensor_position(std::uint16_t code);
std::uint16_t tec_flags(std::uint16_t read, const std::array<bool, kTecFlagCount>& boxes);

// The object thermal model of an object model file's first line.
struct ObjectModel {
    double weight = 0, specific_heat = 0, r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, c2 = 0,
           sensor_delay = 0;
};
// Nine values, or the older six (weight, heat, R1, R2, R3, delay; R4 = R5 =
// 10000, C2 = 0.01). Empty when taken, else why the line is not a model.
std::string parse_object_model(const std::string& line, ObjectModel& model);

// The TEC page's values ("field values").
struct TecValues {
    std::array<ChannelBlock, reg::kChannels> blocks{};  // as last read
    bool loaded = false;
    int channel = 0;
    int control_target = 0;  // 0 main sensor, 1 object model
    double max_cooling = 0, max_heating = 0, current_limit = 0;
    double kp = 0, ti = 0, td = 0, sensor_delay = 0, volts_per_degree = 0;
    ObjectModel model;
    std::array<bool, kTecFlagCount> flags{};
    int main_sensor = 0, lid_sensor = 0, heatsink_sensor = 0, object_sensor = 0;  // positions
    int anti_windup = 0;
    double stable_criteria = 0, gradient = 0, autotune_voltage = 0;
    int proximity = 0, pre_emphasis = 0, slow_approach = 0;
    double setpoint_boundary = 0;
    std::array<double, 6> calibration{};  // Cal 1 model, Cal 1 true, ... Cal 3 true
    bool include_pid = false;
    bool include_model = false;
    double calc_voltage = 0, calc_temperature = 0;

    bool heater_mode() const { return flags[kHeaterFlag]; }
};

// The TEC page's operations on the six channel blocks.
class TecActions {
  public:
    TecActions(Link& link, UiServices& ui, std::function<std::string()> log_folder);

    TecValues values;

    // "Load TEC Setting": the selected channel; false when the controller did not
    // answer (the channel whose values are shown stays selected).
    bool load();
    // A new channel in the selector: loads it, or keeps the one shown.
    bool select_channel(int channel);
    // "Save Setting"; false when the controller did not take it all, or when the
    // selected channel's values were never loaded.
    bool save();
    // "Save common setting to same group".
    void group_save();
    // "Import object Model": fills the model fields, writes nothing.
    void import_object_model();
    // "Cal VDT".
    void calculate_vdt();

  private:
    void show_block(const ChannelBlock& b);
    bool refuse_load();
    // The page's values into a fresh read of the channel's first part: every
    // field, or with `since` only the fields that differ from it.
    bool merge_into(int channel, bool take_pid, bool take_model, const TecValues* since);
    bool write_block(int channel, int count);
    double calc_temperature_for(double voltage) const;

    Link& link_;
    UiServices& ui_;
    std::function<std::string()> log_folder_;
    int shown_channel_ = 0;  // the channel whose block the values were loaded from
    TecValues loaded_;       // the values as the controller held them at the load or save
};

}  // namespace kqr
