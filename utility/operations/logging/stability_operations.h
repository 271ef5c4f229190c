#pragma once

// The stability analysis' values and operations on the waveform history, and
// its two exports.

#include <array>
#include <ctime>
#include <string>

#include "link/register_map.h"
#include "utility/models/stability.h"
#include "utility/operations/logging/file_export.h"
#include "utility/operations/ui_services.h"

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

// The periods' names, as the period list and the exports give them.
extern const char* const kPeriods[kPeriodCount];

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
    // "Export one channel analysis", "Export all  channel raw data": the
    // figures and the file's head are made here, the lines on the export's
    // thread; false when none started (one is still being written).
    bool start_export_analysis();
    bool start_export_raw();
    FileExport& file_export() { return export_; }
    // Once the export ended: opens a written file, warns of one that failed.
    void finish_export();
    // Start, wait, finish: for callers without a window.
    void export_analysis();
    void export_raw();

  private:
    void show_figures();
    // Opens an export with the chosen viewer; says so when none could be started.
    void open(const std::string& path);

    WaveformActions& waveform_;
    Link& link_;
    UiServices& ui_;
    std::string log_folder_;
    FileExport export_;
};

}  // namespace kqr
