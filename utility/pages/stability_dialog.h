#pragma once

#include <array>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>

#include <QDialog>

#include "link/register_map.h"
#include "utility/app/ui_services.h"
#include "utility/models/stability.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QRadioButton;

namespace kqr {

class Link;
class WaveformActions;

// The control parameters the exports print per channel: Kp, Ti, Td, "Bkt"
// (main sensor delay compensation), "Vdt" (voltage per degree), and the
// control interval in ms.
struct ControlParameters {
    std::array<std::array<float, 5>, reg::kChannels> channel{};
    int interval_ms = 0;
};
// Read from the channel segments and 30:01; what does not answer stays 0.
ControlParameters read_control_parameters(Link& link);

// The stability analysis dialog's values.
struct StabilityValues {
    int channel = 0;                     // 0..5 channel temperatures, 6..12 sources 1..7
    int period = 0;                      // "6 Minutes" .. "72 Hours"
    Viewer viewer = Viewer::TextEditor;  // "Notepad"
    std::string logging_start;
    std::string used;  // "Data used for analysis" and "Monitor Duration"
    std::string mean, deviation, highest, lowest, stability;
    std::string ambient_average, ambient_highest, ambient_lowest;
};

// Record index of data channel c.
constexpr int data_channel_index(int c) {
    return c <= 5 ? 12 + c : 14 + c;
}

// The analysis of the waveform history and its two exports.
class StabilityActions {
  public:
    StabilityActions(WaveformActions& waveform, Link& link, UiServices& ui, std::string log_folder);

    StabilityValues values;
    StabilityFigures figures;
    std::time_t analysis_start = 0;
    std::string last_file;  // the last export written

    void calculate();
    // "Export one channel analysis", "Export all  channel raw data".
    void export_analysis();
    void export_raw();

  private:
    // Writes beside path and renames into place; warns and leaves nothing on failure.
    bool write_file(const std::string& path, const std::function<bool(std::FILE*)>& body);
    void show_figures();
    // Opens an export with the chosen viewer; says so when none could be started.
    void open(const std::string& path);

    WaveformActions& waveform_;
    Link& link_;
    UiServices& ui_;
    std::string log_folder_;
};

// "Stability analysis": opened modally from the Wave form page.
class Cmenu18 : public QDialog {
  public:
    Cmenu18(WaveformActions& waveform, Link& link, UiServices& ui, std::string log_folder,
            QWidget* parent = nullptr);

    StabilityActions& actions() { return actions_; }

  private:
    void build();
    void take_values();
    void show_values();
    void act(void (StabilityActions::*action)());

    StabilityActions actions_;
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
