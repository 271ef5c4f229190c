// Logs recorded from the simulator's plant, fitted back: the parameters the
// method identifies come back close to the plant's, and the fitted model
// predicts a second, held-out log of the same plant.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "sim_recorder.h"
#include "trace_svg.h"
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

// A fit again within half to twice the first result: the dialogs' own advice
// ("adjust the minimum and maximum values and calculate again"), which makes
// the grid several times finer around the first answer.
template <typename Settings, typename Values>
Settings around(Settings settings, const Values& first) {
    for (std::size_t k = 0; k < first.size(); ++k) {
        settings.minimum[k] = 0.5 * first[k];
        settings.maximum[k] = 2.0 * first[k];
    }
    return settings;
}

double off_by(double fitted, double plant) {
    return std::fabs(fitted - plant) / plant;
}

// Voltage steps every minute, the air warming by 5 C and fan 1 stopping half
// way: the TEC runs against a moving heat sink.
std::string record_tec(SimBench& bench, const std::string& name, const std::vector<float>& volts) {
    const std::string dir = folder() + name + "/";
    std::filesystem::remove_all(dir);
    return bench.record(dir, {0}, 0.5, 900, [&](int t) {
        if (t % 60 == 0)
            bench.constant_voltage(0, volts[static_cast<std::size_t>(t / 60) % volts.size()]);
        if (t == 200) bench.controller.ramp_ambient(bench.controller.ambient() + 5, 300);
        if (t == 400) bench.controller.stop_fan(0, true);
        if (t == 899) bench.controller.stop_fan(0, false);
    });
}

