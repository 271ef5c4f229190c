/*
 * Builds the TEC settings page, which shows one channel at a time, and moves values between its
 * widgets and the TecActions object it owns. take_values reads every typed field into a copy of
 * the stored values and commits the copy only when all of them pass. show_values writes the stored
 * values back and then calls show_rules, which picks what is visible from the control target and
 * sets captions from the heater mode. Switching channel commits the shown channel's edits before
 * select_channel, and changing the control target or the heater flag refreshes the page in the
 * same way. Loading, saving, group save, the VDT calculation and model import run through
 * TecActions.
 */
#include "utility/pages/settings/tec_page.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/shell.h"

namespace kqr {

// Page ------------------------------------------------------------------------

namespace {

// Label, field and unit in one grid row.
void add_field(QGridLayout* grid, int r, const char* caption, QLineEdit* edit,
               const char* unit = "") {
    // Columns 0, 1 and 2 hold the caption, field and unit. An empty unit still gets its label, so
    // every row has three cells.
    grid->addWidget(new QLabel(caption), r, 0);
    grid->addWidget(edit, r, 1);
    grid->addWidget(new QLabel(unit), r, 2);
}

}  // namespace

// TecActions gets a callable that asks the shell for its log folder each time it runs. Because the
// shell is captured by reference, it has to outlive the page's actions.
TecPage::TecPage(Shell& shell, QWidget* parent)
    : Page(shell, parent),
      actions_(std::make_unique<TecActions>(shell.link(), shell.ui(),
                                            [&shell] { return shell.log_folder(); })) {
    // build comes after actions_ exists, because its handlers call it; show_values then fills the
    // widgets.
    build();
    show_values();
}

TecPage::~TecPage() = default;

void TecPage::build() {
    auto* grid = new QGridLayout(this);
    channel_ = new QComboBox;
    channel_->setObjectName("tec_channel");
    // Index c-1 is CH c, and the index is values.channel.
    for (int c = 1; c <= reg::kChannels; ++c) channel_->addItem(QString("CH %1").arg(c));
    auto* load = new QPushButton("Load TEC Setting");
    load->setObjectName("tec_load");
    grid->addLayout(control_row({new QLabel("Channel Selection"), channel_, load}), 0, 0, 1, 2);
    grid->addWidget(build_limits(), 1, 0);
    grid->addWidget(build_pid(), 2, 0);
    grid->addWidget(build_sensors(), 1, 1);
    grid->addWidget(build_model(), 2, 1);

    save_ = new QPushButton("Save Setting");
    save_->setObjectName("tec_save");
    group_save_ = new QPushButton("Save common setting to same group");
    group_save_->setObjectName("tec_group_save");
    include_pid_ = new QCheckBox("Include PID value ");
    include_pid_->setObjectName("tec_include_pid");
    include_model_ = new QCheckBox("Include object model");
    include_model_->setObjectName("tec_include_model");
    grid->addLayout(control_row({save_, group_save_, include_pid_, include_model_}), 3, 0, 1, 2);
    grid->setRowStretch(4, 1);

    connect(load, &QPushButton::clicked, this, [this] { act([this] { actions_->load(); }); });
    // activated fires only on user picks, so restoring the index below does not re-enter this
    // handler.
    connect(channel_, &QComboBox::activated, this, [this](int channel) {
        // A refused field keeps the channel shown; so does a pick the controller does not answer.
        if (!take_values()) {
            channel_->setCurrentIndex(actions_->values.channel);
            return;
        }
        actions_->select_channel(channel);
        show_values();
    });
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_->save(); }); });
    connect(group_save_, &QPushButton::clicked, this,
            [this] { act([this] { actions_->group_save(); }); });
    // These two connects need control_target_ and flags_[kHeaterFlag], so they come after
    // build_limits and build_pid have made them. Either change re-runs show_rules through
    // show_values.
    connect(control_target_, &QComboBox::activated, this, [this] {
        if (take_values()) show_values();
    });
    connect(flags_[kHeaterFlag], &QCheckBox::clicked, this, [this] {
        if (take_values()) show_values();
    });
}

