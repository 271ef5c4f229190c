/*
 * Carries the analog sensor database dialog between its view fields and the controller. Each
 * sensor type has a register area holding a 32-byte name followed by float parameters, and the
 * free helpers move those pieces, each float as two registers. values.names and values.parameters
 * cache the controller's copy: load fills the cache, select_type copies the selected entry into
 * the view and asks the controller's converter for the table resistances, and save_model writes
 * the view back. save_model updates the cache only after the controller answered, then stores the
 * segment to EEPROM. Export and import move the cached parameters of the selected type through a
 * .SEN file.
 */
#include "utility/operations/sensors/analog_sensor_database_operations.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "link/link.h"
#include "link/side_file.h"
#include "utility/operations/fields.h"

namespace kqr {

namespace {

// A name field takes 16 registers (32 bytes), so a type's parameters start 16 registers after its
// name address.
constexpr int kNameRegisters = 16;
constexpr int kParameterRegisters = 2 * reg::kSensorTypeParameters;

// The parameters stay in the name's segment; save_model relies on this when it stores only that
// segment.
reg::Address parameters_address(int type) {
    const reg::Address a = reg::analog_sensor_type(type);
    return {a.segment, static_cast<std::uint8_t>(a.offset + kNameRegisters)};
}

}  // namespace

// Register helpers ---------------------------------------------------------------

bool read_float(Link& link, reg::Address address, float& value) {
    // The two registers are copied into the float byte for byte, in the order they arrive, and
    // write_float uses the same order, so a round trip keeps the value.
    std::uint16_t words[2];
    if (link.modbus_read(link.active_node(), address.segment, address.offset, 2, words) == 0)
        return false;
    std::memcpy(&value, words, sizeof value);
    return true;
}

bool write_float(Link& link, reg::Address address, float value) {
    std::uint16_t words[2];
    std::memcpy(words, &value, sizeof value);
    return link.modbus_write_multiple_reg(link.active_node(), address.segment, address.offset, 2,
                                          words) != 0;
}

bool read_name(Link& link, reg::Address address, std::string& name) {
    // One byte longer than the field and zeroed, so the text stays terminated even when all 32
    // bytes are non-NUL.
    char bytes[2 * kNameRegisters + 1] = {};
    if (link.modbus_read(link.active_node(), address.segment, address.offset, kNameRegisters,
                         bytes) == 0)
        return false;
    name = bytes;  // ends at the first NUL, or after 32 bytes
    return true;
}

bool write_name(Link& link, reg::Address address, const std::string& name) {
    // Zeroed so that the cut name, at most 31 characters, is followed by NUL padding up to 32
    // bytes.
    char bytes[2 * kNameRegisters] = {};
    const std::string cut = cut_sensor_name(name);
    std::memcpy(bytes, cut.data(), cut.size());
    return link.modbus_write_multiple_reg(link.active_node(), address.segment, address.offset,
                                          kNameRegisters, bytes) != 0;
}

bool store_segment(Link& link, UiServices& ui, std::uint8_t segment) {
    if (link.AccessEEPROM(SegmentMode::Save, segment) == 0) return false;
    ui.message(kStoredToEeprom, "info", MessageIcon::Information);
    return true;
}

// Pure rules -------------------------------------------------------------------

std::string analog_type_entry(int type, const std::string& name) {
    // Type 0 named "NTC" gives " 1 :NTC".
    return format_text("%2d :%s", type + 1, name.c_str());
}

std::array<TablePoint, kTablePoints> table_points(const AnalogDatabaseValues& v) {
    std::array<TablePoint, kTablePoints> table{};
    // Pairs each table temperature with its resistance, both narrowed to float.
    for (int k = 0; k < kTablePoints; ++k)
        table[k] = {static_cast<float>(v.temperatures[k]), static_cast<float>(v.resistances[k])};
    return table;
}

std::string model_parameters(const AnalogDatabaseValues& v, SensorParameters& p) {
    // The RTD view always yields a model from R0 and A, B, C. The NTC view is fitted from the
    // table and may be refused, in which case the reason comes back as text.
    if (v.method == AnalogDatabaseValues::kMethodRtdView) {
        p = rtd_parameters(v.r0, v.rtd_a, v.rtd_b, v.rtd_c);
        return "";
    }
    return ntc_parameters(table_points(v), p);
}

// Operations -------------------------------------------------------------------

AnalogDatabaseActions::AnalogDatabaseActions(Link& link, UiServices& ui,
                                             std::function<std::string()> log_folder)
    : link_(link), ui_(ui), log_folder_(std::move(log_folder)) {}

bool AnalogDatabaseActions::write_parameters(int type, const SensorParameters& p) {
    const reg::Address a = parameters_address(type);
    return link_.modbus_write_multiple_reg(link_.active_node(), a.segment, a.offset,
                                           kParameterRegisters, p.data()) != 0;
}

bool AnalogDatabaseActions::load() {
    for (int t = 0; t < AnalogDatabaseValues::kTypes; ++t) {
        // Stops at the first unanswered name; names read up to then stay in the cache, while
        // listed and save_enabled keep their earlier values.
        if (!read_name(link_, reg::analog_sensor_type(t), values.names[t])) return false;
        const reg::Address a = parameters_address(t);
        link_.modbus_read(link_.active_node(), a.segment, a.offset, kParameterRegisters,
                          values.parameters[t].data());
    }
    values.listed = true;
    // A load selects index 1. select_type's result is ignored, so saving is enabled even when the
    // converter type could not be set.
    values.type = 1;
    select_type();
    values.save_enabled = true;
    return true;
}

bool AnalogDatabaseActions::select_type() {
    AnalogDatabaseValues& v = values;
    const SensorParameters& p = v.parameters[v.type];
    v.name = v.names[v.type];
    // The first parameter holds the method code, and only an RTD type takes R0 and A, B, C from
    // parameters 1 to 4. An NTC type switches the view but leaves the table to the conversion
    // below.
    if (p[0] == kMethodRtd) {
        v.r0 = p[1];
        v.rtd_a = p[2];
        v.rtd_b = p[3];
        v.rtd_c = p[4];
        v.method = AnalogDatabaseValues::kMethodRtdView;
    } else {
        v.method = AnalogDatabaseValues::kMethodNtcView;
    }
    // The converter must hold the selected type before the table conversions below.
    if (link_.modbus_write_single_reg(link_.active_node(), reg::kConverterSensorType.segment,
                                      reg::kConverterSensorType.offset,
                                      static_cast<std::uint16_t>(v.type)) == 0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    // The resistance row shows the controller's own conversion of the table temperatures.
    for (int k = 0; k < kTablePoints; ++k) {
        // Each temperature is written to the converter register, and the same register is read
        // back holding the resistance. A point whose write or read fails keeps its previous
        // resistance.
        float r;
        if (write_float(link_, reg::kConverterTemperature, static_cast<float>(v.temperatures[k])) &&
            read_float(link_, reg::kConverterTemperature, r))
            v.resistances[k] = r;
    }
    return true;
}

bool AnalogDatabaseActions::save_model() {
    AnalogDatabaseValues& v = values;
    const int t = v.type;
    SensorParameters p{};
    const std::string refused = model_parameters(v, p);
    if (!refused.empty()) {
        // No coefficients that the controller could not convert with.
        ui_.message(refused, "Warning", MessageIcon::Warning);
        return false;
    }
    // The cut name is the one written and cached, so the cache matches the controller's field.
    const std::string name = cut_sensor_name(v.name);
    const reg::Address a = reg::analog_sensor_type(t);
    // A controller that stops answering mid-save leaves the dialog's copy as it was.
    if (!write_name(link_, a, name) || !write_parameters(t, p)) {
        ui_.message(kNoResponseOnSave, "Warning", MessageIcon::Warning);
        return false;
    }
    v.names[t] = name;
    v.parameters[t] = p;
    // The controller converts with the new model, but without the store it is
    // gone after a restart: that is no save.
    if (!store_segment(link_, ui_, a.segment)) {
        ui_.message(kNoResponseOnSave, "Warning", MessageIcon::Warning);
        return false;
    }
    // Refreshes the view and the table from the controller's conversion with the stored model.
    select_type();
    return true;
}

void AnalogDatabaseActions::temperature_to_resistance() {
    const std::uint8_t node = link_.active_node();
    // The converter is set to the selected type first; only the conversion round trip below is
    // checked.
    link_.modbus_write_single_reg(node, reg::kConverterSensorType.segment,
                                  reg::kConverterSensorType.offset,
                                  static_cast<std::uint16_t>(values.type));
    float r;
    // The temperature goes into the converter register and the resistance is read back from it; on
    // failure converted_resistance keeps its previous text.
    if (write_float(link_, reg::kConverterTemperature,
                    static_cast<float>(values.convert_temperature)) &&
        read_float(link_, reg::kConverterTemperature, r))
        values.converted_resistance = format_text("%.5f", r);
}

void AnalogDatabaseActions::resistance_to_temperature() {
    const std::uint8_t node = link_.active_node();
    link_.modbus_write_single_reg(node, reg::kConverterSensorType.segment,
                                  reg::kConverterSensorType.offset,
                                  static_cast<std::uint16_t>(values.type));
    float t;
    // The same round trip through the resistance register, shown to six decimals.
    if (write_float(link_, reg::kConverterResistance,
                    static_cast<float>(values.convert_resistance)) &&
        read_float(link_, reg::kConverterResistance, t))
        values.converted_temperature = format_text("%.6f", t);
}

void AnalogDatabaseActions::cal_r_from_beta() {
    // Computed locally from R25 and B for each table temperature; nothing is sent.
    for (int k = 0; k < kTablePoints; ++k)
        values.resistances[k] = beta_resistance(values.r25, values.b_value, values.temperatures[k]);
}

void AnalogDatabaseActions::cal_r_from_steinhart_hart() {
    // The coefficients are narrowed to float, so the table follows float precision.
    const SteinhartHart coefficients{static_cast<float>(values.sh_a),
                                     static_cast<float>(values.sh_b),
                                     static_cast<float>(values.sh_c)};
    for (int k = 0; k < kTablePoints; ++k)
        values.resistances[k] =
            steinhart_hart_resistance(coefficients, static_cast<float>(values.temperatures[k]));
}

bool AnalogDatabaseActions::export_type() {
    namespace fs = std::filesystem;
    const int t = values.type;
    const std::optional<std::string> chosen =
        ui_.save_file_name("EXPORT", log_folder_() + values.name + ".SEN", kSensorFileFilter);
    if (!chosen || chosen->empty()) return false;
    const std::string& path = *chosen;
    std::error_code ec;
    // An existing file is replaced only after a yes; an error from exists counts as no file.
    if (fs::exists(path, ec) &&
        !ui_.ask_yes_no(format_text("Do you want overwrite %s ?", path.c_str()), "Warning"))
        return false;

    // Exports the cached parameters (those last loaded, saved or imported), not unsaved edits in
    // the view fields.
    const std::vector<std::uint8_t> bytes = sensor_file_bytes(values.parameters[t]);
    if (!write_file_atomically(path, bytes.data(), bytes.size())) {
        ui_.message(format_text("Can't open and write  File: %s ", path.c_str()), "Warning",
                    MessageIcon::Warning);
        return false;
    }
    ui_.message(
        format_text("Type %d: Sensor %s  stored at %s.", t + 1, values.name.c_str(), path.c_str()),
        "info", MessageIcon::Information);
    return true;
}

bool AnalogDatabaseActions::import_type() {
    const int t = values.type;
    const std::optional<std::string> chosen =
        ui_.open_file_name("IMPORT", log_folder_(), kSensorFileFilter);
    if (!chosen || chosen->empty()) return false;
    const std::string& path = *chosen;
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        ui_.message(format_text("Can't open File: %s ", path.c_str()), "Warning",
                    MessageIcon::Warning);
        return false;
    }
    const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
    SensorParameters p{};
    // The type's name comes from the file's path, and an empty result refuses the import.
    const std::string name = sensor_name_from_path(path);
    if (!read_sensor_file(bytes, p) || name.empty()) {
        ui_.message("This is invalid sensor data file.", "Warning", MessageIcon::Warning);
        return false;
    }
    values.parameters[t] = p;
    // Written before select_type, so that its table conversion uses the imported parameters; the
    // write's answer is not checked.
    write_parameters(t, p);
    values.names[t] = name;
    select_type();
    ui_.message(format_text("Update %2d :%s.", t + 1, name.c_str()), "info",
                MessageIcon::Information);
    // save_model rebuilds the parameters from the view that select_type just filled and stores
    // them with the name. Its result, including a failed store, is the import's result, although
    // the cache already holds the file's values.
    return save_model();
}

}  // namespace kqr
