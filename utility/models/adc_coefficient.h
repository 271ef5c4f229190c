#pragma once

// The ADC temperature coefficient of each analog input from a push log
// recorded while the board was heated and cooled with no sensors attached,
// less the part that the pull-high resistor's own drift explains.

#include <array>
#include <string>

#include "utility/models/push_log.h"

namespace kqr::models {

struct AdcCoefficients {
    std::array<double, kAdcInputs> result{};     // coefficient per input, 1/C
    std::array<double, kAdcInputs> pull_high{};  // RH: the pull-high resistor's share
    // Every reading of the base window at the converter's top code: the input
    // over-ranges, its reading cannot move with the chip, its result says nothing.
    std::array<bool, kAdcInputs> at_full_scale{};
};

// pull_high_ohm: value of the pull-high resistor; tcr_ppm: its drift in ppm/C.
AdcCoefficients adc_coefficients(const AdcLog& log, double pull_high_ohm, double tcr_ppm);

// Result and status texts of the dialog.
std::string coefficients_text(const std::array<double, kAdcInputs>& values);
std::string pull_high_text(const std::array<double, kAdcInputs>& values);
// The warning for inputs at full scale ("A1 A3 ..."); empty when none is.
std::string full_scale_text(const std::array<bool, kAdcInputs>& at_full_scale);

}  // namespace kqr::models
