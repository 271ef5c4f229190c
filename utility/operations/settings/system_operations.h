#pragma once

// The System page's values and operations: the GPIO configuration words and
// the block read-modify-write of segment 30.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "link/serial_port.h"

namespace kqr {

class Link;
class UiServices;

constexpr int kGpioCount = 6;
constexpr int kGpioModes = 8;

// Fields of one GPIO configuration word.
struct GpioConfig {
    int mode = 0;     // 0..7, the mode list
    int channel = 0;  // 0..5 "Channel n", 6 "Group"
    int profile = 0;  // 0..15, mode 2 only
    bool push_pull = true;
    bool normal_polarity = true;
    bool operator==(const GpioConfig&) const = default;
};
// Mode 0 carries no list value: the lists keep what `shown` holds.
GpioConfig decode_gpio(std::uint16_t word, GpioConfig shown = {});
std::uint16_t encode_gpio(const GpioConfig& gpio);

// Which GPIO controls a mode shows.
struct GpioVisibility {
    bool polarity, output_type, channel, profile, level;
};
GpioVisibility gpio_visibility(int mode);

// The System page's values ("field values").
struct SystemValues {
    std::array<std::uint16_t, reg::kSystemRegisters> block{};  // as last loaded
    bool loaded = false;
    std::uint16_t channels_present = 0x3F;

    double current_limit = 0;
    std::string pid_interval = "100";  // editable list text
    std::string log_control;           // hex text of the power-on push word
    double tec_shutdown = 0;
    double heatsink_shutdown = 0;
    int voltage_ramp = 5;
    int debounce = 0;
    double adc_gain_ratio = 0;
    int filter = 1;     // list index of "8", "12", "16", "24"
    int data_port = 2;  // "TTL UART", "RS485 Port", "USB CDC"
    int ambient = 0;    // list position of the 26 sensor choices
    double log_interval = 0;
    bool auto_compensation = false;
    double compensation_constant = 0;
    bool no_integrity_check = false;
    std::array<bool, reg::kChannels> group{true, true, true, true, true, true};
    std::array<bool, reg::kChannels> enable{};
    int gpio = 0;  // selected GPIO, 0..5
    GpioConfig gpio_config;
    bool expert = false;
};

// The System page's operations: block read-modify-write of segment 30.
class SystemActions {
  public:
    SystemActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {}

    SystemValues values;

    // Loader; false when the block could not be read (fields unchanged).
    bool load();
    // "Save Setting": the fields changed since the load over a fresh read of the
    // block; false when the controller did not take it all or nothing was loaded.
    bool save();
    // Shows the word of the GPIO now selected (its edits are not kept).
    void select_gpio(int gpio);
    // "0" / "1": the selected GPIO's output level, written at once.
    void set_gpio_level(bool high);
    bool gpio_level() const;

    // Sensor code of the ambient sensor, what the dashboard shows as T_AMB.
    int ambient_sensor_code() const;

  private:
    void show_block();
    void take_changes_into_block();

    Link& link_;
    UiServices& ui_;
    SystemValues loaded_;  // the values as the last load showed them
};

}  // namespace kqr
