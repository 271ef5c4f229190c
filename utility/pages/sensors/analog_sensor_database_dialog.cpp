/*
 * Edits one analog sensor type at a time, keeping every value in actions_.values and using the
 * widgets only as a view of it. Each user operation runs in a fixed order through act: take_values
 * parses all fields into a copy and commits it only when every field reads, then the operation
 * runs on actions_, then show_values rewrites every widget from the result. Picking a type or a
 * method follows the same read, change and redraw order. A field that fails to parse therefore
 * stops the operation before actions_ is touched. load reads the database and redraws, and the
 * page calls it before showing the dialog.
 */
#include "utility/pages/sensors/analog_sensor_database_dialog.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <QButtonGroup>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "link/link.h"
#include "utility/pages/fields.h"

namespace kqr {

// Controls ---------------------------------------------------------------------

QLineEdit* sensor_edit(const char* object_name, int width, bool read_only) {
    // The width handed to named_field is 40 above the minimum set next, so a width of 70 passes
    // 110.
    QLineEdit* e = named_field(object_name, width + 40);
    e->setMinimumWidth(width);
    e->setReadOnly(read_only);
    return e;
}

// Dialog -----------------------------------------------------------------------

AnalogSensorDatabaseDialog::AnalogSensorDatabaseDialog(AnalogDatabaseActions& actions,
                                                       UiServices& ui, QWidget* parent)
    : QDialog(parent), actions_(actions), ui_(ui) {
    setWindowTitle("    Analog Sensor Database");
    setObjectName("analog_sensor_database");
    // build must come before show_values, which writes into the widgets that build creates.
    build();
    show_values();
}

void AnalogSensorDatabaseDialog::build() {
    auto* layout = new QGridLayout(this);
    types_ = new QListWidget;
    types_->setObjectName("types");
    types_->setMinimumWidth(300);
    layout->addWidget(types_, 0, 0, 3, 1);
    layout->addWidget(build_table(), 0, 1);
    layout->addWidget(build_method(), 1, 1);
    layout->addWidget(build_tools(), 2, 1);
    connect(types_, &QListWidget::currentRowChanged, this, [this](int row) {
        // Row -1 comes from clear(). Picking the type already shown, or picking while the list is
        // not listed, does nothing. show_values blocks this signal while it refills the list, so
        // only the user's picks get here.
        if (row < 0 || row == actions_.values.type || !actions_.values.listed) return;
        // The old type's edited fields are committed before the type index changes. If any field
        // fails to parse, the pick is dropped and select_type is not called.
        if (!take_values()) return;
        actions_.values.type = row;
        // The converter's type not taken: the warning stands, the fields stay as they were.
        if (actions_.select_type()) show_values();
    });
}

QWidget* AnalogSensorDatabaseDialog::build_table() {
    auto* box = new QGroupBox("Sensor");
    auto* grid = new QGridLayout(box);
    name_ = sensor_edit("name", 260);
    // This is the same length limit that take_values applies when it reads the name back.
    name_->setMaxLength(kSensorNameMax);
    grid->addWidget(new QLabel("Name"), 0, 0);
    grid->addWidget(name_, 0, 1, 1, 4);
    grid->addWidget(new QLabel("Temperature"), 1, 0);
    grid->addWidget(new QLabel("Resistance"), 2, 0);
    // There is one grid column per table point, placed after the label column. Object names count
    // from 1, so point k = 0 is "temperature_1" and "resistance_1".
    for (int k = 0; k < kTablePoints; ++k) {
        temperatures_[k] = sensor_edit(format_text("temperature_%d", k + 1).c_str(), 70);
        resistances_[k] = sensor_edit(format_text("resistance_%d", k + 1).c_str(), 70);
        grid->addWidget(temperatures_[k], 1, k + 1);
        grid->addWidget(resistances_[k], 2, k + 1);
    }
    return box;
}

QWidget* AnalogSensorDatabaseDialog::build_method() {
    auto* box = new QGroupBox("Model Method");
    auto* grid = new QGridLayout(box);
    rtd_ = new QRadioButton("PT100/PT1000");
    rtd_->setObjectName("method_rtd");
    ntc_ = new QRadioButton("Steinhart–Hart equation (NTC)");
    ntc_->setObjectName("method_ntc");
    auto* group = new QButtonGroup(box);
    // The button ids are the method values themselves, so idClicked hands the method straight to
    // actions_.values.method.
    group->addButton(rtd_, AnalogDatabaseValues::kMethodRtdView);
    group->addButton(ntc_, AnalogDatabaseValues::kMethodNtcView);
    grid->addWidget(rtd_, 0, 0, 1, 2);
    grid->addWidget(ntc_, 0, 2, 1, 2);
    const char* labels[] = {"A",  "B",   "C",
                            "R0", "Ohm", "R(T) = R0 (1 + A T + B T² + C (T - 100) T³)"};
    // The index order matters. Entries 0 to 4 sit beside the fields, and entry 5 is the equation
    // spanning row 1. show_values hides all six together.
    for (int i = 0; i < 6; ++i) rtd_labels_[i] = new QLabel(labels[i]);
    rtd_a_ = sensor_edit("rtd_a", 90);
    rtd_b_ = sensor_edit("rtd_b", 90);
    rtd_c_ = sensor_edit("rtd_c", 90);
    r0_ = sensor_edit("r0", 90);
    grid->addWidget(rtd_labels_[5], 1, 0, 1, 6);
    grid->addWidget(rtd_labels_[0], 2, 0);
    grid->addWidget(rtd_a_, 2, 1);
    grid->addWidget(rtd_labels_[1], 2, 2);
    grid->addWidget(rtd_b_, 2, 3);
    grid->addWidget(rtd_labels_[2], 2, 4);
    grid->addWidget(rtd_c_, 2, 5);
    grid->addWidget(rtd_labels_[3], 3, 0);
    grid->addWidget(r0_, 3, 1);
    grid->addWidget(rtd_labels_[4], 3, 2);
    // Shown only for the NTC method, in place of the RTD fields and labels.
    ntc_picture_ = new QLabel(
        "1 / (T + 273.15) = A + B ln R + C (ln R)³\n"
        "three segments: points 1-3, 3-5 and 5-7 of the table");
    ntc_picture_->setObjectName("ntc_picture");
    ntc_picture_->setFrameShape(QFrame::StyledPanel);
    grid->addWidget(ntc_picture_, 4, 0, 1, 6);
    save_ = named_button("Save Model", "save_model");
    grid->addWidget(save_, 5, 5);

    connect(group, &QButtonGroup::idClicked, this, [this](int method) {
        // Fields edited under the previous method are committed first. The method is then set from
        // the clicked id, and show_values swaps which controls are visible.
        if (!take_values()) return;
        actions_.values.method = method;
        show_values();
    });
    // Save goes through act, so unsaved edits are committed before save_model runs and the redraw
    // picks up any change to save_enabled.
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_.save_model(); }); });
    return box;
}

