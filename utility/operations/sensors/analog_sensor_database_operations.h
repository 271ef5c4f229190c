#pragma once

// The analog sensor database's values and operations: the controller's 18
// sensor types, each a name and twelve model parameters, the converter both
// ways, the table tools and ".SEN" export and import; and the register helpers
// of the sensor pages.

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "link/register_map.h"
#include "utility/models/sensor_math.h"
#include "utility/operations/settings/settings_block.h"
#include "utility/operations/ui_services.h"

namespace kqr {

class Link;

// Register helpers of the sensor pages and dialogs; each reports whether the
// controller answered and leaves the destination alone when it did not.
bool read_float(Link& link, reg::Address address, float& value);
bool write_float(Link& link, reg::Address address, float value);
// A 32-byte name field (16 registers): the text up to its first NUL.
bool read_name(Link& link, reg::Address address, std::string& name);
// The name cut to 31 characters, NUL-padded to 32 bytes.
bool write_name(Link& link, reg::Address address, const std::string& name);
// Stores a segment in the EEPROM; "New settings are stored to EEPROM." when acknowledged.
bool store_segment(Link& link, UiServices& ui, std::uint8_t segment);

// The warning of the database dialogs' store, in its own wording.
constexpr const char* kNoResponseOnSave =
    "Device no response, please makesure NODE ID is correct and serial port is connected";
constexpr const char* kSensorFileFilter = "KQR SENSOR FILE (*.SEN)|*.SEN";

struct AnalogDatabaseValues {
    static constexpr int kTypes = reg::kAnalogSensorTypes;
    static constexpr int kMethodRtdView = 0;
    static constexpr int kMethodNtcView = 1;

    int type = 0;  // selected type 0..17
    std::string name;
    std::array<double, kTablePoints> temperatures{-40, -20, 0, 25, 40, 70, 100};
    std::array<double, kTablePoints> resistances{1, 1, 1, 1, 1, 1, 1};
    int method = kMethodRtdView;
    double rtd_a = 3.9083e-3, rtd_b = -5.775e-7, rtd_c = -4.183e-12;
    double r0 = 1000;
    double convert_temperature = 25;
    double convert_resistance = 1000;
    std::string converted_resistance = "0";
    std::string converted_temperature = "0";
    double b_value = 3435;
    double r25 = 10000;
    double sh_a = 1.468e-3f, sh_b = 2.383e-4f, sh_c = 1.007e-7f;

    std::array<std::string, kTypes> names{};
    std::array<SensorParameters, kTypes> parameters{};
    bool listed = false;  // the type list is filled
    bool save_enabled = false;
};

// "%2d :%s" of type t + 1 and its name.
std::string analog_type_entry(int type, const std::string& name);
// The table of the values as points.
std::array<TablePoint, kTablePoints> table_points(const AnalogDatabaseValues& v);
// The twelve parameters that "Save Model" stores for the values' method;
// empty text when built, else the reason the table gives no model.
std::string model_parameters(const AnalogDatabaseValues& v, SensorParameters& p);

// The dialog's operations; lives as long as the analog sensor page, so its
// table and tools keep their values between openings.
class AnalogDatabaseActions {
  public:
    AnalogDatabaseActions(Link& link, UiServices& ui, std::function<std::string()> log_folder);

    AnalogDatabaseValues values;

    // "Load RTD Sensor Type from MCU"; false when a name was not answered.
    bool load();
    // Shows type values.type; false (after the warning) when the converter's
    // type could not be set.
    bool select_type();
    // "Save Model"; false when nothing was stored.
    bool save_model();
    void temperature_to_resistance();
    void resistance_to_temperature();
    // The two "Cal_R" tools: the table resistances from the B value, or from
    // the tools' Steinhart-Hart coefficients. Nothing is sent.
    void cal_r_from_beta();
    void cal_r_from_steinhart_hart();
    // "EXPORT", "IMPORT"; false when no file was written, or nothing imported.
    bool export_type();
    bool import_type();

  private:
    bool write_parameters(int type, const SensorParameters& p);

    Link& link_;
    UiServices& ui_;
    std::function<std::string()> log_folder_;
};

}  // namespace kqr
