/*
 * Builds the stability analysis dialog and moves data between its widgets and
 * StabilityActions::values. Each button or selection first copies the widgets into the values
 * (take_values), runs one StabilityActions method, then copies the values back onto the widgets
 * (show_values). A calculation runs once on opening and again on the calculate button or a channel
 * or period pick. An export is started through StabilityActions and then polled every 50 ms by a
 * QBasicTimer. The timer drives a progress dialog from the job's permille and, once the job has
 * ended, deletes that dialog, re-enables the export buttons and calls finish_export.
 */
#include "utility/pages/logging/stability_dialog.h"

#include <cstdio>
#include <filesystem>
#include <utility>

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QProgressDialog>
#include <QPushButton>
#include <QRadioButton>
#include <QTimerEvent>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/pages/logging/waveform_page.h"
#include "utility/pages/settings/settings_block.h"

namespace kqr {

// Widgets ---------------------------------------------------------------------

namespace {

// Every output box in the dialog is one of these: read-only, so the user can copy a result but
// cannot edit it.
QLineEdit* result_field() {
    auto* field = new QLineEdit;
    field->setReadOnly(true);
    field->setMinimumWidth(120);
    return field;
}

}  // namespace

StabilityDialog::StabilityDialog(WaveformActions& waveform, Link& link, UiServices& ui,
                                 std::string log_folder, QWidget* parent)
    : QDialog(parent), actions_(waveform, link, ui, std::move(log_folder)) {
    setWindowTitle("Stability analysis");
    build();
    // The channel names go in before show_values, because setCurrentIndex on a still empty combo
    // box cannot select the stored channel.
    for (const std::string& name : waveform.data_channel_names())
        channel_->addItem(QString::fromStdString(name));
    show_values();
    // Results are filled in at once, so the dialog never opens with empty result boxes.
    act(&StabilityActions::calculate);
}

void StabilityDialog::build() {
    auto* layout = new QVBoxLayout(this);
    auto* choice = new QGridLayout;
    choice->addWidget(new QLabel("Data channel"), 0, 0);
    channel_ = new QComboBox;
    channel_->setObjectName("data_channel");
    choice->addWidget(channel_, 0, 1);
    choice->addWidget(new QLabel("Analysis period:  last"), 1, 0);
    period_ = new QComboBox;
    period_->setObjectName("analysis_period");
    for (const char* p : kPeriods) period_->addItem(p);
    choice->addWidget(period_, 1, 1);
    auto* calculate = new QPushButton("calculate");
    calculate->setObjectName("calculate");
    choice->addWidget(calculate, 1, 2);
    logging_start_ = result_field();
    logging_start_->setMinimumWidth(220);
    used_ = result_field();
    monitor_ = result_field();
    choice->addWidget(new QLabel("Data logging start"), 2, 0);
    choice->addWidget(logging_start_, 2, 1, 1, 2);
    choice->addWidget(new QLabel("Data used for analysis"), 3, 0);
    choice->addWidget(used_, 3, 1, 1, 2);
    choice->addWidget(new QLabel("Monitor Duration"), 4, 0);
    choice->addWidget(monitor_, 4, 1, 1, 2);
    layout->addLayout(choice);

    auto* results = new QGroupBox("Results (\u00B0C)");
    auto* grid = new QGridLayout(results);
    const char* titles[] = {"The population mean", "Standard deviation", "Highest", "Lowest",
                            "Stability result"};
    const char* names[] = {"mean", "deviation", "highest", "lowest", "stability"};
    // results_, titles and names share one order, which show_values repeats when it fills the
    // boxes from mean, deviation, highest, lowest and stability.
    for (int i = 0; i < 5; ++i) {
        results_[i] = result_field();
        results_[i]->setObjectName(names[i]);
        grid->addWidget(new QLabel(titles[i]), i, 0);
        grid->addWidget(results_[i], i, 1);
    }
    auto* note = new QLabel(
        "Stability = 3X standard deviation, the error will stay within this range 99.73% of the "
        "time");
    grid->addWidget(note, 5, 0, 1, 2);
    layout->addWidget(results);

    auto* ambient = new QGroupBox("Ambient Temperature (\u00B0C)");
    auto* row = new QHBoxLayout(ambient);
    const char* ambient_titles[] = {"Average", "Highest", "Lowest"};
    const char* ambient_names[] = {"ambient_average", "ambient_highest", "ambient_lowest"};
    for (int i = 0; i < 3; ++i) {
        ambient_[i] = result_field();
        ambient_[i]->setObjectName(ambient_names[i]);
        row->addWidget(new QLabel(ambient_titles[i]));
        row->addWidget(ambient_[i]);
    }
    layout->addWidget(ambient);

    auto* exports = new QHBoxLayout;
    notepad_ = new QRadioButton("Notepad");
    excel_ = new QRadioButton("EXCEL");
    auto* one = new QPushButton("Export one channel analysis");
    one->setObjectName("export_analysis");
    auto* raw = new QPushButton("Export all  channel raw data");
    raw->setObjectName("export_raw");
    for (QWidget* w : std::initializer_list<QWidget*>{notepad_, excel_, one, raw})
        exports->addWidget(w);
    layout->addLayout(exports);

    // Pressing calculate, or picking a channel or a period, all recompute with whatever the
    // widgets show at that moment.
    connect(calculate, &QPushButton::clicked, this, [this] { act(&StabilityActions::calculate); });
    connect(channel_, &QComboBox::activated, this, [this] { act(&StabilityActions::calculate); });
    connect(period_, &QComboBox::activated, this, [this] { act(&StabilityActions::calculate); });
    // Kept so start_export and timerEvent can disable and re-enable both export buttons together.
    export_buttons_ = {one, raw};
    connect(one, &QPushButton::clicked, this,
            [this] { start_export(&StabilityActions::start_export_analysis); });
    connect(raw, &QPushButton::clicked, this,
            [this] { start_export(&StabilityActions::start_export_raw); });
}

void StabilityDialog::take_values() {
    StabilityValues& v = actions_.values;
    // currentIndex is -1 when the waveform has no data channels; clamping keeps the stored channel
    // at 0 rather than negative.
    v.channel = std::max(0, channel_->currentIndex());
    v.period = period_->currentIndex();
    // Notepad selects the text editor viewer; any other state, including neither button checked,
    // selects the spreadsheet.
    v.viewer = notepad_->isChecked() ? Viewer::TextEditor : Viewer::Spreadsheet;
}

void StabilityDialog::show_values() {
    const StabilityValues& v = actions_.values;
    channel_->setCurrentIndex(v.channel);
    period_->setCurrentIndex(v.period);
    (v.viewer == Viewer::TextEditor ? notepad_ : excel_)->setChecked(true);
    logging_start_->setText(QString::fromStdString(v.logging_start));
    used_->setText(QString::fromStdString(v.used));
    monitor_->setText(QString::fromStdString(v.used));
    const std::string* results[] = {&v.mean, &v.deviation, &v.highest, &v.lowest, &v.stability};
    for (int i = 0; i < 5; ++i) results_[i]->setText(QString::fromStdString(*results[i]));
    const std::string* ambient[] = {&v.ambient_average, &v.ambient_highest, &v.ambient_lowest};
    for (int i = 0; i < 3; ++i) ambient_[i]->setText(QString::fromStdString(*ambient[i]));
}

// Every plain action takes the same round trip: widgets into values, the action, then values back
// onto the widgets, so results and any text the action set appear at once.
void StabilityDialog::act(void (StabilityActions::*action)()) {
    take_values();
    (actions_.*action)();
    show_values();
}

void StabilityDialog::start_export(bool (StabilityActions::*start)()) {
    take_values();
    const bool started = (actions_.*start)();
    // The widgets are refreshed even when the export did not start, so anything the start method
    // wrote into the values still shows.
    show_values();
    if (!started) return;
    // Both export buttons stay disabled until timerEvent sees the job end, so a second export
    // cannot start over a running one.
    for (QPushButton* b : export_buttons_) b->setEnabled(false);
    const QString path = QString::fromStdString(actions_.file_export().path());
    // The range 0 to 1000 matches job.permille(), which timerEvent feeds in directly.
    progress_ = new QProgressDialog("Writing " + path, "Cancel", 0, 1000, this);
    progress_->setObjectName("export_progress");
    progress_->setWindowTitle("Export");
    progress_->setWindowModality(Qt::WindowModal);
    // With auto close and reset off, reaching 1000 neither hides nor rewinds the dialog; only
    // timerEvent removes it, once the job reports it has ended.
    progress_->setAutoClose(false);
    progress_->setAutoReset(false);
    progress_->setMinimumDuration(300);  // a short export never shows it
    // Cancel only asks the job to stop; the dialog stays until the job reports it has ended, then
    // the usual clean-up runs.
    connect(progress_, &QProgressDialog::canceled, this,
            [this] { actions_.file_export().cancel(); });
    export_timer_.start(50, this);
}

void StabilityDialog::timerEvent(QTimerEvent* event) {
    // Timers other than the export poll go on to QDialog.
    if (event->timerId() != export_timer_.timerId()) {
        QDialog::timerEvent(event);
        return;
    }
    FileExport& job = actions_.file_export();
    if (!job.ended()) {
        progress_->setValue(job.permille());
        return;
    }
    export_timer_.stop();
    // progress_ is set to null before the dialog is deleted.
    delete std::exchange(progress_, nullptr);
    for (QPushButton* b : export_buttons_) b->setEnabled(true);
    // finish_export runs only after the buttons are enabled again and the progress dialog is gone.
    actions_.finish_export();  // the file opens, or the warning shows
}

}  // namespace kqr
