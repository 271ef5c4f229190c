#pragma once

// The Digital Sensor page's values and operations: the sixteen ports, their
// types, bus and address, and the raw readings.

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "link/register_map.h"
#include "utility/operations/sensors/digital_sensor_database_operations.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;

struct DigitalSensorValues {
    static constexpr int kTypeItems = reg::kDigitalSensorTypes + 1;  // and "Not install"
    static constexpr int kHalfRegisters = 8 * reg::kDigitalRecordRegisters;

    int port = 0;         // D1..D16
    int sensor_type = 0;  // 0..9, 9 "Not install"
    int bus = 0;          // I2C bus 1..3
    std::string address;  // 8-bit I2C address, hexadecimal
    float ratio = 1.0f;
    float offset = 0.0f;  // C
    float reported_temperature = 0;
    std::string raw_data;

    std::array<std::string, reg::kDigitalSensorTypes> names{};
    std::array<std::string, kTypeItems> type_items{};
    std::array<std::string, reg::kDigitalSensors> port_items{};
    std::array<std::uint16_t, 2 * kHalfRegisters> blocks{};  // D1-D8, then D9-D16
    bool save_enabled = false;
};

// "Type:%2d : %s", or "Not install" for index 9.
std::string digital_type_item(int index, const std::string& name);
// "D%d: Type:%2d : %s", or "D%d: Not installed".
std::string digital_port_item(int port, int type, const std::string& name);
// Register +1 of a port: the address in the high byte, the bus in the low one.
std::uint16_t bus_address_word(std::uint8_t address, int bus);
// The six raw bytes of registers +11..+13, low byte of +11 first, as hex.
std::string raw_data_text(const std::uint16_t* registers);

class DigitalSensorActions {
  public:
    DigitalSensorActions(Link& link, UiServices& ui);

    DigitalSensorValues values;

    void load();
    void select_port();
    void select_type();
    void report();
    // Stores the half (D1-D8 or D9-D16) that holds the port; true when acknowledged.
    bool save();

  private:
    std::uint16_t* block() {
        return values.blocks.data() + values.port * reg::kDigitalRecordRegisters;
    }
    reg::Address port_register(int offset) const;
    void rebuild_port_items();
    void take_fields_into_block();

    Link& link_;
    UiServices& ui_;
};

}  // namespace kqr