QWidget* AnalogSensorDatabaseDialog::build_tools() {
    auto* box = new QGroupBox("Tools");
    auto* grid = new QGridLayout(box);
    convert_temperature_ = sensor_edit("convert_temperature", 70);
    converted_resistance_ = sensor_edit("converted_resistance", 110);
    // The converted results are strings produced by actions_. take_values never reads them back.
    converted_resistance_->setReadOnly(true);
    convert_resistance_ = sensor_edit("convert_resistance", 70);
    converted_temperature_ = sensor_edit("converted_temperature", 110);
    converted_temperature_->setReadOnly(true);
    auto* to_resistance = named_button("Temperature to  resistance", "temperature_to_resistance");
    auto* to_temperature = named_button("Resistance to temperature", "resistance_to_temperature");
    grid->addWidget(convert_temperature_, 0, 0);
    grid->addWidget(new QLabel("°C --->"), 0, 1);
    grid->addWidget(converted_resistance_, 0, 2);
    grid->addWidget(new QLabel("Ohm"), 0, 3);
    grid->addWidget(to_resistance, 0, 4, 1, 2);
    grid->addWidget(convert_resistance_, 1, 0);
    grid->addWidget(new QLabel("Ohm --->"), 1, 1);
    grid->addWidget(converted_temperature_, 1, 2);
    grid->addWidget(new QLabel("°C"), 1, 3);
    grid->addWidget(to_temperature, 1, 4, 1, 2);

    b_value_ = sensor_edit("b_value", 70);
    r25_ = sensor_edit("r25", 70);
    cal_r_beta_ = named_button("Cal_R", "cal_r_beta");
    grid->addWidget(new QLabel("B-Value"), 2, 0);
    grid->addWidget(b_value_, 2, 1);
    grid->addWidget(new QLabel("Resistance @25°C"), 2, 2);
    grid->addWidget(r25_, 2, 3);
    grid->addWidget(cal_r_beta_, 2, 4);
    sh_a_ = sensor_edit("sh_a", 90);
    sh_b_ = sensor_edit("sh_b", 90);
    sh_c_ = sensor_edit("sh_c", 90);
    cal_r_sh_ = named_button("Cal_R", "cal_r_steinhart_hart");
    auto* coefficients = new QHBoxLayout;
    // Each pair deduces to a label text and its field, laying out A, B and C in one row.
    for (auto [label, field] : {std::pair{"A", sh_a_}, {"B", sh_b_}, {"C", sh_c_}}) {
        coefficients->addWidget(new QLabel(label));
        coefficients->addWidget(field);
    }
    grid->addLayout(coefficients, 3, 0, 1, 4);
    grid->addWidget(cal_r_sh_, 3, 4);
    auto* export_button = named_button("EXPORT", "export");
    auto* import_button = named_button("IMPORT", "import");
    grid->addWidget(export_button, 4, 4);
    grid->addWidget(import_button, 4, 5);

    // All six tool buttons run through act, so a field that fails to parse anywhere in the dialog
    // blocks the tool.
    connect(to_resistance, &QPushButton::clicked, this,
            [this] { act([this] { actions_.temperature_to_resistance(); }); });
    connect(to_temperature, &QPushButton::clicked, this,
            [this] { act([this] { actions_.resistance_to_temperature(); }); });
    connect(cal_r_beta_, &QPushButton::clicked, this,
            [this] { act([this] { actions_.cal_r_from_beta(); }); });
    connect(cal_r_sh_, &QPushButton::clicked, this,
            [this] { act([this] { actions_.cal_r_from_steinhart_hart(); }); });
    connect(export_button, &QPushButton::clicked, this,
            [this] { act([this] { actions_.export_type(); }); });
    connect(import_button, &QPushButton::clicked, this,
            [this] { act([this] { actions_.import_type(); }); });
    return box;
}

