/*
 * Drives the analog input page. values.blocks is a local copy of the analog-input segment with one
 * record per input, and the view fields show the selected input's record. load reads the type
 * names and the whole block, select_input copies a record into the view, and report sends the
 * cable resistance and reads back the live ratio, resistance and temperature. Type and gain edits
 * go to the controller one register at a time and are mirrored in the copy. save folds the view
 * into the copy, writes the whole block in one request and stores the segment to EEPROM.
 */
#include "utility/operations/sensors/analog_sensor_operations.h"

#include <cmath>
#include <cstring>

#include "link/link.h"
#include "utility/operations/fields.h"
#include "utility/operations/settings/settings_block.h"

namespace kqr {

namespace in = reg::analog_input;

// One entry per gauge; calculate indexes it with values.wire_gauge and multiplies by the wire
// length.
const std::array<float, AnalogSensorValues::kGauges> kWireOhmPerMetre = {
    0.084f, 0.106f, 0.133f, 0.169f, 0.212f, 0.268f, 0.338f, 0.426f, 0.538f};

namespace {}  // namespace

// Pure rules -------------------------------------------------------------------

std::string analog_type_item(int index, const std::string& name) {
    // Any index from kNotInstalled up reads as not installed; index 0 named "X" gives "Type: 1 :
    // X".
    if (index >= in::kNotInstalled) return "Not install";
    return format_text("Type:%2d : %s", index + 1, name.c_str());
}

std::string analog_port_item(int input, int type, const std::string& name) {
    // Input 0 with type 2 gives "A1: Type: 3 : " followed by the name.
    if (type >= in::kNotInstalled) return format_text("A%d: Not installed", input + 1);
    return format_text("A%d: Type:%2d : %s", input + 1, type + 1, name.c_str());
}

std::uint16_t cable_milliohm(double ohm) {
    // Truncates toward zero, so 1.2345 ohm gives 1234. Only the low 16 bits are kept, so 70 ohm
    // (70000) becomes 4464.
    const double milliohm = std::trunc(ohm * 1000.0);
    return static_cast<std::uint16_t>(static_cast<long>(milliohm) & 0xFFFF);
}

// Operations -------------------------------------------------------------------

AnalogSensorActions::AnalogSensorActions(Link& link, UiServices& ui) : link_(link), ui_(ui) {
    // Items past the named types get an empty name.
    values.names[in::kBuiltInThermistor] = kBuiltInSensorName;
    for (int j = 0; j < AnalogSensorValues::kTypeItems; ++j)
        values.type_items[j] =
            analog_type_item(j, j < AnalogSensorValues::kNames ? values.names[j] : "");
}

reg::Address AnalogSensorActions::input_register(int offset) const {
    // The offset is added to block(), the same start that indexes values.blocks, so a register and
    // its copy stay paired.
    return {reg::kSegAnalogInputs, static_cast<std::uint8_t>(block() + offset)};
}

void AnalogSensorActions::rebuild_port_items() {
    for (int i = 0; i < reg::kAnalogInputs; ++i) {
        const int type = values.blocks[i * reg::kAnalogInputRecordRegisters + in::kType];
        // Only types below kNotInstalled index the names; load has already clamped larger values.
        values.port_items[i] =
            analog_port_item(i, type, type < in::kNotInstalled ? values.names[type] : "");
    }
}

bool AnalogSensorActions::load() {
    AnalogSensorValues& v = values;
    // save_enabled stays false unless the whole load completes.
    v.save_enabled = false;
    v.names = {};
    v.names[in::kBuiltInThermistor] = kBuiltInSensorName;
    for (int t = 0; t < reg::kAnalogSensorTypes; ++t) {
        if (!read_name(link_, reg::analog_sensor_type(t), v.names[t])) {
            ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
            return false;
        }
    }
    for (int j = 0; j < AnalogSensorValues::kTypeItems; ++j)
        v.type_items[j] = analog_type_item(j, j < AnalogSensorValues::kNames ? v.names[j] : "");
    // All input records are read in one request, and its answer is not checked.
    link_.modbus_read(link_.active_node(), reg::kSegAnalogInputs, 0,
                      AnalogSensorValues::kBlockRegisters, v.blocks.data());
    for (int i = 0; i < reg::kAnalogInputs; ++i) {
        std::uint16_t& type = v.blocks[i * reg::kAnalogInputRecordRegisters + in::kType];
        // Only the low byte is the type, and any larger value is clamped to kNotInstalled; 0x0305
        // gives 5.
        type = std::min<std::uint16_t>(type & 0xFF, in::kNotInstalled);
    }
    rebuild_port_items();
    v.input = 0;
    select_input();
    v.save_enabled = true;
    return true;
}

void AnalogSensorActions::select_input() {
    AnalogSensorValues& v = values;
    const std::uint16_t* b = v.blocks.data() + block();
    // The gain index is the low three bits, 0 to 7.
    v.gain = b[in::kGainIndex] & 7;
    // The copy holds milliohms, so 1234 shows as 1.234 ohm.
    v.cable_resistance = b[in::kCableMilliohm] * 0.001;
    v.ratio = block_float(b, in::kBaseRatio);
    read_float(link_, {reg::kSegSensorTemperatures, reg::sensor_temperature_offset(v.input)},
               v.reported_temperature);
    v.sensor_type = std::min<int>(b[in::kType], in::kNotInstalled);
    report();
}

void AnalogSensorActions::select_type() {
    // The copy is updated first so that rebuild_port_items lists the new type.
    values.blocks[block() + in::kType] = static_cast<std::uint16_t>(values.sensor_type);
    const reg::Address a = input_register(in::kType);
    link_.modbus_write_single_reg(link_.active_node(), a.segment, a.offset,
                                  static_cast<std::uint16_t>(values.sensor_type));
    rebuild_port_items();
    select_input();
}

void AnalogSensorActions::select_gain() {
    const std::uint8_t node = link_.active_node();
    const reg::Address a = input_register(in::kGainIndex);
    link_.modbus_write_single_reg(node, a.segment, a.offset,
                                  static_cast<std::uint16_t>(values.gain));
    // Follows the gain write with 0 to the gain-apply register.
    link_.modbus_write_single_reg(node, reg::kGainApply.segment, reg::kGainApply.offset, 0);
    // The copy follows, so a later save of another input does not write the old gain back.
    values.blocks[block() + in::kGainIndex] = static_cast<std::uint16_t>(values.gain);
}

void AnalogSensorActions::report() {
    AnalogSensorValues& v = values;
    std::uint16_t* b = v.blocks.data() + block();
    // The shown cable resistance goes into the copy and the controller before the readings are
    // taken.
    b[in::kCableMilliohm] = cable_milliohm(v.cable_resistance);
    const reg::Address cable = input_register(in::kCableMilliohm);
    link_.modbus_write_single_reg(link_.active_node(), cable.segment, cable.offset,
                                  b[in::kCableMilliohm]);
    float ratio = block_float(b, in::kBaseRatio), measured = block_float(b, in::kResistance);
    // The ratio and resistance keep the copy's values when a read is not answered.
    if (read_float(link_, input_register(in::kBaseRatio), ratio))
        set_block_float(b, in::kBaseRatio, ratio);
    if (read_float(link_, input_register(in::kResistance), measured))
        set_block_float(b, in::kResistance, measured);
    read_float(link_, {reg::kSegSensorTemperatures, reg::sensor_temperature_offset(v.input)},
               v.reported_temperature);
    v.ratio = block_float(b, in::kBaseRatio);
    // The cable is subtracted: a measured 1001.5 ohm with 1234 milliohm of cable gives 1000.266
    // ohm.
    v.sensor_resistance = block_float(b, in::kResistance) - b[in::kCableMilliohm] * 0.001;
}

bool AnalogSensorActions::calibrate() {
    report();
    // Taken after a fresh report, so the comparison is with the controller's current ratio.
    const float old_ratio = values.ratio;
    write_float(link_, reg::kCalibrationTarget, static_cast<float>(values.real_temperature));
    link_.modbus_write_single_reg(
        link_.active_node(), reg::kBaseResistanceCalibration.segment,
        reg::kBaseResistanceCalibration.offset,
        static_cast<std::uint16_t>(values.input << 8 | reg::kBaseCalibrationWord));
    report();
    // An unchanged ratio, including one that was not read back, counts as no calibration, and
    // nothing is saved.
    if (values.ratio == old_ratio) {
        ui_.message(
            "No calibration is done, The reported temperature is too different from the target "
            "temperature.Please check the sensor.",
            "Error", MessageIcon::Warning);
        return false;
    }
    ui_.message(format_text("The sensor base resistance calibration ratio change from %8f to %8f",
                            old_ratio, values.ratio),
                "Info", MessageIcon::Information);
    save();
    return true;
}

void AnalogSensorActions::reset_ratio() {
    values.ratio = 1.0f;
    // The view, the copy and the controller all get 1.0 before the report and the save.
    set_block_float(values.blocks.data() + block(), in::kBaseRatio, 1.0);
    write_float(link_, input_register(in::kBaseRatio), 1.0f);
    report();
    save();
}

bool AnalogSensorActions::save() {
    AnalogSensorValues& v = values;
    std::uint16_t* b = v.blocks.data() + block();
    // Folds the view into the selected input's record; the other records go back as the copy holds
    // them.
    b[in::kGainIndex] = static_cast<std::uint16_t>(v.gain);
    b[in::kCableMilliohm] = cable_milliohm(v.cable_resistance);
    set_block_float(b, in::kBaseRatio, v.ratio);
    b[in::kType] = static_cast<std::uint16_t>(v.sensor_type);
    // The write's answer is not checked; the result is that of the EEPROM store.
    link_.modbus_write_multiple_reg(link_.active_node(), reg::kSegAnalogInputs, 0,
                                    AnalogSensorValues::kBlockRegisters, v.blocks.data());
    return store_segment(link_, ui_, reg::kSegAnalogInputs);
}

void AnalogSensorActions::calculate() {
    values.wire_resistance =
        kWireOhmPerMetre[values.wire_gauge] * static_cast<float>(values.wire_length);
}

}  // namespace kqr
