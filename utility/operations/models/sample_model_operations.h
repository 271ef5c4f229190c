#pragma once

// The sample modelling dialog's values and operations.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "utility/models/push_log.h"
#include "utility/models/sample_model.h"

namespace kqr {

class Shell;
class UiServices;

// The sample modelling dialog's values ("field values").
struct SampleModelValues {
    models::SampleFitSettings fit;
    bool export_full = false;
    bool fine_tune = false;
    models::FineTune points;
    std::string log_path;
    std::vector<std::string> channels;  // "CH1".."CH6" of the log
    int channel = 0;                    // position in the list
    std::array<std::string, models::kSampleParameters> r_texts;
    std::string delay_text;
    std::string error_text;
    // "Refine": a continuous search after the grid's, the delay within its
    // bounds (shown only then); its report.
    bool refine = false;
    std::string refine_text;
    std::string status;
    double progress = 0;  // 0..1
};

// "Sample modeling" operations: log and channel loading, the fit, the
// object model export. Nothing goes to the controller.
class SampleModelActions {
  public:
    static constexpr int kStopButton = 1;
    static constexpr int kStopExit = 2;

    SampleModelActions(UiServices& ui, std::function<std::string()> log_folder);

    SampleModelValues values;

    // "Browse push data": asks for a log, then open_log.
    void browse();
    // Checks a log, lists its channels and loads the first; false when refused.
    bool open_log(const std::string& path);
    // Channel list selection: loads the records of list position k.
    void select_channel(int k);
    // "Calculation"; the observer's keep_going is the yield step, its progress
    // also means "the values changed". False when there were too few records.
    bool calculate(models::FitObserver& observer,
                   models::FitMethod method = models::FitMethod::Engine);
    // "Export model": asks for the file name; false when nothing was written.
    bool export_model();
    // "Stop" (1) and "EXIT" (2).
    void request_stop(int flag) { stop_ = flag; }
    bool running() const { return running_; }

    int node() const { return header_.node; }
    double dt() const { return header_.dt; }
    const models::SampleRecords& records() const { return records_; }
    bool has_result() const { return has_result_; }
    const models::SampleFitResult& result() const { return result_; }

  private:
    void show_best(const models::SampleFitResult& best);

    UiServices& ui_;
    std::function<std::string()> log_folder_;
    models::SampleLogHeader header_;
    models::SampleRecords records_;
    models::SampleFitResult result_;
    bool has_result_ = false;
    bool running_ = false;
    std::atomic<int> stop_{0};
};

}  // namespace kqr
