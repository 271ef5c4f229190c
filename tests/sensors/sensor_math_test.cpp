// The sensor maths against published figures: IEC 60751 platinum resistances,
// a 10 kohm NTC with published Steinhart-Hart coefficients, the two table
// tools, and the ".SEN" file with its refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "utility/models/sensor_math.h"

namespace kqr {
namespace {

// A published 10 kohm NTC (10 kohm at 25 C).
constexpr SteinhartHart kPublished{1.129148e-3f, 2.34125e-4f, 8.76741e-8f};

// The exact resistance of a Steinhart-Hart curve at t, in double (Cardano).
double exact_resistance(const SteinhartHart& k, double t) {
    // Solves 1/T = a + b ln R + c (ln R)^3 for ln R. Dividing by c gives the depressed cubic L^3 +
    // (b/c) L + y = 0. With b and c positive its discriminant is positive, and Cardano's formula
    // gives the one real root as the difference of the two cube roots. Working in double makes it
    // a reference for the float code.
    const double y = (k.a - 1.0 / (t + kKelvinOffset)) / k.c;
    const double x = std::sqrt(std::pow(k.b / (3.0 * k.c), 3) + y * y / 4.0);
    return std::exp(std::cbrt(x - y / 2.0) - std::cbrt(x + y / 2.0));
}

TEST(SteinhartHart, PublishedThermistorForwardAndInverse) {
    // 10 kohm must give 25 C. Each case then checks temperature to 0.01 degrees and resistance to
    // 0.02 percent against the double reference.
    EXPECT_NEAR(steinhart_hart_temperature(kPublished, 10000.0), 25.0, 0.01);
    struct Case {
        float t;
        double r;  // from the published curve
    } cases[] = {{-40, exact_resistance(kPublished, -40)},
                 {0, exact_resistance(kPublished, 0)},
                 {25, 10000.0},
                 {70, exact_resistance(kPublished, 70)},
                 {100, exact_resistance(kPublished, 100)},
                 {150, exact_resistance(kPublished, 150)}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(steinhart_hart_temperature(kPublished, c.r), c.t, 0.01);
        EXPECT_NEAR(steinhart_hart_resistance(kPublished, c.t), c.r, c.r * 2e-4);
    }
    // A resistance of zero or below has no logarithm and yields 0.0f instead of a temperature.
    EXPECT_EQ(steinhart_hart_temperature(kPublished, 0.0), 0.0f);
    EXPECT_EQ(steinhart_hart_temperature(kPublished, -5.0), 0.0f);
}

TEST(SteinhartHart, ThreePointSolutionRecoversThePublishedCoefficients) {
    // Points come from the reference curve at 0, 25 and 50 C. The fit must land near the published
    // coefficients, c more loosely, and reproduce the curve to 0.01 degrees at and between the
    // points.
    auto point = [](float t) {
        return TablePoint{t, static_cast<float>(exact_resistance(kPublished, t))};
    };
    const auto k = three_point_solution(point(0), point(25), point(50));
    ASSERT_TRUE(k.has_value());
    EXPECT_NEAR(k->a, kPublished.a, 2e-3 * kPublished.a);
    EXPECT_NEAR(k->b, kPublished.b, 2e-3 * kPublished.b);
    EXPECT_NEAR(k->c, kPublished.c, 5e-2 * kPublished.c);
    for (float t : {0.0f, 10.0f, 25.0f, 37.5f, 50.0f})
        EXPECT_NEAR(steinhart_hart_temperature(*k, exact_resistance(kPublished, t)), t, 0.01) << t;
}

TEST(SteinhartHart, PointsWithoutAFiniteSolutionAreRefused) {
    struct Case {
        const char* what;
        TablePoint a, b, c;
    } cases[] = {{"two equal resistances", {0, 30000}, {25, 10000}, {50, 10000}},
                 {"first equals last", {0, 10000}, {25, 5000}, {50, 10000}},
                 {"a resistance of 0", {0, 0}, {25, 10000}, {50, 3600}},
                 {"a negative resistance", {0, 30000}, {25, -1}, {50, 3600}},
                 {"the dialog's untouched table", {-40, 1}, {-20, 1}, {0, 1}}};
    // Each set needs a log of zero or below, or divides by a zero difference of logs, so the fit
    // is refused.
    for (const Case& c : cases) EXPECT_FALSE(three_point_solution(c.a, c.b, c.c)) << c.what;

    // Seven points all at 1 ohm, every 20 degrees from -40. The message names the first three
    // points, and p, prefilled with 7.0, must stay as it was.
    std::array<TablePoint, kTablePoints> table{};
    for (int k = 0; k < kTablePoints; ++k) table[k] = {-40.0f + 20 * k, 1.0f};
    SensorParameters p{};
    p.fill(7.0f);
    const std::string refused = ntc_parameters(table, p);
    EXPECT_EQ(refused,
              "Points 1 to 3 give no Steinhart-Hart solution: their resistances must be above 0 "
              "and differ.");
    EXPECT_EQ(p[3], 7.0f) << "nothing is changed by a refused table";
}

TEST(SteinhartHart, SevenPointTableGivesThreeSegmentsThatReproduceIt) {
    std::array<TablePoint, kTablePoints> table{};
    const float temperatures[] = {-40, -20, 0, 25, 40, 70, 100};
    // Seven points from the reference curve; ntc_parameters returns an empty string on success.
    for (int k = 0; k < kTablePoints; ++k)
        table[k] = {temperatures[k],
                    static_cast<float>(exact_resistance(kPublished, temperatures[k]))};
    SensorParameters p{};
    ASSERT_EQ(ntc_parameters(table, p), "");
    EXPECT_EQ(p[0], kMethodNtc);
    // The NTC method code comes first, then the resistances of the third and fifth points, where
    // the three segments meet.
    EXPECT_EQ(p[1], table[2].r);
    EXPECT_EQ(p[2], table[4].r);
    // The fitted segments must reproduce every table point to within 0.02 degrees.
    EXPECT_LT(worst_table_difference(table, p), 0.02);
    // Between the points too, each segment follows the curve.
    for (float t : {-30.0f, 10.0f, 55.0f, 85.0f})
        EXPECT_NEAR(type_temperature(p, exact_resistance(kPublished, t)), t, 0.02) << t;
}

TEST(CalR, FiguresOfTheTwoTools) {
    // The auxiliary tools' default Steinhart-Hart coefficients (a 2252 ohm NTC).
    const SteinhartHart defaults{1.468e-3f, 2.383e-4f, 1.007e-7f};
    // The 2252 ohm default curve gives round figures: about 76 kohm at -40, 2253 at 25 and 153 at
    // 100.
    EXPECT_NEAR(steinhart_hart_resistance(defaults, -40), 76000, 500);
    EXPECT_NEAR(steinhart_hart_resistance(defaults, 25), 2253, 1.5);
    EXPECT_NEAR(steinhart_hart_resistance(defaults, 100), 153, 0.6);
    // beta_resistance returns the rated resistance exactly at 25 C. At -40 it is 10000 × exp(3435
    // × (1/233.15 − 1/298.15)) = 10000 × exp(3.212), about 248300 ohm.
    EXPECT_FLOAT_EQ(beta_resistance(10000, 3435, 25), 10000.0f);
    EXPECT_NEAR(beta_resistance(10000, 3435, -40), 248300, 100);
}

TEST(CallendarVanDusen, Iec60751Pt100Table) {
    struct Case {
        double t, r;
    } cases[] = {{-200, 18.52}, {-100, 60.26}, {-40, 84.27},  {0, 100.00},  {25, 109.73},
                 {100, 138.51}, {200, 175.86}, {400, 247.09}, {850, 390.48}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        // Published Pt100 resistances from -200 to 850 C must come out within 0.006 ohm and
        // convert back within 0.02 degrees.
        EXPECT_NEAR(rtd_resistance(100, kIecA, kIecB, kIecC, c.t), c.r, 0.006);
        EXPECT_NEAR(rtd_temperature(100, kIecA, kIecB, kIecC, c.r), c.t, 0.02);
    }
    // Zero ohm has no temperature on the curve and gives NaN.
    EXPECT_TRUE(std::isnan(rtd_temperature(100, kIecA, kIecB, kIecC, 0)));
    const SensorParameters pt1000 = rtd_parameters(1000, kIecA, kIecB, kIecC);
    // The parameters scale with R0: a Pt1000 at 1385.055 ohm, ten times the Pt100 value at 100 C,
    // reads 100 C.
    EXPECT_NEAR(type_temperature(pt1000, 1385.055), 100.0, 0.01);
}

TEST(SensorFile, RoundTripAndLayout) {
    SensorParameters p{};
    // A 10 kohm NTC table from -40 to 100 C.
    ASSERT_EQ(ntc_parameters({{{-40, 332000},
                               {-20, 97000},
                               {0, 32650},
                               {25, 10000},
                               {40, 5330},
                               {70, 1752},
                               {100, 680}}},
                             p),
              "");
    // The file starts with 48 bytes, twelve 4-byte floats, followed by the same values as text.
    const std::vector<std::uint8_t> bytes = sensor_file_bytes(p);
    ASSERT_GT(bytes.size(), 50u);
    float first;
    std::memcpy(&first, bytes.data(), 4);
    EXPECT_EQ(first, 3.0f) << "little-endian floats";
    const std::string text(bytes.begin() + 48, bytes.end());
    // The text opens with CRLF and the method, 3 for this NTC. From offset 4 comes p[1] in %e
    // format; each field ends with a comma, and a CRLF closes the text.
    EXPECT_EQ(text.substr(0, 5), "\r\n3,3");
    EXPECT_EQ(text.substr(text.size() - 3), ",\r\n");
    char p1[32];
    std::snprintf(p1, sizeof p1, "%e,", p[1]);
    EXPECT_EQ(text.substr(4, std::strlen(p1)), p1);

    SensorParameters back{};
    ASSERT_TRUE(read_sensor_file(bytes, back));
    EXPECT_EQ(back, p);
    const std::vector<std::uint8_t> bare(bytes.begin(), bytes.begin() + 48);
    // A file cut right after the binary part reads back the same parameters.
    ASSERT_TRUE(read_sensor_file(bare, back)) << "readers use the first 48 bytes only";
    EXPECT_EQ(back, p);
    const SensorParameters rtd = rtd_parameters(100, kIecA, kIecB, kIecC);
    ASSERT_TRUE(read_sensor_file(sensor_file_bytes(rtd), back));
    EXPECT_EQ(back, rtd);

    // The text as every system's C library must print it (two-digit
    // exponents, CRLF), so that a file made on Windows reads the same.
    const std::vector<std::uint8_t> rtd_bytes = sensor_file_bytes(rtd);
    // The exact Pt100 text: method 1, R0, A, B and C, then seven zeros, for twelve fields in all.
    std::string rtd_text = "\r\n1,1.000000e+02,3.908300e-03,-5.775000e-07,-4.183000e-12,";
    for (int unused = 0; unused < 7; ++unused) rtd_text += "0.000000e+00,";
    EXPECT_EQ(std::string(rtd_bytes.begin() + 48, rtd_bytes.end()), rtd_text + "\r\n");
}

TEST(SensorFile, FilesThatAreNoSensorFileAreRefused) {
    SensorParameters good = rtd_parameters(1000, kIecA, kIecB, kIecC);
    // file_with copies the valid Pt1000 parameters, replaces one field and writes them as a file.
    auto file_with = [&good](int index, float value) {
        SensorParameters p = good;
        p[index] = value;
        return sensor_file_bytes(p);
    };
    std::vector<std::uint8_t> ntc_nan = file_with(0, kMethodNtc);
    const float nan = std::nanf("");
    // NaN is copied into the eighth float's bytes at offset 28 after the file is written, so only
    // the binary part carries it.
    std::memcpy(ntc_nan.data() + 4 * 7, &nan, 4);
    const std::vector<std::uint8_t> whole = sensor_file_bytes(good);
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"three bytes", {0, 0, 0x80}},
        {"47 bytes", std::vector<std::uint8_t>(whole.begin(), whole.begin() + 47)},
        {"method 2", file_with(0, 2.0f)},
        {"method 0", file_with(0, 0.0f)},
        {"RTD R0 not finite", file_with(1, std::numeric_limits<float>::infinity())},
        {"NTC coefficient not a number", ntc_nan},
        {"text, not a sensor file", std::vector<std::uint8_t>(60, '1')},
    };
    // Every refused file returns false and leaves p exactly as it was.
    for (const Case& c : cases) {
        SensorParameters p = good;
        EXPECT_FALSE(read_sensor_file(c.bytes, p)) << c.what;
        EXPECT_EQ(p, good) << c.what;
    }
    // Meaningless RTD parameters are carried, whatever they hold.
    SensorParameters p{};
    // A NaN in field 9 of an RTD file does not stop it being read.
    EXPECT_TRUE(read_sensor_file(file_with(9, nan), p));
}

TEST(SensorFile, NameFromThePath) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {
        {"C:\\KQR_test\\ABCDEFGHIJKL.SEN", "ABCDEFGHIJKL"},
        {"/home/lab/KQR_test/NTC 10K B3435.SEN", "NTC 10K B3435"},
        {"/home/lab/KQR_test/.SEN", ""},
        {".SEN", ""},
        {"plain", "plain"},
        {"/data/v1.2/PT100", "PT100"},
        {"/x/A23456789012345678901234567890123456789.SEN", "A234567890123456789012345678901"}};
    // Names drop every directory, with either slash, and a final .SEN. A path without .SEN keeps
    // its last part whole, and a 40-character name is cut to 31.
    for (const Case& c : cases) EXPECT_EQ(sensor_name_from_path(c.path), c.name) << c.path;
    // 30 letters and a two-byte character: the character does not fit and is left out whole.
    EXPECT_EQ(cut_sensor_name(std::string(30, 'x') + "\xC3\xA9"), std::string(30, 'x'));
    EXPECT_EQ(cut_sensor_name(std::string(29, 'x') + "\xC3\xA9"),
              std::string(29, 'x') + "\xC3\xA9");
}

}  // namespace
}  // namespace kqr
