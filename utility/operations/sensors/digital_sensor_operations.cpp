/*
 * Backs the Digital Sensor page. It caches the sixteen port records in values.blocks as two halves
 * of eight, each filling one device segment, and turns them into fields and list texts. load reads
 * the type names and both halves, clamps each type and selects port 0; select_port then fills the
 * fields from the cached record and reads the live temperature. select_type and report write to
 * the device at once. save writes the cached half holding the current port and stores its segment,
 * so the fields first reach the cache through take_fields_into_block.
 */
#include "utility/operations/sensors/digital_sensor_operations.h"

#include <algorithm>
#include <cstring>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/fields.h"
#include "utility/operations/sensors/analog_sensor_database_operations.h"
#include "utility/operations/settings/settings_block.h"

namespace kqr {

namespace ds = reg::digital_sensor;

namespace {

// Ports 0..7 live in kSegDigitalSensors and ports 8..15 in the next segment; port 10, for example,
// gives segment +1.
std::uint8_t port_segment(int port) {
    return static_cast<std::uint8_t>(reg::kSegDigitalSensors + port / 8);
}

}  // namespace

// Pure rules -------------------------------------------------------------------

std::string digital_type_item(int index, const std::string& name) {
    if (index >= ds::kNotInstalled) return "Not install";
    return format_text("Type:%2d : %s", index + 1, name.c_str());
}

std::string digital_port_item(int port, int type, const std::string& name) {
    if (type >= ds::kNotInstalled) return format_text("D%d: Not installed", port + 1);
    return format_text("D%d: Type:%2d : %s", port + 1, type + 1, name.c_str());
}

std::uint16_t bus_address_word(std::uint8_t address, int bus) {
    // Address 0x48 on bus 1, for example, gives 0x4801.
    return static_cast<std::uint16_t>(address << 8 | (bus & 0xFF));
}

std::string raw_data_text(const std::uint16_t* registers) {
    std::uint8_t bytes[6];
    for (int i = 0; i < 3; ++i) {
        // Each register gives its low byte first, so registers 0x3412, 0x7856 and 0xBC9A yield the
        // bytes 12 34 56 78 9A BC.
        bytes[2 * i] = static_cast<std::uint8_t>(registers[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<std::uint8_t>(registers[i] >> 8);
    }
    char text[13];
    id_to_hex(bytes, text);
    return text;
}

// Operations -------------------------------------------------------------------

DigitalSensorActions::DigitalSensorActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {
    // Filled with empty names so the type list has all its entries before the first load.
    for (int j = 0; j < DigitalSensorValues::kTypeItems; ++j)
        values.type_items[j] = digital_type_item(j, "");
}

reg::Address DigitalSensorActions::port_register(int offset) const {
    // The port's place within its half times the record size, plus the offset; port 10, for
    // example, uses record 2 of the second segment.
    return {port_segment(values.port),
            static_cast<std::uint8_t>((values.port % 8) * reg::kDigitalRecordRegisters + offset)};
}

void DigitalSensorActions::rebuild_port_items() {
    for (int k = 0; k < reg::kDigitalSensors; ++k) {
        const int type = values.blocks[k * reg::kDigitalRecordRegisters + ds::kType];
        values.port_items[k] =
            digital_port_item(k, type, type < ds::kNotInstalled ? values.names[type] : "");
    }
}

void DigitalSensorActions::load() {
    DigitalSensorValues& v = values;
    v.save_enabled = false;
    v.names = {};
    for (int t = 0; t < reg::kDigitalSensorTypes; ++t)
        read_name(link_, reg::digital_sensor_type(t), v.names[t]);
    for (int j = 0; j < DigitalSensorValues::kTypeItems; ++j)
        v.type_items[j] = digital_type_item(j, j < ds::kNotInstalled ? v.names[j] : "");
    // The answers to the two reads are not checked, so an unanswered read leaves that half's
    // cached records as they were.
    for (int half = 0; half < 2; ++half)
        link_.modbus_read(link_.active_node(), port_segment(8 * half), 0,
                          DigitalSensorValues::kHalfRegisters,
                          v.blocks.data() + half * DigitalSensorValues::kHalfRegisters);
    for (int k = 0; k < reg::kDigitalSensors; ++k) {
        std::uint16_t& type = v.blocks[k * reg::kDigitalRecordRegisters + ds::kType];
        // Only the low byte holds the type, and any value past the types is shown as not
        // installed.
        type = std::min<std::uint16_t>(type & 0xFF, ds::kNotInstalled);
    }
    rebuild_port_items();
    v.port = 0;
    select_port();
    v.save_enabled = true;
}

void DigitalSensorActions::select_port() {
    DigitalSensorValues& v = values;
    const std::uint16_t* b = block();
    // The bus is the low byte of the bus/address word, held to at most 2; the address is the high
    // byte, shown as hex.
    v.bus = std::min(b[ds::kBusAddress] & 0xFF, 2);
    v.address = format_text("%2X", b[ds::kBusAddress] >> 8);
    v.ratio = block_float(b, ds::kRatio);
    v.offset = block_float(b, ds::kOffset);
    // Digital ports' temperatures sit in the shared sensor temperature segment, starting at
    // kSensorCodeFirstDigital.
    read_float(link_,
               {reg::kSegSensorTemperatures,
                reg::sensor_temperature_offset(reg::kSensorCodeFirstDigital + v.port)},
               v.reported_temperature);
    v.sensor_type = std::min<int>(b[ds::kType], ds::kNotInstalled);
}

void DigitalSensorActions::select_type() {
    // The cached record is updated too, so the port list and a later save agree with the register
    // written here.
    block()[ds::kType] = static_cast<std::uint16_t>(values.sensor_type);
    const reg::Address a = port_register(ds::kType);
    link_.modbus_write_single_reg(link_.active_node(), a.segment, a.offset,
                                  static_cast<std::uint16_t>(values.sensor_type));
    rebuild_port_items();
}

void DigitalSensorActions::take_fields_into_block() {
    std::uint16_t* b = block();
    // Only the low 8 bits of the address text are kept.
    b[ds::kBusAddress] = bus_address_word(hex_to_u16(values.address.c_str()) & 0xFF, values.bus);
    set_block_float(b, ds::kRatio, values.ratio);
    set_block_float(b, ds::kOffset, values.offset);
}

void DigitalSensorActions::report() {
    DigitalSensorValues& v = values;
    const std::uint8_t node = link_.active_node();
    const std::uint16_t word = bus_address_word(hex_to_u16(v.address.c_str()) & 0xFF, v.bus);
    // The fields go to the device registers one by one, so the readings below reflect them without
    // storing anything.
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
    // raw_data keeps its previous text when the raw read is not answered.
    if (link_.modbus_read(node, a.segment, a.offset, 3, raw) != 0) v.raw_data = raw_data_text(raw);
    // Copying the fields into the cache lets a later save store what was just tried.
    take_fields_into_block();
}

bool DigitalSensorActions::save() {
    take_fields_into_block();
    block()[ds::kType] = static_cast<std::uint16_t>(values.sensor_type);
    const int half = values.port / 8;
    const std::uint8_t segment = port_segment(values.port);
    // The whole half is written from the cache, so the other seven ports of that half get their
    // cached values too. Only the store's answer is returned, not this write's.
    link_.modbus_write_multiple_reg(
        link_.active_node(), segment, 0, DigitalSensorValues::kHalfRegisters,
        values.blocks.data() + half * DigitalSensorValues::kHalfRegisters);
    return store_segment(link_, ui_, segment);
}

}  // namespace kqr
