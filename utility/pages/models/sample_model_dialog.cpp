/*
 * Builds the sample-modelling window and moves values between its fields and the
 * SampleModelActions it owns. Every button first copies the fields into actions_->values with
 * take_values, runs one action, then redraws everything with show_values. Nothing runs while a fit
 * is under way or when a field is rejected. Calculate runs the fit inside its own call, with a
 * WindowFitObserver that pumps window messages, so Stop and EXIT clicks arrive during the fit and
 * set stop requests. EXIT during a fit only marks closing_, and calculate closes the dialog after
 * the fit returns.
 */
#include "utility/pages/models/sample_model_dialog.h"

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

#include "utility/models/model_text.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/models/model_fields.h"
#include "utility/pages/shell.h"

namespace kqr {

// Pointers into the dialog's child widgets, filled by the build functions; the layouts place the
// widgets under the dialog, which deletes them, so these pointers own nothing.
class SampleModelDialog::Widgets {
  public:
    // One entry per model parameter plus the delay at index kSampleParameters; results has no
    // delay entry, because the delay result goes to the delay label.
    std::array<QLineEdit*, models::kSampleParameters + 1> minimum{};  // R1..R5, C2, delay
    std::array<QLineEdit*, models::kSampleParameters + 1> maximum{};
    std::array<QLabel*, models::kSampleParameters> results{};
    QLabel* delay = nullptr;
    QLabel* error = nullptr;
    QLineEdit* weight = nullptr;
    QLineEdit* heat = nullptr;
    QComboBox* scan_step = nullptr;
    QCheckBox* export_full = nullptr;
    QCheckBox* refine = nullptr;
    QLabel* refine_report = nullptr;
    // Shown only while Refine is checked; see show_delay_row.
    std::array<QWidget*, 3> delay_row{};  // label, minimum, maximum
    QCheckBox* fine_tune = nullptr;
    QWidget* fine_tune_points = nullptr;
    std::array<QLineEdit*, 3> model_points{};
    std::array<QLineEdit*, 3> true_points{};
    QLineEdit* path = nullptr;
    QComboBox* channels = nullptr;
    QLineEdit* status = nullptr;
    QProgressBar* progress = nullptr;
};

namespace {

const char* const kProcedure =
    "1. Install a temporary object sensor and configure all sensors of the channel (use the "
    "ambient temperature as lid temperature where there is no lid).\n"
    "2. Bring the system to steady state and start logging (Operation page).\n"
    "3. Exercise the system: fan on and off, lid temperature changes, several set points.\n"
    "4. Browse the push data, analyse one channel and export the result.\n"
    "5. Adjust the minimum and maximum values and calculate again to reduce the error.\n"
    "6. Analyse the next channel.";

}  // namespace

// The lambda asks the shell for the log folder on each call, so a changed folder is seen, and it
// keeps a reference, so the shell must outlive the actions. build must run before show_values,
// which dereferences every widget pointer.
SampleModelDialog::SampleModelDialog(Shell& shell, QWidget* parent)
    : QDialog(parent),
      shell_(shell),
      actions_(std::make_unique<SampleModelActions>(shell.ui(),
                                                    [&shell] { return shell.log_folder(); })),
      widgets_(std::make_unique<Widgets>()) {
    setWindowTitle("Sample modeling");
    setObjectName("sample_model_dialog");
    build();
    show_values();
}

SampleModelDialog::~SampleModelDialog() = default;

QWidget* SampleModelDialog::build_bounds() {
    Widgets& w = *widgets_;
    auto* box = new QGroupBox("Model parameters");
    auto* g = new QGridLayout(box);
    g->addWidget(new QLabel("Minimum"), 0, 1);
    g->addWidget(new QLabel("Maximum"), 0, 2);
    g->addWidget(new QLabel("Result"), 0, 3);
    // Row names for kSampleParameters + 1 rows, delay last; the loop reads up to
    // rows[kSampleParameters], so the list must be at least that long.
    const char* rows[] = {"R1", "R2", "R3", "R4", "R5", "C2", "Delay"};
    for (int k = 0; k <= models::kSampleParameters; ++k) {
        w.minimum[k] = fixed_field(QString("minimum_%1").arg(rows[k]));
        w.maximum[k] = fixed_field(QString("maximum_%1").arg(rows[k]));
        auto* label = new QLabel(rows[k]);
        g->addWidget(label, k + 1, 0);
        g->addWidget(w.minimum[k], k + 1, 1);
        g->addWidget(w.maximum[k], k + 1, 2);
        // Only the parameter rows get a result label; the delay row's label and edits are kept so
        // that their visibility can follow Refine.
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
    // The delay result shares the delay row in column 3; the error text and the Refine box take
    // full-width rows below it.
    w.delay = new QLabel;
    w.delay->setObjectName("result_delay");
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
    // Toggling only updates visibility; values.refine changes at the next take_values.
    connect(w.refine, &QCheckBox::toggled, this, [this](bool) { show_delay_row(); });
    return box;
}

QWidget* SampleModelDialog::build_fine_tune() {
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
    // The point grid hides and shows with the checkbox; values.fine_tune is only read at the next
    // take_values.
    connect(w.fine_tune, &QCheckBox::toggled, this, [this](bool) { show_fine_tune(); });
    return box;
}

void SampleModelDialog::build() {
    Widgets& w = *widgets_;
    auto* layout = new QGridLayout(this);
    auto* procedure = new QLabel(kProcedure);
    procedure->setWordWrap(true);
    procedure->setMinimumWidth(420);
    layout->addWidget(procedure, 0, 0, 1, 2);

    auto* data = new QGroupBox("Log data");
    auto* dg = new QGridLayout(data);
    auto* browse = named_button("Browse push data", "browse");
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
    dg->addWidget(new QLabel("Heat capacity (J/g C)"), 3, 0);
    dg->addWidget(w.heat, 3, 1);
    auto* help = new QLabel("Copper  0.387\nAluminium 0.9\nWater  4.2");
    dg->addWidget(help, 2, 2, 2, 2);
    w.scan_step = new QComboBox;
    w.scan_step->setObjectName("scan_step");
    // The item texts equal their indices, so take_values stores the index as the scan step.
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
    auto* calculate = named_button("Calculation", "calculate");
    auto* stop = named_button("Stop", "stop");
    auto* exporter = named_button("Export model", "export");
    auto* exit = named_button("EXIT", "exit");
    for (QPushButton* b : {calculate, stop, exporter, exit}) buttons->addWidget(b);
    // Index 3 is after Calculation, Stop and Export model, so the stretch pushes EXIT to the right
    // edge.
    buttons->insertStretch(3);
    layout->addLayout(buttons, 5, 0, 1, 2);

    // Browse and channel changes go through the guarded paths; Calculation has its own call
    // because it needs an observer.
    connect(browse, &QPushButton::clicked, this, [this] { act(&SampleModelActions::browse); });
    connect(w.channels, &QComboBox::currentIndexChanged, this, &SampleModelDialog::channel_changed);
    connect(calculate, &QPushButton::clicked, this, [this] { this->calculate(); });
    // No running check and no field read: this button can be clicked while a fit pumps the window,
    // and request_stop only records the stop request.
    connect(stop, &QPushButton::clicked, this,
            [this] { actions_->request_stop(SampleModelActions::kStopButton); });
    // Export follows the same guard, read, act and redraw sequence as act, written out inline.
    connect(exporter, &QPushButton::clicked, this, [this] {
        if (actions_->running() || !take_values()) return;
        actions_->export_model();
        show_values();
    });
    // Goes to the overridden reject, so EXIT behaves like Escape or closing the window.
    connect(exit, &QPushButton::clicked, this, &SampleModelDialog::reject);
}

// Reads every number through one FieldReader, then copies the checkboxes, combo and path directly;
// callers act only when ok() is true. Bounds: parameters within ±1e6, delay within ±60, weight
// 0.0001 to 1e6, heat capacity 0.0001 to 100; the fine-tune points use the reader's default.
bool SampleModelDialog::take_values() {
    Widgets& w = *widgets_;
    SampleModelValues& v = actions_->values;
    FieldReader r(shell_.ui());
    for (int k = 0; k < models::kSampleParameters; ++k) {
        r.number(*w.minimum[k], v.fit.minimum[static_cast<std::size_t>(k)], -1e6, 1e6);
        r.number(*w.maximum[k], v.fit.maximum[static_cast<std::size_t>(k)], -1e6, 1e6);
    }
    r.number(*w.minimum[models::kSampleParameters], v.fit.delay_min, -60, 60);
    r.number(*w.maximum[models::kSampleParameters], v.fit.delay_max, -60, 60);
    r.number(*w.weight, v.fit.weight, 0.0001, 1e6);
    r.number(*w.heat, v.fit.specific_heat, 0.0001, 100);
    for (int k = 0; k < 3; ++k) {
        r.number(*w.model_points[k], v.points.model[static_cast<std::size_t>(k)]);
        r.number(*w.true_points[k], v.points.truth[static_cast<std::size_t>(k)]);
    }
    v.fit.scan_step = w.scan_step->currentIndex();
    v.export_full = w.export_full->isChecked();
    v.refine = w.refine->isChecked();
    v.fine_tune = w.fine_tune->isChecked();
    v.log_path = w.path->text().toStdString();
    return r.ok();
}

// Does the reverse of take_values and also shows the texts that only the actions produce: results,
// delay, error, refine report, status and progress.
void SampleModelDialog::show_values() {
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
        // Signals are blocked while the checkboxes are set, so show_values does not re-enter a
        // handler; show_delay_row and show_fine_tune are then called by hand instead.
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
        // Blocked so that clearing and refilling do not fire channel_changed, which would read the
        // fields and select a channel in the middle of a redraw.
        const QSignalBlocker block(w.channels);
        w.channels->clear();
        for (const std::string& c : v.channels) w.channels->addItem(QString::fromStdString(c));
        // With no channels the selection is -1, so an empty list shows nothing rather than a stale
        // index.
        w.channels->setCurrentIndex(v.channels.empty() ? -1 : v.channel);
    }
    w.delay->setText(QString::fromStdString(v.delay_text));
    w.error->setText(QString::fromStdString(v.error_text));
    w.status->setText(QString::fromStdString(v.status));
    // progress is a fraction of the bar: 0.425 times the maximum of 100 gives 42 after truncation.
    w.progress->setValue(static_cast<int>(v.progress * w.progress->maximum()));
}

// The delay bounds appear only with Refine checked, and the delay result appears only when there
// is also a delay text to show.
void SampleModelDialog::show_delay_row() {
    const bool shown = widgets_->refine->isChecked();
    for (QWidget* part : widgets_->delay_row) part->setVisible(shown);
    widgets_->delay->setVisible(shown && !actions_->values.delay_text.empty());
}

void SampleModelDialog::show_fine_tune() {
    widgets_->fine_tune_points->setVisible(widgets_->fine_tune->isChecked());
}

// Taking a member pointer lets one guard serve every button that needs no observer; a rejected
// field skips both the action and the redraw, leaving the typed text in place.
void SampleModelDialog::act(void (SampleModelActions::*operation)()) {
    // A click dispatched while a fit runs: its fields stay as the fit read them.
    if (actions_->running() || !take_values()) return;
    (actions_.get()->*operation)();
    show_values();
}

// Index -1 comes from a combo with no selection and is ignored; a real choice reads the fields
// first, so their edits are kept when the channel is selected.
void SampleModelDialog::channel_changed(int index) {
    if (index < 0 || actions_->running() || !take_values()) return;
    actions_->select_channel(index);
    show_values();
}

// Runs the fit inside this call; meanwhile the observer's pumping lets Stop and EXIT clicks
// through, and the running check keeps those clicks from starting another operation.
void SampleModelDialog::calculate() {
    if (actions_->running() || !take_values()) return;
    // A partial redraw for each progress report: only the bar, parameter results, error and status
    // change during a fit, and a full show_values follows once it ends.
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
    show_values();
    // EXIT arrived during the fit, so close now, through QDialog::reject so that the stop request
    // and the fine-tune clearing are not repeated.
    if (closing_) {
        closing_ = false;
        QDialog::reject();
    }
}

void SampleModelDialog::reject() {
    // "EXIT": stop flag 2, fine tune cleared, then close (once a running
    // calculation has seen the flag).
    actions_->request_stop(SampleModelActions::kStopExit);
    // Cleared in both the values and the checkbox; the checkbox signal is not blocked, so
    // unchecking it also hides the point grid.
    actions_->values.fine_tune = false;
    widgets_->fine_tune->setChecked(false);
    // While a fit runs, the close is left to calculate, which checks closing_ after the fit
    // returns.
    if (actions_->running()) {
        closing_ = true;
        return;
    }
    QDialog::reject();
}

}  // namespace kqr
