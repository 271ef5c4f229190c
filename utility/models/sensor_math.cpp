/*
 * Implements the sensor database maths: Callendar-Van Dusen forward and inverse values for RTDs,
 * three-point Steinhart-Hart fits with forward and inverse values for NTCs, and the packing of a
 * type's twelve floats. ntc_parameters builds an NTC type from the table's three overlapping
 * segments through three_point_solution. type_temperature reads a type back, picking the segment
 * by comparing the resistance with p1 and p2, and worst_table_difference uses it to check a table
 * against its type. sensor_file_bytes writes the ".SEN" image, 48 little-endian bytes and then a
 * text line; read_sensor_file decodes only the bytes.
 */
#include "utility/models/sensor_math.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace kqr {

// Callendar-Van Dusen ----------------------------------------------------------

double rtd_resistance(double r0, double a, double b, double c, double t) {
    double ratio = 1.0 + a * t + b * t * t;
    // At t = 0 the ratio is exactly 1, so the result is r0.
    if (t < 0.0) ratio += c * (t - 100.0) * t * t * t;
    return r0 * ratio;
}

double rtd_temperature(double r0, double a, double b, double c, double r) {
    // Written as !(x > 0) so that a NaN r0 or r is rejected as well.
    if (!(r0 > 0.0) || !(r > 0.0)) return std::nan("");
    // At and above 0 C the quadratic is exact; below, its root starts Newton's method.
    const double q = r / r0;
    const double disc = a * a - 4.0 * b * (1.0 - q);
    // Takes the + root of B t^2 + A t + (1 - q) = 0; with b = 0 or a negative discriminant it
    // falls back to the linear estimate. For example, q = 1 gives disc = a^2 and t = 0.
    double t = (b != 0.0 && disc >= 0.0) ? (-a + std::sqrt(disc)) / (2.0 * b) : (q - 1.0) / a;
    // A root at or above 0 is final because the C term vanishes there; with c = 0 the quadratic is
    // exact everywhere.
    if (t >= 0.0 || c == 0.0) return t;
    for (int i = 0; i < 50; ++i) {
        // dR/dt, where the C term's derivative is C (4 t^3 - 300 t^2).
        const double slope = r0 * (a + 2.0 * b * t + c * (4.0 * t * t * t - 300.0 * t * t));
        if (slope == 0.0) break;
        const double step = (rtd_resistance(r0, a, b, c, t) - r) / slope;
        t -= step;
        if (std::fabs(step) < 1e-12) break;
    }
    return t;
}

// Steinhart-Hart -------------------------------------------------------------

std::optional<SteinhartHart> three_point_solution(TablePoint pa, TablePoint pb, TablePoint pc) {
    const float kelvin = static_cast<float>(kKelvinOffset);
    // With y = 1 / T in kelvin and l = ln R, each point gives y = A + B l + C l^3, three linear
    // equations in A, B and C.
    const float ya = 1.0f / (pa.t + kelvin), yb = 1.0f / (pb.t + kelvin),
                yc = 1.0f / (pc.t + kelvin);
    const float la = std::log(pa.r), lb = std::log(pb.r), lc = std::log(pc.r);
    const float la3 = la * la * la, lb3 = lb * lb * lb, lc3 = lc * lc * lc;
    const float d1 = lb3 - lc3;
    const float d2 = lb3 - la3;
    SteinhartHart k;
    k.b = ((yb - yc) / d1 - (yb - ya) / d2) / ((lb - lc) / d1 - (lb - la) / d2);
    k.c = ((yb - ya) - (lb - la) * k.b) / d2;
    k.a = ya - la * k.b - la3 * k.c;
    if (!std::isfinite(k.a) || !std::isfinite(k.b) || !std::isfinite(k.c)) return std::nullopt;
    return k;
}

