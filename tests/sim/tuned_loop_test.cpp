// The PID that the Auto Tuning page derives from the simulator's relay
// experiment, back on the simulated plate: the fast rule tunes at 25 C, where
// the plant has its least gain, yet must hold a 45 C set point (heating, about
// 14 % more gain) without a limit cycle and with margin to spare.

#include <gtest/gtest.h>

#include <algorithm>

#include "sim_rig.h"
#include "utility/app/ui_services.h"
#include "utility/pages/settings/auto_tuning_page.h"

namespace kqr::sim::test {
namespace {

namespace ch = r::channel;

constexpr int kFastRule = 0;  // "High precision (Fast)"

// Peak-to-peak swing of CH 1's main sensor and its mean over seconds of simulated time.
struct Swing {
    double span = 0.0, mean = 0.0;
};

Swing watch(SimRig& rig, double seconds) {
    double lo = 1e9, hi = -1e9, sum = 0.0;
    const int samples = static_cast<int>(seconds * 10);
    for (int k = 0; k < samples; ++k) {
        rig.run_s(0.1);
        const double t = rig.ctl->sensor_temperature(rig.ctl->reg(r::kSegChannel, ch::kMainSensor));
        lo = std::min(lo, t), hi = std::max(hi, t), sum += t;
    }
    return {hi - lo, sum / samples};
}

TEST(SimTunedLoop, FastRuleHoldsFortyFiveDegreesWithGainMargin) {
    ControllerConfig cfg = SimRig::quiet_config();
    cfg.noise = false;  // a limit cycle, not noise, is what the swing must show
    SimRig rig(cfg);
    ScriptedUi ui;
    AutoTuneActions tuning(rig.link, ui);
    tuning.values.method = kFastRule;
    ASSERT_TRUE(tuning.start());
    for (int s = 0; s < 1200 && tuning.values.running; ++s) {
        rig.run_s(1.0);
        tuning.refresh();
    }
    ASSERT_EQ(tuning.status(0), kTuneDone);
    ASSERT_TRUE(tuning.save());
    const TuneRow& row = tuning.values.rows[0];
    ASSERT_GT(row.kp, 0.0);

    constant_temperature(rig, 0, 45.0f, 0.0f);
    rig.run_s(120.0);
    const Swing held = watch(rig, 60.0);
    EXPECT_LT(held.span, 0.02);
    EXPECT_NEAR(held.mean, 45.0, 0.02);

    // Half as much gain again must still settle: the loop is not on the edge.
    ASSERT_TRUE(rig.put_f32(r::kSegChannel, ch::kKp, static_cast<float>(1.5 * row.kp)));
    constant_temperature(rig, 0, 45.5f, 0.0f);
    rig.run_s(240.0);
    EXPECT_LT(watch(rig, 60.0).span, 0.02);
}

}  // namespace
}  // namespace kqr::sim::test
