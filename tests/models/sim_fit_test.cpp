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
