#pragma once

// The Auto Tuning page's values and operations: the controller's relay
// auto-tune and the tuning rules.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "link/register_map.h"

namespace kqr {

class Link;
class UiServices;

constexpr int kTuningMethods = 5;
constexpr int kTuneDone = 5;  // status 5 and above end a channel's tuning

// "High precision (Fast)", "Less oscillation (Slow)", "Standard (Middle)",
// "Classic PID", "Classic PI".
extern const char* const kTuningMethodNames[kTuningMethods];

struct PidParameters {
    double kp = 0, ti = 0, td = 0, sensor_delay = 0;
};
// The PID of a tuning method from the ultimate gain and period.
PidParameters tuning_rule(int method, float ku, float tu);
// Status line text of a status code 0..4 ("" from 5 on).
std::string tune_status_text(int status);

struct TuneRow {
    bool checked = false;
    std::string status;  // "%2X" of the controller status, empty until read
    double ku = 0, tu = 0, vdt = 0, sensor_delay = 0, kp = 0, ti = 0, td = 0;
};

// What a status report gives a row: Ku and Tu from status 4 on, Vdt at 5
// (-0.2 when the controller reports none).
void take_tune_result(TuneRow& row, int status, double ku, double tu, double vdt);

// The Auto Tuning page's values ("field values").
struct AutoTuneValues {
    std::array<TuneRow, reg::kChannels> rows{};
    int method = 0;
    bool running = false;
    std::string status_line;
    int dots = 0;

    AutoTuneValues() { rows[0].checked = true; }
};

// The Auto Tuning page's operations: the controller's relay auto-tune and the
// tuning rules.
class AutoTuneActions {
  public:
    // How often a running tune's status is read.
    static constexpr int kPollMs = 1000;

    AutoTuneActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {}

    AutoTuneValues values;
    // Run after a save so the TEC page shows the stored values.
    std::function<void()> after_save;

    // "Start Auto Tune": true when the controller took the command.
    bool start();
    // "Cancel".
    void cancel();
    // The one-second poll and a new method; false when the status read was not answered.
    bool refresh();
    // "Save Setting": false when the controller did not take it all.
    bool save();

    // Status code of a channel (0..5) as last read.
    int status(int channel) const { return status_[channel]; }

  private:
    void stop();

    Link& link_;
    UiServices& ui_;
    std::array<std::uint16_t, reg::kAutoTuneStatusCount> status_{};
};

}  // namespace kqr
