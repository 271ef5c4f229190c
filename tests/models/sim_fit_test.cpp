// Logs recorded from the simulator's plant, fitted back: the parameters the
// method identifies come back close to the plant's, and the fitted model
// predicts a second, held-out log of the same plant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "sim_recorder.h"
#include "utility/models/push_log.h"
#include "utility/models/sample_model.h"
#include "utility/models/tec_model.h"

namespace kqr::test {
namespace {

using namespace kqr::models;

std::string folder() {
    return (std::filesystem::temp_directory_path() / "kqr_models_sim").string() + "/";
}

// Open-loop plate prediction of a log with fitted parameters: RMS of the
// modelled plate against the compensated measured one.
double plate_rms(const TecLog& log, const TecFitSettings& settings, const TecFitResult& r) {
    const TecSeries s = tec_series(log, r.delay);
    const double e = plate_error(s, plate_step_capacity(settings, log.dt), r.p[0], r.p[1], r.p[2],
                                 r.p[3], 1e300);
    return std::sqrt(e / (s.n - 2));
}

TEST(SimPlant, TecModelOfARecordedLog) {
    auto record = [](std::uint32_t seed, const std::vector<float>& volts) {
        SimBench bench(seed);
        const std::string dir = folder() + std::to_string(seed) + "/";
        std::filesystem::remove_all(dir);
        return bench.record(dir, {0}, 0.5, 900, [&](int t) {
            if (t % 60 == 0)
                bench.constant_voltage(0, volts[static_cast<std::size_t>(t / 60) % volts.size()]);
            if (t == 400) bench.controller.stop_fan(0, true);
        });
    };
    const std::string fit_path = record(1, {-6, 4, -2, 8, -4, 2});
    const TecLogResult loaded = read_tec_log(fit_path);
    ASSERT_EQ(loaded.outcome, LogOutcome::Loaded) << loaded.status << loaded.warning;
    EXPECT_DOUBLE_EQ(loaded.log.dt, 0.5);
    EXPECT_GT(loaded.log.size(), 1700);
    const TecFitSettings settings;
    struct PhaseA : TecFitObserver {
        TecFitResult a;
        void show(const TecFitResult& best) override {
            if (best.phase == 1) a = best;
        }
    } phase_a;
    const TecFitResult r = fit_tec(loaded.log, settings, FitMethod::Engine, &phase_a);
    std::printf("phase A (current): P1 %.3f P2 %.4f delay %.2f\n", phase_a.a.p[0], phase_a.a.p[1],
                phase_a.a.delay);
    std::printf(
        "plant P1 1.200 P2 0.0550 P3 0.0550 P4 0.600; fitted P1 %.3f P2 %.4f P3 %.4f "
        "P4 %.3f delay %.2f heat sink %.3f C/W, %.2f V/C\n",
        r.p[0], r.p[1], r.p[2], r.p[3], r.delay, r.heatsink_rth, r.voltage_per_degree);
    std::printf("fitted log: plate RMS error %.3f C\n", plate_rms(loaded.log, settings, r));
    EXPECT_TRUE(r.current_used);
    // The current identifies P1 and P2 (phase A) within 5 %; the plate search
    // that follows trades them against P3, P4 and the delay to follow the
    // plate, which moves them a few percent more.
    EXPECT_NEAR(phase_a.a.p[0], 1.20, 0.06);
    EXPECT_NEAR(phase_a.a.p[1], 0.055, 0.00275);
    EXPECT_NEAR(r.p[0], 1.20, 0.12);
    EXPECT_NEAR(r.p[1], 0.055, 0.0055);

    const TecLogResult held_out = read_tec_log(record(2, {5, -3, 7, -6, 3, -1}));
    ASSERT_EQ(held_out.outcome, LogOutcome::Loaded);
    const double rms = plate_rms(held_out.log, settings, r);
    std::printf("held-out log: plate RMS error %.3f C over %d records\n", rms, held_out.log.size());
    // Open-loop prediction drifts with every unmodelled watt (sensor offsets,
    // the object's draw), yet the fitted set follows far better than the
    // search's starting set.
    TecFitResult start = r;
    start.p = {1.0f, 0.01f, 0.01f, 0.2f};
    const double unfitted = plate_rms(held_out.log, settings, start);
    std::printf("held-out log with the starting set: %.3f C\n", unfitted);
    EXPECT_LT(rms, unfitted / 3);
}

}  // namespace
}  // namespace kqr::test

