/*
 * Handles the TEC modelling dialog. The datasheet values give starting estimates and search
 * bounds, and a push log is loaded into log_. calculate then fits P1..P4 and a sensor delay to it
 * through fit_and_refine. A TecFitShow forwards the progress to the window's observer and writes
 * each best set into the shown texts, and its keep_going reads stop_, which request_stop sets.
 * running_ is held over the fit, so estimate, browse, load, calculate and export_model leave the
 * bounds, the log and the result alone while it runs.
 */
#include "utility/operations/models/tec_model_operations.h"

#include "utility/models/fit_kernels.h"

#include <chrono>
#include <filesystem>

#include "link/side_file.h"
#include "utility/models/model_text.h"
#include "utility/operations/models/model_operations.h"
#include "utility/operations/ui_services.h"

namespace kqr {

using models::format_text;

namespace {

using TecFitShow = FitShow<models::TecFitObserver, models::TecFitResult, bool>;

// Report names in the order refined_values returns.
constexpr const char* kRefinedNames[] = {"P1", "P2", "P3", "P4", "Delay"};

// The fixed size of 5 must match kRefinedNames, because fit_and_refine deduces one N from both.
std::array<double, 5> refined_values(const models::TecFitResult& r) {
    return {r.p[0], r.p[1], r.p[2], r.p[3], r.delay};
}

}  // namespace

TecModelActions::TecModelActions(UiServices& ui, std::function<std::string()> log_folder)
    : ui_(ui), log_folder_(std::move(log_folder)) {}

// This overwrites the first four search bounds, so bounds entered by hand are lost.
void TecModelActions::estimate() {
    if (running_) return;  // the running fit reads the bounds
    const models::TecEstimate e = models::estimate_from_datasheet(values.sheet);
    for (int k = 0; k < 4; ++k) {
        values.estimates[static_cast<std::size_t>(k)] =
            format_text("%8.3f", e.p[static_cast<std::size_t>(k)]);
        values.fit.minimum[static_cast<std::size_t>(k)] = e.minimum[static_cast<std::size_t>(k)];
        values.fit.maximum[static_cast<std::size_t>(k)] = e.maximum[static_cast<std::size_t>(k)];
    }
}

void TecModelActions::browse() {
    if (running_) return;  // the running fit reads the log
    const auto path = choose_push_log(ui_, log_folder_());
    if (!path) return;
    values.log_path = *path;
    load(*path);
}

bool TecModelActions::load(const std::string& path) {
    if (running_) return false;
    values.log_path = path;
    models::TecLogResult r = models::read_tec_log(path);
    // The status is replaced unless the log could not be opened and the reader gave no status, in
    // which case the earlier line stays.
    if (r.outcome != models::LogOutcome::NotOpened || !r.status.empty()) values.status = r.status;
    if (!r.warning.empty()) ui_.message(r.warning, "Warning", MessageIcon::Warning);
    // A refused log leaves log_ and has_log_ as they were, so the earlier log is still fitted.
    if (r.outcome != models::LogOutcome::Loaded) return false;
    log_ = std::move(r.log);
    has_log_ = true;
    // While the user sets the bounds: the first fit then runs as a later one.
    models::ready_tec_fit(log_);
    return true;
}

void TecModelActions::show_best(const models::TecFitResult& best) {
    values.delay_text = format_text("Sensor delay %.2f S", best.delay);
    // Phase 3 shows P1 with two decimals, other phases with three. In phase 1 only the delay, P1
    // and P2 change; the error is shown in thousands, so 2500 reads "Total error: 2.50".
    values.p_texts[0] = format_text(best.phase == 3 ? "P1= %.2f" : "P1= %.3f", best.p[0]);
    values.p_texts[1] = format_text("P2= %.3f", best.p[1]);
    if (best.phase == 1) return;
    values.p_texts[2] = format_text("P3= %.3f", best.p[2]);
    values.p_texts[3] = format_text("P4= %.3f", best.p[3]);
    values.error_text = format_text("Total error: %.2f", best.error / 1000);
}

bool TecModelActions::calculate(models::FitObserver& observer, models::FitMethod method) {
    if (running_) return false;  // a second press while the fit runs
    const auto start = std::chrono::steady_clock::now();
    // Cleared first, so a stop left from an earlier run does not end this one.
    stop_ = false;
    values.progress = 0;
    // For example, a log with 9 records ends here with "Total record:9 , EXIT" and no fit.
    if (log_.size() < 10) {
        values.status = format_text("Total record:%d , EXIT", log_.size());
        return false;
    }
    if (const std::string problem = models::tec_range_problem(values.fit); !problem.empty()) {
        values.status = problem;
        ui_.message(problem, "Warning", MessageIcon::Warning);
        return false;
    }
    running_ = true;
    TecFitShow show(
        observer, stop_, [this](const models::TecFitResult& b) { show_best(b); }, values.progress);
    fit_and_refine(
        show, values.refine, result_,
        [&](TecFitShow& o) { return models::fit_tec(log_, values.fit, method, &o); },
        [this](TecFitShow& o) { models::refine_tec(log_, values.fit, result_, &o); }, kRefinedNames,
        refined_values, values.status, values.refine_text);
    running_ = false;
    // This follows only the last run, so a run that finds nothing disables the export.
    has_result_ = result_.found;
    if (!result_.found) {
        values.status = models::kNoModelFound;
        return false;
    }
    show_best(result_);
    // The heatsink and voltage texts change only when a model was found.
    values.heatsink_text =
        format_text("Heatsink thermal resistance:%.3f C/W", result_.heatsink_rth);
    values.voltage_text = format_text("Voltage per DT:%7.2f", result_.voltage_per_degree);
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    values.progress = 1;
    values.status = format_text(
        "Finished task in  %d Second   P1=%.3f   P2=%.3f   P3=%.3f   P4=%.3f",
        static_cast<int>(seconds), result_.p[0], result_.p[1], result_.p[2], result_.p[3]);
    return true;
}

bool TecModelActions::export_model() {
    if (running_) return false;  // its result is still being written
    if (!has_result_) {
        ui_.message("Please load a push data log and calculate the model first.", "Warning",
                    MessageIcon::Warning);
        return false;
    }
    const std::tm now = models::local_now();
    // Named after the loaded log's node, padded to three places, and its channel, followed by
    // unpadded local date and time fields.
    const std::string name =
        format_text("%sTEC_MODEL_NODE %3d CH%d_%d.%d.%d %d-%d-%d.CSV", log_folder_().c_str(),
                    log_.node, log_.channel, now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                    now.tm_hour, now.tm_min, now.tm_sec);
    const auto path = ui_.save_file_name("EXPORT", name, "TEC model FILE (*.CSV)|*.CSV");
    if (!path) return false;
    std::error_code ec;
    // ec keeps exists from throwing; an error counts as "not there" and skips the question.
    if (std::filesystem::exists(*path, ec) &&
        !ui_.ask_yes_no(format_text("Do you want overwrite %s ?", path->c_str()), "Warning"))
        return false;
    // The export text gets the same time as the file name.
    if (!write_file_atomically(*path, models::tec_export_text(log_, values.fit, result_, now))) {
        ui_.message(format_text("Can't open and write  File: %s ", path->c_str()), "Warning",
                    MessageIcon::Warning);
        return false;
    }
    ui_.message(format_text("TEC Model file store as %s. You can open it in EXCEL and copy "
                            "related item into TEC toolbox.",
                            path->c_str()),
                "info", MessageIcon::Information);
    return true;
}

}  // namespace kqr
