/*
 * Drives the sample modelling dialog. A chosen push log's header is read and its channels are
 * listed, then one channel's records are loaded into records_, which the fit and the export both
 * read. calculate reloads the selected channel and checks the record count and the fit ranges. It
 * then runs the grid search, with optional refinement, through fit_and_refine; a SampleFitShow
 * writes each best result into the shown texts and forwards the progress. running_ is held over
 * the fit, so calls arriving through the observer's yield leave the records and the result alone,
 * and stop_ (set by request_stop) ends the fit through keep_going.
 */
#include "utility/operations/models/sample_model_operations.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "link/side_file.h"
#include "utility/models/model_text.h"
#include "utility/operations/models/model_operations.h"
#include "utility/operations/ui_services.h"

namespace kqr {

using models::format_text;

namespace {

// Fewer records than this end calculate before any fit; for example, 9 records give "Total
// record:9 , EXIT".
constexpr int kMinRecords = 10;

using SampleFitShow = FitShow<models::SampleFitObserver, models::SampleFitResult, int>;

// Report names in the order refined_values fills: the r values, then the delay.
constexpr const char* kRefinedNames[] = {"R1", "R2", "R3", "R4", "R5", "C2", "Delay"};

// Position k matches kRefinedNames[k]. fit_and_refine deduces one N from both, so the name list
// and kSampleParameters + 1 must stay the same size or the call does not compile.
std::array<double, models::kSampleParameters + 1> refined_values(const models::SampleFitResult& r) {
    std::array<double, models::kSampleParameters + 1> values{};
    std::copy(r.r.begin(), r.r.end(), values.begin());
    values[models::kSampleParameters] = r.delay;
    return values;
}

}  // namespace

SampleModelActions::SampleModelActions(UiServices& ui, std::function<std::string()> log_folder)
    : ui_(ui), log_folder_(std::move(log_folder)) {}

void SampleModelActions::browse() {
    if (running_) return;  // the running fit reads the records
    const auto path = choose_push_log(ui_, log_folder_());
    if (!path) return;
    open_log(*path);
}

// A refused header leaves header_, the channel list and records_ as they were, while log_path
// already names the new file.
bool SampleModelActions::open_log(const std::string& path) {
    if (running_) return false;
    values.log_path = path;
    models::SampleLogHeader header = models::read_sample_header(path);
    // The status is copied only when the reader gave one, so otherwise the earlier line stays.
    if (!header.status.empty()) values.status = header.status;
    if (!header.warning.empty()) ui_.message(header.warning, "Warning", MessageIcon::Warning);
    if (header.outcome != models::LogOutcome::Loaded) return false;
    header_ = std::move(header);
    values.channels.clear();
    std::string listed = "Log Data include ";
    // Each channel number becomes a list entry and part of the info text; for example, channels 1
    // and 3 give "CH1", "CH3" and "Log Data include CH1 CH3 ".
    for (int c : header_.channels) {
        values.channels.push_back(format_text("CH%d", c));
        listed += format_text("CH%d ", c);
    }
    ui_.message(listed, "Info", MessageIcon::Information);
    // With an empty channel list this returns at select_channel's range check and loads nothing.
    select_channel(0);
    return true;
}

void SampleModelActions::select_channel(int k) {
    if (running_) return;
    // Positions outside the list, including any position when the list is empty, are ignored.
    if (k < 0 || k >= static_cast<int>(values.channels.size())) return;
    values.channel = k;
    const std::string& name = values.channels[static_cast<std::size_t>(k)];
    if (name.empty() || name[0] != 'C') return;
    models::SampleRecords records;
    // On a failed read, records_ keeps the earlier channel's records while values.channel already
    // points at k.
    if (!models::read_sample_records(values.log_path, k,
                                     values.fine_tune ? &values.points : nullptr, records)) {
        values.status = format_text("%s not exist!", values.log_path.c_str());
        return;
    }
    records_ = std::move(records);
    const int n = records_.size();
    if (records_.stored <= 4) return;  // none dropped: the status line stays
    const auto last = static_cast<std::size_t>(n - 1);
    values.status = format_text(
        "NODE %d, %s  Step:%.1f second  Total record:%d   last record:plate temp=%.3fC  "
        "obj_temp=%.3fC  Lid temp=%.3fC Amb_temp=%.3fC",
        header_.node, name.c_str(), header_.dt, n, records_.plate[last], records_.object[last],
        records_.lid[last], records_.ambient[last]);
}

// Called through the FitShow for each best set during the fit, then once more with the final
// result.
void SampleModelActions::show_best(const models::SampleFitResult& best) {
    static const char* const formats[] = {"R1= %.2f", "R2= %.2f", "R3= %.2f",
                                          "R4= %.2f", "R5= %.2f", "C2= %.2f"};
    for (int k = 0; k < models::kSampleParameters; ++k)
        values.r_texts[static_cast<std::size_t>(k)] =
            format_text(formats[k], best.r[static_cast<std::size_t>(k)]);
    values.delay_text = format_text("delay= %.2f Second", best.delay);
    values.error_text = format_text("Total error: %.3f", best.error);
}

// The reload through select_channel means the file is read again on every press, picking up the
// current fine-tune setting.
bool SampleModelActions::calculate(models::FitObserver& observer, models::FitMethod method) {
    if (running_) return false;  // a second press while the fit runs
    const auto start = std::chrono::steady_clock::now();
    select_channel(values.channel);
    values.progress = 0;
    // Cleared before the checks, so a Stop or EXIT pressed earlier does not end this run.
    stop_ = 0;
    const int n = records_.size();
    if (n < kMinRecords) {
        values.status = format_text("Total record:%d , EXIT", n);
        return false;
    }
    if (const std::string problem = models::sample_range_problem(values.fit); !problem.empty()) {
        values.status = problem;
        ui_.message(problem, "Warning", MessageIcon::Warning);
        return false;
    }
    values.status = "Start ......";
    observer.progress(0);
    // Set only after every check has passed, so the early returns leave it false.
    running_ = true;
    // The FitShow holds values.progress by reference, so the bar value is written straight into
    // the dialog values.
    SampleFitShow show(
        observer, stop_, [this](const models::SampleFitResult& b) { show_best(b); },
        values.progress);
    // result_ is filled in place, and the refinement lambda reads and updates that same object, so
    // the report sees the refined error.
    fit_and_refine(
        show, values.refine, result_,
        [&](SampleFitShow& o) {
            return models::fit_sample(records_, header_.dt, values.fit, method, &o);
        },
        [this](SampleFitShow& o) {
            models::refine_sample(records_, header_.dt, values.fit, result_, &o);
        },
        kRefinedNames, refined_values, values.status, values.refine_text);
    running_ = false;
    // This follows only the last run, so a run that finds nothing disables the export of an
    // earlier model.
    has_result_ = result_.found;
    if (!result_.found) {
        values.status = models::kNoModelFound;
        return false;
    }
    show_best(result_);
    values.progress = 1;
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
            .count();
    // The average is the total over the record count; for example, a total of 12.0 over 100 points
    // gives 0.120.
    values.status = format_text(
        "Finished task in  %d Second, in %d point, total error %.1f, average error %.3f .",
        static_cast<int>(seconds), n, result_.error, result_.error / n);
    return true;
}

bool SampleModelActions::export_model() {
    if (running_) return false;  // its result is still being written
    if (!has_result_) {
        ui_.message("Please run Calculation before Export model.", "Warning", MessageIcon::Warning);
        return false;
    }
    const std::tm now = models::local_now();
    // With no channels the name part is empty; the conditional yields a temporary whose life the
    // reference extends.
    const std::string& channel = values.channels.empty()
                                     ? std::string()
                                     : values.channels[static_cast<std::size_t>(values.channel)];
    // The node is padded to three places and followed by the channel name; then year.month.day and
    // hour-minute-second, all unpadded.
    const std::string name =
        format_text("%sObject model NODE %3d %s_%d.%d.%d %d-%d-%d.CSV", log_folder_().c_str(),
                    header_.node, channel.c_str(), now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                    now.tm_hour, now.tm_min, now.tm_sec);
    const auto path = ui_.save_file_name("Export model", name, "Object model FILE (*.CSV)|*.CSV");
    if (!path) return false;
    std::error_code ec;
    // ec keeps exists from throwing; an error counts as "not there" and skips the overwrite
    // question.
    if (std::filesystem::exists(*path, ec) &&
        !ui_.ask_yes_no(format_text("Do you want overwrite %s ?", path->c_str()), "Warning"))
        return false;
    const std::string text =
        models::object_model_text(records_, header_.dt, values.fit, result_, values.export_full);
    // A false return from the writer is reported, and the export then counts as not written.
    if (!write_file_atomically(*path, text)) {
        ui_.message(format_text("Can't open and write  File: %s ", path->c_str()), "Warning",
                    MessageIcon::Warning);
        return false;
    }
    ui_.message(format_text("Model file store as %s", path->c_str()), "info",
                MessageIcon::Information);
    return true;
}

}  // namespace kqr