namespace kqr::test {
namespace {

// RMS of the controller's modelled object (+1) against the measured one (+4).
double model_rms(const std::string& path) {
    SampleRecords measured, modelled;
    FineTune same;  // the model temperature unmapped
    read_sample_records(path, 0, nullptr, measured);
    read_sample_records(path, 0, &same, modelled);
    double sum = 0;
    const int n = std::min(measured.size(), modelled.size());
    for (int i = 0; i < n; ++i) {
        const double d = measured.object[static_cast<std::size_t>(i)] -
                         modelled.object[static_cast<std::size_t>(i)];
        sum += d * d;
    }
    return n > 0 ? std::sqrt(sum / n) : 0;
}

TEST(SimPlant, SampleModelOfARecordedLogDrivesTheControllersObjectModel) {
    SimBench bench(3);
    auto exercise = [&](int t) {
        static const float set_points[] = {40, 15, 60, 30, 50, 20};
        if (t % 150 == 0) bench.constant_temperature(0, set_points[(t / 150) % 6]);
        if (t == 200) bench.controller.drive_lid(60);
        if (t == 500) bench.controller.drive_lid(30);
        if (t == 350) bench.controller.stop_fan(0, true);
        if (t == 650) bench.controller.stop_fan(0, false);
    };
    const std::string dir = folder() + "sample/";
    std::filesystem::remove_all(dir);
    const std::string path = bench.record(dir, {0}, 1.0, 900, exercise);
    const SampleLogHeader header = read_sample_header(path);
    ASSERT_EQ(header.outcome, LogOutcome::Loaded);
    SampleRecords records;
    ASSERT_TRUE(read_sample_records(path, 0, nullptr, records));
    SampleFitSettings settings;
    settings.weight = 0.1;
    settings.specific_heat = 4.2;
    const SampleFitResult r = fit_sample(records, header.dt, settings, FitMethod::Engine);
    std::printf(
        "plant R1 40 R2 2000 R3 800 R4 60 R5 1500 C2 0.50; fitted R1 %.1f R2 %.0f R3 %.0f "
        "R4 %.1f R5 %.0f C2 %.2f, error %.1f over %d records\n",
        r.r[0], r.r[1], r.r[2], r.r[3], r.r[4], r.r[5], r.error, records.size());
    EXPECT_NEAR(r.r[0], 40, 8);

    // The fitted model in the controller: its modelled object follows the
    // measured one on a second run better than the factory model does.
    const double factory =
        model_rms(bench.record(folder() + "sample_factory/", {0}, 1.0, 600, exercise));
    const float values[] = {r.r[0], r.r[1], r.r[2], r.r[3], r.r[4], r.r[5]};
    const std::uint8_t offsets[] = {reg::channel::kModelR1, reg::channel::kModelR2,
                                    reg::channel::kModelR3, reg::channel::kModelR4,
                                    reg::channel::kModelR5, reg::channel::kModelC2};
    for (int k = 0; k < 6; ++k) bench.write_float(reg::channel_register(0, offsets[k]), values[k]);
    bench.link.modbus_write_single_reg(1, reg::kApply.segment, reg::kApply.offset, 1);
    const double fitted =
        model_rms(bench.record(folder() + "sample_fitted/", {0}, 1.0, 600, exercise));
    std::printf(
        "held-out run: modelled object RMS error %.3f C with the factory model, %.3f C "
        "with the fitted one\n",
        factory, fitted);
    EXPECT_LT(fitted, factory);
}

}  // namespace
}  // namespace kqr::test
