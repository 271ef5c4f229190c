/*
 * Builds the TEC modeling window and moves its field values to and from the values held by a
 * TecModelActions object. Each button handler follows the same order: refuse while a fit is
 * running, read every field with take_values and stop if any field is refused, run one action,
 * then rewrite every field with show_values. Calculate passes an observer that updates only the
 * progress bar and the result labels while the fit works, so the input fields are left alone. Exit
 * asks a running fit to stop and, through closing_, leaves the actual close to the end of
 * calculate.
 */
#include "utility/pages/models/tec_model_dialog.h"

#include <chrono>
#include <filesystem>

#include <QCheckBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "utility/models/model_text.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/models/model_fields.h"
#include "utility/pages/shell.h"

namespace kqr {

// Non-owning pointers to the widgets that build creates; once build adds them to layouts they
// belong to the dialog through Qt parenting. They are null until build runs, and take_values and
// show_values dereference them, so build must come first.
class TecModelDialog::Widgets {
  public:
    QLineEdit* hot_side = nullptr;
    std::array<QLineEdit*, 4> sheet{};  // DTmax, QCmax, Imax, Vmax
    std::array<QLabel*, 4> estimates{};
    QLineEdit* path = nullptr;
    QLineEdit* plate_weight = nullptr;
    QLineEdit* plate_heat = nullptr;
    QLineEdit* sink_weight = nullptr;
    QLineEdit* sink_heat = nullptr;
    QLineEdit* modules = nullptr;
    std::array<QLineEdit*, 5> minimum{};  // P1..P4, delay
    std::array<QLineEdit*, 5> maximum{};
    QCheckBox* ignore_current = nullptr;
    QCheckBox* refine = nullptr;
    QLabel* delay = nullptr;
    std::array<QLabel*, 4> results{};
    QLabel* error = nullptr;
    QLabel* heatsink = nullptr;
    QLabel* voltage = nullptr;
    QLabel* refine_report = nullptr;
    QLineEdit* status = nullptr;
    QProgressBar* progress = nullptr;
};

namespace {

// Result label with an object name so it can be found by name; the 150 minimum width is lowered to
// 70 for the estimate labels.
QLabel* text(const QString& name) {
    auto* l = new QLabel;
    l->setObjectName(name);
    l->setMinimumWidth(150);
    return l;
}

}  // namespace

// The log folder lambda captures the shell by reference and asks it on every call, so the actions
// see the folder current at that moment; the shell must outlive the dialog. build runs before
// show_values because show_values dereferences the widgets.
TecModelDialog::TecModelDialog(Shell& shell, QWidget* parent)
    : QDialog(parent),
      shell_(shell),
      actions_(
          std::make_unique<TecModelActions>(shell.ui(), [&shell] { return shell.log_folder(); })),
      widgets_(std::make_unique<Widgets>()) {
    setWindowTitle("TEC  modeling");
    setObjectName("tec_model_dialog");
    build();
    show_values();
}

TecModelDialog::~TecModelDialog() = default;

void TecModelDialog::build() {
    Widgets& w = *widgets_;
    auto* layout = new QGridLayout(this);

    // Column 0 holds the captions and column 1 the five fields in rows 0 to 4; the Estimation
    // button sits at row 2, column 2, and the four estimate captions and labels fill rows 0 to 3
    // in columns 3 and 4.
    auto* sheet = new QGroupBox("Quick modeling  based on datasheet ");
    auto* sg = new QGridLayout(sheet);
    w.hot_side = fixed_field("hot_side");
    sg->addWidget(new QLabel("Hot side Temperature"), 0, 0);
    sg->addWidget(w.hot_side, 0, 1);
    const char* sheet_names[] = {"DTmax", "QCmax", "Imax", "Vmax"};
    for (int k = 0; k < 4; ++k) {
        // Object names take the caption, so the first field is named "sheet_DTmax".
        w.sheet[k] = fixed_field(QString("sheet_%1").arg(sheet_names[k]));
        sg->addWidget(new QLabel(sheet_names[k]), k + 1, 0);
        sg->addWidget(w.sheet[k], k + 1, 1);
    }
    auto* estimate = named_button("Estimation >>", "estimate");
    sg->addWidget(estimate, 2, 2);
    const char* p_names[] = {"P1(R0)", "P2(Seebeck effect)", "P3(Peltier effect)", "P4(Rth)"};
    for (int k = 0; k < 4; ++k) {
        w.estimates[k] = text(QString("estimate_%1").arg(k + 1));
        w.estimates[k]->setMinimumWidth(70);
        sg->addWidget(new QLabel(p_names[k]), k, 3);
        sg->addWidget(w.estimates[k], k, 4);
    }
    layout->addWidget(sheet, 0, 0, 1, 2);

    auto* data = new QGroupBox("Log data");
    auto* dg = new QGridLayout(data);
    auto* browse = named_button("Browse push data", "browse");
    w.path = fixed_field("log_path", 420);
    dg->addWidget(browse, 0, 0);
    dg->addWidget(w.path, 0, 1, 1, 4);
    w.plate_weight = fixed_field("plate_weight");
    w.plate_heat = fixed_field("plate_heat");
    w.sink_weight = fixed_field("sink_weight");
    w.sink_heat = fixed_field("sink_heat");
    w.modules = fixed_field("modules", 50);
    dg->addWidget(new QLabel("Weight of plate ( g )"), 1, 0);
    dg->addWidget(w.plate_weight, 1, 1);
    dg->addWidget(new QLabel("Heat capacity (J/g C)"), 1, 2);
    dg->addWidget(w.plate_heat, 1, 3);
    dg->addWidget(new QLabel("Weight of heatsink ( g )"), 2, 0);
    dg->addWidget(w.sink_weight, 2, 1);
    dg->addWidget(new QLabel("Heat capacity (J/g C)"), 2, 2);
    dg->addWidget(w.sink_heat, 2, 3);
    auto* modules = new QHBoxLayout;
    modules->addWidget(new QLabel("Total TEC "));
    modules->addWidget(w.modules);
    modules->addWidget(new QLabel("Pcs"));
    modules->addStretch();
    dg->addLayout(modules, 3, 0, 1, 2);
    layout->addWidget(data, 1, 0, 1, 2);

    auto* bounds = new QGroupBox("Search range");
    auto* bg = new QGridLayout(bounds);
    bg->addWidget(new QLabel("Minimum"), 0, 1);
    bg->addWidget(new QLabel("Maximum"), 0, 2);
    const char* rows[] = {"P1", "P2", "P3", "P4( Rth+thermal pads )", "Sensor response  delay"};
    // Rows 1 to 4 are the P1..P4 ranges and row 5 the delay range, so minimum_5 and maximum_5
    // carry the delay.
    for (int k = 0; k < 5; ++k) {
        w.minimum[k] = fixed_field(QString("minimum_%1").arg(k + 1));
        w.maximum[k] = fixed_field(QString("maximum_%1").arg(k + 1));
        bg->addWidget(new QLabel(rows[k]), k + 1, 0);
        bg->addWidget(w.minimum[k], k + 1, 1);
        bg->addWidget(w.maximum[k], k + 1, 2);
    }
    w.ignore_current = new QCheckBox("Ignore Current info");
    w.ignore_current->setObjectName("ignore_current");
    bg->addWidget(w.ignore_current, 6, 0, 1, 2);
    w.refine = new QCheckBox("Refine");
    w.refine->setObjectName("refine");
    w.refine->setToolTip(
        "After the grid search, a continuous search of the same error from its "
        "best point, the delay included");
    bg->addWidget(w.refine, 7, 0, 1, 2);
    auto* calculate = named_button("Calculate model", "calculate");
    bg->addWidget(calculate, 6, 2);
    layout->addWidget(bounds, 2, 0);

    auto* result = new QGroupBox("Result");
    auto* rv = new QVBoxLayout(result);
    w.delay = text("result_delay");
    rv->addWidget(w.delay);
    for (int k = 0; k < 4; ++k) {
        w.results[k] = text(QString("result_p%1").arg(k + 1));
        rv->addWidget(w.results[k]);
    }
    w.error = text("result_error");
    w.heatsink = text("result_heatsink");
    w.voltage = text("result_voltage");
    rv->addWidget(w.error);
    rv->addWidget(w.heatsink);
    rv->addWidget(w.voltage);
    rv->addStretch();
    layout->addWidget(result, 2, 1);
    // Word-wrapped and shown only while refine_text is non-empty, as show_values decides.
    w.refine_report = new QLabel;
    w.refine_report->setObjectName("refine_report");
    w.refine_report->setWordWrap(true);
    layout->addWidget(w.refine_report, 3, 0, 1, 2);

    // Read-only and never read by take_values; it only mirrors v.status.
    w.status = fixed_field("status", 560);
    w.status->setReadOnly(true);
    w.progress = new QProgressBar;
    w.progress->setObjectName("progress");
    // show_values and the observer scale v.progress by this maximum: a progress of 0.375 gives
    // 37.5, truncated to 37.
    w.progress->setRange(0, 100);
    layout->addWidget(w.status, 4, 0, 1, 2);
    layout->addWidget(w.progress, 5, 0, 1, 2);
    auto* buttons = new QHBoxLayout;
    auto* exporter = named_button("EXPORT", "export");
    auto* exit = named_button("EXIT", "exit");
    buttons->addStretch();
    buttons->addWidget(exporter);
    buttons->addWidget(exit);
    layout->addLayout(buttons, 6, 0, 1, 2);

    // Estimate and browse go through act; calculate has its own path for the observer and the
    // deferred close; export repeats act's checks inline.
    connect(estimate, &QPushButton::clicked, this, [this] { act(&TecModelActions::estimate); });
    connect(browse, &QPushButton::clicked, this, [this] { act(&TecModelActions::browse); });
    connect(calculate, &QPushButton::clicked, this, [this] { this->calculate(); });
    connect(exporter, &QPushButton::clicked, this, [this] {
        if (actions_->running() || !take_values()) return;
        actions_->export_model();
        show_values();
    });
    // Routed to the reject override, so EXIT, like Esc (which QDialog maps to reject), asks a
    // running fit to stop before closing.
    connect(exit, &QPushButton::clicked, this, &TecModelDialog::reject);
}

// Writes straight into actions_->values rather than into a copy; the result of r.ok() tells
// whether every field was accepted, and callers run no action when it is false. The checkboxes and
// the path are stored whatever the numbers did.
bool TecModelDialog::take_values() {
    Widgets& w = *widgets_;
    TecModelValues& v = actions_->values;
    FieldReader r(shell_.ui());
    // The datasheet fields are read with no range given, unlike the fit fields below.
    r.number(*w.hot_side, v.sheet.hot_side);
    r.number(*w.sheet[0], v.sheet.dt_max);
    r.number(*w.sheet[1], v.sheet.qc_max);
    r.number(*w.sheet[2], v.sheet.i_max);
    r.number(*w.sheet[3], v.sheet.v_max);
    // Weights and heat capacities must be at least 0.001; the upper limits are 1e6 g for the
    // plate, 1e7 g for the heatsink and 100 J/g C for either capacity.
    r.number(*w.plate_weight, v.fit.plate_weight, 0.001, 1e6);
    r.number(*w.plate_heat, v.fit.plate_heat, 0.001, 100);
    r.number(*w.sink_weight, v.fit.sink_weight, 0.001, 1e7);
    r.number(*w.sink_heat, v.fit.sink_heat, 0.001, 100);
    // Module count is a whole number from 1 to 100.
    r.integer(*w.modules, v.fit.modules, 1, 100);
    for (int k = 0; k < 4; ++k) {
        // P1..P4 bounds share one range of 0.0001 to 10000; nothing here checks that a minimum
        // stays below its maximum.
        r.number(*w.minimum[k], v.fit.minimum[static_cast<std::size_t>(k)], 0.0001, 10000);
        r.number(*w.maximum[k], v.fit.maximum[static_cast<std::size_t>(k)], 0.0001, 10000);
    }
    // The delay bounds may be negative, from -60 to 60, unlike the P bounds.
    r.number(*w.minimum[4], v.fit.delay_min, -60, 60);
    r.number(*w.maximum[4], v.fit.delay_max, -60, 60);
    v.fit.ignore_current = w.ignore_current->isChecked();
    v.refine = w.refine->isChecked();
    v.log_path = w.path->text().toStdString();
    return r.ok();
}

// Rewrites every widget from the stored values, so text typed but not yet taken is replaced; it
// runs after each action.
void TecModelDialog::show_values() {
    Widgets& w = *widgets_;
    const TecModelValues& v = actions_->values;
    show_number(*w.hot_side, v.sheet.hot_side);
    show_number(*w.sheet[0], v.sheet.dt_max);
    show_number(*w.sheet[1], v.sheet.qc_max);
    show_number(*w.sheet[2], v.sheet.i_max);
    show_number(*w.sheet[3], v.sheet.v_max);
    for (int k = 0; k < 4; ++k) {
        w.estimates[k]->setText(QString::fromStdString(v.estimates[static_cast<std::size_t>(k)]));
        show_number(*w.minimum[k], v.fit.minimum[static_cast<std::size_t>(k)]);
        show_number(*w.maximum[k], v.fit.maximum[static_cast<std::size_t>(k)]);
        w.results[k]->setText(QString::fromStdString(v.p_texts[static_cast<std::size_t>(k)]));
    }
    show_number(*w.minimum[4], v.fit.delay_min);
    show_number(*w.maximum[4], v.fit.delay_max);
    show_number(*w.plate_weight, v.fit.plate_weight);
    show_number(*w.plate_heat, v.fit.plate_heat);
    show_number(*w.sink_weight, v.fit.sink_weight);
    show_number(*w.sink_heat, v.fit.sink_heat);
    w.modules->setText(QString::number(v.fit.modules));
    w.ignore_current->setChecked(v.fit.ignore_current);
    w.refine->setChecked(v.refine);
    w.refine_report->setText(QString::fromStdString(v.refine_text));
    w.refine_report->setVisible(!v.refine_text.empty());
    w.path->setText(QString::fromStdString(v.log_path));
    w.delay->setText(QString::fromStdString(v.delay_text));
    w.error->setText(QString::fromStdString(v.error_text));
    w.heatsink->setText(QString::fromStdString(v.heatsink_text));
    w.voltage->setText(QString::fromStdString(v.voltage_text));
    w.status->setText(QString::fromStdString(v.status));
    // Same scaling as the observer in calculate, so the bar does not jump when the fit ends.
    w.progress->setValue(static_cast<int>(v.progress * w.progress->maximum()));
}

void TecModelDialog::act(void (TecModelActions::*operation)()) {
    // A click dispatched while a fit runs: its fields stay as the fit read them.
    if (actions_->running() || !take_values()) return;
    (actions_.get()->*operation)();
    // Refreshes every widget so that the action's results and status appear.
    show_values();
}

void TecModelDialog::calculate() {
    if (actions_->running() || !take_values()) return;
    // The observer touches only progress, delay, P results and error; input fields keep whatever
    // they showed while the fit runs.
    WindowFitObserver observer([this] {
        const TecModelValues& v = actions_->values;
        Widgets& w = *widgets_;
        w.progress->setValue(static_cast<int>(v.progress * w.progress->maximum()));
        w.delay->setText(QString::fromStdString(v.delay_text));
        for (int k = 0; k < 4; ++k)
            w.results[k]->setText(QString::fromStdString(v.p_texts[static_cast<std::size_t>(k)]));
        w.error->setText(QString::fromStdString(v.error_text));
    });
    // Once this returns, every field is refreshed, and a close requested by reject during the fit
    // is carried out.
    actions_->calculate(observer);
    show_values();
    // closing_ is cleared before the close so that a later run does not close the window again.
    if (closing_) {
        closing_ = false;
        QDialog::reject();
    }
}

void TecModelDialog::reject() {
    // "EXIT": a running fit stops at its next P1 value; the window closes
    // once it has.
    actions_->request_stop();
    // request_stop is sent even when nothing runs. While a fit is still running, the close is left
    // to calculate, which checks closing_ after the fit returns.
    if (actions_->running()) {
        closing_ = true;
        return;
    }
    QDialog::reject();
}

}  // namespace kqr
