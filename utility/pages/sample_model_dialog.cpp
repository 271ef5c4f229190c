/*
 * Fits an object model (R1 to R5, C2 and a delay) to one channel of a push-data log and exports it
 * as a CSV file. SampleModelActions keeps the values and does the work: open_log reads the header
 * and channel list, select_channel reads that channel's records, calculate runs the grid fit and
 * an optional refinement, and export_model writes the last found model. Cs_model and its Widgets
 * only copy values to and from the controls, through act or their own handlers. The fit runs
 * inside calculate while an observer repaints progress, so Stop and EXIT only raise a stop flag,
 * and a close asked for meanwhile happens when calculate returns.
 */
#include "utility/pages/sample_model_dialog.h"

#include <algorithm>

#include <chrono>
#include <filesystem>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "utility/app/shell.h"
#include "utility/app/ui_services.h"
#include "utility/models/model_text.h"
#include "utility/pages/fields.h"
#include "utility/pages/model_fields.h"

namespace kqr {

using models::format_text;

namespace {

// Below this many records calculate stops with "EXIT" in the status line.
constexpr int kMinRecords = 10;

using SampleFitShow = FitShow<models::SampleFitObserver, models::SampleFitResult, int>;

// Lays the parameters out in the order of the names list in calculate, the delay in the last slot,
// so spread_text can pair each value with its name and spread.
std::array<double, models::kSampleParameters + 1> refined_values(const models::SampleFitResult& r) {
    std::array<double, models::kSampleParameters + 1> values{};
    std::copy(r.r.begin(), r.r.end(), values.begin());
    values[models::kSampleParameters] = r.delay;
    return values;
}

}  // namespace

// log_folder is called at each use, so a folder changed after the dialog opened is still followed.
SampleModelActions::SampleModelActions(UiServices& ui, std::function<std::string()> log_folder)
    : ui_(ui), log_folder_(std::move(log_folder)) {}

void SampleModelActions::browse() {
    const auto path = choose_push_log(ui_, log_folder_());
    // A cancelled choice returns without touching the values.
    if (!path) return;
    open_log(*path);
}

bool SampleModelActions::open_log(const std::string& path) {
    // The path is stored even when the log is refused, and the header's status and warning are
    // passed on before its outcome is checked.
    values.log_path = path;
    models::SampleLogHeader header = models::read_sample_header(path);
    if (!header.status.empty()) values.status = header.status;
    if (!header.warning.empty()) ui_.message(header.warning, "Warning", MessageIcon::Warning);
    if (header.outcome != models::LogOutcome::Loaded) return false;
    // Only a loaded header replaces header_ and the channel list; a refused log keeps the previous
    // ones.
    header_ = std::move(header);
    values.channels.clear();
    std::string listed = "Log Data include ";
    for (int c : header_.channels) {
        values.channels.push_back(format_text("CH%d", c));
        listed += format_text("CH%d ", c);
    }
    ui_.message(listed, "Info", MessageIcon::Information);
    // Channel 0 is read at once, so the records and the status line match the new log.
    select_channel(0);
    return true;
}

void SampleModelActions::select_channel(int k) {
    // An index outside the channel list is ignored and leaves values.channel unchanged.
    if (k < 0 || k >= static_cast<int>(values.channels.size())) return;
    values.channel = k;
    const std::string& name = values.channels[static_cast<std::size_t>(k)];
    // Only entries in the "CH%d" form built by open_log are read.
    if (name.empty() || name[0] != 'C') return;
    models::SampleRecords records;
    // With fine tune on, the calibration points are handed to the reader; otherwise none are.
    if (!models::read_sample_records(values.log_path, k,
                                     values.fine_tune ? &values.points : nullptr, records)) {
        // On a failed read records_ keeps the previous channel's records.
        values.status = format_text("%s not exist!", values.log_path.c_str());
        return;
    }
    records_ = std::move(records);
    const int n = records_.size();
    if (records_.stored <= 4) return;  // none dropped: the status line stays
    // last = n - 1 indexes the newest record, whose four temperatures end the status line.
    const auto last = static_cast<std::size_t>(n - 1);
    values.status = format_text(
        "NODE %d, %s  Step:%.1f second  Total record:%d   last record:plate temp=%.3fC  "
        "obj_temp=%.3fC  Lid temp=%.3fC Amb_temp=%.3fC",
        header_.node, name.c_str(), header_.dt, n, records_.plate[last], records_.object[last],
        records_.lid[last], records_.ambient[last]);
}

void SampleModelActions::show_best(const models::SampleFitResult& best) {
    // Called with each better result during the fit and once at the end, so the result labels
    // follow the search.
    static const char* const formats[] = {"R1= %.2f", "R2= %.2f", "R3= %.2f",
                                          "R4= %.2f", "R5= %.2f", "C2= %.2f"};
    for (int k = 0; k < models::kSampleParameters; ++k)
        values.r_texts[static_cast<std::size_t>(k)] =
            format_text(formats[k], best.r[static_cast<std::size_t>(k)]);
    values.delay_text = format_text("delay= %.2f Second", best.delay);
    values.error_text = format_text("Total error: %.3f", best.error);
}

bool SampleModelActions::calculate(models::FitObserver& observer, models::FitMethod method) {
    if (running_) return false;  // a second press while the fit runs
    // The timer starts before the channel is reread, so the reported time includes reading the
    // log.
    const auto start = std::chrono::steady_clock::now();
    // Rereads the selected channel so the records reflect the current fine-tune setting and
    // points.
    select_channel(values.channel);
    values.progress = 0;
    // Clears a stop left from an earlier run before stop_ is handed to the fit's show.
    stop_ = 0;
    const int n = records_.size();
    // E.g. a log with 8 records ends here with "Total record:8 , EXIT" and no fit.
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
    // running_ is set only after the early exits, so none of them leave it set.
    running_ = true;
    SampleFitShow show(
        observer, stop_, [this](const models::SampleFitResult& b) { show_best(b); },
        values.progress);
    // With refinement the grid search reports over the first 0.8 of the progress and the
    // refinement over the last 0.2.
    if (values.refine) show.set_span(0, 0.8);
    result_ = models::fit_sample(records_, header_.dt, values.fit, method, &show);
    // A run without refinement clears the report of an earlier one.
    values.refine_text.clear();
    // Refinement starts from the grid result only when one was found and the run was not stopped.
    if (values.refine && result_.found && !result_.stopped) {
        values.status = "Refining ......";
        show.set_span(0.8, 0.2);
        models::refine_sample(records_, header_.dt, values.fit, result_, &show);
        static const char* const names[] = {"R1", "R2", "R3", "R4", "R5", "C2", "Delay"};
        values.refine_text =
            format_text("Refined error %.4g (grid %.4g). ", result_.error, result_.grid_error) +
            models::spread_text(names, refined_values(result_).data(), result_.spread.data(),
                                models::kSampleParameters + 1);
    }
    running_ = false;
    // has_result_ follows the last run, so a run that finds nothing blocks export of an older
    // model.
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
    // Average error = total error / records, e.g. 12.0 over 400 points gives 0.030.
    values.status = format_text(
        "Finished task in  %d Second, in %d point, total error %.1f, average error %.3f .",
        static_cast<int>(seconds), n, result_.error, result_.error / n);
    return true;
}

bool SampleModelActions::export_model() {
    // Export needs a model found by calculate; filled-in fields alone are not enough.
    if (!has_result_) {
        ui_.message("Please run Caculation before Export model.", "Warning", MessageIcon::Warning);
        return false;
    }
    const std::tm now = models::local_now();
    // With no channels loaded the channel part of the name is empty.
    const std::string& channel = values.channels.empty()
                                     ? std::string()
                                     : values.channels[static_cast<std::size_t>(values.channel)];
    // The suggested name joins the log folder, the node, the channel and the local time; the user
    // may change it in the save dialog.
    const std::string name =
        format_text("%sObject model NODE %3d %s_%d.%d.%d %d-%d-%d.CSV", log_folder_().c_str(),
                    header_.node, channel.c_str(), now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
                    now.tm_hour, now.tm_min, now.tm_sec);
    const auto path = ui_.save_file_name("Export model", name, "Object model FILE (*.CSV)|*.CSV");
    if (!path) return false;
    std::error_code ec;
    // An existing file is overwritten only after a yes; an error while checking counts as not
    // existing.
    if (std::filesystem::exists(*path, ec) &&
        !ui_.ask_yes_no(format_text("Do you want overwrite %s ?", path->c_str()), "Warning"))
        return false;
    const std::string text =
        models::object_model_text(records_, header_.dt, values.fit, result_, values.export_full);
    if (!models::write_text_file(*path, text)) {
        ui_.message(format_text("Can't open and write  File: %s ", path->c_str()), "Warning",
                    MessageIcon::Warning);
        return false;
    }
    ui_.message(format_text("Model file store as %s", path->c_str()), "info",
                MessageIcon::Information);
    return true;
}

// ---- Widgets -------------------------------------------------------------------------

class Cs_model::Widgets {
  public:
    std::array<QLineEdit*, models::kSampleParameters + 1> minimum{};  // R1..R5, C2, delay
    std::array<QLineEdit*, models::kSampleParameters + 1> maximum{};
    // One result label per parameter; the delay's result has its own label, delay.
    std::array<QLabel*, models::kSampleParameters> results{};
    QLabel* delay = nullptr;
    QLabel* error = nullptr;
    QLineEdit* weight = nullptr;
    QLineEdit* heat = nullptr;
    QComboBox* scan_step = nullptr;
    QCheckBox* export_full = nullptr;
    QCheckBox* refine = nullptr;
    QLabel* refine_report = nullptr;
    std::array<QWidget*, 3> delay_row{};  // label, minimum, maximum
    QCheckBox* fine_tune = nullptr;
    // Holds the three pairs of calibration points; shown only while fine_tune is checked.
    QWidget* fine_tune_points = nullptr;
    // Model and true temperature of each calibration point, read into values.points.
    std::array<QLineEdit*, 3> model_points{};
    std::array<QLineEdit*, 3> true_points{};
    QLineEdit* path = nullptr;
    QComboBox* channels = nullptr;
    QLineEdit* status = nullptr;
    QProgressBar* progress = nullptr;
};

namespace {

// Shown at the top of the dialog as the steps of a modeling session.
const char* const kProcedure =
    "1. Install a temporary object sensor and configure all sensors of the channel (use the "
    "ambient temperature as lid temperature where there is no lid).\n"
    "2. Bring the system to steady state and start logging (Operation page).\n"
    "3. Exercise the system: fan on and off, lid temperature changes, several set points.\n"
    "4. Browse the push data, analyse one channel and export the result.\n"
    "5. Adjust the minimum and maximum values and calculate again to reduce the error.\n"
    "6. Analyse the next channel.";

}  // namespace

// The folder is asked of the shell at each use; the lambda holds shell by reference, so the shell
// must outlive the dialog.
Cs_model::Cs_model(Shell& shell, QWidget* parent)
    : QDialog(parent),
      shell_(shell),
      actions_(std::make_unique<SampleModelActions>(shell.ui(),
                                                    [&shell] { return shell.log_folder(); })),
      widgets_(std::make_unique<Widgets>()) {
    setWindowTitle("Sample modeling");
    setObjectName("sample_model_dialog");
    build();
    // build must come first so show_values finds every control.
    show_values();
}

Cs_model::~Cs_model() = default;

QWidget* Cs_model::build_bounds() {
    Widgets& w = *widgets_;
    auto* box = new QGroupBox("Model parameters");
    auto* g = new QGridLayout(box);
    g->addWidget(new QLabel("Minimum"), 0, 1);
    g->addWidget(new QLabel("Maximum"), 0, 2);
    g->addWidget(new QLabel("Result"), 0, 3);
    const char* rows[] = {"R1", "R2", "R3", "R4", "R5", "C2", "Delay"};
    // One row per parameter plus a last row, k == kSampleParameters, for the delay's bounds.
    for (int k = 0; k <= models::kSampleParameters; ++k) {
        w.minimum[k] = fixed_field(QString("minimum_%1").arg(rows[k]));
        w.maximum[k] = fixed_field(QString("maximum_%1").arg(rows[k]));
        auto* label = new QLabel(rows[k]);
        g->addWidget(label, k + 1, 0);
        g->addWidget(w.minimum[k], k + 1, 1);
        g->addWidget(w.maximum[k], k + 1, 2);
        if (k < models::kSampleParameters) {
            w.results[k] = new QLabel;
            w.results[k]->setObjectName(QString("result_%1").arg(rows[k]));
            w.results[k]->setMinimumWidth(110);
            g->addWidget(w.results[k], k + 1, 3);
        } else {
            // The grid uses the midpoint of the delay's bounds; its edits show
            // only when the refinement searches it.
            w.delay_row = {label, w.minimum[k], w.maximum[k]};
        }
    }
    w.delay = new QLabel;
    w.delay->setObjectName("result_delay");
    // The delay's result sits in column 3 of the delay's own row, beside its bounds.
    g->addWidget(w.delay, models::kSampleParameters + 1, 3);
    w.error = new QLabel;
    w.error->setObjectName("result_error");
    g->addWidget(w.error, models::kSampleParameters + 2, 0, 1, 4);
    w.refine = new QCheckBox("Refine");
    w.refine->setObjectName("refine");
    w.refine->setToolTip(
        "After the grid search, a continuous search of the same error from its "
        "best point, the delay included");
    g->addWidget(w.refine, models::kSampleParameters + 3, 0, 1, 4);
    // Toggling refine shows or hides the delay row at once, without waiting for a repaint.
    connect(w.refine, &QCheckBox::toggled, this, [this](bool) { show_delay_row(); });
    return box;
}

QWidget* Cs_model::build_fine_tune() {
    Widgets& w = *widgets_;
    auto* box = new QWidget;
    auto* g = new QGridLayout(box);
    g->setContentsMargins(0, 0, 0, 0);
    w.fine_tune = new QCheckBox("Calibration Fine tune");
    w.fine_tune->setObjectName("fine_tune");
    g->addWidget(w.fine_tune, 0, 0, 1, 3);
    w.fine_tune_points = new QWidget;
    auto* p = new QGridLayout(w.fine_tune_points);
    p->setContentsMargins(0, 0, 0, 0);
    p->addWidget(new QLabel(" KQR Model (C)"), 0, 1);
    p->addWidget(new QLabel(" JIG True (C)"), 0, 2);
    for (int k = 0; k < 3; ++k) {
        w.model_points[k] = fixed_field(QString("model_point_%1").arg(k + 1));
        w.true_points[k] = fixed_field(QString("true_point_%1").arg(k + 1));
        p->addWidget(new QLabel(QString("Point %1").arg(k + 1)), k + 1, 0);
        p->addWidget(w.model_points[k], k + 1, 1);
        p->addWidget(w.true_points[k], k + 1, 2);
    }
    g->addWidget(w.fine_tune_points, 1, 0, 1, 3);
    connect(w.fine_tune, &QCheckBox::toggled, this, [this](bool) { show_fine_tune(); });
    return box;
}

void Cs_model::build() {
    Widgets& w = *widgets_;
    auto* layout = new QGridLayout(this);
    auto* procedure = new QLabel(kProcedure);
    procedure->setWordWrap(true);
    procedure->setMinimumWidth(420);
    layout->addWidget(procedure, 0, 0, 1, 2);

    auto* data = new QGroupBox("Log data");
    auto* dg = new QGridLayout(data);
    auto* browse = named_button("Brows Push data", "browse");
    w.path = fixed_field("log_path", 330);
    w.channels = new QComboBox;
    w.channels->setObjectName("channels");
    w.channels->setMinimumWidth(80);
    dg->addWidget(browse, 0, 0);
    dg->addWidget(w.path, 0, 1, 1, 3);
    dg->addWidget(new QLabel("Channel"), 1, 0);
    dg->addWidget(w.channels, 1, 1);
    w.weight = fixed_field("weight");
    w.heat = fixed_field("heat");
    dg->addWidget(new QLabel("Weight of object ( g )"), 2, 0);
    dg->addWidget(w.weight, 2, 1);
    dg->addWidget(new QLabel("Heat capcity (J/g C)"), 3, 0);
    dg->addWidget(w.heat, 3, 1);
    auto* help = new QLabel("Copper  0.387\nAluminium 0.9\nWater  4.2");
    dg->addWidget(help, 2, 2, 2, 2);
    w.scan_step = new QComboBox;
    w.scan_step->setObjectName("scan_step");
    // The scan step is stored as the list index, so items 0, 1 and 2 give scan_step 0, 1 and 2.
    w.scan_step->addItems({"0", "1", "2"});
    dg->addWidget(new QLabel("Scan step"), 4, 0);
    dg->addWidget(w.scan_step, 4, 1);
    w.export_full = new QCheckBox("Export Full data");
    w.export_full->setObjectName("export_full");
    dg->addWidget(w.export_full, 5, 0, 1, 2);
    dg->addWidget(build_fine_tune(), 6, 0, 1, 4);
    layout->addWidget(data, 1, 0);
    layout->addWidget(build_bounds(), 1, 1);

    w.status = fixed_field("status", 640);
    w.status->setReadOnly(true);
    w.progress = new QProgressBar;
    w.progress->setObjectName("progress");
    w.progress->setRange(0, 100);
    w.refine_report = new QLabel;
    w.refine_report->setObjectName("refine_report");
    w.refine_report->setWordWrap(true);
    layout->addWidget(w.refine_report, 2, 0, 1, 2);
    layout->addWidget(w.status, 3, 0, 1, 2);
    layout->addWidget(w.progress, 4, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    auto* calculate = named_button("Caculation", "calculate");
    auto* stop = named_button("Stop", "stop");
    auto* exporter = named_button("Export model", "export");
    auto* exit = named_button("EXIT", "exit");
    for (QPushButton* b : {calculate, stop, exporter, exit}) buttons->addWidget(b);
    // The stretch goes before the fourth button, pushing EXIT to the right.
    buttons->insertStretch(3);
    layout->addLayout(buttons, 5, 0, 1, 2);

    connect(browse, &QPushButton::clicked, this, [this] { act(&SampleModelActions::browse); });
    // currentIndexChanged also fires on programmatic changes; show_values blocks it while it
    // refills the list.
    connect(w.channels, &QComboBox::currentIndexChanged, this, &Cs_model::channel_changed);
    // Calculate bypasses act: it needs its own observer and a check that no fit is running.
    connect(calculate, &QPushButton::clicked, this, [this] { this->calculate(); });
    // Stop takes no values, so it works while a fit runs and a half-edited field cannot block it.
    connect(stop, &QPushButton::clicked, this,
            [this] { actions_->request_stop(SampleModelActions::kStopButton); });
    connect(exporter, &QPushButton::clicked, this, [this] {
        // Written out rather than through act, whose operations return void while export_model
        // returns bool.
        if (!take_values()) return;
        actions_->export_model();
        show_values();
    });
    // EXIT goes to reject, which defers the close while a fit runs.
    connect(exit, &QPushButton::clicked, this, &Cs_model::reject);
}

bool Cs_model::take_values() {
    Widgets& w = *widgets_;
    // Fields are read straight into actions_->values, not into a copy; r.ok() only tells the
    // caller whether to go on.
    SampleModelValues& v = actions_->values;
    FieldReader r(shell_.ui());
    for (int k = 0; k < models::kSampleParameters; ++k) {
        r.number(*w.minimum[k], v.fit.minimum[static_cast<std::size_t>(k)], -1e6, 1e6);
        r.number(*w.maximum[k], v.fit.maximum[static_cast<std::size_t>(k)], -1e6, 1e6);
    }
    // The delay's bounds sit in the extra last row of the minimum and maximum arrays.
    r.number(*w.minimum[models::kSampleParameters], v.fit.delay_min, -60, 60);
    r.number(*w.maximum[models::kSampleParameters], v.fit.delay_max, -60, 60);
    r.number(*w.weight, v.fit.weight, 0.0001, 1e6);
    r.number(*w.heat, v.fit.specific_heat, 0.0001, 100);
    for (int k = 0; k < 3; ++k) {
        r.number(*w.model_points[k], v.points.model[static_cast<std::size_t>(k)]);
        r.number(*w.true_points[k], v.points.truth[static_cast<std::size_t>(k)]);
    }
    // List and check box states cannot be refused and are taken whatever the fields hold.
    v.fit.scan_step = w.scan_step->currentIndex();
    v.export_full = w.export_full->isChecked();
    v.refine = w.refine->isChecked();
    v.fine_tune = w.fine_tune->isChecked();
    v.log_path = w.path->text().toStdString();
    return r.ok();
}

void Cs_model::show_values() {
    Widgets& w = *widgets_;
    const SampleModelValues& v = actions_->values;
    for (int k = 0; k < models::kSampleParameters; ++k) {
        show_number(*w.minimum[k], v.fit.minimum[static_cast<std::size_t>(k)]);
        show_number(*w.maximum[k], v.fit.maximum[static_cast<std::size_t>(k)]);
        w.results[k]->setText(QString::fromStdString(v.r_texts[static_cast<std::size_t>(k)]));
    }
    show_number(*w.minimum[models::kSampleParameters], v.fit.delay_min);
    show_number(*w.maximum[models::kSampleParameters], v.fit.delay_max);
    show_number(*w.weight, v.fit.weight);
    show_number(*w.heat, v.fit.specific_heat);
    for (int k = 0; k < 3; ++k) {
        show_number(*w.model_points[k], v.points.model[static_cast<std::size_t>(k)]);
        show_number(*w.true_points[k], v.points.truth[static_cast<std::size_t>(k)]);
    }
    w.scan_step->setCurrentIndex(v.fit.scan_step);
    w.export_full->setChecked(v.export_full);
    {
        // The blockers keep setChecked from running the toggled handlers; show_delay_row and
        // show_fine_tune are called explicitly after.
        const QSignalBlocker block(w.refine);
        w.refine->setChecked(v.refine);
    }
    show_delay_row();
    w.refine_report->setText(QString::fromStdString(v.refine_text));
    w.refine_report->setVisible(!v.refine_text.empty());
    {
        const QSignalBlocker block(w.fine_tune);
        w.fine_tune->setChecked(v.fine_tune);
    }
    show_fine_tune();
    w.path->setText(QString::fromStdString(v.log_path));
    {
        const QSignalBlocker block(w.channels);
        // Blocked so clearing and refilling the list does not reach channel_changed and reread the
        // records.
        w.channels->clear();
        for (const std::string& c : v.channels) w.channels->addItem(QString::fromStdString(c));
        // -1 leaves an empty list with no selection; otherwise values.channel is selected.
        w.channels->setCurrentIndex(v.channels.empty() ? -1 : v.channel);
    }
    w.delay->setText(QString::fromStdString(v.delay_text));
    w.error->setText(QString::fromStdString(v.error_text));
    w.status->setText(QString::fromStdString(v.status));
    // progress is a fraction: e.g. 0.8 times the maximum of 100 shows 80.
    w.progress->setValue(static_cast<int>(v.progress * w.progress->maximum()));
}

void Cs_model::show_delay_row() {
    const bool shown = widgets_->refine->isChecked();
    for (QWidget* part : widgets_->delay_row) part->setVisible(shown);
    // The delay result shows only with refine checked and after a fit has produced its text.
    widgets_->delay->setVisible(shown && !actions_->values.delay_text.empty());
}

void Cs_model::show_fine_tune() {
    widgets_->fine_tune_points->setVisible(widgets_->fine_tune->isChecked());
}

void Cs_model::act(void (SampleModelActions::*operation)()) {
    if (!take_values()) return;
    (actions_.get()->*operation)();
    show_values();
}

void Cs_model::channel_changed(int index) {
    // Ignores -1 from an emptied list and any change while a fit runs; a refused field keeps the
    // old channel.
    if (index < 0 || actions_->running() || !take_values()) return;
    actions_->select_channel(index);
    show_values();
}

void Cs_model::calculate() {
    if (actions_->running() || !take_values()) return;
    // The observer repaints only progress, results, error and status; a full show_values during
    // the fit would rebuild the channel list and overwrite the fields.
    WindowFitObserver observer([this] {
        const SampleModelValues& v = actions_->values;
        Widgets& w = *widgets_;
        w.progress->setValue(static_cast<int>(v.progress * w.progress->maximum()));
        for (int k = 0; k < models::kSampleParameters; ++k)
            w.results[k]->setText(QString::fromStdString(v.r_texts[static_cast<std::size_t>(k)]));
        w.error->setText(QString::fromStdString(v.error_text));
        w.status->setText(QString::fromStdString(v.status));
    });
    actions_->calculate(observer);
    // Repaints everything once the fit has returned.
    show_values();
    // A close asked for by reject during the fit happens now, after the fit has stopped.
    if (closing_) {
        closing_ = false;
        QDialog::reject();
    }
}

void Cs_model::reject() {
    // "EXIT": stop flag 2, fine tune cleared, then close (once a running
    // calculation has seen the flag).
    actions_->request_stop(SampleModelActions::kStopExit);
    // Fine tune is cleared in the values and in the box; setChecked emits toggled, so the points
    // panel is hidden too.
    actions_->values.fine_tune = false;
    widgets_->fine_tune->setChecked(false);
    if (actions_->running()) {
        // The close waits: calculate sees closing_ when the fit returns and closes the dialog
        // then.
        closing_ = true;
        return;
    }
    QDialog::reject();
}

}  // namespace kqr
