/*
 * Runs PID auto-tuning per channel: a tuning method, and for each channel a check box, a read-only
 * status and seven cells for Ku, Tu, Vdt, sensor delay compensation, Kp, Ti and Td. Start asks the
 * actions to begin and, on success, starts a timer whose poll reads the form quietly, refreshes,
 * stops the timer once the values show tuning is not running, and redraws only the checked rows.
 * Cancel and Save stop the timer before acting. After a save the actions call after_save, which
 * set_tec_page points at the TEC page's load.
 */
#include "utility/pages/settings/auto_tuning_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "link/link.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/settings/tec_page.h"
#include "utility/pages/shell.h"

namespace kqr {

// Page ------------------------------------------------------------------------

namespace {

constexpr const char* kColumns[] = {"Ku", "Tu", "Vdt", "Sensor delay Compensation",
                                    "Kp", "Ti", "Td"};

}  // namespace

AutoTuningPage::AutoTuningPage(Shell& shell, QWidget* parent)
    : Page(shell, parent), actions_(std::make_unique<AutoTuneActions>(shell.link(), shell.ui())) {
    build();
    // The interval comes from AutoTuneActions so the page polls at the rate the actions expect.
    timer_.setInterval(kPollMs);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    show_values();
}

AutoTuningPage::~AutoTuningPage() = default;

void AutoTuningPage::set_tec_page(TecPage& tec) {
    // Captures the TEC page by reference, so it must outlive these actions.
    actions_->after_save = [&tec] { tec.load(); };
}

void AutoTuningPage::build() {
    auto* grid = new QGridLayout(this);
    method_ = new QComboBox;
    method_->setObjectName("tune_method");
    for (const char* name : kTuningMethodNames) method_->addItem(name);
    grid->addLayout(
        [this] {
            auto* top = new QHBoxLayout;
            top->addWidget(new QLabel("Tuning method"));
            top->addWidget(method_);
            top->addStretch();
            return top;
        }(),
        0, 0, 1, 9);
    grid->addWidget(new QLabel("Status"), 1, 1);
    // The seven headers line up with the seven cells of each row and with the seven values of a
    // TuneRow.
    for (int k = 0; k < 7; ++k) grid->addWidget(new QLabel(kColumns[k]), 1, 2 + k);
    for (int c = 0; c < reg::kChannels; ++c) {
        checked_[c] = new QCheckBox(QString("CH %1").arg(c + 1));
        checked_[c]->setObjectName(QString("tune_channel_%1").arg(c + 1));
        grid->addWidget(checked_[c], 2 + c, 0);
        status_[c] = new QLineEdit;
        status_[c]->setObjectName(QString("tune_status_%1").arg(c + 1));
        status_[c]->setReadOnly(true);
        status_[c]->setMaximumWidth(40);
        grid->addWidget(status_[c], 2 + c, 1);
        for (int k = 0; k < 7; ++k) {
            cells_[c][k] = new QLineEdit;
            // The name takes the header's first word in lower case: the sensor delay cell of
            // channel 2 becomes tune_sensor_2, the Ku cell of channel 1 tune_ku_1.
            cells_[c][k]->setObjectName(QString("tune_%1_%2")
                                            .arg(QString(kColumns[k]).section(' ', 0, 0).toLower())
                                            .arg(c + 1));
            cells_[c][k]->setMaximumWidth(90);
            grid->addWidget(cells_[c][k], 2 + c, 2 + k);
        }
    }
    status_line_ = new QLabel;
    status_line_->setObjectName("tune_status_line");
    status_line_->setMinimumWidth(520);
    grid->addWidget(new QLabel("Status:"), 8, 0);
    grid->addWidget(status_line_, 8, 1, 1, 8);
    auto* start = new QPushButton("Start Auto Tune");
    start->setObjectName("tune_start");
    auto* cancel = new QPushButton("Cancel");
    cancel->setObjectName("tune_cancel");
    auto* save = new QPushButton("Save Setting");
    save->setObjectName("tune_save");
    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : {start, cancel, save}) buttons->addWidget(b);
    buttons->addStretch();
    grid->addLayout(buttons, 9, 0, 1, 9);
    grid->setRowStretch(10, 1);
    grid->setColumnStretch(9, 1);