template <typename Operation>
void AnalogSensorDatabaseDialog::act(Operation operation) {
    // Without this step, the operation would work on stale values and show_values would then
    // overwrite the user's unread edits.
    if (!take_values()) return;
    operation();
    show_values();
}

void AnalogSensorDatabaseDialog::load() {
    // Save Model is switched off before loading, so it stays off unless actions_.load() enables it
    // again.
    actions_.values.save_enabled = false;
    actions_.load();
    show_values();
}

bool AnalogSensorDatabaseDialog::take_values() {
    // Works on a copy, so a failing field leaves actions_.values wholly unchanged rather than half
    // updated.
    AnalogDatabaseValues v = actions_.values;
    FieldReader read(ui_);
    read.text(*name_, v.name, kSensorNameMax);
    for (int k = 0; k < kTablePoints; ++k) read.number(*temperatures_[k], v.temperatures[k]);
    for (int k = 0; k < kTablePoints; ++k) read.number(*resistances_[k], v.resistances[k]);
    // The method is taken from the radio state, not kept from the stored value.
    v.method = ntc_->isChecked() ? AnalogDatabaseValues::kMethodNtcView
                                 : AnalogDatabaseValues::kMethodRtdView;
    read.number(*rtd_a_, v.rtd_a);
    read.number(*rtd_b_, v.rtd_b);
    read.number(*rtd_c_, v.rtd_c);
    read.number(*r0_, v.r0);
    read.number(*convert_temperature_, v.convert_temperature);
    read.number(*convert_resistance_, v.convert_resistance);
    read.number(*b_value_, v.b_value);
    read.number(*r25_, v.r25);
    read.number(*sh_a_, v.sh_a);
    read.number(*sh_b_, v.sh_b);
    read.number(*sh_c_, v.sh_c);
    // Every field is read before this single check decides for the whole set.
    if (!read.ok()) return false;
    actions_.values = v;
    return true;
}

