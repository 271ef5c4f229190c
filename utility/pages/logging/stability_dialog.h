#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include <QBasicTimer>
#include <QDialog>

#include "link/register_map.h"
#include "utility/models/stability.h"
#include "utility/operations/logging/stability_operations.h"
#include "utility/operations/ui_services.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QProgressDialog;
class QPushButton;
class QRadioButton;

namespace kqr {

class Link;
class WaveformActions;

// "Stability analysis": opened modally from the Wave form page. The exports
// are written on a thread of their own, with their progress and a Cancel,
// while the window (and the page's sampling behind it) goes on.
class StabilityDialog : public QDialog {
  public:
    StabilityDialog(WaveformActions& waveform, Link& link, UiServices& ui, std::string log_folder,
                    QWidget* parent = nullptr);

    StabilityActions& actions() { return actions_; }

  private:
    void build();
    void take_values();
    void show_values();
    void act(void (StabilityActions::*action)());
    void start_export(bool (StabilityActions::*start)());
    void timerEvent(QTimerEvent* event) override;

    StabilityActions actions_;
    QBasicTimer export_timer_;
    QProgressDialog* progress_ = nullptr;
    std::array<QPushButton*, 2> export_buttons_{};
    QComboBox* channel_ = nullptr;
    QComboBox* period_ = nullptr;
    QRadioButton* notepad_ = nullptr;
    QRadioButton* excel_ = nullptr;
    QLineEdit* logging_start_ = nullptr;
    QLineEdit* used_ = nullptr;
    QLineEdit* monitor_ = nullptr;
    std::array<QLineEdit*, 5> results_{};
    std::array<QLineEdit*, 3> ambient_{};
};

}  // namespace kqr