QWidget* TecPage::build_limits() {
    auto* box = new QGroupBox("TEC");
    auto* grid = new QGridLayout(box);
    control_target_ = new QComboBox;
    control_target_->setObjectName("tec_control_target");
    // Index 1 means the object model; show_rules treats only that index as model control.
    control_target_->addItems({"1-Main sensor", "2-Object (thermal model)"});
    grid->addWidget(new QLabel("Control Target"), 0, 0);
    grid->addWidget(control_target_, 0, 1, 1, 2);
    // The label, field and unit are kept as separate members so that show_rules can hide the whole
    // cooling row in heater mode.
    max_cooling_label_ = new QLabel("Max Cooling voltage");
    max_cooling_ = named_field("tec_max_cooling");
    max_cooling_unit_ = new QLabel("V (>=0V)");
    grid->addWidget(max_cooling_label_, 1, 0);
    grid->addWidget(max_cooling_, 1, 1);
    grid->addWidget(max_cooling_unit_, 1, 2);
    max_heating_ = named_field("tec_max_heating");
    current_limit_ = named_field("tec_current_limit");
    autotune_voltage_ = named_field("tec_autotune_voltage");
    stable_criteria_ = named_field("tec_stable_criteria");
    gradient_ = named_field("tec_gradient");
    setpoint_boundary_ = named_field("tec_setpoint_boundary");
    setpoint_boundary_->setVisible(false);  // loaded and saved, never shown
    add_field(grid, 2, "Max Heating voltage", max_heating_, "V (<=0V)");
    add_field(grid, 3, "Current Limit", current_limit_, "A");
    add_field(grid, 4, "Voltage for PID AutoTune", autotune_voltage_, "V");
    add_field(grid, 5, "Stable criteria", stable_criteria_, "C");
    add_field(grid, 6, "Gradient position*", gradient_, "(0--1.0)");
    return box;
}

QWidget* TecPage::build_pid() {
    auto* box = new QGroupBox("PID");
    auto* grid = new QGridLayout(box);
    kp_ = named_field("tec_kp");
    ti_ = named_field("tec_ti");
    td_ = named_field("tec_td");
    sensor_delay_ = named_field("tec_sensor_delay");
    vdt_ = named_field("tec_vdt");
    // Voltage per degree cannot be typed, but take_values still reads it and show_values still
    // shows it from values. The Cal VDT button below calls calculate_vdt.
    vdt_->setReadOnly(true);
    // Kp, Ti and Td on one row, the flags in two columns: the box fits the
    // window's height beside the object model.
    grid->addLayout(
        control_row({new QLabel("Kp"), kp_, new QLabel("Ti"), ti_, new QLabel("Td"), td_}), 0, 0, 1,
        3);
    add_field(grid, 1, "Main sensor delay time compensation", sensor_delay_, "S");
    grid->addWidget(new QLabel("Voltage per degree"), 2, 0);
    grid->addWidget(vdt_, 2, 1);
    vdt_unit_ = new QLabel("V/C");
    grid->addWidget(vdt_unit_, 2, 2);

    auto* calc = new QGroupBox("Calculate voltage per degree");
    calc_voltage_ = named_field("tec_calc_voltage");
    calc_temperature_ = named_field("tec_calc_temperature");
    auto* cal_vdt = new QPushButton("Cal VDT");
    cal_vdt->setObjectName("tec_cal_vdt");
    calc->setLayout(
        control_row({calc_voltage_, new QLabel("V"), calc_temperature_, new QLabel("C"), cal_vdt}));
    grid->addWidget(calc, 3, 0, 1, 3);

    // Captions follow the flag order: box i is named with bit kTecFirstFlagBit + i, and its state
    // is stored in values.flags[i].
    const char* captions[kTecFlagCount] = {
        "Enable anti-windup control",    "Slowly approaching ",     "Positional pid algorithm",
        "Full PID ,  unchecked: P only", "Enhance offset control ", "Resistor Heater mode",
        "Enable Curve Ramping "};
    for (int i = 0; i < kTecFlagCount; ++i) {
        flags_[i] = new QCheckBox(captions[i]);
        flags_[i]->setObjectName(QString("tec_flag_%1").arg(kTecFirstFlagBit + i));
    }
    anti_windup_ = named_field("tec_anti_windup", 50);
    slow_approach_ = named_field("tec_slow_approach", 50);
    auto* flags = new QGridLayout;
    // Each of the first two flags shares a row with its own field and unit.
    flags->addLayout(control_row({flags_[0], anti_windup_, new QLabel("C")}), 0, 0);
    flags->addLayout(control_row({flags_[1], slow_approach_, new QLabel("S")}), 1, 0);
    constexpr int kFlagRows = 4;
    // The remaining flags fill a four-row grid column by column. With seven flags, flags 2 and 3
    // go to rows 2 and 3 of column 0, and flags 4 to 6 go to rows 0 to 2 of column 1.
    for (int i = 2; i < kTecFlagCount; ++i)
        flags->addWidget(flags_[i], i % kFlagRows, i / kFlagRows);
    grid->addLayout(flags, 4, 0, 1, 3);
    connect(cal_vdt, &QPushButton::clicked, this,
            [this] { act([this] { actions_->calculate_vdt(); }); });
    return box;
}

