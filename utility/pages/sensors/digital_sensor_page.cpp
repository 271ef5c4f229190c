/*
 * Shows one digital port at a time: the port and type choices, the I2C bus, the hex address and
 * the ratio and offset calibration, plus a read-only reported temperature and raw data. The
 * widgets mirror DigitalSensorActions::values: show_values writes them out, take_values checks the
 * fields and writes them back only when all pass, and the actions do the device work. Report and
 * Save go through act, port and type changes through on_choice. The database editor has its own
 * DigitalDatabaseActions and opens as a modal dialog.
 */
#include "utility/pages/sensors/digital_sensor_page.h"

#include <algorithm>
#include <cstring>

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/pages/fields.h"
#include "utility/pages/sensors/analog_sensor_database_dialog.h"
#include "utility/pages/settings/settings_block.h"
#include "utility/pages/shell.h"

namespace kqr {

// Page -------------------------------------------------------------------------

DigitalSensorPage::DigitalSensorPage(Shell& shell, QWidget* parent)
    : Page(shell, parent),
      actions_(std::make_unique<DigitalSensorActions>(shell.link(), shell.ui())),
      database_(std::make_unique<DigitalDatabaseActions>(shell.link(), shell.ui())) {
    setObjectName("digital_sensor_page");
    build();
    // Widgets must exist before show_values fills them from the actions' values.
    show_values();
}

DigitalSensorPage::~DigitalSensorPage() = default;

void DigitalSensorPage::build() {
    auto* layout = new QVBoxLayout(this);
    auto* box = new QGroupBox("Digital sensor");
    auto* grid = new QGridLayout(box);
    ports_ = item_list("port", reg::kDigitalSensors, 300);
    types_ = item_list("sensor_type", DigitalSensorValues::kTypeItems, 300);
    bus_ = named_list("i2c_bus", {"1", "2", "3"});
    address_ = sensor_edit("address", 90);
    ratio_ = sensor_edit("ratio", 90);
    offset_ = sensor_edit("offset", 90);
    reported_ = sensor_edit("reported_temperature", 90, true);
    raw_data_ = sensor_edit("raw_data", 90, true);
    auto* report = named_button("Report Temperature", "report");
    save_ = named_button("Save Setting", "save");
    auto* edit_types = named_button("Edit digital sensor database", "edit_database");

    int row = 0;
    grid->addWidget(new QLabel("Port"), row, 0);
    grid->addWidget(ports_, row++, 1, 1, 2);
    grid->addWidget(new QLabel("Sensor Type"), row, 0);
    grid->addWidget(types_, row++, 1, 1, 2);
    grid->addWidget(new QLabel("I2C BUS"), row, 0);
    grid->addWidget(bus_, row++, 1);
    grid->addWidget(new QLabel("8 bit ID (HEX)"), row, 0);
    grid->addWidget(address_, row++, 1);
    grid->addWidget(new QLabel("Calibration Ratio"), row, 0);
    grid->addWidget(ratio_, row++, 1);
    grid->addWidget(new QLabel("Offset"), row, 0);
    grid->addWidget(offset_, row, 1);
    grid->addWidget(new QLabel("°C"), row++, 2);
    grid->addWidget(report, row, 0);
    grid->addWidget(reported_, row, 1);
    grid->addWidget(new QLabel("°C"), row++, 2);
    grid->addWidget(new QLabel("Raw Data"), row, 0);
    grid->addWidget(raw_data_, row++, 1);
    grid->addWidget(save_, row, 1);
    grid->addWidget(edit_types, row++, 2);
    layout->addWidget(box);
    auto* notes = new QLabel(
        "Final Temperature=Report_temperature X Ratio + Offset\n"
        "Remark: I2C devices on the same bus must use different addresses.\n"
        "The I2C address is in 8-bit format, Bit1-Bit7 are valid bits, and Bit0 is always 0.\n"
        "If  sensor is not pure temperature sensor , please use Raw data do conversion at "
        "application layer. ");
    layout->addWidget(notes);
    layout->addStretch();

    on_choice(ports_, actions_->values.port, [this] { actions_->select_port(); });
    on_choice(types_, actions_->values.sensor_type, [this] { actions_->select_type(); });
    connect(report, &QPushButton::clicked, this, [this] { run(&DigitalSensorActions::report); });
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_->save(); }); });
    connect(edit_types, &QPushButton::clicked, this, [this] { edit_database(); });
}

// Turns a member pointer into an act call, so run(&DigitalSensorActions::report) calls
// actions_->report() through the same path Save uses.
void DigitalSensorPage::run(void (DigitalSensorActions::*operation)()) {
    act([this, operation] { ((*actions_).*operation)(); });
}

void DigitalSensorPage::load() {
    actions_->load();
    show_values();
}

void DigitalSensorPage::edit_database() {
    // The dialog lives on the stack and shares this page's database actions, so what it loads
    // stays in them after it closes.
    DigitalSensorDatabaseDialog dialog(*database_, shell_.ui(), this);
    // The database is read before the dialog is shown; exec blocks until it closes.
    dialog.load();
    dialog.exec();
}

bool DigitalSensorPage::take_values() {
    DigitalSensorValues v = actions_->values;
    FieldReader read(shell_.ui());
    v.port = ports_->currentIndex();
    v.sensor_type = types_->currentIndex();
    v.bus = bus_->currentIndex();
    // Reads into doubles seeded with the current values and narrows to float only after every
    // check passes, so a refused field leaves ratio and offset unchanged.
    double ratio = v.ratio, offset = v.offset;
    read.number(*ratio_, ratio);
    read.number(*offset_, offset);
    // The numbers are checked before the address, so a bad ratio warns first and the address is
    // not looked at.
    if (!read.ok()) return false;
    unsigned address = 0;
    // The ID is limited to 0xFF; the parsed number only serves the check, and the typed text is
    // what gets stored.
    const std::string error = hex_field_error(address_->text().toStdString(), 0xFF, address);
    if (!error.empty()) {
        shell_.ui().message(error, "KQR_utility", MessageIcon::Warning);
        address_->setFocus();
        address_->selectAll();
        return false;
    }
    v.address = address_->text().toStdString();
    v.ratio = static_cast<float>(ratio);
    v.offset = static_cast<float>(offset);
    // Reached only when every field passed, so the stored values change all at once or not at all.
    actions_->values = v;
    return true;
}

void DigitalSensorPage::show_values() {
    const DigitalSensorValues& v = actions_->values;
    // Item texts are refilled before the indices are set, so the indices point into the current
    // lists.
    show_item_texts(*ports_, v.port_items);
    show_item_texts(*types_, v.type_items);
    ports_->setCurrentIndex(v.port);
    types_->setCurrentIndex(v.sensor_type);
    bus_->setCurrentIndex(v.bus);
    address_->setText(qstring(v.address));
    ratio_->setText(precise_text(v.ratio));
    offset_->setText(precise_text(v.offset));
    reported_->setText(field_text(v.reported_temperature));
    raw_data_->setText(qstring(v.raw_data));
    save_->setEnabled(v.save_enabled);
}

}  // namespace kqr
