/*
 * Loads, saves and polls one fan's settings block in the fan segment, where each fan's registers
 * follow the previous fan's. load reads the selected fan's block into the cache and the fields and
 * records it as shown_fan_. save refuses unless the fields belong to that fan, then writes,
 * applies and stores the block. Both end with status, which reads the duty and the speed.
 */
#include "utility/operations/settings/fan_operations.h"

#include <algorithm>

#include "link/link.h"
#include "utility/operations/fields.h"
#include "utility/operations/settings/settings_block.h"
#include "utility/operations/ui_services.h"

namespace kqr {

namespace {

namespace fan = reg::fan;

// A register value of 455, for example, reads as 45.5 %.
constexpr double kDutyUnit = 0.1;  // % per count of the duty register

std::uint8_t fan_offset(int f) {
    return static_cast<std::uint8_t>(reg::kFanRegisters * f);
}

}  // namespace

int fan_sensor_position(std::uint16_t code) {
    // Codes below 10 are already positions; codes from 10 up move down by 6 (16 becomes 10), and
    // the result is capped at the last choice.
    return std::min(code < 10 ? code : code - 6, kSensorChoices - 1);
}

// Operations ------------------------------------------------------------------

bool FanActions::load() {
    FanValues& v = values;
    FanBlock& b = v.blocks[v.fan];
    // Reading into a temporary keeps the cached block intact when the read fails.
    FanBlock read{};
    if (link_.modbus_read(link_.active_node(), reg::kSegFan, fan_offset(v.fan), reg::kFanRegisters,
                          read.data()) == 0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        // The fields still hold the fan read last: the selection goes back to it.
        if (v.loaded) v.fan = shown_fan_;
        return false;
    }
    b = read;
    shown_fan_ = v.fan;
    v.sensor = fan_sensor_position(b[fan::kSensor]);
    v.mode = b[fan::kMode];
    v.target = block_float(b.data(), fan::kTarget);
    v.kp = block_float(b.data(), fan::kKp);
    v.ti = block_float(b.data(), fan::kTi);
    v.td = block_float(b.data(), fan::kTd);
    v.hysteresis = b[fan::kHysteresis];
    v.max_duty = b[fan::kMaxDuty];
    v.loaded = true;
    status();
    return true;
}

bool FanActions::select_fan(int fan) {
    values.fan = fan;
    return load();
}

bool FanActions::save() {
    FanValues& v = values;
    // Without this check, one fan's fields could be written into another fan's block after a
    // failed load.
    if (!v.loaded || v.fan != shown_fan_) {
        ui_.message(
            format_text("The settings of FAN %d were not loaded; nothing was saved.", v.fan + 1),
            "Warning", MessageIcon::Warning);
        return false;
    }
    FanBlock& b = v.blocks[v.fan];
    b[fan::kSensor] = static_cast<std::uint16_t>(sensor_choice_code(v.sensor));
    b[fan::kMode] = static_cast<std::uint16_t>(v.mode);
    set_block_float(b.data(), fan::kTarget, v.target);
    set_block_float(b.data(), fan::kKp, v.kp);
    set_block_float(b.data(), fan::kTi, v.ti);
    set_block_float(b.data(), fan::kTd, v.td);
    b[fan::kHysteresis] = static_cast<std::uint16_t>(v.hysteresis);
    b[fan::kMaxDuty] = static_cast<std::uint16_t>(v.max_duty);
    // The cached block already holds the fields when the question is asked, so answering no keeps
    // them in the cache but writes nothing.
    if (!ui_.ask_yes_no("Do you want save those setting to EERPOM ?", "Warning")) return false;
    if (link_.modbus_write_multiple_reg(link_.active_node(), reg::kSegFan, fan_offset(v.fan),
                                        reg::kFanRegisters, b.data()) == 0) {
        ui_.message(kNoResponsePort, "Warning", MessageIcon::Warning);
        return false;
    }
    const bool stored =
        apply_and_store(link_, ui_, reg::kSegFan, reg::kApplySettings, kNoResponsePort);
    status();
    return stored;
}

void FanActions::status() {
    const std::uint8_t node = link_.active_node();
    std::uint16_t duty = 0, rpm = 0;
    // Each reading is kept only when answered; otherwise duty or rpm keeps its last value.
    if (link_.modbus_read(node, reg::kSegFan, fan_offset(values.fan) + fan::kDuty, 1, &duty) != 0)
        values.duty = duty * kDutyUnit;
    if (link_.modbus_read(node, reg::kSegFan, fan_offset(values.fan) + fan::kSpeed, 1, &rpm) != 0)
        values.rpm = rpm;
}

}  // namespace kqr
