/*
 * Shared helpers for the settings pages. Floats are copied bit for bit between two registers of a
 * block and a float. The sensor list is built from the codes its positions map to. apply_and_store
 * writes the apply word, then saves the segment to EEPROM, and reports the outcome through the UI.
 */
#include "utility/operations/settings/settings_block.h"

#include <cstring>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/operations/fields.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/operations/ui_services.h"

namespace kqr {

float block_float(const std::uint16_t* block, int offset) {
    float value;
    // memcpy copies the four bytes of two adjacent registers without a pointer cast, so the word
    // order follows the host's memory layout.
    std::memcpy(&value, block + offset, sizeof value);
    return value;
}

void set_block_float(std::uint16_t* block, int offset, double value) {
    // The value is narrowed to float before copying, so any precision a double holds beyond a
    // float's is lost in the register.
    const float f = static_cast<float>(value);
    std::memcpy(block + offset, &f, sizeof f);
}

std::vector<std::string> sensor_choice_names() {
    std::vector<std::string> names;
    for (int p = 0; p < kSensorChoices; ++p) names.push_back(sensor_name(sensor_choice_code(p)));
    return names;
}

int sensor_choice_code(int position) {
    return follow_sensor_code(position);
}

bool apply_and_store(Link& link, UiServices& ui, std::uint8_t segment, std::uint16_t apply_word,
                     const char* no_response) {
    const bool applied = link.modbus_write_single_reg(link.active_node(), reg::kApply.segment,
                                                      reg::kApply.offset, apply_word) != 0;
    // The check short-circuits: when the apply word is refused, EEPROM is never touched. Both
    // failures give the same warning.
    if (!applied || link.AccessEEPROM(SegmentMode::Save, segment) == 0) {
        ui.message(no_response, "Warning", MessageIcon::Warning);
        return false;
    }
    ui.message(kStoredToEeprom, "info", MessageIcon::Information);
    return true;
}

}  // namespace kqr