float steinhart_hart_temperature(const SteinhartHart& k, double r) {
    if (r <= 0.0) return 0.0f;
    const float ln_r = static_cast<float>(std::log(r));
    const float ln_r3 = ln_r * ln_r * ln_r;
    return static_cast<float>(1.0 / (k.a + k.b * ln_r + k.c * ln_r3) - kKelvinOffset);
}

namespace {

struct Point {
    double r;
    float t;
};

}  // namespace

float steinhart_hart_resistance(const SteinhartHart& k, float target) {
    constexpr int kWidenSteps = 20, kSecantSteps = 7;
    constexpr double kStep = 1.2;
    constexpr float kClose = 0.001f;
    auto at = [&k](double r) { return Point{r, steinhart_hart_temperature(k, r)}; };

    const Point p1000 = at(1000.0), p500 = at(500.0);
    // The curve's direction is taken from two probes, not from the signs of the coefficients.
    const bool ntc = p1000.t <= p500.t;  // a lower resistance is warmer
    // low is always the cooler of the two points and high the warmer.
    Point low = ntc ? p1000 : p500;
    Point high = ntc ? p500 : p1000;
    // Widen until the target lies between the two points (or the steps run out).
    if (high.t < target) {
        for (int i = 0; i < kWidenSteps; ++i) {
            low = high;
            // The resistance moves toward a warmer value: down by 1.2 for an NTC, up for a PTC.
            // The old high becomes the new low.
            high = at(ntc ? high.r / kStep : high.r * kStep);
            if (high.t > target) break;
        }
    }
    if (low.t > target) {
        for (int i = 0; i < kWidenSteps; ++i) {
            high = low;
            low = at(ntc ? low.r * kStep : low.r / kStep);
            if (low.t < target) break;
        }
    }
    // Secant steps stop when current is within 0.001 C of the target, or when the two temperatures
    // are that close and the divisor would be near zero. If neither happens, current.r is returned
    // after the seventh step.
    Point current = low, other = high;
    for (int n = 0; n < kSecantSteps; ++n) {
        if (std::fabs(target - current.t) < kClose || std::fabs(other.t - current.t) < kClose)
            break;
        double r = current.r + (target - current.t) * (other.r - current.r) / (other.t - current.t);
        // A negative estimate is replaced by half the current resistance, which keeps the
        // logarithm defined.
        if (r < 0.0) r = current.r / 2.0;
        other = current;
        current = at(r);
    }
    return static_cast<float>(current.r);
}

float beta_resistance(double r25, double beta, double t) {
    // 298.15 K is 25 C, so t = 25 returns r25.
    return static_cast<float>(r25 * std::exp(beta * (1.0 / (t + kKelvinOffset) - 1.0 / 298.15)));
}

// Stored parameters ------------------------------------------------------------

std::string ntc_parameters(const std::array<TablePoint, kTablePoints>& table,
                           SensorParameters& parameters) {
    // parameters is assigned only after all three segments succeed, so on failure the caller's
    // array is left as it was.
    SensorParameters p{};
    p[0] = kMethodNtc;
    // The resistances of points 3 and 5 are the segment boundaries that type_temperature compares
    // against.
    p[1] = table[2].r;
    p[2] = table[4].r;
    for (int segment = 0; segment < 3; ++segment) {
        // Segment s uses points 2s to 2s + 2, so neighbouring segments share points 3 and 5. The
        // message counts from 1, so segment 1 reports "Points 3 to 5".
        const int first = 2 * segment;
        const auto k = three_point_solution(table[first], table[first + 1], table[first + 2]);
        if (!k) {
            char text[160];
            std::snprintf(text, sizeof text,
                          "Points %d to %d give no Steinhart-Hart solution: their resistances "
                          "must be above 0 and differ.",
                          first + 1, first + 3);
            return text;
        }
        p[3 + 3 * segment] = k->a;
        p[4 + 3 * segment] = k->b;
        p[5 + 3 * segment] = k->c;
    }
    parameters = p;
    return "";
}