TEST(SimPlant, TecModelOfARecordedLog) {
    SimBench bench(1);
    const sim::TecParams plant = bench.controller.plant(0).params.tec;
    bench.calibrate_at_rest(0);
    const TecLogResult loaded = read_tec_log(record_tec(bench, "tec", {-6, 4, -2, 8, -4, 2}));
    ASSERT_EQ(loaded.outcome, LogOutcome::Loaded) << loaded.status << loaded.warning;
    EXPECT_DOUBLE_EQ(loaded.log.dt, 0.5);
    EXPECT_GT(loaded.log.size(), 1700);
    struct PhaseA : TecFitObserver {
        TecFitResult a;
        void show(const TecFitResult& best) override {
            if (best.phase == 1) a = best;
        }
    } phase_a;
    const TecFitSettings defaults;
    const TecFitResult first = fit_tec(loaded.log, defaults, FitMethod::Engine);
    const std::array<double, 4> p{first.p[0], first.p[1], first.p[2], first.p[3]};
    const TecFitSettings settings = around(defaults, p);
    const TecFitResult r = fit_tec(loaded.log, settings, FitMethod::Engine, &phase_a);
    std::printf("plant P1 %.3f P2 %.4f P3 %.4f P4 %.3f\n", plant.r0, plant.seebeck, plant.peltier,
                plant.rth);
    std::printf("first fit: P1 %.3f P2 %.4f P3 %.4f P4 %.3f delay %.2f\n", first.p[0], first.p[1],
                first.p[2], first.p[3], first.delay);
    std::printf(
        "again: phase A (current) P1 %.3f P2 %.4f; final P1 %.3f P2 %.4f P3 %.4f P4 %.3f "
        "delay %.2f, heat sink %.3f C/W, %.2f V/C\n",
        phase_a.a.p[0], phase_a.a.p[1], r.p[0], r.p[1], r.p[2], r.p[3], r.delay, r.heatsink_rth,
        r.voltage_per_degree);
    std::printf("fitted log: plate RMS error %.3f C\n", plate_rms(loaded.log, settings, r));
    EXPECT_TRUE(r.current_used);
    // P1 and P2 come from the current (phase A); the plate search keeps them
    // within 5 % while it fits P3, P4 and the delay to the plate.
    EXPECT_LT(off_by(phase_a.a.p[0], plant.r0), 0.05);
    EXPECT_LT(off_by(phase_a.a.p[1], plant.seebeck), 0.05);
    EXPECT_LT(off_by(r.p[0], plant.r0), 0.05);
    EXPECT_LT(off_by(r.p[1], plant.seebeck), 0.05);

    // The same plant and sensors, other voltages.
    const TecLogResult held_out =
        read_tec_log(record_tec(bench, "tec_held_out", {5, -3, 7, -6, 3, -1}));
    ASSERT_EQ(held_out.outcome, LogOutcome::Loaded);
    const double rms = plate_rms(held_out.log, settings, r);
    TecFitResult start = r;
    start.p = {1.0f, 0.01f, 0.01f, 0.2f};
    const double unfitted = plate_rms(held_out.log, settings, start);
    std::printf(
        "held-out log: plate RMS error %.3f C over %d records (%.3f C with the search's "
        "starting set)\n",
        rms, held_out.log.size(), unfitted);
    // Open-loop over 15 minutes: a few degrees (an uncalibrated plate sensor,
    // or one of another board, gives about 10 C).
    EXPECT_LT(rms, 4.0);

    // The refinement of the first fit predicts the held-out log at least as
    // well as the grid's best.
    TecFitResult refined = first;
    refine_tec(loaded.log, defaults, refined);
    const double first_rms = plate_rms(held_out.log, defaults, first);
    const double refined_rms = plate_rms(held_out.log, defaults, refined);
    std::printf(
        "refined: P1 %.3f P2 %.4f P3 %.4f P4 %.3f delay %.2f, error %.1f (grid %.1f); "
        "held-out plate RMS %.3f C (grid's first fit %.3f C)\n",
        refined.p[0], refined.p[1], refined.p[2], refined.p[3], refined.delay, refined.error,
        refined.grid_error, refined_rms, first_rms);
    EXPECT_LE(refined_rms, first_rms);
    EXPECT_LT(refined.error, refined.grid_error);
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

// RMS of the fitted model's object against the delay-corrected measured one.
double object_rms(const SampleRecords& records, double dt, const SampleFitSettings& settings,
                  const SampleFitResult& r) {
    const SampleData data =
        sample_data(records, dt, settings.weight * settings.specific_heat, r.delay);
    const std::vector<float> m = sample_model_series(data, r.r);
    double sum = 0;
    for (std::size_t i = 0; i < m.size(); ++i) {
        const double d = data.corrected[i] - m[i];
        sum += d * d;
    }
    return m.empty() ? 0 : std::sqrt(sum / static_cast<double>(m.size()));
}

TEST(SimPlant, SampleModelOfARecordedLogDrivesTheControllersObjectModel) {
    SimBench bench(3);
    const sim::ObjectParams plant = bench.controller.plant(0).params.object;
    auto exercise = [&](int t) {
        static const float set_points[] = {40, 15, 60, 30, 50, 20};
        if (t % 150 == 0) bench.constant_temperature(0, set_points[(t / 150) % 6]);
        if (t == 200) bench.controller.drive_lid(60);
        if (t == 500) bench.controller.drive_lid(30);
        if (t == 350) bench.controller.stop_fan(0, true);
        if (t == 650) bench.controller.stop_fan(0, false);
    };
    bench.calibrate_at_rest(0);
    const std::string dir = folder() + "sample/";
    std::filesystem::remove_all(dir);
    const std::string path = bench.record(dir, {0}, 0.5, 900, exercise);
    const SampleLogHeader header = read_sample_header(path);
    ASSERT_EQ(header.outcome, LogOutcome::Loaded);
    SampleRecords records;
    ASSERT_TRUE(read_sample_records(path, 0, nullptr, records));
    SampleFitSettings defaults;
    defaults.weight = 0.1;
    defaults.specific_heat = plant.c1 / defaults.weight;
    const SampleFitResult first = fit_sample(records, header.dt, defaults, FitMethod::Engine);
    const SampleFitSettings settings = around(defaults, first.r);
    const SampleFitResult r = fit_sample(records, header.dt, settings, FitMethod::Engine);
    std::printf("plant R1 %.1f R2 %.0f R3 %.0f R4 %.1f R5 %.0f C2 %.3f\n", plant.r1, plant.r2,
                plant.r3, plant.r4, plant.r5, plant.c2);
    std::printf("first fit: R1 %.1f R2 %.0f R3 %.0f R4 %.1f R5 %.0f C2 %.3f, error %.1f\n",
                first.r[0], first.r[1], first.r[2], first.r[3], first.r[4], first.r[5],
                first.error);
    std::printf(
        "again: R1 %.1f R2 %.0f R3 %.0f R4 %.1f R5 %.0f C2 %.3f, error %.1f over %d "
        "records\n",
        r.r[0], r.r[1], r.r[2], r.r[3], r.r[4], r.r[5], r.error, records.size());
    EXPECT_LT(off_by(r.r[0], plant.r1), 0.05);
    EXPECT_LT(off_by(r.r[2], plant.r3), 0.05);
    EXPECT_LT(off_by(r.r[3], plant.r4), 0.05);
    EXPECT_LT(off_by(r.r[5], plant.c2), 0.05);

    // A held-out log of the same bench with other set points and lid temperatures.
    const std::string held_dir = folder() + "sample_held_out/";
    std::filesystem::remove_all(held_dir);
    const std::string held_path = bench.record(held_dir, {0}, 0.5, 900, [&](int t) {
        static const float set_points[] = {55, 20, 35, 65, 10, 45};
        if (t % 150 == 0) bench.constant_temperature(0, set_points[(t / 150) % 6]);
        if (t == 100) bench.controller.drive_lid(45);
        if (t == 600) bench.controller.drive_lid(75);
    });
    SampleRecords held;
    ASSERT_TRUE(read_sample_records(held_path, 0, nullptr, held));
    const double held_rms = object_rms(held, header.dt, settings, r);
    std::printf("held-out log: object RMS error %.3f C over %d records (fitted log %.3f C)\n",
                held_rms, held.size(), object_rms(records, header.dt, settings, r));
    EXPECT_LT(held_rms, 0.5);  // the object sensor's own noise is 0.04 C

    // The refinement of the first fit predicts the held-out log at least as
    // well as the grid's best.
    SampleFitResult refined = first;
    refine_sample(records, header.dt, defaults, refined);
    const double first_held = object_rms(held, header.dt, defaults, first);
    const double refined_held = object_rms(held, header.dt, defaults, refined);
    std::printf(
        "refined: R1 %.1f R2 %.0f R3 %.0f R4 %.1f R5 %.0f C2 %.3f delay %.2f, error %.1f "
        "(grid %.1f); held-out object RMS %.3f C (grid's first fit %.3f C)\n",
        refined.r[0], refined.r[1], refined.r[2], refined.r[3], refined.r[4], refined.r[5],
        refined.delay, refined.error, refined.grid_error, refined_held, first_held);
    EXPECT_LE(refined_held, first_held);

    // Pictures for docs/models.md: the held-out object against the refined
    // model, and both models' misses.
    const double c1 = defaults.weight * defaults.specific_heat;
    const SampleData grid_data = sample_data(held, header.dt, c1, first.delay);
    const SampleData refined_data = sample_data(held, header.dt, c1, refined.delay);
    const std::vector<float> grid_model = sample_model_series(grid_data, first.r);
    const std::vector<float> refined_model = sample_model_series(refined_data, refined.r);
    Trace measured{"measured object (delay removed)", "#222", {}};
    Trace model{"refined model", "#d32f2f", {}};
    Trace grid_miss{"grid's model - measured", "#1976d2", {}};
    Trace refined_miss{"refined model - measured", "#d32f2f", {}};
    for (std::size_t i = 0; i < refined_model.size(); ++i) {
        measured.values.push_back(refined_data.corrected[i]);
        model.values.push_back(refined_model[i]);
        grid_miss.values.push_back(grid_model[i] - grid_data.corrected[i]);
        refined_miss.values.push_back(refined_model[i] - refined_data.corrected[i]);
    }
    EXPECT_TRUE(write_trace_svg(std::string(SCREENSHOT_FOLDER) + "/sample_refined_held_out.svg",
                                "Held-out log: object and the refined model", header.dt,
                                {measured, model}));
    EXPECT_TRUE(write_trace_svg(std::string(SCREENSHOT_FOLDER) + "/sample_misses_held_out.svg",
                                "Held-out log: model minus measured object", header.dt,
                                {grid_miss, refined_miss}));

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
