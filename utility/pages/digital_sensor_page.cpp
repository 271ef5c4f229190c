/*
 * Edits the settings of the digital sensor ports: DigitalSensorActions keeps a local copy of every
 * port record in values.blocks, together with the type names and the texts of both lists, and
 * talks to the controller over Link. Cmenu16 copies the field texts into values (take_values)
 * before an action and copies them back to the widgets (show_values) after it. load must run
 * first: it fills the names, both halves of the records and the list texts, then selects port 0.
 * Choosing a type and Report write to the controller at once. Save writes the whole half of the
 * records that holds the current port, then stores that segment.
 */
#include "utility/pages/digital_sensor_page.h"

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
#include "utility/app/shell.h"
#include "utility/pages/analog_sensor_database.h"
#include "utility/pages/fields.h"
#include "utility/pages/settings_block.h"

namespace kqr {

namespace ds = reg::digital_sensor;

namespace {

// Ports 0 to 7 lie in segment kSegDigitalSensors and ports 8 to 15 in the next one, so port 9
// gives kSegDigitalSensors + 1.
std::uint8_t port_segment(int port) {
    return static_cast<std::uint8_t>(reg::kSegDigitalSensors + port / 8);
}

}  // namespace

// Pure rules -------------------------------------------------------------------

std::string digital_type_item(int index, const std::string& name) {
    // Any index from kNotInstalled up reads "Not install". Lower indexes are shown one-based, so
    // index 0 with the name "PT" gives "Type: 1 : PT".
    if (index >= ds::kNotInstalled) return "Not install";
    return format_text("Type:%2d : %s", index + 1, name.c_str());
}

// Ports are shown one-based. A port whose type is kNotInstalled or above gets only its port number
// and no type text.
std::string digital_port_item(int port, int type, const std::string& name) {
    if (type >= ds::kNotInstalled) return format_text("D%d: Not installed", port + 1);
    return format_text("D%d: Type:%2d : %s", port + 1, type + 1, name.c_str());
}

// The 8-bit address goes in the high byte and the bus index in the low byte, so address 0x90 on
// bus 1 gives 0x9001. select_port splits the word back the same way.
std::uint16_t bus_address_word(std::uint8_t address, int bus) {
    return static_cast<std::uint16_t>(address << 8 | (bus & 0xFF));
}

// The first three registers become six bytes, low byte of each register first, so registers
// 0x1234, 0x5678 and 0x9ABC give the bytes 34 12 78 56 BC 9A before they are turned into text.
std::string raw_data_text(const std::uint16_t* registers) {
    std::uint8_t bytes[6];
    for (int i = 0; i < 3; ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>(registers[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(registers[i] >> 8);
    }
    char text[13];
    id_to_hex(bytes, text);
    return text;
}

// Operations -------------------------------------------------------------------

DigitalSensorActions::DigitalSensorActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {
    // Until load has read the names, every type item is built with an empty name.
    for (int j = 0; j < DigitalSensorValues::kTypeItems; ++j)
        values.type_items[j] = digital_type_item(j, "");
}

// Gives the register of one field of the current port. Each port's record is
// kDigitalRecordRegisters long inside its segment, so field offset 2 of port 9 is at 1 *
// kDigitalRecordRegisters + 2 in segment kSegDigitalSensors + 1.
reg::Address DigitalSensorActions::port_register(int offset) const {
    return {port_segment(values.port),
            static_cast<std::uint8_t>((values.port % 8) * reg::kDigitalRecordRegisters + offset)};
}

void DigitalSensorActions::rebuild_port_items() {
    for (int k = 0; k < reg::kDigitalSensors; ++k) {
        // Only a type below kNotInstalled looks up a name; any other type is listed as not
        // installed.
        const int type = values.blocks[k * reg::kDigitalRecordRegisters + ds::kType];
        values.port_items[k] =
            digital_port_item(k, type, type < ds::kNotInstalled ? values.names[type] : "");
    }
}

void DigitalSensorActions::load() {
    DigitalSensorValues& v = values;
    // save_enabled is cleared here and set again only after every step below has run, and
    // show_values enables the Save button from it.
    v.save_enabled = false;
    v.names = {};
    for (int t = 0; t < reg::kDigitalSensorTypes; ++t)
        read_name(link_, reg::digital_sensor_type(t), v.names[t]);
    for (int j = 0; j < DigitalSensorValues::kTypeItems; ++j)
        v.type_items[j] = digital_type_item(j, j < ds::kNotInstalled ? v.names[j] : "");
    // The records are read in two halves: ports 0..7 from port_segment(0) and ports 8..15 from
    // port_segment(8). Each half is kHalfRegisters long, and the second half lands right after the
    // first in blocks.
    for (int half = 0; half < 2; ++half)
        link_.modbus_read(link_.active_node(), port_segment(8 * half), 0,
                          DigitalSensorValues::kHalfRegisters,
                          v.blocks.data() + half * DigitalSensorValues::kHalfRegisters);
    // Only the low byte of the type register counts, so 0x0103 is taken as 3. Anything above
    // kNotInstalled is then treated as not installed, which keeps the type a valid index into both
    // lists.
    for (int k = 0; k < reg::kDigitalSensors; ++k) {
        std::uint16_t& type = v.blocks[k * reg::kDigitalRecordRegisters + ds::kType];
        type = std::min<std::uint16_t>(type & 0xFF, ds::kNotInstalled);
    }
    rebuild_port_items();
    // After a load the page always starts on the first port.
    v.port = 0;
    select_port();
    v.save_enabled = true;
}

void DigitalSensorActions::select_port() {
    DigitalSensorValues& v = values;
    const std::uint16_t* b = block();
    // The bus list has three entries, so a low byte above 2 is shown as the third bus. The high
    // byte becomes the address text, so the word 0x0502 gives bus 2 and address " 5".
    v.bus = std::min(b[ds::kBusAddress] & 0xFF, 2);
    v.address = format_text("%2X", b[ds::kBusAddress] >> 8);
    v.ratio = block_float(b, ds::kRatio);
    v.offset = block_float(b, ds::kOffset);
    // Digital port p reports its temperature in the sensor temperatures segment under the sensor
    // code kSensorCodeFirstDigital + p.
    read_float(link_,
               {reg::kSegSensorTemperatures,
                reg::sensor_temperature_offset(reg::kSensorCodeFirstDigital + v.port)},
               v.reported_temperature);
    v.sensor_type = std::min<int>(b[ds::kType], ds::kNotInstalled);
}

void DigitalSensorActions::select_type() {
    // The new type goes both into the local copy and straight to the controller, so it takes
    // effect without Save. The port list is then rebuilt so it shows the new type.
    block()[ds::kType] = static_cast<std::uint16_t>(values.sensor_type);
    const reg::Address a = port_register(ds::kType);
    link_.modbus_write_single_reg(link_.active_node(), a.segment, a.offset,
                                  static_cast<std::uint16_t>(values.sensor_type));
    rebuild_port_items();
}

// Copies the edited bus, address, ratio and offset into the local record of the current port. The
// address text is parsed as hex and masked to one byte.
void DigitalSensorActions::take_fields_into_block() {
    std::uint16_t* b = block();
    b[ds::kBusAddress] = bus_address_word(hex_to_u16(values.address.c_str()) & 0xFF, values.bus);
    set_block_float(b, ds::kRatio, values.ratio);
    set_block_float(b, ds::kOffset, values.offset);
}

void DigitalSensorActions::report() {
    DigitalSensorValues& v = values;
    const std::uint8_t node = link_.active_node();
    // This is the same word that take_fields_into_block puts into the local record.
    const std::uint16_t word = bus_address_word(hex_to_u16(v.address.c_str()) & 0xFF, v.bus);
    // Ratio, offset, type and the bus/address word are all written to the controller before the
    // temperature is read back.
    write_float(link_, port_register(ds::kRatio), v.ratio);
    write_float(link_, port_register(ds::kOffset), v.offset);
    const reg::Address type = port_register(ds::kType), bus = port_register(ds::kBusAddress);
    link_.modbus_write_single_reg(node, type.segment, type.offset,
                                  static_cast<std::uint16_t>(v.sensor_type));
    link_.modbus_write_single_reg(node, bus.segment, bus.offset, word);
    read_float(link_,
               {reg::kSegSensorTemperatures,
                reg::sensor_temperature_offset(reg::kSensorCodeFirstDigital + v.port)},
               v.reported_temperature);
    std::uint16_t raw[3];
    const reg::Address a = port_register(ds::kRawBytes);
    // The raw text is replaced only when the read returns nonzero; otherwise the last raw text
    // stays.
    if (link_.modbus_read(node, a.segment, a.offset, 3, raw) != 0) v.raw_data = raw_data_text(raw);
    // The local record is updated last, so a following Save writes the same values that were just
    // reported.
    take_fields_into_block();
}

bool DigitalSensorActions::save() {
    take_fields_into_block();
    block()[ds::kType] = static_cast<std::uint16_t>(values.sensor_type);
    const int half = values.port / 8;
    const std::uint8_t segment = port_segment(values.port);
    // The whole half that holds the current port is written from the local copy. The other ports
    // of that half get back whatever they hold locally, as loaded or as changed by select_type and
    // report. The result of storing the segment is returned.
    link_.modbus_write_multiple_reg(
        link_.active_node(), segment, 0, DigitalSensorValues::kHalfRegisters,
        values.blocks.data() + half * DigitalSensorValues::kHalfRegisters);
    return store_segment(link_, ui_, segment);
}

// Page -------------------------------------------------------------------------

Cmenu16::Cmenu16(Shell& shell, QWidget* parent)
    : Page(shell, parent),
      actions_(std::make_unique<DigitalSensorActions>(shell.link(), shell.ui())),
      database_(std::make_unique<DigitalDatabaseActions>(shell.link(), shell.ui())) {
    // The lists are created with empty items; show_values fills their texts from the values built
    // by DigitalSensorActions' constructor.
    setObjectName("digital_sensor_page");
    build();
    show_values();
}

Cmenu16::~Cmenu16() = default;

void Cmenu16::build() {
    auto* layout = new QVBoxLayout(this);
    auto* box = new QGroupBox("Digital sensor");
    auto* grid = new QGridLayout(box);
    ports_ = new QComboBox;
    ports_->setObjectName("port");
    ports_->setMinimumWidth(300);
    // One blank item per port, so an item's index is its port number; show_values sets the texts
    // later.
    for (int k = 0; k < reg::kDigitalSensors; ++k) ports_->addItem(QString());
    types_ = new QComboBox;
    types_->setObjectName("sensor_type");
    types_->setMinimumWidth(300);
    for (int j = 0; j < DigitalSensorValues::kTypeItems; ++j) types_->addItem(QString());
    bus_ = new QComboBox;
    bus_->setObjectName("i2c_bus");
    // The item index 0..2 is the bus value stored in the low byte of the bus/address word.
    bus_->addItems({"1", "2", "3"});
    address_ = sensor_edit("address", 90);
    ratio_ = sensor_edit("ratio", 90);
    offset_ = sensor_edit("offset", 90);
    reported_ = sensor_edit("reported_temperature", 90, true);
    raw_data_ = sensor_edit("raw_data", 90, true);
    auto* report = sensor_button("Report Temperature", "report");
    save_ = sensor_button("Save Setting", "save");
    auto* edit_types = sensor_button("Edit digital sensor database", "edit_database");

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

    // A list change first takes every field into values. If any field is refused, the port is not
    // changed and nothing is written.
    connect(ports_, &QComboBox::activated, this, [this](int index) {
        if (!take_values()) return;
        actions_->values.port = index;
        actions_->select_port();
        show_values();
    });
    connect(types_, &QComboBox::activated, this, [this](int index) {
        if (!take_values()) return;
        actions_->values.sensor_type = index;
        actions_->select_type();
        show_values();
    });
    connect(report, &QPushButton::clicked, this, [this] { run(&DigitalSensorActions::report); });
    connect(save_, &QPushButton::clicked, this, [this] { act([this] { actions_->save(); }); });
    connect(edit_types, &QPushButton::clicked, this, [this] { edit_database(); });
}

// Runs an argument-free action member through act; Report uses it.
void Cmenu16::run(void (DigitalSensorActions::*operation)()) {
    act([this, operation] { ((*actions_).*operation)(); });
}

void Cmenu16::load() {
    actions_->load();
    show_values();
}

// The database dialog loads its own values and then runs modally.
void Cmenu16::edit_database() {
    Cmenu17 dialog(*database_, shell_.ui(), this);
    dialog.load();
    dialog.exec();
}

bool Cmenu16::take_values() {
    // Works on a copy, so values changes only when every field passes.
    DigitalSensorValues v = actions_->values;
    FieldReader read(shell_.ui());
    v.port = ports_->currentIndex();
    v.sensor_type = types_->currentIndex();
    v.bus = bus_->currentIndex();
    // The reader starts from the current ratio and offset values.
    double ratio = v.ratio, offset = v.offset;
    read.number(*ratio_, ratio);
    read.number(*offset_, offset);
    if (!read.ok()) return false;
    unsigned address = 0;
    // The address must be hex no larger than 0xFF. On failure a warning is shown and the address
    // field is focused with its text selected.
    const std::string error = hex_field_error(address_->text().toStdString(), 0xFF, address);
    if (!error.empty()) {
        shell_.ui().message(error, "KQR_utility", MessageIcon::Warning);
        address_->setFocus();
        address_->selectAll();
        return false;
    }
    // The address is kept as typed; take_fields_into_block and report parse it again.
    v.address = address_->text().toStdString();
    v.ratio = static_cast<float>(ratio);
    v.offset = static_cast<float>(offset);
    actions_->values = v;
    return true;
}

void Cmenu16::show_values() {
    const DigitalSensorValues& v = actions_->values;
    for (int k = 0; k < reg::kDigitalSensors; ++k)
        ports_->setItemText(k, QString::fromStdString(v.port_items[k]));
    for (int j = 0; j < DigitalSensorValues::kTypeItems; ++j)
        types_->setItemText(j, QString::fromStdString(v.type_items[j]));
    ports_->setCurrentIndex(v.port);
    types_->setCurrentIndex(v.sensor_type);
    bus_->setCurrentIndex(v.bus);
    address_->setText(QString::fromStdString(v.address));
    // Ratio and offset are shown with up to seven significant digits, so 1.0005 shows as "1.0005".
    ratio_->setText(QString::fromStdString(format_text("%.7g", v.ratio)));
    offset_->setText(QString::fromStdString(format_text("%.7g", v.offset)));
    reported_->setText(sensor_number_text(v.reported_temperature));
    raw_data_->setText(QString::fromStdString(v.raw_data));
    // Save stays disabled until a load has run to its end.
    save_->setEnabled(v.save_enabled);
}

}  // namespace kqr
