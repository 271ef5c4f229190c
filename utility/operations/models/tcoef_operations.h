#pragma once

// The ADC temperature coefficient dialog's values and operations.

#include <array>
#include <functional>
#include <memory>
#include <string>

#include "utility/models/push_log.h"

namespace kqr {

class Link;
class Shell;
class UiServices;

// The ADC temperature coefficient dialog's values ("field values").
struct TcoefValues {
    std::string log_path;
    std::string result_text;  // eight coefficients
    std::string stored_text;  // as read from the controller
    std::string status;
    bool auto_compensation = true;         // "Auto" (1) or "Constant" (0)
    double compensation_temperature = 37;  // C, for "Constant"
    double ratio = 1.0;                    // 0..1
    double tcr_ppm = 5.0;                  // pull-high resistor, ppm/C
    double pull_high_ohm = 16200;          // read only
    std::array<bool, models::kAdcInputs> channels{};
    // Each compensation field has been read from the controller once at least;
    // "Apply" writes nothing before.
    bool loaded = false;
};

// "ADC temperature coefficient" operations on a push log and the controller.
// Register failures are silent, as the controller's view simply stays. Without
// a link (the tool run on a log alone) only the log work is done.
class TcoefActions {
  public:
    static constexpr const char* kDefaultCoefficients =
        "0.0000120, 0.0000100, 0.0000120, 0.0000100, 0.0000100, 0.0000100, 0.0000100, "
        "0.0000110";

    TcoefActions(Link* link, UiServices& ui, std::function<std::string()> log_folder);

    TcoefValues values;

    // "Browse push data": "Load", then asks for a log and processes it.
    void browse();
    // Computes the coefficients of a log into the result text; false (with
    // the status text) when the log is refused.
    bool process(const std::string& path);
    // "Load default".
    void load_default();
    // "Save compensate value to  EEPROM".
    void save_to_eeprom();
    // "Load from EEPROM".
    void load_from_eeprom();
    // "Load" and "Apply": the compensation settings. A field whose read is not
    // answered keeps its value.
    void load();
    void apply();

    const models::AdcLog& log() const { return log_; }

  private:
    bool read_float(std::uint8_t segment, std::uint8_t offset, double& value);
    void write_float(std::uint8_t segment, std::uint8_t offset, double value);

    Link* link_;
    UiServices& ui_;
    std::function<std::string()> log_folder_;
    models::AdcLog log_;
};

}  // namespace kqr
