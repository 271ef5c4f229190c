#pragma once

// The maths of the analog sensor database: Callendar-Van Dusen for platinum
// RTDs, the three-point Steinhart-Hart solution and its forward and inverse
// values for NTC thermistors, the B-value curve, the twelve stored parameters
// of a type and the ".SEN" file that carries them. No Qt, no link.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kqr {

// p0..p11 of one database type, as the controller stores them.
using SensorParameters = std::array<float, 12>;

constexpr float kMethodRtd = 1.0f;  // p0 of a platinum RTD
constexpr float kMethodNtc = 3.0f;  // p0 of a three-segment Steinhart-Hart NTC
constexpr int kTablePoints = 7;
constexpr int kSensorNameMax = 31;  // characters of a type name
constexpr double kKelvinOffset = 273.15;

// IEC 60751 coefficients of the Callendar-Van Dusen equation.
constexpr double kIecA = 3.9083e-3;
constexpr double kIecB = -5.775e-7;
constexpr double kIecC = -4.183e-12;

// R(T) = R0 (1 + A T + B T^2 + C (T - 100) T^3), the C term below 0 C only.
double rtd_resistance(double r0, double a, double b, double c, double t);
// Its inverse; NaN when r is not above 0.
double rtd_temperature(double r0, double a, double b, double c, double r);

struct SteinhartHart {
    float a = 0, b = 0, c = 0;
};

struct TablePoint {
    float t;  // C
    float r;  // ohm
};

// The A, B and C through three points, in single precision; nullopt when the
// points give no finite solution (equal resistances, a resistance of 0 or less).
std::optional<SteinhartHart> three_point_solution(TablePoint a, TablePoint b, TablePoint c);

// T = 1 / (A + B ln R + C (ln R)^3) - 273.15 in single precision; 0 for R of 0 or less.
float steinhart_hart_temperature(const SteinhartHart& k, double r);
// The resistance whose forward value is the target: bracketing by steps of 1.2
// from 500 and 1000 ohm, then at most seven secant steps.
float steinhart_hart_resistance(const SteinhartHart& k, float target);

// R25 exp(B (1 / (T + 273.15) - 1 / 298.15)) in double, stored in single precision.
float beta_resistance(double r25, double beta, double t);

// The parameters of an NTC type from the seven-point table: p1 = R3, p2 = R5
// and one three-point solution per segment (points 1-3, 3-5, 5-7). Empty text
// when it was built, else why not (a segment without a finite solution).
std::string ntc_parameters(const std::array<TablePoint, kTablePoints>& table,
                           SensorParameters& parameters);
// p0 = 1, R0, A, B, C; the rest 0.
SensorParameters rtd_parameters(double r0, double a, double b, double c);

// The temperature of a stored type for a resistance, as the controller converts
// it: Callendar-Van Dusen for p0 = 1, otherwise the Steinhart-Hart segment that
// the resistance falls in (above p1, down to p2, below p2).
double type_temperature(const SensorParameters& p, double r);

// Largest |table T - type_temperature(table R)| over the table, C.
double worst_table_difference(const std::array<TablePoint, kTablePoints>& table,
                              const SensorParameters& p);

// ".SEN" file: the 12 parameters (48 bytes, little-endian), CR LF, then p0 as
// "%.0f," and p1..p11 as "%e,", CR LF.
std::vector<std::uint8_t> sensor_file_bytes(const SensorParameters& p);
// The parameters of a file's content; false for a file that is no sensor file
// (shorter than 48 bytes, a method other than 1 or 3, a value that is not finite).
bool read_sensor_file(const std::vector<std::uint8_t>& bytes, SensorParameters& p);
// A type name cut to 31 bytes, never inside a UTF-8 character.
std::string cut_sensor_name(const std::string& name);
// The type name a file path gives: the file name without its folder and its
// extension, cut to 31 characters (empty for a name that is the extension alone).
std::string sensor_name_from_path(const std::string& path);

}  // namespace kqr
