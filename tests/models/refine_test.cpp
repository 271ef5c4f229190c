// The refinement after the grid searches, on logs written from the models'
// formulas as printed (double precision, the sensors' t90 lag applied): the
// plant comes back, not the grid point. Parameter sets spread over the
// dialogs' default bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>

#include "utility/models/refine.h"
#include "utility/models/sample_model.h"
#include "utility/models/tec_model.h"

namespace kqr::test {
namespace {

using namespace kqr::models;

// ---- The search on its own -------------------------------------------------------------

// A narrow curved valley (Rosenbrock's) in five dimensions, minimum at 1.
double valley(const std::vector<double>& x) {
    double e = 0;
    for (std::size_t i = 0; i + 1 < x.size(); ++i)
        e += 100 * std::pow(x[i + 1] - x[i] * x[i], 2) + std::pow(1 - x[i], 2);
    return e;
}

RefineProblem valley_problem() {
    RefineProblem p;
    p.start = {0.3, 1.7, 0.2, 1.9, 0.6};
    p.low.assign(5, -2);
    p.high.assign(5, 2);
    p.step.assign(5, 0.2);
    p.error = valley;
    return p;
}

TEST(Refine, FindsTheMinimumOfACurvedValleyAndKeepsToTheBounds) {
    FitObserver quiet;
    RefineProblem p = valley_problem();
    const RefineResult r = refine_minimum(p, quiet, 0, 1);
    for (double v : r.x) EXPECT_NEAR(v, 1, 1e-5);
    EXPECT_LT(r.error, 1e-10);
    // The same minimum outside the bounds: the result is on the bound.
    p.high = {0.5, 2, 2, 2, 2};
    const RefineResult bounded = refine_minimum(p, quiet, 0, 1);
    EXPECT_DOUBLE_EQ(bounded.x[0], 0.5);
    for (double v : bounded.x) EXPECT_LE(v, 2);
    // Deterministic: the same start gives the same point.
    EXPECT_EQ(refine_minimum(p, quiet, 0, 1).x, bounded.x);
}

TEST(Refine, StopsWhenTheObserverSaysSoWithTheBestSoFar) {
    struct StopAfter : FitObserver {
        int polls = 0;
        bool keep_going() override { return ++polls < 3; }
    } stop;
    const RefineProblem p = valley_problem();
    const RefineResult r = refine_minimum(p, stop, 0, 1);
    EXPECT_TRUE(r.stopped);
    EXPECT_LE(r.evaluations, 64 * 3 + 16);
    EXPECT_LE(r.error, valley(p.start));
}

TEST(Refine, SpreadsTellWhichParametersTheErrorDetermines) {
    // e = 1 + 100 (x0 - 2)^2 + 0 x1 + 400 x2^2: 1 % more error at |dx0| = 0.01;
    // x1 does not matter at all; x2 at 0 rises by 1 % at |dx2| = 0.005.
    RefineProblem p;
    p.low = {0, 0, -1};
    p.high = {4, 4, 1};
    p.error = [](const std::vector<double>& x) {
        return 1 + 100 * std::pow(x[0] - 2, 2) + 400 * x[2] * x[2];
    };
    const std::vector<double> s = error_spreads(p, {2, 3, 0}, 1);
    EXPECT_NEAR(s[0], 0.01, 1e-8);
    EXPECT_TRUE(std::isinf(s[1]));
    EXPECT_NEAR(s[2], 0.005, 1e-8);
}

// ---- TEC model -----------------------------------------------------------------------------

struct TecPlant {
    double p1, p2, p3, p4, delay;
};

// The plate of the printed model: each step moves it by Q of the step's end
// state over C (solved by Newton's method), the heat sink a slow input, the
// voltage random steps; the sensor reads it through a first-order lag whose
// t90 is the delay.
TecLog tec_plant_log(const TecPlant& t, int n, double dt, std::uint32_t seed) {
    TecFitSettings defaults;
    const double c = defaults.plate_heat * defaults.plate_weight / dt / defaults.modules;
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> volts(-4, 9);
    std::uniform_int_distribution<int> hold(40, 160);
    TecLog log;
    log.node = 1;
    log.channel = 1;
    log.dt = dt;
    const double a = 1 - std::pow(10.0, -dt / t.delay);
    double tc = 25, sensor = 25, v = 0;
    for (int k = 0, next = 0; k < n; ++k) {
        if (k == next) {
            v = volts(random);
            next += hold(random);
        }
        const double th = 27 + 3 * std::sin(k * dt / 150);
        auto heat = [&](double x) {
            const double r = t.p1 * (x + th + 546) / 600;
            const double i = (v - t.p2 * (th - x)) / r;
            return 0.5 * r * i * i - t.p3 * (x + 273) * i + (th - x) / t.p4;
        };
        const double previous = tc;
        for (int it = 0; k > 0 && it < 30; ++it) {
            const double f = tc - previous - heat(tc) / c;
            const double slope = 1 - (heat(tc + 1e-6) - heat(tc - 1e-6)) / 2e-6 / c;
            tc -= f / slope;
        }
        sensor = k > 0 ? sensor + a * (tc - sensor) : tc;
        const double r = t.p1 * (tc + th + 546) / 600;
        log.volts.push_back(static_cast<float>(v));
        log.plate.push_back(static_cast<float>(sensor));
        log.sink.push_back(static_cast<float>(th));
        log.profile.push_back(0);
        log.current.push_back(static_cast<float>((v - t.p2 * (th - tc)) / r));
        log.ambient.push_back(25);
    }
    return log;
}

TEST(TecRefine, RecoversThePlantAcrossTheBounds) {
    const TecPlant plants[] = {
        {1.5, 0.05, 0.055, 1.2, 1.6},  // the grid gives 1.42, 0.055, 0.051, 1.31, 0.5
        {3.2, 0.03, 0.08, 0.5, 4.0},   // high resistance, slow sensor
        {1.2, 0.08, 0.02, 2.8, 0.9},   // weak Peltier, high Rth
        {4.3, 0.065, 0.04, 3.5, 2.7},  // near the top of P1 and P4
    };
    for (const TecPlant& t : plants) {
        SCOPED_TRACE(testing::Message() << "P1 " << t.p1 << " P2 " << t.p2 << " P3 " << t.p3
                                        << " P4 " << t.p4 << " delay " << t.delay);
        const TecLog log = tec_plant_log(t, 900, 1.0, 7);
        TecFitSettings s;
        TecFitResult r = fit_tec(log, s, FitMethod::Engine);
        ASSERT_TRUE(r.found);
        const TecFitResult grid = r;
        refine_tec(log, s, r);
        EXPECT_TRUE(r.refined);
        EXPECT_EQ(r.grid_error, grid.error);
        const double truth[] = {t.p1, t.p2, t.p3, t.p4, t.delay};
        const double found[] = {r.p[0], r.p[1], r.p[2], r.p[3], r.delay};
        for (int k = 0; k < 5; ++k) {
            EXPECT_NEAR(found[k], truth[k], 0.005 * truth[k]) << "parameter " << k;
            EXPECT_LT(r.spread[static_cast<std::size_t>(k)], 0.05 * truth[k]) << "parameter " << k;
        }
        EXPECT_LT(r.error * 100, grid.error);
        EXPECT_GT(r.heatsink_rth, 0);
        std::printf("grid    %.4f %.5f %.5f %.4f %.3f error %.4g\n", grid.p[0], grid.p[1],
                    grid.p[2], grid.p[3], grid.delay, grid.error);
        std::printf(
            "refined %.4f %.5f %.5f %.4f %.3f error %.4g spreads %.2g %.2g %.2g %.2g %.2g\n",
            r.p[0], r.p[1], r.p[2], r.p[3], r.delay, r.error, r.spread[0], r.spread[1], r.spread[2],
            r.spread[3], r.spread[4]);
    }
}

TEST(TecRefine, WithoutRefinementTheGridResultIsUntouched) {
    const TecLog log = tec_plant_log({1.5, 0.05, 0.055, 1.2, 1.6}, 300, 1.0, 3);
    TecFitSettings s;
    const TecFitResult a = fit_tec(log, s, FitMethod::Engine);
    const TecFitResult b = fit_tec(log, s, FitMethod::Engine);
    EXPECT_EQ(a.p, b.p);
    EXPECT_FALSE(a.refined);
    // A result that was not found is not refined.
    TecFitResult none;
    refine_tec(log, s, none);
    EXPECT_FALSE(none.refined);
}

// ---- Sample model --------------------------------------------------------------------------

struct SamplePlant {
    std::array<double, kSampleParameters> r;  // R1..R5, C2
    double delay;
};

// The printed object model in double, driven by plate, heat-sink, lid and
// ambient inputs that step at random; the object sensor lags (delay > 0) or
// leads (delay < 0) the model as the delay correction assumes.
SampleRecords sample_plant_records(const SamplePlant& t, int n, double dt, double c1,
                                   std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> plate(20, 95), lid(25, 105);
    std::uniform_int_distribution<int> hold(60, 240);
    const auto& r = t.r;
    const double g = 1 / r[0] + 1 / r[1] + 1 / r[2] + 1 / r[3] + 1 / r[4];
    const double a1 = 1 - std::exp(-dt * g / c1), a2 = 1 - std::exp(-dt / (r[3] * r[5]));
    const double k = 1 - std::pow(10.0, -dt / std::fabs(t.delay));
    SampleRecords rec;
    double p = 40, l = 40, m = 0, node = 0, sensor = 0;
    for (int i = 0, next_p = 0, next_l = 0; i < n; ++i) {
        if (i == next_p) p = plate(random), next_p += hold(random);
        if (i == next_l) l = lid(random), next_l += hold(random);
        const double h = 28 + 4 * std::sin(i * dt / 400), a = 25 + std::sin(i * dt / 900);
        if (i == 0) {
            m = (p / r[0] + h / r[1] + l / r[2] + a / r[4]) /
                (1 / r[0] + 1 / r[1] + 1 / r[2] + 1 / r[4]);
            node = m;
            sensor = m;
        } else {
            const std::size_t j = rec.plate.size() - 1;
            const double target = (rec.plate[j] / r[0] + rec.sink[j] / r[1] + rec.lid[j] / r[2] +
                                   node / r[3] + rec.ambient[j] / r[4]) /
                                  g;
            const double before = m;
            m += a1 * (target - m);
            node += a2 * (m - node);
            // A lag of the sensor, or what a lag applied to the sensor gives the model.
            sensor = t.delay >= 0 ? sensor + k * (m - sensor) : before + (m - before) / k;
        }
        rec.plate.push_back(static_cast<float>(p));
        rec.object.push_back(static_cast<float>(sensor));
        rec.lid.push_back(static_cast<float>(l));
        rec.sink.push_back(static_cast<float>(h));
        rec.ambient.push_back(static_cast<float>(a));
    }
    rec.stored = n + 1;
    return rec;
}

TEST(SampleRefine, RecoversR1R3R4AndC2AcrossTheBounds) {
    const SamplePlant plants[] = {
        {{40, 800, 1500, 60, 2500, 0.8}, 1.0},
        {{120, 300, 600, 25, 1000, 2.5}, 2.0},
        {{15, 2000, 3000, 150, 500, 0.2}, 0.6},
        {{70, 1200, 400, 40, 3000, 1.5}, -1.5},  // a sensor that leads the model
    };
    for (const SamplePlant& t : plants) {
        SCOPED_TRACE(testing::Message() << "R1 " << t.r[0] << " R3 " << t.r[2] << " R4 " << t.r[3]
                                        << " C2 " << t.r[5] << " delay " << t.delay);
        SampleFitSettings s;
        const double dt = 1.0, c1 = s.weight * s.specific_heat;
        const SampleRecords rec = sample_plant_records(t, 1500, dt, c1, 11);
        SampleFitResult r = fit_sample(rec, dt, s, FitMethod::Engine);
        ASSERT_TRUE(r.found);
        const float grid_error = r.error;
        refine_sample(rec, dt, s, r);
        EXPECT_TRUE(r.refined);
        for (std::size_t k : {0u, 2u, 3u, 5u})
            EXPECT_NEAR(r.r[k], t.r[k], 0.01 * t.r[k]) << "parameter " << k;
        EXPECT_LT(r.error * 100, grid_error);
        std::printf(
            "grid error %.4g; refined %.3f %.1f %.1f %.3f %.1f %.4f delay %.3f error %.4g\n",
            grid_error, r.r[0], r.r[1], r.r[2], r.r[3], r.r[4], r.r[5], r.delay, r.error);
        std::printf("  spreads");
        for (double v : r.spread) std::printf(" %.2g", v);
        std::printf("\n");
    }
}

// The parameter with the largest spread for its value.
std::size_t least_determined(const std::vector<double>& values, const double* spreads) {
    std::size_t worst = 0;
    for (std::size_t k = 1; k < values.size(); ++k)
        if (spreads[k] / std::fabs(values[k]) > spreads[worst] / std::fabs(values[worst])) worst = k;
    return worst;
}

// With a noisy sensor the minimum moves off the plant; the refinement still
// beats the grid, and the spreads name what the noise leaves undetermined.
TEST(Refine, NoisySensorsKeepTheRefinementAheadOfTheGrid) {
    std::mt19937 random(5);
    std::normal_distribution<double> noise(0, 1);
    TecLog log = tec_plant_log({1.5, 0.05, 0.055, 1.2, 1.6}, 900, 1.0, 7);
    for (float& p : log.plate) p += static_cast<float>(0.01 * noise(random));
    TecFitSettings ts;
    TecFitResult tec = fit_tec(log, ts, FitMethod::Engine);
    refine_tec(log, ts, tec);
    const double truth[] = {1.5, 0.05, 0.055, 1.2};
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(tec.p[k], truth[k], 0.005 * truth[k]);
    EXPECT_LT(tec.error * 10, tec.grid_error);
    // The delay, set by the noise's high frequencies, is the least determined.
    const std::vector<double> tec_values{tec.p[0], tec.p[1], tec.p[2], tec.p[3], tec.delay};
    EXPECT_EQ(least_determined(tec_values, tec.spread.data()), 4u);

    SampleFitSettings s;
    SampleRecords rec = sample_plant_records({{40, 800, 1500, 60, 2500, 0.8}, 1.0}, 1500, 1.0,
                                             s.weight * s.specific_heat, 11);
    for (float& o : rec.object) o += static_cast<float>(0.05 * noise(random));
    SampleFitResult sample = fit_sample(rec, 1.0, s, FitMethod::Engine);
    const float grid_error = sample.error;
    refine_sample(rec, 1.0, s, sample);
    EXPECT_LT(sample.error, grid_error);
    EXPECT_NEAR(sample.r[0], 40, 0.1 * 40);
    std::vector<double> sample_values(sample.r.begin(), sample.r.end());
    sample_values.push_back(sample.delay);
    EXPECT_EQ(least_determined(sample_values, sample.spread.data()),
              static_cast<std::size_t>(kSampleParameters));
}

}  // namespace
}  // namespace kqr::test