QWidget* TecPage::build_sensors() {
    auto* box = new QGroupBox("Temperature Sensor");
    auto* grid = new QGridLayout(box);
    main_sensor_ = sensor_list("tec_main_sensor");
    heatsink_sensor_ = sensor_list("tec_heatsink_sensor");
    lid_sensor_ = sensor_list("tec_lid_sensor");
    object_sensor_ = sensor_list("tec_object_sensor");
    // The object sensor list names the board sensor by where it sits.
    object_sensor_->setItemText(reg::kSensorCodeTAdc, "T_PCB");
    heatsink_label_ = new QLabel("Heatsink Sensor");
    grid->addWidget(new QLabel("Main Sensor"), 0, 0);
    grid->addWidget(main_sensor_, 0, 1);
    grid->addWidget(heatsink_label_, 1, 0);
    grid->addWidget(heatsink_sensor_, 1, 1);
    // The lid and object selectors sit in one widget so that show_rules can hide them together
    // when the target is not the object model.
    object_selectors_ = new QWidget;
    auto* object_grid = new QGridLayout(object_selectors_);
    object_grid->setContentsMargins(0, 0, 0, 0);
    object_grid->addWidget(new QLabel("Lid Sensor"), 0, 0);
    object_grid->addWidget(lid_sensor_, 0, 1);
    object_grid->addWidget(new QLabel("Object Sensor **"), 1, 0);
    object_grid->addWidget(object_sensor_, 1, 1);
    auto* note = new QLabel(
        "** Object Sensor is not used in any control  loop, only use to  check the object real "
        "temperature during development stage. ");
    note->setWordWrap(true);
    object_grid->addWidget(note, 2, 0, 1, 2);
    grid->addWidget(object_selectors_, 2, 0, 1, 2);
    return box;
}

