/*
 * Runs the controller's relay auto-tune over Modbus and turns each channel's reported Ku and Tu
 * into PID settings by the chosen tuning method. AutoTuneActions holds the page values and the
 * last status block. start sends a channel mask, refresh reads the status block and recomputes the
 * PID of each checked row, and save writes those rows to their channel segments, stores them to
 * EEPROM and sends the apply command. Cmenu10 builds the grid and owns the actions and a
 * one-second timer. Start begins polling, each tick pulls the typed cells before refresh and
 * redraws the checked rows, and the timer stops once refresh has cleared running.
 */
#include "utility/pages/auto_tuning_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "link/link.h"
#include "utility/app/shell.h"
#include "utility/app/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings_block.h"
#include "utility/pages/tec_page.h"

namespace kqr {

// The index here is the method number used by kRules, gain_factor, integral_factor and the method
// combo box, so the five lists must stay in the same order.
const char* const kTuningMethodNames[kTuningMethods] = {
    "High precision (Fast)", "Less oscillation (Slow)", "Standard (Middle)", "Classic PID",
    "Classic PI"};

namespace {

namespace ch = reg::channel;
namespace live = reg::live;

struct RuleFactors {
    float a, b, c, d;
};
// One row per method, in the order of kTuningMethodNames; tuning_rule scales a by Ku and b, c and
// d by Tu, so the zero c and d of the last row give Td and sensor delay of 0.
constexpr RuleFactors kRules[kTuningMethods] = {{0.4f, 0.3f, 0.125f, 0.167f},
                                                {0.455f, 1.1f, 0.08f, 0.25f},
                                                {0.4f, 0.5f, 0.125f, 0.25f},
                                                {0.35f, 0.5f, 0.125f, 0.125f},
                                                {0.45f, 0.8f, 0.0f, 0.0f}};
constexpr double kUnreportedVdt = -0.2;
constexpr int kTuneResults = 4;  // Ku and Tu known, Vdt being measured

// Gain schedule: slow plants (long Tu) take more proportional gain.
float gain_factor(int method, float tu) {
    // The ramps meet their caps with no jump: for method 0 at tu 8 the ramp gives 1 + 3/2.4 =
    // 2.25, and at tu 6.2 it gives 1.5. For methods 1 and 2 at tu 35 it gives 1 + 30/30 = 2.
    switch (method) {
        case 0:
            return tu <= 5 ? 1.0f : tu <= 8 ? 1.0f + (tu - 5) / 2.4f : 2.25f;
        case 1:
        case 2:
            return tu <= 5 ? 1.0f : tu <= 35 ? 1.0f + (tu - 5) / 30.0f : 2.0f;
        default:
            return 1.0f;
    }
}

// Integral stretch of the slow method for fast plants.
float integral_factor(int method, float tu) {
    if (method != 1) return 1.0f;
    // The factor falls from 2 at tu 3 to 1 at tu 15; for example tu 9 gives 2 - 6/12 = 1.5.
    return tu < 3 ? 2.0f : tu < 15 ? 2.0f - (tu - 3) / 12.0f : 1.0f;
}

}  // namespace

// method must lie in 0..kTuningMethods-1 because it indexes kRules unchecked. For example, method
// 2 with Ku 10 and Tu 5 gives kp 4, ti 2.5, td 0.625 and sensor_delay 1.25.
PidParameters tuning_rule(int method, float ku, float tu) {
    const RuleFactors& r = kRules[method];
    return {r.a * ku * gain_factor(method, tu), r.b * tu * integral_factor(method, tu), r.c * tu,
            r.d * tu};
}

std::string tune_status_text(int status) {
    static const char* const texts[] = {
        "Start ", "Waiting for temperaure stablized ", "Start ramping up ", "Checking Ku and Tu ",
        "Waiting for temperature stabilized at new level, checking Vdt "};
    // Negative codes and codes from kTuneDone up give an empty text.
    return status >= 0 && status < kTuneDone ? texts[status] : "";
}

void take_tune_result(TuneRow& row, int status, double ku, double tu, double vdt) {
    // Other statuses leave the row as it was, so typed values or earlier results stay; a Vdt of
    // exactly 0 at done is stored as kUnreportedVdt.
    if (status != kTuneResults && status != kTuneDone) return;
    row.ku = ku;
    row.tu = tu;
    if (status == kTuneDone) row.vdt = vdt == 0 ? kUnreportedVdt : vdt;
}

// Operations ------------------------------------------------------------------

bool AutoTuneActions::start() {
    const std::uint8_t node = link_.active_node();
    // A zero command goes out first and its answer is not checked; only the start write below
    // decides the result.
    link_.modbus_write_single_reg(node, reg::kAutoTuneCommand.segment, reg::kAutoTuneCommand.offset,
                                  0);
    std::uint16_t mask = 0;
    // Bit c stands for channel c, so with CH1 and CH3 checked the mask is 5 and the command sent
    // is kAutoTuneStart + 5.
    for (int c = 0; c < reg::kChannels; ++c)
        if (values.rows[c].checked) mask = static_cast<std::uint16_t>(mask | 1u << c);
    if (link_.modbus_write_single_reg(
            node, reg::kAutoTuneCommand.segment, reg::kAutoTuneCommand.offset,
            static_cast<std::uint16_t>(reg::kAutoTuneStart + mask)) == 0) {
        ui_.message(kNoResponseDevice, "Warning", MessageIcon::Warning);
        values.running = false;
        return false;
    }
    values.running = true;
    return true;
}

// The zero command is sent without checking the answer, and running is cleared either way.
void AutoTuneActions::stop() {
    link_.modbus_write_single_reg(link_.active_node(), reg::kAutoTuneCommand.segment,
                                  reg::kAutoTuneCommand.offset, 0);
    values.running = false;
    values.status_line = "Auto Tune Stopped.";
}

void AutoTuneActions::cancel() {
    // Nothing is written when no tune is running.
    if (values.running) stop();
}

bool AutoTuneActions::refresh() {
    // dots cycles through 0..3 and gives one to four dots at the end of the status line.
    values.dots = (values.dots + 1) % 4;
    // On no answer the rows go on with what the status buffer last held.
    const bool answered = link_.modbus_read(link_.active_node(), reg::kAutoTuneStatus.segment,
                                            reg::kAutoTuneStatus.offset, reg::kAutoTuneStatusCount,
                                            status_.data()) != 0;
    auto status_float = [this](std::uint8_t offset, int c) {
        // Each value is a float in two registers per channel, found by its offset from kTuneState,
        // which is the start of the block; so index c of the block is channel c's state.
        return static_cast<double>(block_float(status_.data(), offset - live::kTuneState + 2 * c));
    };
    for (int c = 0; c < reg::kChannels; ++c) {
        TuneRow& row = values.rows[c];
        if (!row.checked) continue;
        const int state = status_[c];
        row.status = format_text("%2X", state);
        // Results are copied only while running, but the PID below is always recomputed from the
        // row's Ku and Tu. A method change therefore updates idle rows too, and it overwrites
        // typed Kp, Ti, Td and sensor delay.
        if (values.running)
            take_tune_result(row, state, status_float(live::kTuneKu, c),
                             status_float(live::kTuneTu, c), status_float(live::kTuneVdt, c));
        const PidParameters pid =
            tuning_rule(values.method, static_cast<float>(row.ku), static_cast<float>(row.tu));
        row.kp = pid.kp;
        row.ti = pid.ti;
        row.td = pid.td;
        row.sensor_delay = pid.sensor_delay;
    }
    int busy = -1;
    // Only the first checked channel still below kTuneDone is reported on the status line.
    for (int c = 0; c < reg::kChannels && busy < 0; ++c)
        if (values.rows[c].checked && status_[c] < kTuneDone) busy = c;
    if (busy >= 0) {
        const int state = status_[busy];
        // A state of 0 blanks the line; state 3 with dots 2 reads "Channel 2 Checking Ku and Tu
        // ..." for the second channel.
        values.status_line =
            state == 0 ? ""
                       : format_text("Channel %d %s%s", busy + 1, tune_status_text(state).c_str(),
                                     std::string(values.dots + 1, '.').c_str());
    } else if (values.running) {
        // No checked channel is still tuning, so the run ends here; poll then sees running false
        // and stops the timer.
        stop();
    }
    return answered;
}

bool AutoTuneActions::save() {
    const std::uint8_t node = link_.active_node();
    std::string report = "Update ";
    bool any = false;
    for (int c = 0; c < reg::kChannels; ++c) {
        const TuneRow& row = values.rows[c];
        // Rows with a zero Kp have no PID to store and are skipped.
        if (!row.checked || row.kp == 0) continue;
        const auto segment = static_cast<std::uint8_t>(reg::kSegChannel + c);
        // Each float takes two registers: Ku and Tu fill 4 registers from kLastKu, and Kp, Ti, Td,
        // sensor delay and Vdt fill 10 from kKp in that order.
        std::uint16_t ku_tu[4], pid[10];
        set_block_float(ku_tu, 0, row.ku);
        set_block_float(ku_tu, 2, row.tu);
        const double pid_values[5] = {row.kp, row.ti, row.td, row.sensor_delay, row.vdt};
        for (int i = 0; i < 5; ++i) set_block_float(pid, 2 * i, pid_values[i]);
        // The three steps stop at the first one that is not answered, so a channel is saved to
        // EEPROM only after both writes went through.
        if (link_.modbus_write_multiple_reg(node, segment, ch::kLastKu, 4, ku_tu) == 0 ||
            link_.modbus_write_multiple_reg(node, segment, ch::kKp, 10, pid) == 0 ||
            link_.AccessEEPROM(SegmentMode::Save, segment) == 0) {
            // Channels before this one are stored; this one and the rest are not.
            ui_.message(kNoResponseDevice, "Warning", MessageIcon::Warning);
            return false;
        }
        report += format_text("CH%d,", c + 1);
        any = true;
    }
    // Any running tune is stopped before the apply command.
    cancel();
    // Apply is sent even when no row was written, and then the EEPROM message is still shown.
    if (link_.modbus_write_single_reg(node, reg::kApply.segment, reg::kApply.offset,
                                      reg::kApplyAutoTune) == 0) {
        ui_.message(kNoResponseDevice, "Warning", MessageIcon::Warning);
        return false;
    }
    ui_.message(kStoredToEeprom, "info", MessageIcon::Information);
    // The report lists the stored channels with a trailing comma, as in "Update CH1,CH3,".
    if (any) ui_.message(report, "info", MessageIcon::Information);
    // after_save reloads the TEC page when set_tec_page has been called.
    if (after_save) after_save();
    return true;
}

// Page ------------------------------------------------------------------------

namespace {

constexpr const char* kColumns[] = {"Ku", "Tu", "Vdt", "Sensor delay Compensation",
                                    "Kp", "Ti", "Td"};

}  // namespace

// actions_ must exist before build and show_values use it; the first show_values draws the
// defaults, with CH1 checked.
Cmenu10::Cmenu10(Shell& shell, QWidget* parent)
    : Page(shell, parent), actions_(std::make_unique<AutoTuneActions>(shell.link(), shell.ui())) {
    build();
    timer_.setInterval(kPollMs);
    connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
    show_values();
}

Cmenu10::~Cmenu10() = default;

void Cmenu10::set_tec_page(Cmenu9& tec) {
    // tec is captured by reference, so it must outlive this page's actions.
    actions_->after_save = [&tec] { tec.load(); };
}

void Cmenu10::build() {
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
    // Column 2 + k of the grid matches kColumns[k], cells_[c][k] and the cell order in take_values
    // and show_row.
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
            // The name uses the column's first word in lower case, so "Sensor delay Compensation"
            // of CH1 becomes "tune_sensor_1".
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
            // Polling starts only when the controller took the start command.
            if (actions_->start()) timer_.start();
        });
    });
    connect(cancel, &QPushButton::clicked, this, [this] {
        act([this] {
            // The timer is stopped first so no later tick refreshes or redraws after the cancel.
            timer_.stop();
            actions_->cancel();
        });
    });
    connect(save, &QPushButton::clicked, this, [this] {
        act([this] {
            // Polling stops before the save so a tick cannot recompute rows while they are
            // written.
            timer_.stop();
            actions_->save();
        });
    });
    connect(method_, &QComboBox::activated, this, [this] { act([this] { actions_->refresh(); }); });
}

