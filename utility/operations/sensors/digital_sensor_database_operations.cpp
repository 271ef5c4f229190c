/*
 * Converts digital sensor database records between their raw bytes and the page's editable fields,
 * and reads and writes them on the controller. load reads every type slot into values.records,
 * then select_type runs show_record on the chosen one to fill the name, ratio, mode and command
 * rows. save runs build_record over a copy of the cached record and writes it. Only after that
 * write is answered does it replace the cache and store the segment. The mode (8- or 16-bit
 * register addresses) comes from the measurement command's address length and sets the address
 * width of every command.
 */
#include "utility/operations/sensors/digital_sensor_database_operations.h"

#include <algorithm>
#include <cstring>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/models/sensor_math.h"
#include "utility/operations/fields.h"
#include "utility/operations/sensors/analog_sensor_database_operations.h"

namespace kqr {

namespace {

// Record layout.
constexpr int kRatio = 32;
// The identifier's expected value: two bytes, low byte first, unlike the command addresses, which
// are high byte first.
constexpr int kIdentifierValue = 36;
constexpr int kIdentifier = 40;   // address length, data bytes, address
constexpr int kMeasurement = 46;  // likewise
constexpr int kNameBytes = 32;

// A 1- or 2-byte hexadecimal text, high byte first.
std::string hex_of(const std::uint8_t* bytes, int count) {
    return count == 2 ? byte_to_hex(bytes[0], bytes[1], false) : byte_to_hex(bytes[0], 0, true);
}

// With a count of 1 only the low byte is kept, so 0x1234 is stored as 0x34.
void put_high_first(std::uint8_t* bytes, unsigned value, int count) {
    if (count == 2) {
        bytes[0] = static_cast<std::uint8_t>(value >> 8);
        bytes[1] = static_cast<std::uint8_t>(value);
    } else {
        bytes[0] = static_cast<std::uint8_t>(value);
    }
}

unsigned hex_value(const std::string& text) {
    return hex_to_u16(text.c_str());
}

}  // namespace

// Pure rules -------------------------------------------------------------------

std::string digital_type_entry(int type, const std::string& name) {
    return format_text("%2d :%s", type + 1, name.c_str());
}

std::string record_name(const DigitalRecord& record) {
    // The extra byte stays NUL, so a name that fills all 32 bytes still ends.
    char name[kNameBytes + 1] = {};
    std::memcpy(name, record.data(), kNameBytes);
    return name;
}

void show_record(const DigitalRecord& r, DigitalDatabaseValues& v) {
    using V = DigitalDatabaseValues;
    v.name = record_name(r);
    v.rows = {};
    v.rows[V::kMeasurement].data_bytes = 1;
    // The measurement's address-length byte decides the mode: 2 means 16-bit addresses, and any
    // other value is read as 8-bit.
    const int c = r[kMeasurement] == 2 ? 2 : 1;
    v.mode = c == 2 ? V::kMode16Bit : V::kMode8Bit;
    float ratio;
    std::memcpy(&ratio, r.data() + kRatio, sizeof ratio);
    v.ratio = ratio;

    CommandRow& id = v.rows[V::kIdentifier];
    // A zero length byte means the record has no identifier command, so the row keeps the
    // data_bytes of 0 from the reset above.
    if (r[kIdentifier] != 0) {
        id.data_bytes = std::clamp<int>(r[kIdentifier + 1], 0, 2);
        id.address = hex_of(r.data() + kIdentifier + 2, c);
        // Swapping the low-first bytes lets hex_of print the value high byte first: bytes 0x34,
        // 0x12 show as 1234.
        const std::uint8_t value[2] = {r[kIdentifierValue + 1], r[kIdentifierValue]};
        id.data = id.data_bytes == 1 ? hex_of(r.data() + kIdentifierValue, 1) : hex_of(value, 2);
    }
    CommandRow& measurement = v.rows[V::kMeasurement];
    measurement.data_bytes = std::clamp<int>(r[kMeasurement + 1], 1, 6);
    measurement.address = hex_of(r.data() + kMeasurement + 2, c);
    for (int w = 0; w < 4; ++w) {
        const int b = kWriteCommandBases[w];
        CommandRow& row = v.rows[V::kRestart + w];
        if (r[b] == 0) continue;
        // A write command's first byte counts address and data bytes together, so in 16-bit mode a
        // length of 4 gives 2 data bytes; the clamp keeps the row to 0..2.
        row.data_bytes = std::clamp(r[b] - c, 0, 2);
        row.address = hex_of(r.data() + b + 2, c);
        if (row.data_bytes > 0) row.data = hex_of(r.data() + b + 2 + c, row.data_bytes);
    }
}

void build_record(const DigitalDatabaseValues& v, DigitalRecord& r) {
    using V = DigitalDatabaseValues;
    // Only the name bytes are cleared; every byte the fields do not cover keeps what the old
    // record held.
    std::memset(r.data(), 0, kNameBytes);
    const std::string name = cut_sensor_name(v.name);
    std::memcpy(r.data(), name.data(), name.size());
    const float ratio = static_cast<float>(v.ratio);
    std::memcpy(r.data() + kRatio, &ratio, sizeof ratio);
    const int c = v.mode == V::kMode16Bit ? 2 : 1;

    const CommandRow& id = v.rows[V::kIdentifier];
    if (id.data_bytes == 0) {
        r[kIdentifier] = 0;
    } else {
        const unsigned value = hex_value(id.data);
        r[kIdentifierValue] = static_cast<std::uint8_t>(value);
        r[kIdentifierValue + 1] = static_cast<std::uint8_t>(value >> 8);
        r[kIdentifier] = static_cast<std::uint8_t>(c);
        r[kIdentifier + 1] = static_cast<std::uint8_t>(id.data_bytes);
        put_high_first(r.data() + kIdentifier + 2, hex_value(id.address), c);
    }
    const CommandRow& measurement = v.rows[V::kMeasurement];
    r[kMeasurement] = static_cast<std::uint8_t>(c);
    r[kMeasurement + 1] = static_cast<std::uint8_t>(measurement.data_bytes);
    put_high_first(r.data() + kMeasurement + 2, hex_value(measurement.address), c);
    for (int w = 0; w < 4; ++w) {
        const int b = kWriteCommandBases[w];
        const CommandRow& row = v.rows[V::kRestart + w];
        if (row.data_bytes == 0) {
            r[b] = 0;
            continue;
        }
        // Address width plus data bytes, the inverse of the subtraction in show_record.
        r[b] = static_cast<std::uint8_t>(c + row.data_bytes);
        r[b + 1] = 0;
        put_high_first(r.data() + b + 2, hex_value(row.address), c);
        put_high_first(r.data() + b + 2 + c, hex_value(row.data), row.data_bytes);
    }
}

std::string hex_field_error(const std::string& text, unsigned max, unsigned& value) {
    // Spaces and tabs around the number are ignored; a blank text leaves digits empty and fails.
    std::size_t begin = text.find_first_not_of(" \t");
    std::size_t end = text.find_last_not_of(" \t");
    const std::string digits =
        begin == std::string::npos ? "" : text.substr(begin, end - begin + 1);
    // One to four hex digits are accepted. With max 0xFF, " 1A " sets value to 26 and returns an
    // empty text, while "12345" or "1G" returns the error text.
    const bool hex = !digits.empty() && digits.size() <= 4 &&
                     digits.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
    if (!hex || hex_value(digits) > max)
        return format_text("Enter a hexadecimal number between 0 and %X.", max);
    value = hex_value(digits);
    return "";
}

// Operations -------------------------------------------------------------------

DigitalDatabaseActions::DigitalDatabaseActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {}

bool DigitalDatabaseActions::load() {
    // Saving stays off until every slot has been read. On the first unanswered slot load stops,
    // keeping the records read so far and leaving listed unchanged.
    values.save_enabled = false;
    for (int t = 0; t < DigitalDatabaseValues::kTypes; ++t) {
        const reg::Address a = reg::digital_sensor_type(t);
        if (link_.modbus_read(link_.active_node(), a.segment, a.offset,
                              reg::kSensorTypeSlotRegisters, values.records[t].data()) == 0)
            return false;
    }
    values.listed = true;
    values.type = 0;
    select_type();
    values.save_enabled = true;
    return true;
}

void DigitalDatabaseActions::select_type() {
    show_record(values.records[values.type], values);
}

bool DigitalDatabaseActions::save() {
    const int t = values.type;
    // Building over a copy lets the cache keep the old bytes if the write is not answered.
    DigitalRecord record = values.records[t];
    build_record(values, record);
    const reg::Address a = reg::digital_sensor_type(t);
    if (link_.modbus_write_multiple_reg(link_.active_node(), a.segment, a.offset,
                                        reg::kSensorTypeSlotRegisters, record.data()) == 0) {
        ui_.message(kNoResponseOnSave, "Warning", MessageIcon::Warning);
        return false;
    }
    values.records[t] = record;
    if (!store_segment(link_, ui_, a.segment)) {  // in RAM only: lost at the next restart
        ui_.message(kNoResponseOnSave, "Warning", MessageIcon::Warning);
        return false;
    }
    // Showing the record again makes the fields match the bytes just stored.
    select_type();
    ui_.message("Done", "info", MessageIcon::Information);
    return true;
}

}  // namespace kqr
