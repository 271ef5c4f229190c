/*
 * Shows and edits the settings of one analog input. AnalogSensorActions holds the values and does
 * the work, and the widgets only display them. take_values parses the widget edits into a copy and
 * commits them only when every field reads, and show_values redraws everything from
 * actions_->values. The expert box shows or hides the gain selector and the calibration group.
 * That group holds the button that opens AnalogSensorDatabaseDialog over a separate
 * AnalogDatabaseActions. Once the dialog closes, the page reloads so that changed type names reach
 * its lists.
 */
#include "utility/pages/sensors/analog_sensor_page.h"

#include <cmath>
#include <cstring>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "link/link.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/shell.h"

namespace kqr {

// Page -------------------------------------------------------------------------

AnalogSensorPage::AnalogSensorPage(Shell& shell, QWidget* parent)
    : Page(shell, parent),
      actions_(std::make_unique<AnalogSensorActions>(shell.link(), shell.ui())),
      database_(std::make_unique<AnalogDatabaseActions>(shell.link(), shell.ui(),
                                                        [&shell] { return shell.log_folder(); })) {
    // The database actions receive a callable, so log_folder() is read whenever that callable
    // runs, not fixed at construction. shell is captured by reference and must outlive them.
    setObjectName("analog_sensor_page");
    build();
    show_values();
}

AnalogSensorPage::~AnalogSensorPage() = default;

void AnalogSensorPage::build() {
    auto* layout = new QGridLayout(this);
    layout->addWidget(build_selection(), 0, 0);
    layout->addWidget(build_calibration(), 0, 1);
    layout->addWidget(build_estimator(), 1, 0);
    expert_ = new QCheckBox("Expert option");
    expert_->setObjectName("expert");
    save_ = named_button("Save Setting", "save");
    auto* bottom = new QHBoxLayout;
    bottom->addWidget(expert_);
    bottom->addStretch();
    bottom->addWidget(save_);
    // The bottom row sits beside the estimator, aligned to the bottom of that cell.
    layout->addLayout(bottom, 1, 1, Qt::AlignBottom);
    // The empty row 2 and column 2 take all spare space, keeping the groups packed at the top
    // left.
    layout->setRowStretch(2, 1);
    layout->setColumnStretch(2, 1);

    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_->save(); }); });
    connect(expert_, &QCheckBox::clicked, this, [this](bool on) {
        // take_values already stores the box's new state, and on sets it again. show_values then
        // shows or hides the gain and calibration controls.
        if (!take_values()) return;
        actions_->values.expert = on;
        show_values();
    });
}

QWidget* AnalogSensorPage::build_selection() {
    auto* box = new QGroupBox("Sensor");
    auto* grid = new QGridLayout(box);
    ports_ = item_list("analog_port", reg::kAnalogInputs, 330);
    types_ = item_list("sensor_type", AnalogSensorValues::kTypeItems, 330);
    // There are eight entries. Index 0 to 7 maps to gains 1 to 128, doubling each step, so index 3
    // is gain 8.
    gains_ = named_list(
        "gain", {"Gain=1:  max 5M Ohm", "Gain=2:  max  16.2K  Ohm", "Gain=4:  max   5.0K  Ohm",
                 "Gain=8:  max   2.2K  Ohm", "Gain=16: max   1.0K  Ohm", "Gain=32: max  500  Ohm",
                 "Gain=64: max  240  Ohm", "Gain=128:max  120  Ohm"});
    cable_ = sensor_edit("cable_resistance", 70);
    gain_label_ = new QLabel("Gain Selection");
    grid->addWidget(new QLabel("Analog Port"), 0, 0);
    grid->addWidget(ports_, 0, 1, 1, 2);
    grid->addWidget(new QLabel("Sensor Type"), 1, 0);
    grid->addWidget(types_, 1, 1, 1, 2);
    grid->addWidget(gain_label_, 2, 0);
    grid->addWidget(gains_, 2, 1, 1, 2);
    grid->addWidget(new QLabel("Total Cable resistance"), 3, 0);
    grid->addWidget(cable_, 3, 1);
    grid->addWidget(new QLabel("Ohm"), 3, 2);

    // Each list is tied to its field in values and to the action run on a new choice.
    on_choice(ports_, actions_->values.input, [this] { actions_->select_input(); });
    on_choice(types_, actions_->values.sensor_type, [this] { actions_->select_type(); });
    on_choice(gains_, actions_->values.gain, [this] { actions_->select_gain(); });
    return box;
}

