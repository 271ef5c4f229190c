#pragma once

// The Operation page's values and operations: channel modes and set points,
// profiles, push-data logging, and the log folder every page writes to.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "link/serial_port.h"
#include "utility/operations/fields.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;

enum class OperationMode {
    ConstantVoltage,
    ConstantTemperature,
    Profile,
    ConstantCurrent,
    FollowSensor
};

// The longest auto-off time the register holds.
constexpr double kMaxAutoOffSeconds = 6553.4;

// The modes as the page names them, in OperationMode order.
extern const char* const kOperationModeNames[5];

// The Operation page's values ("field values").
struct OperationValues {
    static constexpr int kTargetAll = reg::kChannels;
    static constexpr int kTargetGroup = reg::kChannels + 1;
    static constexpr int kPushItems = 13;

    int target = 0;  // CH 1..CH 6, All channels, Group
    OperationMode mode = OperationMode::ConstantVoltage;
    double voltage = 0;
    double temperature = 40.0;
    double ramp_limit = 3.0;
    double current = 0;
    int profile_number = 0;  // 0..15
    int follow_sensor = 0;   // list position 0..25
    double auto_off = 0;     // s
    std::array<std::string, reg::kChannels> channel_status{};
    std::array<std::string, reg::kProfiles> profile_choices{};
    int profile_choice = 0;
    std::array<bool, reg::kProfiles> profile_boxes{true};
    std::vector<std::string> profile_status;
    std::array<bool, kPushItems> push_items{};
    bool log_control = false;
    double log_interval = 0.5;  // s
    Viewer viewer = Viewer::Spreadsheet;
    std::string log_folder;
    std::string log_name;
    std::string log_file_path;  // empty while no push log is running
    int log_lines = 0;
    std::uint16_t log_control_word = 0;
};

// Names of sensor codes 0..31 ("A1", "T_ADC", "R1", "D16", ...).
std::string sensor_name(int code);
// Sensor code of a position in the follow-sensor list (which skips R1..R6).
int follow_sensor_code(int list_position);
// A channel's status line from its ten registers at offset 26 of its segment.
std::string channel_status_line(bool enabled, const std::uint16_t* registers);
// Value of the auto-off register for a time in seconds, and a time that
// gives the value back.
std::uint16_t auto_off_value(double seconds);
double auto_off_seconds(std::uint16_t value);
// Puts a channel's mode and set points, from its registers 26..2F and its
// auto-off register (when read), into the fields. Codes that Apply cannot send
// (off, shut down, errors, following R1..R6) show as Constant Voltage 0 V,
// the state OFF leaves, and give false.
bool show_channel_settings(const std::uint16_t* registers, std::optional<std::uint16_t> auto_off,
                           OperationValues& values);

// A channel as last read, for scripts.
struct ChannelSetting {
    std::optional<OperationMode> mode;  // none: off, disabled, shut down or in error
    double set_point = 0;               // V, C or A; the profile number 1..16
    double ramp_limit = 0;              // C/S
    double auto_off = 0;                // s, 0 when none
    std::string sensor;                 // the followed sensor
    std::string status;                 // the page's status line
};
std::uint16_t push_control_word(const std::array<bool, OperationValues::kPushItems>& items);
// The profile status list from the 448-byte record area and the run-state bytes.
std::vector<std::string> profile_status_lines(const std::uint8_t* records,
                                              const std::uint8_t* run_states);

// The Operation page's operations on its values and the controller.
class OperationActions {
  public:
    static constexpr int kStopWaitMs = 200;
    static constexpr int kStatusRegisters = 10;  // 26..2F of a channel segment

    OperationActions(Link& link, UiServices& ui, Clock& clock);

    OperationValues values;

    // Status refresh; false (after the warning) when the controller did not answer.
    bool refresh_status();
    // A channel 0..5 as the last refresh read it.
    ChannelSetting channel_setting(int channel) const;
    // "Check Current Status", also run after Connect; false when the controller
    // did not answer (after the warning).
    bool load();
    void refresh_profile_list();
    void apply();
    void off();
    // A channel target shows that channel's settings as last read, so that
    // Apply sends what the channel runs unless a field was edited.
    void choose_target(int target);
    void choose_profile_number(int index);
    void choose_profile(int index);
    // "Save current operating setting as default", "Load default operation setting".
    void save_default();
    void load_default();
    // "Start", "Pause", "Stop" of the ticked profiles: action 00, FE or FF.
    void profile_command(std::uint8_t action);
    void read_profile_status();
    // Auto push data logging.
    void start_push();
    void stop_push();
    // Appends the waiting push messages to the log file; false when the file
    // could not be written (the messages then wait for the next flush).
    bool flush_push();
    void open_log();
    void choose_log_folder();
    void set_log_control(bool on);

  private:
    // Status refresh, then the auto-off times; the target's settings go to
    // the fields. False when the controller did not answer.
    bool read_channel_settings();
    void write_float(reg::Address address, double value);
    void write_single(reg::Address address, std::uint16_t value);
    // 0F:60, last of a several-channel command: all channels or the group.
    void trigger_several_channels();

    Link& link_;
    UiServices& ui_;
    Clock& clock_;
    std::uint16_t channels_on_ = 0;  // as last read
    // Each channel's registers 26..2F and auto-off time as last read.
    std::array<std::optional<std::array<std::uint16_t, kStatusRegisters>>, reg::kChannels>
        channel_registers_{};
    std::array<std::optional<std::uint16_t>, reg::kChannels> auto_off_{};
    std::vector<std::string> unwritten_;  // taken from the push ring, not yet in the file
};
// "$HOME/KQR_test/" (Windows: "c:\KQR_test\").
std::string default_log_folder();

}  // namespace kqr