    connect(start, &QPushButton::clicked, this, [this] {
        act([this] {
            // The timer starts only when start reports success, so a refused start leaves nothing
            // polling.
            if (actions_->start()) timer_.start();
        });
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        act([this] {
            // The timer stops first so no tick refreshes while or after the tuning is cancelled.
            timer_.stop();
            actions_->cancel();
        });
    });
    connect(save, &QPushButton::clicked, this, [this] {
        act([this] {
            // Stopping first keeps a tick from overwriting the rows while they are saved.
            timer_.stop();
            actions_->save();
        });
    });
    // activated fires only on a user's choice, so setCurrentIndex in show_values does not start a
    // refresh.
    connect(method_, &QComboBox::activated, this, [this] { act([this] { actions_->refresh(); }); });
}

// A tick is not the user's doing: a refused cell waits for the next button
// instead of warning every second, and the rows the tick does not fill keep
// what the user typed.
void AutoTuningPage::poll() {
    // The form is read before the refresh so it runs with the current checks and method.
    take_values_quietly();
    actions_->refresh();
    // The tick that finds tuning stopped still redraws the rows and the status line before the
    // timer goes quiet.
    if (!actions_->values.running) timer_.stop();
    for (int c = 0; c < reg::kChannels; ++c)
        if (actions_->values.rows[c].checked) show_row(c);
    status_line_->setText(QString::fromStdString(actions_->values.status_line));
}

void AutoTuningPage::take_values_quietly() {
    AutoTuneValues& v = actions_->values;
    for (int c = 0; c < reg::kChannels; ++c) {
        TuneRow& row = v.rows[c];
        row.checked = checked_[c]->isChecked();
        double* cells[7] = {&row.ku, &row.tu, &row.vdt, &row.sensor_delay,
                            &row.kp, &row.ti, &row.td};
        for (int k = 0; k < 7; ++k)
            number_field_error(cells_[c][k]->text().toStdString(), *cells[k]);
    }
    v.method = method_->currentIndex();
}

bool AutoTuningPage::take_values() {
    // Works on a copy; a cell that fails to read leaves every stored value as it was.
    AutoTuneValues v = actions_->values;
    FieldReader read(shell_.ui());
    for (int c = 0; c < reg::kChannels; ++c) {
        TuneRow& row = v.rows[c];
        row.checked = checked_[c]->isChecked();
        double* cells[7] = {&row.ku, &row.tu, &row.vdt, &row.sensor_delay,
                            &row.kp, &row.ti, &row.td};
        for (int k = 0; k < 7; ++k) read.number(*cells_[c][k], *cells[k]);
    }
    if (!read.ok()) return false;
    // The method is taken only once all 42 cells have read.
    v.method = method_->currentIndex();
    actions_->values = v;
    return true;
}

void AutoTuningPage::show_row(int c) {
    const TuneRow& row = actions_->values.rows[c];
    checked_[c]->setChecked(row.checked);
    status_[c]->setText(QString::fromStdString(row.status));
    const double cells[7] = {row.ku, row.tu, row.vdt, row.sensor_delay, row.kp, row.ti, row.td};
    for (int k = 0; k < 7; ++k) cells_[c][k]->setText(field_text(cells[k]));
}

void AutoTuningPage::show_values() {
    const AutoTuneValues& v = actions_->values;
    for (int c = 0; c < reg::kChannels; ++c) show_row(c);
    method_->setCurrentIndex(v.method);
    status_line_->setText(QString::fromStdString(v.status_line));
}

}  // namespace kqr
