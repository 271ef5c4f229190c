#pragma once

// Resistance/temperature conversions of the controller's analog sensor database:
// Callendar-Van Dusen for platinum RTDs (method 1.0) and the
// three-segment Steinhart-Hart model for NTC thermistors (method 3.0), plus the
// controller's built-in thermistor type. All arithmetic is in double; the
// parameters come as the 32-bit floats that the registers hold.

#include <array>
#include <string>
#include <vector>

namespace kqr::sim {

using SensorParams = std::array<float, 12>;  // p0..p11 of the analog sensor database

constexpr float kMethodRtd = 1.0f;
constexpr float kMethodNtc = 3.0f;

// IEC 60751 coefficients.
constexpr double kIecA = 3.9083e-3;
constexpr double kIecB = -5.775e-7;
constexpr double kIecC = -4.183e-12;

// Callendar-Van Dusen: R(T) = R0 (1 + A T + B T^2 + C (T - 100) T^3), the C term below 0 C only.
double rtd_resistance(double r0, double a, double b, double c, double t);
double rtd_temperature(double r0, double a, double b, double c, double r);

// Steinhart-Hart: 1 / (T + 273.15) = A + B ln R + C (ln R)^3.
double sh_temperature(double a, double b, double c, double r);
double sh_resistance(double a, double b, double c, double t);
// The three-point solution of the analog sensor database (points in C and ohm), in double.
std::array<double, 3> sh_three_point(double ta, double ra, double tb, double rb, double tc,
                                     double rc);

// Beta model R = R25 exp(B (1/T - 1/298.15)).
double beta_resistance(double r25, double beta, double t);

// Conversions of a database type by its method (p0). Resistances of 0 or less
// give -273.15; unknown methods are treated as NTC (as the dialog does).
double type_temperature(const SensorParams& p, double r);
double type_resistance(const SensorParams& p, double t);

// Parameters of an NTC type built from a 7-point table (temperatures of the
// dialog's default table), as the dialog's "Save Model" builds them.
SensorParams ntc_params_from_table(const std::array<double, 7>& t, const std::array<double, 7>& r);
SensorParams ntc_params_from_beta(double r25, double beta);
SensorParams ntc_params_from_sh(double a, double b, double c);  // one SH curve for all segments
SensorParams rtd_params(double r0, double a = kIecA, double b = kIecB, double c = kIecC);

// The built-in type 19 ("Murata NCP15WF104 100K B4334").
inline constexpr const char* kBuiltInThermistorName = "Murata NCP15WF104 100K B4334";
double builtin_thermistor_resistance(double t);
double builtin_thermistor_temperature(double r);

struct SensorType {
    std::string name;
    SensorParams params;
};

// The 18 factory types of the analog sensor database.
std::vector<SensorType> factory_analog_sensor_types();

// Default table temperatures of the database dialog.
inline constexpr std::array<double, 7> kTableTemperatures{-40, -20, 0, 25, 40, 70, 100};

}  // namespace kqr::sim
