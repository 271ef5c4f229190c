#pragma once

// The FAN page's values and operations on the fan blocks of segment 46.

#include <array>
#include <cstdint>
#include <memory>

#include "link/register_map.h"

namespace kqr {

class Link;
class UiServices;

using FanBlock = std::array<std::uint16_t, reg::kFanRegisters>;

constexpr int kFanModes = 5;
constexpr int kFanHiddenMode = 2;  // the resistor-heater mode is never offered
constexpr int kFanDutySteps = 11;  // 0 %, 10 % ... 100 %

// This page's sensor decoding: c below 10, else c - 6.
int fan_sensor_position(std::uint16_t code);

// The FAN page's values ("field values").
struct FanValues {
    std::array<FanBlock, reg::kFans> blocks{};  // as last read
    bool loaded = false;
    int fan = 0;
    int sensor = 0;  // list position of the 26 sensor choices
    int mode = 0;    // control mode value 0..4
    double target = 40, kp = 50, ti = 10, td = 2;
    int hysteresis = 2;  // C, 1..10
    int max_duty = 0;    // steps of 10 %
    double duty = 0;     // %, read only
    int rpm = 0;         // read only
};

// The FAN page's operations on the fan blocks of segment 46.
class FanActions {
  public:
    FanActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {}

    FanValues values;

    // Load of the selected fan; false when the controller did not answer (the
    // fan whose values are shown stays selected).
    bool load();
    // A new fan in the selector: loads it, or keeps the one shown.
    bool select_fan(int fan);
    // "Save Setting" after the question; false when not saved, or when the
    // selected fan's values were never loaded.
    bool save();
    // "Check": duty and speed of the selected fan.
    void status();

  private:
    Link& link_;
    UiServices& ui_;
    int shown_fan_ = 0;  // the fan whose block the values were loaded from
};

}  // namespace kqr
