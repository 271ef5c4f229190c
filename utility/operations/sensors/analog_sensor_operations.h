#pragma once

// The Analog Sensor page's values and operations: the eight inputs, their
// types and cables.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/sensors/analog_sensor_database_operations.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;

struct AnalogSensorValues {
    static constexpr int kNames = reg::kAnalogSensorTypes + 1;  // the database and the built-in
    static constexpr int kTypeItems = kNames + 1;               // and "Not install"
    static constexpr int kBlockRegisters = reg::kAnalogInputs * reg::kAnalogInputRecordRegisters;
    static constexpr int kGauges = 9;

    int input = 0;                  // A1..A8
    int sensor_type = 0;            // 0..19, 19 "Not install"
    int gain = 0;                   // 2^gain
    double cable_resistance = 0.3;  // ohm
    float ratio = 1.0f;
    float reported_temperature = 0;
    double sensor_resistance = 0;  // ohm
    double real_temperature = 25.0;
    int wire_gauge = 4;        // AWG28
    double wire_length = 1.4;  // m
    float wire_resistance = 0.3f;
    bool expert = false;

    std::array<std::string, kNames> names{};
    std::array<std::string, kTypeItems> type_items{};
    std::array<std::string, reg::kAnalogInputs> port_items{};
    std::array<std::uint16_t, kBlockRegisters> blocks{};
    bool save_enabled = false;
};

// The built-in type 19.
constexpr const char* kBuiltInSensorName = "Murata NCP15WF104 100K B4334";
// Ohm per metre of one conductor, AWG24..AWG32.
extern const std::array<float, AnalogSensorValues::kGauges> kWireOhmPerMetre;

// "Type:%2d : %s" for a database or built-in type, "Not install" past them.
std::string analog_type_item(int index, const std::string& name);
// "A%d: Type:%2d : %s", or "A%d: Not installed".
std::string analog_port_item(int input, int type, const std::string& name);
// The largest cable resistance the milliohm register holds.
constexpr double kMaxCableOhm = 65.535;
// Cable resistance register value: milliohm truncated toward zero.
std::uint16_t cable_milliohm(double ohm);

class AnalogSensorActions {
  public:
    AnalogSensorActions(Link& link, UiServices& ui);

    AnalogSensorValues values;

    // "Load Sensor Setting"; false (after the warning) when a type name was not answered.
    bool load();
    void select_input();
    // The type of values.sensor_type, written at once.
    void select_type();
    // The gain of values.gain, written at once.
    void select_gain();
    void report();
    // "Calibration" against values.real_temperature; true when the ratio changed.
    bool calibrate();
    void reset_ratio();
    // "Save Setting"; true when the EEPROM store was acknowledged.
    bool save();
    void calculate();

  private:
    int block() const { return values.input * reg::kAnalogInputRecordRegisters; }
    reg::Address input_register(int offset) const;
    void rebuild_port_items();

    Link& link_;
    UiServices& ui_;
};

}  // namespace kqr