QWidget* TecPage::build_model() {
    auto* holder = new QWidget;
    // The stack holds the model box and a blank cover. show_rules finds this layout through the
    // box's parent, so the box has to stay a direct page of this stack.
    auto* stack = new QStackedLayout(holder);
    auto* box = new QGroupBox("Object  thermal Model");
    model_group_ = box;
    auto* grid = new QGridLayout(box);
    // Wide enough for a fitted value such as 3639.9 beside the calibration columns.
    auto model_field = [](const QString& name) {
        QLineEdit* edit = named_field(name);
        edit->setMinimumWidth(70);
        return edit;
    };
    weight_ = model_field("tec_object_weight");
    heat_capacity_ = model_field("tec_heat_capacity");
    add_field(grid, 0, "Object weight", weight_, "g");
    add_field(grid, 1, "Object heat capacity", heat_capacity_, "J/gC");
    for (int i = 0; i < 5; ++i) {
        resistances_[i] = model_field(QString("tec_r%1").arg(i + 1));
        grid->addWidget(new QLabel(QString("R%1").arg(i + 1)), 2 + i, 0);
        grid->addWidget(resistances_[i], 2 + i, 1);
        grid->addWidget(new QLabel("C/W"), 2 + i, 2);
    }
    c2_ = model_field("tec_c2");
    model_delay_ = model_field("tec_model_delay");
    pre_emphasis_ = model_field("tec_pre_emphasis");
    proximity_ = model_field("tec_proximity");
    add_field(grid, 7, "C2", c2_, "J/C");
    add_field(grid, 8, "Sensor Delay", model_delay_, "S");
    add_field(grid, 9, "Pre-emphasis", pre_emphasis_, "C");
    add_field(grid, 10, "Proximity", proximity_, "C");
    grid->addWidget(new QLabel("Model"), 0, 4);
    grid->addWidget(new QLabel("True"), 0, 5);
    for (int i = 0; i < 3; ++i) {
        grid->addWidget(new QLabel(QString("Cal %1").arg(i + 1)), 1 + i, 3);
        for (int k = 0; k < 2; ++k) {
            // Entry 2*i+k holds Cal i+1, with k 0 for the model column and 1 for the true column.
            // For example, Cal 2 True is calibration_[3], shown at row 2, column 5.
            calibration_[2 * i + k] =
                named_field(QString("tec_cal_%1_%2").arg(i + 1).arg(k == 0 ? "model" : "true"), 60);
            grid->addWidget(calibration_[2 * i + k], 1 + i, 4 + k);
        }
        grid->addWidget(new QLabel("C"), 1 + i, 6);
    }
    auto* import = new QPushButton("Import object Model");
    import->setObjectName("tec_import_model");
    grid->addWidget(import, 5, 3, 1, 4);
    model_cover_ = new QWidget;  // the blank panel over the group while the model is unused
    stack->addWidget(box);
    stack->addWidget(model_cover_);
    connect(import, &QPushButton::clicked, this,
            [this] { act([this] { actions_->import_object_model(); }); });
    return holder;
}

void TecPage::load() {
    take_values();  // a refused field keeps its last good value; the loader goes on
    // The load runs even when a field was refused, and show_values then overwrites every field.
    actions_->load();
    show_values();
}

bool TecPage::take_values() {
    // Fields are read into a copy, so a single refused field leaves actions_->values as it was.
    TecValues v = actions_->values;
    FieldReader read(shell_.ui());
    // The target is written into the copy first, but like everything else it is kept only if all
    // fields pass.
    v.control_target = control_target_->currentIndex();
    read.number(*max_cooling_, v.max_cooling);
    read.number(*max_heating_, v.max_heating);
    read.number(*current_limit_, v.current_limit);
    read.number(*autotune_voltage_, v.autotune_voltage);
    read.number(*stable_criteria_, v.stable_criteria);
    // A gradient outside 0 to 1 is refused, so 1.2 makes the whole read fail.
    read.number(*gradient_, v.gradient, 0, 1);
    read.number(*setpoint_boundary_, v.setpoint_boundary);
    read.number(*kp_, v.kp);
    read.number(*ti_, v.ti);
    read.number(*td_, v.td);
    read.number(*sensor_delay_, v.sensor_delay);
    read.number(*vdt_, v.volts_per_degree);
    read.number(*calc_voltage_, v.calc_voltage);
    read.number(*calc_temperature_, v.calc_temperature);
    read.integer(*anti_windup_, v.anti_windup, 0, 65535);
    read.integer(*slow_approach_, v.slow_approach, 0, 65535);
    read.number(*weight_, v.model.weight);
    read.number(*heat_capacity_, v.model.specific_heat);
    // The pointers map each R field to its member in order, so resistances_[i] fills r(i+1).
    double* r[5] = {&v.model.r1, &v.model.r2, &v.model.r3, &v.model.r4, &v.model.r5};
    for (int i = 0; i < 5; ++i) read.number(*resistances_[i], *r[i]);
    read.number(*c2_, v.model.c2);
    read.number(*model_delay_, v.model.sensor_delay);
    read.integer(*pre_emphasis_, v.pre_emphasis, 0, 65535);
    read.integer(*proximity_, v.proximity, 0, 65535);
    // calibration_ and values.calibration share the 2*i+k order set up in build_model.
    for (int i = 0; i < 6; ++i) read.number(*calibration_[i], v.calibration[i]);
    if (!read.ok()) return false;
    for (int i = 0; i < kTecFlagCount; ++i) v.flags[i] = flags_[i]->isChecked();
    v.main_sensor = main_sensor_->currentIndex();
    v.lid_sensor = lid_sensor_->currentIndex();
    v.heatsink_sensor = heatsink_sensor_->currentIndex();
    v.object_sensor = object_sensor_->currentIndex();
    v.include_pid = include_pid_->isChecked();
    v.include_model = include_model_->isChecked();
    actions_->values = v;
    return true;
}