// A tick is not the user's doing: a refused cell waits for the next button
// instead of warning every second, and the rows the tick does not fill keep
// what the user typed.
void Cmenu10::poll() {
    take_values_quietly();
    actions_->refresh();
    if (!actions_->values.running) timer_.stop();
    for (int c = 0; c < reg::kChannels; ++c)
        if (actions_->values.rows[c].checked) show_row(c);
    status_line_->setText(QString::fromStdString(actions_->values.status_line));
}

void Cmenu10::take_values_quietly() {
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

bool Cmenu10::take_values() {
    // The values are edited on a copy and stored only when every cell read, so a refused cell
    // leaves the stored values unchanged.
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
    v.method = method_->currentIndex();
    actions_->values = v;
    return true;
}

void Cmenu10::show_row(int c) {
    const TuneRow& row = actions_->values.rows[c];
    checked_[c]->setChecked(row.checked);
    status_[c]->setText(QString::fromStdString(row.status));
    const double cells[7] = {row.ku, row.tu, row.vdt, row.sensor_delay, row.kp, row.ti, row.td};
    for (int k = 0; k < 7; ++k) cells_[c][k]->setText(field_text(cells[k]));
}

void Cmenu10::show_values() {
    const AutoTuneValues& v = actions_->values;
    for (int c = 0; c < reg::kChannels; ++c) show_row(c);
    method_->setCurrentIndex(v.method);
    status_line_->setText(QString::fromStdString(v.status_line));
}

}  // namespace kqr