SensorParameters rtd_parameters(double r0, double a, double b, double c) {
    SensorParameters p{};
    p[0] = kMethodRtd;
    p[1] = static_cast<float>(r0);
    p[2] = static_cast<float>(a);
    p[3] = static_cast<float>(b);
    p[4] = static_cast<float>(c);
    return p;
}

double type_temperature(const SensorParameters& p, double r) {
    if (p[0] == kMethodRtd) return rtd_temperature(p[1], p[2], p[3], p[4], r);
    // For example, with p1 = 10000 and p2 = 2000, r = 5000 selects segment 1 and r = 10000 selects
    // segment 0.
    const int segment = r >= p[1] ? 0 : r >= p[2] ? 1 : 2;
    const SteinhartHart k{p[3 + 3 * segment], p[4 + 3 * segment], p[5 + 3 * segment]};
    return steinhart_hart_temperature(k, r);
}

double worst_table_difference(const std::array<TablePoint, kTablePoints>& table,
                              const SensorParameters& p) {
    double worst = 0.0;
    for (const TablePoint& point : table)
        worst = std::max(worst, std::fabs(point.t - type_temperature(p, point.r)));
    return worst;
}

// ".SEN" file ------------------------------------------------------------------

namespace {

constexpr std::size_t kParameterBytes = sizeof(SensorParameters);
// Twelve 4-byte floats; the file's binary layout and read_sensor_file's offsets depend on this
// size.
static_assert(kParameterBytes == 48);

}  // namespace

std::vector<std::uint8_t> sensor_file_bytes(const SensorParameters& p) {
    std::vector<std::uint8_t> bytes(kParameterBytes);
    // The registers and the file are both little-endian images of the floats.
    for (std::size_t i = 0; i < p.size(); ++i) {
        std::uint32_t word;
        std::memcpy(&word, &p[i], 4);
        for (int b = 0; b < 4; ++b) bytes[4 * i + b] = static_cast<std::uint8_t>(word >> (8 * b));
    }
    std::string text = "\r\n";
    char number[32];
    // Each float is promoted to double for snprintf. Every value, the last included, is followed
    // by a comma.
    std::snprintf(number, sizeof number, "%.0f,", p[0]);
    text += number;
    for (std::size_t i = 1; i < p.size(); ++i) {
        std::snprintf(number, sizeof number, "%e,", p[i]);
        text += number;
    }
    text += "\r\n";
    bytes.insert(bytes.end(), text.begin(), text.end());
    return bytes;
}

bool read_sensor_file(const std::vector<std::uint8_t>& bytes, SensorParameters& p) {
    // Only the first 48 bytes are decoded; the trailing text is never checked.
    if (bytes.size() < kParameterBytes) return false;
    SensorParameters read{};
    for (std::size_t i = 0; i < read.size(); ++i) {
        std::uint32_t word = 0;
        for (int b = 0; b < 4; ++b) word |= static_cast<std::uint32_t>(bytes[4 * i + b]) << (8 * b);
        std::memcpy(&read[i], &word, 4);
    }
    if (read[0] != kMethodRtd && read[0] != kMethodNtc) return false;
    // An RTD uses p1..p4 only; the rest carries no meaning.
    const std::size_t used = read[0] == kMethodRtd ? 5 : read.size();
    for (std::size_t i = 0; i < used; ++i)
        if (!std::isfinite(read[i])) return false;
    p = read;
    return true;
}

std::string cut_sensor_name(const std::string& name) {
    std::size_t n = std::min<std::size_t>(name.size(), kSensorNameMax);
    if (n < name.size())
        while (n > 0 && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
    return name.substr(0, n);
}

std::string sensor_name_from_path(const std::string& path) {
    const std::size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // The name is cut at the last dot, so "a.b.sen" gives "a.b" and ".sen" gives an empty name.
    if (dot != std::string::npos) name.erase(dot);
    return cut_sensor_name(name);
}

}  // namespace kqr