QWidget* AnalogSensorPage::build_calibration() {
    calibration_ = new QGroupBox("Sense resistance calibration");
    calibration_->setObjectName("calibration");
    auto* grid = new QGridLayout(calibration_);
    // The three computed fields are read-only. Only the real temperature is typed in for
    // calibration.
    ratio_ = sensor_edit("ratio", 70, true);
    reported_ = sensor_edit("reported_temperature", 70, true);
    sensor_resistance_ = sensor_edit("sensor_resistance", 70, true);
    real_temperature_ = sensor_edit("real_temperature", 70);
    auto* report = named_button("Report", "report");
    auto* calibrate = named_button("Calibration", "calibration");
    auto* reset = named_button("Reset ratio", "reset_ratio");
    edit_database_ = named_button("Edit analog sensor database", "edit_database");
    grid->addWidget(new QLabel("Base resistance calibration ratio"), 0, 0);
    grid->addWidget(ratio_, 0, 1);
    grid->addWidget(reset, 0, 2);
    grid->addWidget(report, 1, 0);
    grid->addWidget(reported_, 1, 1);
    grid->addWidget(new QLabel("°C"), 1, 2);
    grid->addWidget(sensor_resistance_, 2, 1);
    grid->addWidget(new QLabel("Ohm"), 2, 2);
    grid->addWidget(new QLabel("Real temperature"), 3, 0);
    grid->addWidget(real_temperature_, 3, 1);
    grid->addWidget(new QLabel("°C"), 3, 2);
    grid->addWidget(calibrate, 4, 1);
    grid->addWidget(new QLabel("To do calibration, Must know the sensor real temperature."), 5, 0,
                    1, 3);
    grid->addWidget(edit_database_, 6, 0, 1, 3);

    // report and reset_ratio go through run, while calibrate calls act directly. Both paths end in
    // the same act call.
    connect(report, &QPushButton::clicked, this, [this] { run(&AnalogSensorActions::report); });
    connect(calibrate, &QPushButton::clicked, this,
            [this] { act([this] { actions_->calibrate(); }); });
    connect(reset, &QPushButton::clicked, this, [this] { run(&AnalogSensorActions::reset_ratio); });
    connect(edit_database_, &QPushButton::clicked, this, [this] { edit_database(); });
    return calibration_;
}

QWidget* AnalogSensorPage::build_estimator() {
    auto* box = new QGroupBox("Wire resistance estimator");
    gauges_ = new QComboBox;
    gauges_->setObjectName("wire_gauge");
    // There are nine items: index 0 is AWG24 and index 8 is AWG32, so wire_gauge 3 means AWG27.
    for (int g = 24; g <= 32; ++g) gauges_->addItem(QString("AWG%1").arg(g));
    wire_length_ = sensor_edit("wire_length", 70);
    auto* calculate = named_button("Calculate", "calculate");
    // Placeholder text until show_values in the constructor writes the stored value.
    wire_resistance_ = new QLabel("0.30");
    wire_resistance_->setObjectName("wire_resistance");
    wire_resistance_->setMinimumWidth(60);
    box->setLayout(control_row({gauges_, new QLabel("X"), wire_length_, new QLabel("Meter "),
                                calculate, wire_resistance_, new QLabel("Ohm")}));
    connect(calculate, &QPushButton::clicked, this,
            [this] { run(&AnalogSensorActions::calculate); });
    // activated fires only on a user pick, not on the setCurrentIndex in show_values, so a redraw
    // never starts a calculation.
    connect(gauges_, &QComboBox::activated, this, [this] { run(&AnalogSensorActions::calculate); });
    return box;
}

void AnalogSensorPage::run(void (AnalogSensorActions::*operation)()) {
    // Turns a pointer to an AnalogSensorActions member into an act call. For example,
    // run(&AnalogSensorActions::calculate) calls actions_->calculate().
    act([this, operation] { ((*actions_).*operation)(); });
}

void AnalogSensorPage::load() {
    actions_->load();  // a failed load keeps the lists as they were
    show_values();
}

void AnalogSensorPage::edit_database() {
    // The page's edits are committed first. A parse failure keeps the dialog from opening.
    if (!take_values()) return;
    // The dialog lives on the stack and exec() is modal, so database_ and the ui outlast it.
    AnalogSensorDatabaseDialog dialog(*database_, shell_.ui(), this);
    // Loading before exec opens the dialog on the controller's current database.
    dialog.load();
    dialog.exec();
    // Reloading after the dialog closes brings any renamed or changed types into the page's lists.
    load();
}

bool AnalogSensorPage::take_values() {
    AnalogSensorValues v = actions_->values;
    FieldReader read(shell_.ui());
    // Combo indices are taken as they stand, so only the typed fields can fail.
    v.input = ports_->currentIndex();
    v.sensor_type = types_->currentIndex();
    v.gain = gains_->currentIndex();
    // Cable resistance must lie between 0 and kMaxCableOhm, and wire length between 0 and 1e6.
    // Real temperature has no bounds.
    read.number(*cable_, v.cable_resistance, 0, kMaxCableOhm);
    read.number(*real_temperature_, v.real_temperature);
    v.wire_gauge = gauges_->currentIndex();
    read.number(*wire_length_, v.wire_length, 0, 1e6);
    v.expert = expert_->isChecked();
    if (!read.ok()) return false;
    actions_->values = v;
    return true;
}

void AnalogSensorPage::show_values() {
    const AnalogSensorValues& v = actions_->values;
    // Item texts are refreshed before the indices are set, so each index refers to the new lists.
    show_item_texts(*ports_, v.port_items);
    show_item_texts(*types_, v.type_items);
    ports_->setCurrentIndex(v.input);
    types_->setCurrentIndex(v.sensor_type);
    gains_->setCurrentIndex(v.gain);
    cable_->setText(field_text(v.cable_resistance));
    ratio_->setText(precise_text(v.ratio));
    reported_->setText(field_text(v.reported_temperature));
    sensor_resistance_->setText(field_text(v.sensor_resistance));
    real_temperature_->setText(field_text(v.real_temperature));
    gauges_->setCurrentIndex(v.wire_gauge);
    wire_length_->setText(field_text(v.wire_length));
    wire_resistance_->setText(field_text(v.wire_resistance));
    expert_->setChecked(v.expert);
    // Turning expert off hides the gain selector and the whole calibration group, including the
    // database button.
    gain_label_->setVisible(v.expert);
    gains_->setVisible(v.expert);
    calibration_->setVisible(v.expert);
    save_->setEnabled(v.save_enabled);
}

}  // namespace kqr
