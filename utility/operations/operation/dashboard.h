#pragma once

// The live status poll of the main window: what it reads every fourth timer
// tick, the texts it makes of it, and what it does when the controller stops
// answering.

#include <array>
#include <cstdint>
#include <string>

namespace kqr {

class Link;

enum class Lamp { Grey, Blue, Green, Red };

// "OPEN", "SHORT", "N.A" for the special values, else "%9.4f C".
std::string sensor_text(float value);
// "OPEN", "SHORT", "N.A" for the special values, else empty.
std::string sensor_special(float value);

// What a channel measures, from the live block.
struct ChannelReadings {
    float temperature = 0, voltage = 0, current = 0, heat_sink = 0;
};
// The six channels' readings; false when the live block was not answered.
bool read_channel_readings(Link& link, std::uint8_t node, std::array<ChannelReadings, 6>& out);
// "D%-2d   N.A" for an absent sensor, else "D%-2d %9.4f C".
std::string digital_sensor_text(int number, float value);
// Channel lamp colour of lamp word w for channel index 0..5.
Lamp channel_lamp(std::uint16_t lamp_word, int channel);
// The status bits that must all be set for a green connection lamp.
std::uint16_t expected_status_mask(std::uint16_t enable_mask, std::uint16_t board_mask);
// "1%c 2%c 3%c 4%c 5%c 6%c" with H or L per GPIO bit.
std::string gpio_text(std::uint16_t levels);

// Everything the poll shows.
struct DashboardValues {
    std::array<Lamp, 6> channel_lamp{};
    std::array<std::string, 6> channel_temperature;
    std::array<std::string, 6> channel_voltage;
    std::array<std::string, 6> channel_current;
    std::array<std::string, 6> channel_heat_sink;
    std::array<std::string, 8> analog;
    std::array<std::string, 4> digital;
    std::string t_mcu, t_amb, psu_v, power, gpio;
    Lamp connection_lamp = Lamp::Grey;
    int push_count = 0;
    std::string status_line;
};

// What the poll needs from the main window.
class DashboardHost {
  public:
    virtual ~DashboardHost() = default;
    virtual bool pause_polling() const = 0;
    virtual std::uint8_t active_node() const = 0;
    virtual int digital_group() const = 0;
    virtual int ambient_sensor() const = 0;  // sensor code, from the System page
    virtual void disconnect_port() = 0;
    virtual void flush_push_log() = 0;  // the Operation page's push-data logging step
    virtual void rescan_nodes() = 0;    // rescan the bus and adopt the first node found
    virtual void show_fields() = 0;
};

class Dashboard {
  public:
    static constexpr int kFailureLimit = 10;  // the 11th failure in a row acts
    static constexpr int kFlushEveryPolls = 100;

    Dashboard(Link& link, DashboardHost& host) : link_(link), host_(host) {}

    void poll();

    DashboardValues& values() { return values_; }
    const DashboardValues& values() const { return values_; }
    int probe_failures() const { return probe_failures_; }
    int block_failures() const { return block_failures_; }

  private:
    void show_channels();
    void show_status_lamp();
    void show_gpio();
    void show_digital();

    Link& link_;
    DashboardHost& host_;
    DashboardValues values_;

    bool busy_ = false;
    int poll_counter_ = 0;
    int probe_failures_ = 0;
    int block_failures_ = 0;
    int last_push_count_ = 0;
    float ambient_ = 0;

    // Destinations of the reads whose results are not checked keep their last content.
    std::array<float, 27> live_{};
    std::uint16_t lamp_word_ = 0;
    std::uint16_t status_word_ = 0;
    std::uint16_t enable_mask_ = 0;
    std::uint16_t board_mask_ = 0;
    std::uint16_t gpio_levels_ = 0;
};

}  // namespace kqr
