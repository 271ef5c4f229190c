#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QTimer>

#include "link/register_map.h"
#include "utility/pages/page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace kqr {

class Link;
class UiServices;
class Cmenu9;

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

// The "Auto Tuning" page.
class Cmenu10 : public Page {
  public:
    static constexpr int kPollMs = 1000;

    explicit Cmenu10(Shell& shell, QWidget* parent = nullptr);
    ~Cmenu10() override;

    bool take_values() override;
    void show_values() override;

    // The TEC page that shows the saved PID values.
    void set_tec_page(Cmenu9& tec);

    AutoTuneActions& actions() { return *actions_; }
    QTimer& timer() { return timer_; }
    // The timer's step: refresh, stop the timer once idle.
    void poll();

  private:
    void build();
    // The cells that read as numbers, the check boxes and the method; no warnings.
    void take_values_quietly();
    void show_row(int channel);

    std::unique_ptr<AutoTuneActions> actions_;
    QTimer timer_;

    std::array<QCheckBox*, reg::kChannels> checked_{};
    std::array<QLineEdit*, reg::kChannels> status_{};
    // Ku, Tu, Vdt, sensor delay compensation, Kp, Ti, Td.
    std::array<std::array<QLineEdit*, 7>, reg::kChannels> cells_{};
    QComboBox* method_ = nullptr;
    QLabel* status_line_ = nullptr;
};

}  // namespace kqr
