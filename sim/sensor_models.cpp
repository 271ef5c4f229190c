/*
 * Converts between resistance and temperature for platinum RTDs (Callendar-Van Dusen), NTC
 * thermistors (Steinhart-Hart, Beta) and the built-in thermistor, and builds the 12-float
 * parameter sets of the analog sensor database. An NTC set holds two boundary resistances in p1
 * and p2 and three Steinhart-Hart triples in p3..p11. type_temperature and type_resistance choose
 * the triple by comparing against those boundaries. Tables and Beta curves are turned into triples
 * by sh_three_point over three overlapping three-point spans. The factory list is built from these
 * builders alone.
 */
#include "sim/sensor_models.h"

#include <cmath>

namespace kqr::sim {
namespace {

constexpr double kKelvin = 273.15;

}  // namespace

double rtd_resistance(double r0, double a, double b, double c, double t) {
    // Worked example: PT100 with the IEC coefficients at 100 C gives 1 + 0.39083 - 0.005775 =
    // 1.385055, so 138.5055 ohm.
    double ratio = 1.0 + a * t + b * t * t;
    if (t < 0.0) ratio += c * (t - 100.0) * t * t * t;
    return r0 * ratio;
}

double rtd_temperature(double r0, double a, double b, double c, double r) {
    // A non-positive R0 or resistance gives absolute zero instead of a logarithm or division on
    // bad input.
    if (r0 <= 0.0 || r <= 0.0) return -kKelvin;
    const double q = r / r0;
    // Above 0 C the quadratic is exact; below it is the starting point for Newton.
    double t;
    if (b != 0.0) {
        const double disc = a * a - 4.0 * b * (1.0 - q);
        // This is the root of B T^2 + A T + (1 - q) = 0 that passes through 0 C: at q = 1 the
        // discriminant is A^2 and T = 0. A negative discriminant falls back to the linear
        // estimate.
        t = disc >= 0.0 ? (-a + std::sqrt(disc)) / (2.0 * b) : (q - 1.0) / a;
    } else {
        t = (q - 1.0) / a;
    }
    // At or above 0 C the C term is absent, so the quadratic root is final.
    if (t >= 0.0) return t;
    for (int i = 0; i < 30; ++i) {
        const double f = rtd_resistance(r0, a, b, c, t) - r;
        // This is the derivative of R(T). The C term C (T - 100) T^3 differentiates to C (4 T^3 -
        // 300 T^2).
        const double d = r0 * (a + 2.0 * b * t + c * (4.0 * t * t * t - 300.0 * t * t));
        if (d == 0.0) break;
        const double step = f / d;
        t -= step;
        // Newton runs for at most 30 rounds and stops on a step below 1e-10 C or a zero slope. If
        // it has not converged, the last estimate is returned.
        if (std::fabs(step) < 1e-10) break;
    }
    return t;
}

double sh_temperature(double a, double b, double c, double r) {
    if (r <= 0.0) return -kKelvin;
    const double l = std::log(r);
    return 1.0 / (a + b * l + c * l * l * l) - kKelvin;
}

double sh_resistance(double a, double b, double c, double t) {
    // y is the reciprocal absolute temperature and x is ln R, so the model becomes the cubic C x^3
    // + B x + A - y = 0.
    const double y = 1.0 / (t + kKelvin);
    double x;
    if (c == 0.0) {
        x = (y - a) / b;
    } else {
        // Cardano for C x^3 + B x + (A - y) = 0.
        const double p = b / c;
        const double q = (a - y) / c;
        const double disc = q * q / 4.0 + p * p * p / 27.0;
        // With a non-negative discriminant the depressed cubic has one real root, which Cardano
        // gives. Otherwise the linear guess without the cubic term is left for Newton to refine.
        if (disc >= 0.0) {
            const double s = std::sqrt(disc);
            x = std::cbrt(-q / 2.0 + s) + std::cbrt(-q / 2.0 - s);
        } else {
            x = (y - a) / b;
        }
    }
    // A few Newton steps polish the root.
    for (int i = 0; i < 4; ++i) {
        const double f = a + b * x + c * x * x * x - y;
        const double d = b + 3.0 * c * x * x;
        if (d == 0.0) break;
        x -= f / d;
    }
    return std::exp(x);
}

std::array<double, 3> sh_three_point(double ta, double ra, double tb, double rb, double tc,
                                     double rc) {
    const double ya = 1.0 / (ta + kKelvin), yb = 1.0 / (tb + kKelvin), yc = 1.0 / (tc + kKelvin);
    const double la = std::log(ra), lb = std::log(rb), lc = std::log(rc);
    const double d1 = lb * lb * lb - lc * lc * lc;
    const double d2 = lb * lb * lb - la * la * la;
    // Subtracting point pairs removes A. Dividing each difference by its difference of cubes makes
    // C's coefficient 1, and subtracting the two ratios then removes C and leaves B. The three
    // resistances must differ, or d1, d2 or the denominator become zero.
    const double b = ((yb - yc) / d1 - (yb - ya) / d2) / ((lb - lc) / d1 - (lb - la) / d2);
    const double c = ((yb - ya) - (lb - la) * b) / d2;
    // A follows from the first point once B and C are known.
    const double a = ya - la * b - la * la * la * c;
    return {a, b, c};
}

double beta_resistance(double r25, double beta, double t) {
    // 298.15 K is 25 C, so t = 25 returns r25 exactly.
    return r25 * std::exp(beta * (1.0 / (t + kKelvin) - 1.0 / 298.15));
}

namespace {

// Segment of an NTC type for a resistance: 0 for R >= p1 (coldest), 1 between, 2 below p2.
int ntc_segment_for_resistance(const SensorParams& p, double r) {
    // An NTC's resistance falls as it warms, so p1 is the colder boundary and p2 the warmer one.
    if (r >= p[1]) return 0;
    if (r >= p[2]) return 1;
    return 2;
}

double ntc_segment_temperature(const SensorParams& p, int seg, double r) {
    // Segment 0 uses p3..p5, segment 1 p6..p8 and segment 2 p9..p11.
    return sh_temperature(p[3 + 3 * seg], p[4 + 3 * seg], p[5 + 3 * seg], r);
}

}  // namespace

double type_temperature(const SensorParams& p, double r) {
    if (r <= 0.0) return -kKelvin;
    // The method is compared exactly as a float. Any value other than 1.0 takes the NTC path.
    if (p[0] == kMethodRtd) return rtd_temperature(p[1], p[2], p[3], p[4], r);
    return ntc_segment_temperature(p, ntc_segment_for_resistance(p, r), r);
}

double type_resistance(const SensorParams& p, double t) {
    if (p[0] == kMethodRtd) return rtd_resistance(p[1], p[2], p[3], p[4], t);
    // The segment boundaries in temperature follow from the boundary resistances.
    const double t_b1 = ntc_segment_temperature(p, 0, p[1]);
    // Each boundary temperature is taken from the colder segment's curve. Because adjacent
    // segments share their boundary point, the neighbouring curve gives nearly the same value.
    const double t_b2 = ntc_segment_temperature(p, 1, p[2]);
    int seg = 2;
    if (t <= t_b1)
        seg = 0;
    else if (t <= t_b2)
        seg = 1;
    return sh_resistance(p[3 + 3 * seg], p[4 + 3 * seg], p[5 + 3 * seg], t);
}

SensorParams ntc_params_from_table(const std::array<double, 7>& t, const std::array<double, 7>& r) {
    SensorParams p{};
    p[0] = kMethodNtc;
    // With the default table, r[2] and r[4] are the resistances at 0 C and 40 C. These are the
    // points that adjacent spans share, giving segments -40..0, 0..40 and 40..100 C.
    p[1] = static_cast<float>(r[2]);
    p[2] = static_cast<float>(r[4]);
    const auto s1 = sh_three_point(t[0], r[0], t[1], r[1], t[2], r[2]);
    const auto s2 = sh_three_point(t[2], r[2], t[3], r[3], t[4], r[4]);
    const auto s3 = sh_three_point(t[4], r[4], t[5], r[5], t[6], r[6]);
    for (int i = 0; i < 3; ++i) {
        // The coefficients are narrowed to float as the registers hold them, and conversions later
        // run on these rounded values.
        p[3 + i] = static_cast<float>(s1[i]);
        p[6 + i] = static_cast<float>(s2[i]);
        p[9 + i] = static_cast<float>(s3[i]);
    }
    return p;
}

SensorParams ntc_params_from_beta(double r25, double beta) {
    std::array<double, 7> r{};
    // The Beta curve is sampled at the seven table temperatures and fitted through the same path
    // as a user table.
    for (int k = 0; k < 7; ++k) r[k] = beta_resistance(r25, beta, kTableTemperatures[k]);
    return ntc_params_from_table(kTableTemperatures, r);
}

SensorParams ntc_params_from_sh(double a, double b, double c) {
    SensorParams p{};
    p[0] = kMethodNtc;
    // The boundaries sit at 0 and 40 C like a table type. All three segments carry the same curve,
    // so the chosen segment does not change the result.
    p[1] = static_cast<float>(sh_resistance(a, b, c, 0.0));
    p[2] = static_cast<float>(sh_resistance(a, b, c, 40.0));
    for (int s = 0; s < 3; ++s) {
        p[3 + 3 * s] = static_cast<float>(a);
        p[4 + 3 * s] = static_cast<float>(b);
        p[5 + 3 * s] = static_cast<float>(c);
    }
    return p;
}

SensorParams rtd_params(double r0, double a, double b, double c) {
    SensorParams p{};
    p[0] = kMethodRtd;
    p[1] = static_cast<float>(r0);
    p[2] = static_cast<float>(a);
    p[3] = static_cast<float>(b);
    p[4] = static_cast<float>(c);
    // p5..p11 stay zero for an RTD.
    return p;
}

double builtin_thermistor_resistance(double t) {
    return beta_resistance(100000.0, 4334.0, t);
}

double builtin_thermistor_temperature(double r) {
    if (r <= 0.0) return -kKelvin;
    // This closed-form inverse of the Beta curve needs no Newton. r = 100000 gives ln 1 = 0 and
    // therefore 25 C.
    return 1.0 / (1.0 / 298.15 + std::log(r / 100000.0) / 4334.0) - kKelvin;
}

std::vector<SensorType> factory_analog_sensor_types() {
    std::vector<SensorType> types;
    // The list holds 18 entries, in the order they are pushed.
    types.push_back({"PT100 IEC 60751", rtd_params(100.0)});
    types.push_back({"PT1000 IEC 60751", rtd_params(1000.0)});
    types.push_back({"PT500 IEC 60751", rtd_params(500.0)});
    types.push_back({"NTC 10K B3435", ntc_params_from_beta(10000.0, 3435.0)});
    types.push_back({"NTC 10K B3950", ntc_params_from_beta(10000.0, 3950.0)});
    types.push_back({"NTC 100K B3950", ntc_params_from_beta(100000.0, 3950.0)});
    // YSI 44004 (2252 ohm at 25 C), given by its published Steinhart-Hart coefficients.
    types.push_back({"YSI 44004 2252 ohm", ntc_params_from_sh(1.468e-3, 2.383e-4, 1.007e-7)});
    types.push_back({"NTC 5K B3470", ntc_params_from_beta(5000.0, 3470.0)});
    types.push_back({"NTC 30K B3940", ntc_params_from_beta(30000.0, 3940.0)});
    types.push_back({"NTC 50K B3950", ntc_params_from_beta(50000.0, 3950.0)});
    types.push_back({"NTC 47K B4050", ntc_params_from_beta(47000.0, 4050.0)});
    types.push_back({"NTC 20K B4250", ntc_params_from_beta(20000.0, 4250.0)});
    types.push_back({"NTC 1K B3528", ntc_params_from_beta(1000.0, 3528.0)});
    types.push_back({"NTC 3K B3965", ntc_params_from_beta(3000.0, 3965.0)});
    types.push_back(
        {"PT100 US alpha 0.00392", rtd_params(100.0, 3.9692e-3, -5.8495e-7, -4.2325e-12)});
    types.push_back({"PT200 IEC 60751", rtd_params(200.0)});
    types.push_back({"NTC 100K B4334", ntc_params_from_beta(100000.0, 4334.0)});
    types.push_back({"NTC 2K B3560", ntc_params_from_beta(2000.0, 3560.0)});
    return types;
}

}  // namespace kqr::sim