void TecPage::show_values() {
    const TecValues& v = actions_->values;
    // setCurrentIndex does not emit activated, so this never triggers a channel switch.
    channel_->setCurrentIndex(v.channel);
    control_target_->setCurrentIndex(v.control_target);
    max_cooling_->setText(field_text(v.max_cooling));
    max_heating_->setText(field_text(v.max_heating));
    current_limit_->setText(field_text(v.current_limit));
    autotune_voltage_->setText(field_text(v.autotune_voltage));
    stable_criteria_->setText(field_text(v.stable_criteria));
    gradient_->setText(field_text(v.gradient));
    setpoint_boundary_->setText(field_text(v.setpoint_boundary));
    kp_->setText(field_text(v.kp));
    ti_->setText(field_text(v.ti));
    td_->setText(field_text(v.td));
    sensor_delay_->setText(field_text(v.sensor_delay));
    vdt_->setText(field_text(v.volts_per_degree));
    calc_voltage_->setText(field_text(v.calc_voltage));
    calc_temperature_->setText(field_text(v.calc_temperature));
    anti_windup_->setText(QString::number(v.anti_windup));
    slow_approach_->setText(QString::number(v.slow_approach));
    weight_->setText(field_text(v.model.weight));
    heat_capacity_->setText(field_text(v.model.specific_heat));
    const double r[5] = {v.model.r1, v.model.r2, v.model.r3, v.model.r4, v.model.r5};
    for (int i = 0; i < 5; ++i) resistances_[i]->setText(field_text(r[i]));
    c2_->setText(field_text(v.model.c2));
    model_delay_->setText(field_text(v.model.sensor_delay));
    pre_emphasis_->setText(QString::number(v.pre_emphasis));
    proximity_->setText(QString::number(v.proximity));
    for (int i = 0; i < 6; ++i) calibration_[i]->setText(field_text(v.calibration[i]));
    for (int i = 0; i < kTecFlagCount; ++i) flags_[i]->setChecked(v.flags[i]);
    main_sensor_->setCurrentIndex(v.main_sensor);
    lid_sensor_->setCurrentIndex(v.lid_sensor);
    heatsink_sensor_->setCurrentIndex(v.heatsink_sensor);
    object_sensor_->setCurrentIndex(v.object_sensor);
    include_pid_->setChecked(v.include_pid);
    include_model_->setChecked(v.include_model);
    save_->setEnabled(v.loaded);
    group_save_->setEnabled(v.loaded);
    // Runs last, so visibility and captions follow the values just shown.
    show_rules();
}

// Visibility by control target, captions by heater mode.
void TecPage::show_rules() {
    const TecValues& v = actions_->values;
    // Only target index 1 selects the object model. Any other value shows the blank cover and
    // hides the lid and object selectors.
    const bool model = v.control_target == 1;
    // The cast holds only while model_group_ stays a direct child of the holder from build_model,
    // whose layout is the QStackedLayout.
    static_cast<QStackedLayout*>(model_group_->parentWidget()->layout())
        ->setCurrentWidget(model ? model_group_ : model_cover_);
    object_selectors_->setVisible(model);
    // heater_mode is worked out by TecValues. The heater flag's click handler refreshes the page,
    // so a change shows at once.
    const bool heater = v.heater_mode();
    // In heater mode the whole max cooling row is hidden, though take_values still reads its value
    // and keeps it.
    max_cooling_label_->setVisible(!heater);
    max_cooling_->setVisible(!heater);
    max_cooling_unit_->setVisible(!heater);
    // Heater mode renames the heatsink sensor to Environment Sensor and changes the VDT unit to
    // V^2/C, while the stored values stay the same.
    heatsink_label_->setText(heater ? "Environment Sensor" : "Heatsink Sensor");
    vdt_unit_->setText(heater ? "V^2/C" : "V/C");
}

}  // namespace kqr
