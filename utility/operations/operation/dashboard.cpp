/*
 * Polls the active controller each time Dashboard::poll runs and turns the registers it reads into
 * display texts and lamp colours in DashboardValues, then asks the host to show them. A poll first
 * reports new push messages and, every kFlushEveryPolls calls, asks the host to flush the push
 * log. It then probes the firmware version at the broadcast node and reads the analog sensor
 * block. After that come the live block, the lamp and status words, the GPIO levels and one group
 * of digital sensors. Consecutive failures of the probe or the sensor block are counted, and past
 * kFailureLimit the host disconnects or rescans. The free helpers format single values and need no
 * Dashboard.
 */
#include "utility/operations/operation/dashboard.h"

#include <bit>
#include <cmath>
#include <cstdio>

#include "link/link.h"
#include "link/register_map.h"

namespace kqr {

static_assert(std::endian::native == std::endian::little,
              "register images are read in place as little-endian words and floats");

namespace {

// The 0.5 tolerance means a reading within half a unit of a marker value shows as that marker's
// text instead of a number.
bool near(float value, float special) {
    return std::fabs(value - special) < 0.5f;
}

template <typename... Args>
std::string format(const char* pattern, Args... args) {
    // snprintf truncates anything longer than 63 characters and always terminates the buffer, so
    // the returned string is at most 63 characters.
    char text[64];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// Positions of the values in the live block, in floats.
constexpr int kLiveVoltage = reg::live::kVoltage / 2;
// Each float spans two 16-bit registers, so register offset 8 becomes float index 4; channel j's
// value sits at that index plus j, because the six channels' values lie side by side.
constexpr int kLiveCurrent = reg::live::kCurrent / 2;
constexpr int kLiveTemperature = reg::live::kTemperature / 2;
constexpr int kLiveTMcu = reg::live::kTMcu / 2;
constexpr int kLiveSupply = reg::live::kSupplyVoltage / 2;
constexpr int kLivePower = reg::live::kPower / 2;
constexpr int kLiveHeatSink = reg::live::kHeatSink / 2;

constexpr int kAnalogBlockFloats = 10;  // A1..A8, T_ADC, T_MCU
// Group g covers the sensors numbered 4g+1 to 4g+4.
constexpr int kDigitalGroupSize = 4;

}  // namespace

// The markers are tested in this order and the first match wins; an empty result means the value
// is a real reading.
std::string sensor_special(float value) {
    if (near(value, reg::kTempOpen)) return "OPEN";
    if (near(value, reg::kTempShorted)) return "SHORT";
    if (near(value, reg::kTempNotAvailable)) return "N.A";
    return "";
}

std::string sensor_text(float value) {
    const std::string special = sensor_special(value);
    // For example, 25.5 gives "  25.5000 C".
    return special.empty() ? format("%9.4f C", value) : special;
}

// Reads the whole live block in one request; when modbus_read returns zero there was no answer and
// out is left untouched.
bool read_channel_readings(Link& link, std::uint8_t node, std::array<ChannelReadings, 6>& out) {
    std::array<float, reg::kLiveBlockCount / 2> live{};
    if (link.modbus_read(node, reg::kLiveBlock.segment, reg::kLiveBlock.offset,
                         reg::kLiveBlockCount, live.data()) == 0)
        return false;
    for (int j = 0; j < reg::kChannels; ++j)
        out[j] = {live[kLiveTemperature + j], live[kLiveVoltage + j], live[kLiveCurrent + j],
                  live[kLiveHeatSink + j]};
    return true;
}

std::string digital_sensor_text(int number, float value) {
    // Only the open marker is recognised here; values near the shorted or not-available markers
    // print as numbers.
    if (near(value, reg::kTempOpen)) return format("D%-2d   N.A", number);
    return format("D%-2d %9.4f C", number, value);
}

Lamp channel_lamp(std::uint16_t lamp_word, int channel) {
    static constexpr Lamp kColours[] = {Lamp::Grey, Lamp::Blue, Lamp::Green, Lamp::Red};
    // Each channel takes two bits, with channel 0 in bits 0-1. Lamp word 0x0024 gives Grey for
    // channel 0, Blue for channel 1 ((0x24>>2)&3 = 1) and Green for channel 2 ((0x24>>4)&3 = 2).
    return kColours[(lamp_word >> (2 * channel)) & 3];
}

std::uint16_t expected_status_mask(std::uint16_t enable_mask, std::uint16_t board_mask) {
    // The low six bits keep the channels that are both enabled and installed, and bits 8-15 are
    // always required. Enable 0x3F with board 0x07 gives 0xFF07; bits 3-5 are then clear, so bit 9
    // is dropped and the result is 0xFD07.
    std::uint16_t m = (enable_mask & board_mask & 0x3F) | 0xFF00;
    // A gate driver whose three channels are all off need not report working.
    if ((m & 0x07) == 0) m &= ~(1u << 8);
    if ((m & 0x38) == 0) m &= ~(1u << 9);
    return m;
}

std::string gpio_text(std::uint16_t levels) {
    std::string text;
    // Bit k is shown as GPIO k+1, so levels 0x05 gives "1H 2L 3H 4L 5L 6L".
    for (int k = 0; k < 6; ++k) {
        if (k > 0) text += ' ';
        text += static_cast<char>('1' + k);
        text += (levels >> k) & 1 ? 'H' : 'L';
    }
    return text;
}

void Dashboard::poll() {
    // busy_ is set for the length of the poll and cleared on every return path below, so a nested
    // call returns at once.
    if (!link_.is_open() || host_.pause_polling() || link_.command_log_on() || busy_) return;
    busy_ = true;

    const int pending = link_.pending_push_count();
    values_.push_count = pending;
    // The status line is refreshed only when the pending count changes.
    if (pending != last_push_count_) {
        last_push_count_ = pending;
        values_.status_line = link_.latest_push_message();
        host_.show_fields();
    }

    if (++poll_counter_ >= kFlushEveryPolls) {
        poll_counter_ = 0;
        host_.flush_push_log();
    }

    const std::uint8_t node = host_.active_node();

    std::uint16_t version = 0;
    // Only the answer matters here: a reply from the broadcast node counts as proof that the link
    // is alive, and the version value is not used.
    if (link_.modbus_read(reg::kBroadcastNode, reg::kFirmwareVersion.segment,
                          reg::kFirmwareVersion.offset, 1, &version) == 0) {
        // The counter stops at kFailureLimit, so the 11th failure in a row disconnects, and so
        // does every later failure until a read succeeds.
        if (probe_failures_ < kFailureLimit)
            ++probe_failures_;
        else
            host_.disconnect_port();
        busy_ = false;
        return;
    }
    probe_failures_ = 0;

    std::array<float, kAnalogBlockFloats> sensors{};
    // Reads A1..A8, T_ADC and T_MCU as 20 registers, two per float.
    if (link_.modbus_read(node, reg::kSegSensorTemperatures, 0, 2 * kAnalogBlockFloats,
                          sensors.data()) == 0) {
        // On the 11th failure in a row the host rescans the bus and the count starts again.
        if (block_failures_ < kFailureLimit) {
            ++block_failures_;
        } else {
            host_.rescan_nodes();
            block_failures_ = 0;
            host_.show_fields();
        }
        busy_ = false;
        return;
    }
    // Only the analog inputs get texts; the remaining entries serve only as an ambient source.
    for (int i = 0; i < reg::kAnalogInputs; ++i)
        values_.analog[i] = format("A%d %s", i + 1, sensor_text(sensors[i]).c_str());

    block_failures_ = 0;
    const int ambient_code = host_.ambient_sensor();
    // Codes 0..9 reuse the value just read. Any other code below kSensorCodeCount is read on its
    // own, and a failed read leaves ambient_ at its last value.
    if (ambient_code >= 0 && ambient_code < kAnalogBlockFloats)
        ambient_ = sensors[ambient_code];
    else if (ambient_code < reg::kSensorCodeCount)
        link_.modbus_read(node, reg::kSegSensorTemperatures,
                          reg::sensor_temperature_offset(ambient_code), 2, &ambient_);

    // Channels and the status lamp update only when the live block answered; GPIO and digital
    // texts are read either way.
    if (link_.modbus_read(node, reg::kLiveBlock.segment, reg::kLiveBlock.offset,
                          reg::kLiveBlockCount, live_.data()) != 0) {
        show_channels();
        show_status_lamp();
    }
    show_gpio();
    show_digital();

    host_.show_fields();
    busy_ = false;
}

void Dashboard::show_channels() {
    const std::uint8_t node = host_.active_node();
    link_.modbus_read(node, reg::kChannelLamps.segment, reg::kChannelLamps.offset, 1, &lamp_word_);
    for (int j = 0; j < reg::kChannels; ++j) {
        values_.channel_lamp[j] = channel_lamp(lamp_word_, j);
        // Channel j's values are found at each block index plus j.
        values_.channel_temperature[j] = "T  " + sensor_text(live_[kLiveTemperature + j]);
        values_.channel_voltage[j] = format(" %+8.3f V", live_[kLiveVoltage + j]);
        values_.channel_current[j] = format(" %+8.3f A", live_[kLiveCurrent + j]);
        values_.channel_heat_sink[j] = "HS " + sensor_text(live_[kLiveHeatSink + j]);
    }
    values_.t_mcu = format("%9.4f C", live_[kLiveTMcu]);
    values_.psu_v = format("%9.3f V", live_[kLiveSupply]);
    values_.power = format("%9.3f W", live_[kLivePower]);
    values_.t_amb = sensor_text(ambient_);
}

void Dashboard::show_status_lamp() {
    const std::uint8_t node = host_.active_node();
    link_.modbus_read(node, reg::kSystemStatus.segment, reg::kSystemStatus.offset, 1,
                      &status_word_);
    link_.modbus_read(node, reg::kSegSystem, reg::sys::kChannelEnable, 1, &enable_mask_);
    link_.modbus_read(node, reg::kSegBoard, reg::board::kInstalledChannels, 1, &board_mask_);
    const std::uint16_t m = expected_status_mask(enable_mask_, board_mask_);
    values_.connection_lamp = (status_word_ & m) == m ? Lamp::Green : Lamp::Red;
    // Reached only after the live block answered, so the probe count restarts.
    probe_failures_ = 0;
}

void Dashboard::show_gpio() {
    link_.modbus_read(host_.active_node(), reg::kSegSystem, reg::sys::kGpioInputs, 1,
                      &gpio_levels_);
    values_.gpio = gpio_text(gpio_levels_);
}

void Dashboard::show_digital() {
    const int group = host_.digital_group();
    std::array<float, kDigitalGroupSize> digital{};
    // Group g starts at sensor code kSensorCodeFirstDigital + 4g; group 2 yields sensors numbered
    // 9 to 12.
    const auto offset =
        reg::sensor_temperature_offset(reg::kSensorCodeFirstDigital + kDigitalGroupSize * group);
    // On no answer the previous digital texts stay and the probe count is not reset.
    if (link_.modbus_read(host_.active_node(), reg::kSegSensorTemperatures, offset,
                          2 * kDigitalGroupSize, digital.data()) == 0)
        return;
    for (int s = 0; s < kDigitalGroupSize; ++s)
        values_.digital[s] = digital_sensor_text(kDigitalGroupSize * group + s + 1, digital[s]);
    probe_failures_ = 0;
}

}  // namespace kqr
