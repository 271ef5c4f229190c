#pragma once

// The TEC modelling dialog's values and operations.

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "utility/models/tec_model.h"

namespace kqr {

class Shell;
class UiServices;

// The TEC modelling dialog's values ("field values").
struct TecModelValues {
    models::TecDatasheet sheet;
    std::array<std::string, 4> estimates;  // "%8.3f" of P1..P4
    std::string log_path;
    models::TecFitSettings fit;
    std::string delay_text;
    std::array<std::string, 4> p_texts;
    std::string error_text;
    std::string heatsink_text;
    std::string voltage_text;
    // "Refine": a continuous search after the grid's; its report.
    bool refine = false;
    std::string refine_text;
    std::string status;
    double progress = 0;  // 0..1
};

// "TEC  modeling" operations: datasheet estimate, log loading, the fit and
// the export. Nothing goes to the controller.
class TecModelActions {
  public:
    TecModelActions(UiServices& ui, std::function<std::string()> log_folder);

    TecModelValues values;

    // "Estimation >>": estimates and search bounds from the datasheet values.
    void estimate();
    // "Browse push data": asks for a log and loads it.
    void browse();
    // Loads a log; false (with the status and message) when it is refused,
    // the earlier log then stays.
    bool load(const std::string& path);
    // "Calculate model". The observer's keep_going is the yield step and its
    // progress also means "the values changed, show them". False when there
    // were too few records.
    bool calculate(models::FitObserver& observer,
                   models::FitMethod method = models::FitMethod::Engine);
    // "EXPORT": asks for the file name; false when nothing was written.
    bool export_model();
    // "EXIT" and the stop of a running fit (honoured at its next P1 value).
    void request_stop() { stop_ = true; }
    bool running() const { return running_; }

    bool has_log() const { return has_log_; }
    bool has_result() const { return has_result_; }
    const models::TecLog& log() const { return log_; }
    const models::TecFitResult& result() const { return result_; }

  private:
    void show_best(const models::TecFitResult& best);

    UiServices& ui_;
    std::function<std::string()> log_folder_;
    models::TecLog log_;
    models::TecFitResult result_;
    bool has_log_ = false;
    bool has_result_ = false;
    bool running_ = false;
    std::atomic<bool> stop_{false};
};

}  // namespace kqr
