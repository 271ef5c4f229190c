/*
 * Edits the digital sensor database held in a DigitalDatabaseActions: a list of types, and for the
 * selected type a name, a conversion ratio, an address width and six command rows, each with a hex
 * register address, a byte count and hex data. Each pass goes one way: show_values copies
 * actions_.values into the widgets, and take_values checks the widgets and copies them back only
 * when every field passes. Switching types and Save both take the form first, so a refused field
 * stops the action and leaves the stored values as they were. The measurement row has no data
 * field.
 */
#include "utility/pages/sensors/digital_sensor_database_dialog.h"

#include <algorithm>
#include <cstring>

#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/models/sensor_math.h"
#include "utility/pages/controls.h"
#include "utility/pages/fields.h"
#include "utility/pages/sensors/analog_sensor_database_dialog.h"

namespace kqr {

// Dialog -----------------------------------------------------------------------

DigitalSensorDatabaseDialog::DigitalSensorDatabaseDialog(DigitalDatabaseActions& actions,
                                                         UiServices& ui, QWidget* parent)
    : QDialog(parent), actions_(actions), ui_(ui) {
    setWindowTitle("    Digital Sensor Database");
    setObjectName("digital_sensor_database");
    // Widgets must exist before show_values, which writes into every one of them.
    build();
    show_values();
}

void DigitalSensorDatabaseDialog::build() {
    using V = DigitalDatabaseValues;
    auto* grid = new QGridLayout(this);
    grid->addWidget(new QLabel("Digital sensor control logic"), 0, 0, 1, 2);
    grid->addWidget(new QLabel("(R-Read action,  W-Write Action)"), 0, 2, 1, 3);
    types_ = new QListWidget;
    types_->setObjectName("types");
    types_->setMinimumWidth(250);
    grid->addWidget(types_, 1, 0, 10, 1);
    name_ = new QLineEdit;
    name_->setObjectName("name");
    name_->setMaxLength(kSensorNameMax);
    ratio_ = new QLineEdit;
    ratio_->setObjectName("ratio");
    mode_ = new QComboBox;
    mode_->setObjectName("address_mode");
    mode_->addItems({"8 Bit address Address", "16 bit Address"});
    grid->addWidget(new QLabel("Name"), 1, 1);
    grid->addWidget(name_, 1, 2, 1, 2);
    grid->addWidget(new QLabel("Conversion Ratio"), 2, 1);
    grid->addWidget(ratio_, 2, 2);
    grid->addWidget(new QLabel("°C/Step"), 2, 3);
    grid->addWidget(mode_, 3, 2, 1, 2);
    grid->addWidget(new QLabel("Register Address  (HEX)"), 4, 2);
    grid->addWidget(new QLabel("Data bytes"), 4, 3);
    grid->addWidget(new QLabel("DATA (HEX)"), 4, 4);
    const char* rows[V::kRows] = {"Identifier (R)",    "Temperature/Result (R)",
                                  "ReStart CMD (W)",   "Initial CMD 1 (W)",
                                  "Initial CMD 2 (W)", "Initial CMD 3 (W)"};
    const char* names[V::kRows] = {"identifier", "measurement", "restart",
                                   "initial_1",  "initial_2",   "initial_3"};
    for (int i = 0; i < V::kRows; ++i) {
        grid->addWidget(new QLabel(rows[i]), 5 + i, 1);
        addresses_[i] = new QLineEdit;
        addresses_[i]->setObjectName(QString("%1_address").arg(names[i]));
        addresses_[i]->setMaximumWidth(80);
        grid->addWidget(addresses_[i], 5 + i, 2);
        data_bytes_[i] = new QComboBox;
        data_bytes_[i]->setObjectName(QString("%1_data_bytes").arg(names[i]));
        // The measurement row reads 1 to 6 bytes and the others write 0 to 2, so the measurement
        // combo index is shifted by one wherever it is read or set.
        if (i == V::kMeasurement)
            data_bytes_[i]->addItems({"1", "2", "3", "4", "5", "6"});
        else
            data_bytes_[i]->addItems({"0", "1", "2"});
        grid->addWidget(data_bytes_[i], 5 + i, 3);
        // The measurement row gets no data field, so data_[kMeasurement] stays null and every
        // later use checks for that.
        if (i == V::kMeasurement) continue;
        data_[i] = new QLineEdit;
        data_[i]->setObjectName(QString("%1_data").arg(names[i]));
        data_[i]->setMaximumWidth(80);
        grid->addWidget(data_[i], 5 + i, 4);
    }
    save_ = new QPushButton("Save Setting");
    save_->setObjectName("save");
    grid->addWidget(save_, 11, 4);
    auto* help = new QLabel(
        "Some sensors use a 16-bit command code as the register address.\n"
        "Some sensors only return a data block: convert it at the application layer.");
    grid->addWidget(help, 12, 0, 1, 5);

    connect(types_, &QListWidget::currentRowChanged, this, [this](int row) {
        // A negative row comes from the list being cleared; an unlisted database or the type
        // already shown needs no switch.
        if (row < 0 || !actions_.values.listed || row == actions_.values.type) return;
        // The edits to the type being left are taken first; a refused field drops the switch and
        // the warning points at that field.
        if (!take_values()) return;
        actions_.values.type = row;
        actions_.select_type();
        show_values();
    });
    connect(save_, &QPushButton::clicked, this, [this] {
        if (!take_values()) return;
        actions_.save();
        show_values();
    });
}

void DigitalSensorDatabaseDialog::load() {
    actions_.load();
    show_values();
}

bool DigitalSensorDatabaseDialog::take_values() {
    using V = DigitalDatabaseValues;
    // Works on a copy, so a refused field leaves actions_.values untouched.
    V v = actions_.values;
    FieldReader read(ui_);
    read.text(*name_, v.name, kSensorNameMax);
    read.number(*ratio_, v.ratio);
    v.mode = mode_->currentIndex();
    // The limit follows the mode chosen in the form, not the stored one: with 8-bit addresses 1A2
    // is above 0xFF and refused, while with 16-bit addresses it passes.
    const unsigned address_max = v.mode == V::kMode16Bit ? 0xFFFF : 0xFF;
    // Only rows that send something need their texts; each must fit its bytes.
    for (int i = 0; i < V::kRows && read.ok(); ++i) {
        CommandRow& row = v.rows[i];
        // Measurement index 0 stands for 1 byte, so index 2 there means 3 bytes; on the other rows
        // the index is the count.
        row.data_bytes = data_bytes_[i]->currentIndex() + (i == V::kMeasurement ? 1 : 0);
        row.address = addresses_[i]->text().toStdString();
        if (data_[i] != nullptr) row.data = data_[i]->text().toStdString();
        // A row that sends nothing keeps its texts unchecked; the measurement row always has at
        // least one byte, so it is always checked.
        if (row.data_bytes == 0) continue;
        unsigned value = 0;
        std::string error = hex_field_error(row.address, address_max, value);
        QLineEdit* field = addresses_[i];
        // Data is checked only after the address passes, with a limit of 0xFF for one byte and
        // 0xFFFF for two, and the focus moves to whichever field failed.
        if (error.empty() && data_[i] != nullptr) {
            error = hex_field_error(row.data, row.data_bytes == 1 ? 0xFF : 0xFFFF, value);
            field = data_[i];
        }
        if (!error.empty()) {
            ui_.message(error, "KQR_utility", MessageIcon::Warning);
            field->setFocus();
            field->selectAll();
            return false;
        }
    }
    // The loop does not run at all when the name or ratio failed to read, and then nothing is
    // stored.
    if (!read.ok()) return false;
    actions_.values = v;
    return true;
}

void DigitalSensorDatabaseDialog::show_values() {
    using V = DigitalDatabaseValues;
    const V& v = actions_.values;
    {
        // Blocking signals keeps clear and refill from firing currentRowChanged, which would
        // otherwise take the form halfway through the rebuild.
        const QSignalBlocker quiet(types_);
        types_->clear();
        // When the records are not listed the list stays empty and no row is selected.
        if (v.listed) {
            for (int t = 0; t < V::kTypes; ++t)
                types_->addItem(
                    QString::fromStdString(digital_type_entry(t, record_name(v.records[t]))));
            types_->setCurrentRow(v.type);
        }
    }
    name_->setText(QString::fromStdString(v.name));
    ratio_->setText(precise_text(v.ratio));
    mode_->setCurrentIndex(v.mode);
    for (int i = 0; i < V::kRows; ++i) {
        const CommandRow& row = v.rows[i];
        addresses_[i]->setText(QString::fromStdString(row.address));
        // Undoes the shift applied when reading: a stored measurement count of 3 selects index 2.
        data_bytes_[i]->setCurrentIndex(row.data_bytes - (i == V::kMeasurement ? 1 : 0));
        if (data_[i] != nullptr) data_[i]->setText(QString::fromStdString(row.data));
    }
    save_->setEnabled(v.save_enabled);
}

}  // namespace kqr
