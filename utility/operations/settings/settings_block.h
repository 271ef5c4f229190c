#pragma once

// What the settings operations (System, TEC, Auto Tuning, FAN) share: floats
// inside a held register block, the sensor choices, printf-style texts, the
// "no response" warnings and the apply-and-store step.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "utility/operations/format_text.h"

namespace kqr {

class Link;
class UiServices;

constexpr const char* kNoResponsePort =
    "Device no response, please make sure NODE ID is correct and serial port is connected";
constexpr const char* kNoResponseDevice =
    "Device no response, please make sure NODE ID is correct and device is connected";
constexpr const char* kStoredToEeprom = "New settings are stored to EEPROM.";

// A float of two registers, low word first.
float block_float(const std::uint16_t* block, int offset);
void set_block_float(std::uint16_t* block, int offset, double value);

// The 26 sensor choices "A1".."A8", "T_ADC", "T_MCU", "D1".."D16".
constexpr int kSensorChoices = 26;
std::vector<std::string> sensor_choice_names();
// List position to sensor code: p below 10, else p + 6.
int sensor_choice_code(int position);

// Writes the apply word and stores the segment in EEPROM; false (after the
// no-response warning) when the controller did not take both.
bool apply_and_store(Link& link, UiServices& ui, std::uint8_t segment, std::uint16_t apply_word,
                     const char* no_response);

}  // namespace kqr
