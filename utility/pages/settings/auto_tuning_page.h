#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <QTimer>

#include "link/register_map.h"
#include "utility/operations/settings/auto_tuning_operations.h"
#include "utility/pages/page.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace kqr {

class Link;
class UiServices;
class TecPage;

// The "Auto Tuning" page.
class AutoTuningPage : public Page {
  public:
    static constexpr int kPollMs = AutoTuneActions::kPollMs;

    explicit AutoTuningPage(Shell& shell, QWidget* parent = nullptr);
    ~AutoTuningPage() override;

    bool take_values() override;
    void show_values() override;

    // The TEC page that shows the saved PID values.
    void set_tec_page(TecPage& tec);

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