void AnalogSensorDatabaseDialog::show_values() {
    const AnalogDatabaseValues& v = actions_.values;
    {
        // While the list is cleared and refilled, its signals are blocked. Otherwise clear() and
        // setCurrentRow would fire currentRowChanged and re-enter take_values and select_type from
        // inside a redraw.
        const QSignalBlocker quiet(types_);
        types_->clear();
        // When the database is not listed, the list stays empty.
        if (v.listed) {
            for (int t = 0; t < AnalogDatabaseValues::kTypes; ++t)
                types_->addItem(QString::fromStdString(analog_type_entry(t, v.names[t])));
            types_->setCurrentRow(v.type);
        }
    }
    name_->setText(QString::fromStdString(v.name));
    for (int k = 0; k < kTablePoints; ++k) {
        temperatures_[k]->setText(field_text(v.temperatures[k]));
        resistances_[k]->setText(precise_text(v.resistances[k]));
    }
    // Any method value other than the RTD view is shown as NTC.
    const bool rtd = v.method == AnalogDatabaseValues::kMethodRtdView;
    (rtd ? rtd_ : ntc_)->setChecked(true);
    // %e keeps small coefficients readable: 0.0039 shows as 3.900000e-03.
    rtd_a_->setText(QString::fromStdString(format_text("%e", v.rtd_a)));
    rtd_b_->setText(QString::fromStdString(format_text("%e", v.rtd_b)));
    rtd_c_->setText(QString::fromStdString(format_text("%e", v.rtd_c)));
    r0_->setText(field_text(v.r0));
    for (QWidget* w : std::initializer_list<QWidget*>{rtd_a_, rtd_b_, rtd_c_, r0_})
        w->setVisible(rtd);
    for (QLabel* label : rtd_labels_) label->setVisible(rtd);
    ntc_picture_->setVisible(!rtd);
    // Both Cal_R tools are disabled while the RTD method is shown.
    cal_r_beta_->setEnabled(!rtd);
    cal_r_sh_->setEnabled(!rtd);
    save_->setEnabled(v.save_enabled);
    convert_temperature_->setText(field_text(v.convert_temperature));
    convert_resistance_->setText(field_text(v.convert_resistance));
    converted_resistance_->setText(QString::fromStdString(v.converted_resistance));
    converted_temperature_->setText(QString::fromStdString(v.converted_temperature));
    b_value_->setText(field_text(v.b_value));
    r25_->setText(field_text(v.r25));
    sh_a_->setText(precise_text(v.sh_a));
    sh_b_->setText(precise_text(v.sh_b));
    sh_c_->setText(precise_text(v.sh_c));
}

void AnalogSensorDatabaseDialog::keyPressEvent(QKeyEvent* event) {
    switch (event->key()) {
        // QDialog's own handling would reject the dialog on Escape and can press a default button
        // on Enter. Accepting the event here stops both.
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Escape:
            event->accept();
            return;
        default:
            QDialog::keyPressEvent(event);
    }
}

}  // namespace kqr
