// Register effects that the System, TEC and Fan pages are seen by: channel
// enables, what an off channel logs, the supply's total limit, GPIO pins,
// filter level, voltage ramping, the set-point path options, object
// calibration points, model sensor delay, control flags and fans.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "link/link_settings.h"
#include "link/text_helpers.h"
#include "sim_rig.h"

namespace kqr::sim::test {
namespace {

// Drives a simulated controller through SimRig register reads and writes, and checks that System,
// channel and Fan settings change what the modelled plant, GPIO state and live registers show.
// Small helpers map a channel index to its register segment, write a mode or a constant-voltage
// set point, read a channel's live voltage and current, its two-bit lamp field and its analysis
// values, and read-modify-write control flags. Each test builds its own SimRig, writes settings,
// then advances simulated time with run_s or bus.advance_ms before comparing results. A setting
// must be written before the time it is meant to affect is run.
std::uint8_t channel_seg(int c) {
    return static_cast<std::uint8_t>(r::kSegChannel + c);
}

// ASSERT_TRUE inside a void helper returns only from the helper, so the calling test goes on after
// a failed write.
void command(SimRig& rig, int c, std::uint16_t mode) {
    ASSERT_TRUE(rig.put(channel_seg(c), r::channel::kMode, mode));
}

// The set point is written before the mode, so the channel enters constant voltage with the new
// value already in place.
void constant_voltage(SimRig& rig, int c, float volts) {
    ASSERT_TRUE(rig.put_f32(channel_seg(c), r::channel::kVoltageSetPoint, volts));
    command(rig, c, r::mode::kConstantVoltage);
}

// Live values are floats spanning two registers each, so channel c sits 2*c registers past channel
// 0; for c = 3 that is kVoltage + 6.
float live_voltage(SimRig& rig, int c) {
    return rig.f32(r::kSegLive, static_cast<std::uint8_t>(r::live::kVoltage + 2 * c));
}
float live_current(SimRig& rig, int c) {
    return rig.f32(r::kSegLive, static_cast<std::uint8_t>(r::live::kCurrent + 2 * c));
}
// Each channel has a two-bit field in one word, channel 1 in bits 2 and 3. These tests expect 0
// for a disabled channel, 1 for a driving one and 3 after a fault.
int lamp(SimRig& rig, int c) {
    return (rig.u16(r::kChannelLamps.segment, r::kChannelLamps.offset) >> (2 * c)) & 3;
}
float analysis(SimRig& rig, int c, std::uint8_t offset) {
    return rig.f32(static_cast<std::uint8_t>(r::kSegChannelAnalysis + c), offset);
}
// Writes (f | set) & ~clear, so other flags are kept and a bit named in both masks ends up
// cleared.
void set_flags(SimRig& rig, int c, std::uint16_t set, std::uint16_t clear) {
    const std::uint16_t f = rig.u16(channel_seg(c), r::channel::kControlFlags);
    ASSERT_TRUE(rig.put(channel_seg(c), r::channel::kControlFlags,
                        static_cast<std::uint16_t>((f | set) & ~clear)));
}

TEST(SimEffects, DisabledChannelDoesNotDriveAndItsAutoTuneSaysSo) {
    SimRig rig;
    // CH2 cleared in 30:13, the rest enabled.
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kChannelEnable, 0xFF3D));
    constant_voltage(rig, 0, -2.0f);
    constant_voltage(rig, 1, -2.0f);
    rig.run_s(2.0);
    EXPECT_NEAR(live_voltage(rig, 0), -2.0, 0.05);
    // Channel 1 is disabled, so its constant-voltage command draws no current and its terminals
    // stay near 0 V.
    EXPECT_NEAR(live_current(rig, 1), 0.0, 1e-6);
    EXPECT_LT(std::fabs(live_voltage(rig, 1)), 0.1);
    EXPECT_EQ(lamp(rig, 0), 1);
    EXPECT_EQ(lamp(rig, 1), 0);
    // 0x3D has bit 1 clear, matching the low six bits of the enable word.
    EXPECT_EQ(rig.u16(r::kChannelsOn.segment, r::kChannelsOn.offset) & 0x3F, 0x3D);

    // Requests an auto-tune with mask 0x02. The state read one register past kTuneState must then
    // report the channel as disabled rather than tuning.
    ASSERT_TRUE(
        rig.put(r::kAutoTuneCommand.segment, r::kAutoTuneCommand.offset, r::kAutoTuneStart | 0x02));
    rig.run_s(1.0);
    EXPECT_EQ(rig.u16(r::kSegLive, r::live::kTuneState + 1), tune_state::kChannelDisabled);
}

TEST(SimEffects, OffChannelLogsItsSeebeckVoltageAndNoCurrent) {
    SimRig rig;
    constant_voltage(rig, 0, -3.0f);  // heat the plate well above the sink
    rig.run_s(20.0);
    command(rig, 0, r::mode::kOff);
    rig.run_s(0.3);
    const ThermalPlant& p = rig.ctl->plant(0);
    // With no drive, the only voltage across the TEC is the Seebeck coefficient times (sink -
    // plate). A hot plate makes it negative, and the ASSERT_LT keeps the following check
    // meaningful.
    const double seebeck = p.params.tec.seebeck * (p.sink - p.plate);
    ASSERT_LT(seebeck, -0.1);
    EXPECT_NEAR(live_voltage(rig, 0), seebeck, 0.01);
    EXPECT_EQ(live_current(rig, 0), 0.0f);

    // One interval step is 100 ms, so 0.25 s yields at least two pushed lines.
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kPushInterval, 1));  // every 100 ms
    ASSERT_TRUE(rig.put(r::kPushControl.segment, r::kPushControl.offset, 0x0001));
    rig.run_s(0.25);
    const auto lines = rig.pushes();
    ASSERT_GE(lines.size(), 2u);
    char v[64], i[64];
    // Columns are taken at 3 plus a per-channel index: 7 for the voltage and 11 for the current,
    // both read from the second pushed line.
    csv_field(lines[1].c_str(), 3 + 7, v);
    csv_field(lines[1].c_str(), 3 + 11, i);
    EXPECT_LT(std::atof(v), -0.05);  // the plate cools meanwhile: the sign and size of it
    EXPECT_EQ(std::atof(i), 0.0);
}

TEST(SimEffects, SupplyLimitIsTheTotalOfAllChannels) {
    SimRig rig;
    ASSERT_TRUE(rig.put_f32(r::kSegSystem, r::sys::kSupplyCurrentLimit, 6.0f));
    for (int c = 0; c < 3; ++c) constant_voltage(rig, c, 10.0f);  // each alone would take 8 A
    rig.run_s(1.0);
    double total = 0.0;
    // The limit is checked against the sum of absolute currents. An even split puts channel 0 at 6
    // / 3 = 2 A.
    for (int c = 0; c < 3; ++c) total += std::fabs(live_current(rig, c));
    EXPECT_NEAR(total, 6.0, 0.1);
    EXPECT_NEAR(std::fabs(live_current(rig, 0)), 2.0, 0.1);
}

TEST(SimEffects, VoltageRampingRateLimitsTheOutputSlope) {
    for (const int rate : {0, 1}) {
        SimRig rig;
        ASSERT_TRUE(
            rig.put(r::kSegSystem, r::sys::kVoltageRampRate, static_cast<std::uint16_t>(rate)));
        constant_voltage(rig, 0, -15.0f);
        // Max heating voltage and current limit are opened wide, so neither clamps the -15 V
        // request and only the ramp can cut the first step.
        ASSERT_TRUE(rig.put_f32(channel_seg(0), r::channel::kMaxHeatingVoltage, -15.0f));
        ASSERT_TRUE(rig.put_f32(channel_seg(0), r::channel::kCurrentLimit, 20.0f));
        double first = 0.0;
        // Steps 10 ms at a time until the plant first carries current, and records the voltage on
        // that step. If no current flows within 300 ms, first stays 0 and the check fails.
        for (int k = 0; k < 30 && first == 0.0; ++k) {
            rig.bus.advance_ms(10.0);
            if (rig.ctl->plant(0).amps != 0.0) first = rig.ctl->plant(0).volts;
        }
        // 1 V/ms: one 10 ms step moves 10 V; 0: no limit.
        EXPECT_NEAR(first, rate == 0 ? -15.0 : -10.0, 0.01) << "rate " << rate;
        // One more 10 ms step lets the ramped case cover the last 5 V, so both rates end at -15 V.
        rig.bus.advance_ms(10.0);
        EXPECT_NEAR(rig.ctl->plant(0).volts, -15.0, 0.01) << "rate " << rate;
    }
}

TEST(SimEffects, GpioPinsFollowTheirConfiguration) {
    SimRig rig;
    EXPECT_EQ(rig.ctl->gpio_levels(), 0x21);  // from power-on: GPIO 1 and 6 pulled high
    // Builds the config word: mode from bit 4 up, select in the low bits, 0x0100 always set, and
    // 0x0200 when normal is true.
    auto config = [&](int pin, int mode, int select, bool normal) {
        const std::uint16_t w =
            static_cast<std::uint16_t>(mode << 4 | select | 0x0100 | (normal ? 0x0200 : 0));
        ASSERT_TRUE(
            rig.put(r::kSegSystem, static_cast<std::uint8_t>(r::sys::kGpioConfig + pin), w));
    };
    // The pin index counts from 0, so index 1 is GPIO2 and reads bit 1.
    auto level = [&](int pin) { return (rig.u16(r::kSegSystem, r::sys::kGpioInputs) >> pin) & 1; };
    config(1, 3, 0, true);   // GPIO2: TEC run of CH1
    config(2, 3, 0, false);  // GPIO3: the same, reversed
    config(3, 6, 0, true);   // GPIO4: API
    config(4, 7, 0, true);   // GPIO5: API 500 ms pulse
    config(5, 1, 2, true);   // GPIO6: TEC enable of CH3
    rig.run_s(0.1);
    // Before CH1 drives, the normal run pin reads low and the reversed one high; once the drive
    // starts they swap.
    EXPECT_EQ(level(1), 0);
    EXPECT_EQ(level(2), 1);
    constant_voltage(rig, 0, -1.0f);
    rig.run_s(0.3);
    EXPECT_EQ(level(1), 1);
    EXPECT_EQ(level(2), 0);

    // Output bits use the same pin index: 0x0018 sets bits 3 and 4.
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kGpioOutputs, 0x0018));  // GPIO4 and 5 set
    rig.run_s(0.1);
    EXPECT_EQ(level(3), 1);
    EXPECT_EQ(level(4), 1);
    // After 0.7 s in all, the 500 ms pulse pin has dropped while the plain API pin stays high.
    rig.run_s(0.6);
    EXPECT_EQ(level(3), 1);
    EXPECT_EQ(level(4), 0);  // the pulse is over

    // CH3 runs only while GPIO6 is high (it is pulled high on the bench).
    constant_voltage(rig, 2, -1.0f);
    rig.run_s(0.3);
    EXPECT_GT(std::fabs(live_current(rig, 2)), 0.1f);
    // Driving the simulated input low removes CH3's enable, which cuts its current and shows 0 on
    // input bit 5.
    rig.ctl->set_gpio_input(5, false);
    rig.run_s(0.3);
    EXPECT_EQ(live_current(rig, 2), 0.0f);
    EXPECT_EQ(level(5), 0);
}

TEST(SimEffects, GpioProfileEnableStartsAndStopsTheProfile) {
    SimRig rig;
    ASSERT_TRUE(rig.put(r::kSegSystem, r::sys::kGpioConfig + 1, 0x0321));  // profile 2, H-enable
    rig.run_s(0.2);
    // The high byte of the run-states word is read as the profile's state: 0 while idle and 1
    // while running.
    EXPECT_EQ(rig.u16(r::kProfileRunStates.segment, r::kProfileRunStates.offset) >> 8, 0);
    // Each input change is followed by 0.2 s, so the controller sees the new level before the run
    // state is read.
    rig.ctl->set_gpio_input(1, true);
    rig.run_s(0.2);
    EXPECT_EQ(rig.u16(r::kProfileRunStates.segment, r::kProfileRunStates.offset) >> 8, 1);
    rig.ctl->set_gpio_input(1, false);
    rig.run_s(0.2);
    EXPECT_EQ(rig.u16(r::kProfileRunStates.segment, r::kProfileRunStates.offset) >> 8, 0);
}

// Returns the population standard deviation of 200 readings of channel 0 taken 50 ms apart over 10
// s. The 5 s settle lets the new filter level take effect first. EXPECT_TRUE is used because
// ASSERT cannot be used in a function that returns a value.
double reading_spread(SimRig& rig, int level) {
    EXPECT_TRUE(rig.put(r::kSegSystem, r::sys::kFilterLevel, static_cast<std::uint16_t>(level)));
    rig.run_s(5.0);
    std::vector<double> t;
    for (int k = 0; k < 200; ++k) {
        rig.bus.advance_ms(50.0);
        t.push_back(rig.ctl->sensor_temperature(0));
    }
    const double mean = std::accumulate(t.begin(), t.end(), 0.0) / t.size();
    double var = 0.0;
    for (double v : t) var += (v - mean) * (v - mean);
    return std::sqrt(var / t.size());
}

TEST(SimEffects, FilterLevelAndMillikelvinNoise) {
    SimRig rig;
    // Both spreads come from one rig, so level 24 is measured after level 8 has run. The higher
    // level must cut the spread by at least 20 %.
    const double fast = reading_spread(rig, 8);
    const double slow = reading_spread(rig, 24);
    EXPECT_LT(slow, 0.8 * fast);
    // A resting PT100 input shows millikelvin noise, not a perfect line.
    EXPECT_GT(fast, 0.0003);
    EXPECT_LT(fast, 0.005);
}

TEST(SimEffects, SlowApproachCoversTheLastDegreesInItsTime) {
    SimRig rig;
    for (int c : {0, 1}) {
        // Both channels get the same proximity and approach time, so only the slow-approach flag
        // differs between them.
        ASSERT_TRUE(rig.put(channel_seg(c), r::channel::kProximity, 2));
        ASSERT_TRUE(rig.put(channel_seg(c), r::channel::kSlowApproachTime, 20));
    }
    set_flags(rig, 1, channel_flag::kSlowApproach, 0);
    set_flags(rig, 0, 0, channel_flag::kSlowApproach);
    constant_temperature(rig, 0, 35.0f, 0.0f);
    constant_temperature(rig, 1, 35.0f, 0.0f);
    rig.run_s(1.0);
    EXPECT_NEAR(analysis(rig, 0, r::analysis::kTargetPoint), 35.0, 1e-3);
    // The approach starts 2 degrees short of 35 and rises linearly over 20 s: 33 + 2 * 1/20 = 33.1
    // after 1 s, 33 + 2 * 11/20 = 34.1 after 11 s, and 35 after 21 s.
    EXPECT_NEAR(analysis(rig, 1, r::analysis::kTargetPoint), 33.1, 0.06);
    rig.run_s(10.0);
    EXPECT_NEAR(analysis(rig, 1, r::analysis::kTargetPoint), 34.1, 0.06);
    rig.run_s(10.0);
    EXPECT_NEAR(analysis(rig, 1, r::analysis::kTargetPoint), 35.0, 1e-3);
}

TEST(SimEffects, CurveRampingStartsAndEndsGently) {
    SimRig rig;
    set_flags(rig, 1, channel_flag::kCurveRamp, 0);
    constant_temperature(rig, 0, 35.0f, 1.0f);
    constant_temperature(rig, 1, 35.0f, 1.0f);
    const double start0 = analysis(rig, 0, r::analysis::kTargetPoint);
    const double start1 = analysis(rig, 1, r::analysis::kTargetPoint);
    rig.run_s(1.0);
    // The unshaped channel's target moves about 1 degree in the first second. The curve-ramped one
    // moves less than 0.4 in that time, then reaches 35 within 14 more seconds.
    EXPECT_NEAR(analysis(rig, 0, r::analysis::kTargetPoint) - start0, 1.0, 0.11);
    EXPECT_LT(analysis(rig, 1, r::analysis::kTargetPoint) - start1, 0.4);
    rig.run_s(14.0);
    EXPECT_NEAR(analysis(rig, 1, r::analysis::kTargetPoint), 35.0, 1e-3);
}

TEST(SimEffects, SetPointBoundaryHoldsTheSetPoint) {
    SimRig rig;
    // A boundary of 30 caps the requested 40, so after 60 s both the analysis set point and the
    // sensor sit at 30.
    ASSERT_TRUE(rig.put_f32(channel_seg(0), r::channel::kSetPointBoundary, 30.0f));
    constant_temperature(rig, 0, 40.0f, 0.0f);
    rig.run_s(60.0);
    EXPECT_NEAR(analysis(rig, 0, r::analysis::kSetPoint), 30.0, 1e-4);
    EXPECT_NEAR(rig.ctl->sensor_temperature(0), 30.0, 0.1);
}

TEST(SimEffects, CalibrationPointsCorrectTheModelledObject) {
    SimRig rig;
    rig.run_s(2.0);
    const float model = analysis(rig, 0, r::analysis::kObject);
    // Three (raw, corrected) pairs; twelve registers hold these six 32-bit floats.
    const float points[6] = {20.0f, 21.0f, 60.0f, 62.0f, 90.0f, 93.0f};
    ASSERT_EQ(rig.link.modbus_write_multiple_reg(rig.node(), channel_seg(0),
                                                 r::channel::kCalibrationPoints, 12, points),
              rig.node());
    EXPECT_NEAR(analysis(rig, 0, r::analysis::kObject), model, 2e-3);  // no marker: unused
    ASSERT_TRUE(
        rig.put(channel_seg(0), r::channel::kCalibrationMarker, r::channel::kCalibrationValid));
    // Linear interpolation between the first two pairs. For example, a model reading of 40 maps to
    // 21 + 20 * 41/40 = 41.5. The last check makes sure the correction moves the value by more
    // than 0.5.
    const double expected = 21.0 + (model - 20.0) * (62.0 - 21.0) / (60.0 - 20.0);
    EXPECT_NEAR(analysis(rig, 0, r::analysis::kObject), expected, 3e-3);
    EXPECT_GT(std::fabs(expected - model), 0.5);
}

TEST(SimEffects, ModelSensorDelayLetsTheModelLeadTheSensor) {
    SimRig rig;
    // Channel 0 has no delay and channel 1 a 4 s delay; both heat at -4 V for 5 s.
    ASSERT_TRUE(rig.put_f32(channel_seg(0), r::channel::kModelSensorDelay, 0.0f));
    ASSERT_TRUE(rig.put_f32(channel_seg(1), r::channel::kModelSensorDelay, 4.0f));
    constant_voltage(rig, 0, -4.0f);
    constant_voltage(rig, 1, -4.0f);
    rig.run_s(5.0);
    const double without = analysis(rig, 0, r::analysis::kObject);
    const double with = analysis(rig, 1, r::analysis::kObject);
    EXPECT_GT(with - without, 0.2);  // heating: looking ahead reads warmer
}

TEST(SimEffects, OffsetControlRemovesTheProportionalOffset) {
    SimRig rig;
    for (int c : {0, 1}) {
        set_flags(rig, c, 0, channel_flag::kFullPid);  // P only: a steady offset
        ASSERT_TRUE(rig.put_f32(channel_seg(c), r::channel::kVoltsPerDegree, 0.0f));
    }
    set_flags(rig, 1, channel_flag::kOffsetControl, 0);
    constant_temperature(rig, 0, 40.0f, 0.0f);
    constant_temperature(rig, 1, 40.0f, 0.0f);
    rig.run_s(240.0);
    // After 240 s, the P-only channel still sits more than 0.3 from 40, while the
    // offset-controlled one is within 0.05.
    EXPECT_GT(std::fabs(rig.ctl->sensor_temperature(0) - 40.0), 0.3);
    EXPECT_LT(std::fabs(rig.ctl->sensor_temperature(1) - 40.0), 0.05);
}

TEST(SimEffects, IncrementalAndPositionalPidBothSettle) {
    SimRig rig;
    // Only channel 1 has kPositional cleared, so any gap between the two plants' voltages comes
    // from that flag.
    set_flags(rig, 1, 0, channel_flag::kPositional);
    constant_temperature(rig, 0, 45.0f, 0.0f);
    constant_temperature(rig, 1, 45.0f, 0.0f);
    bool differed = false;
    // Samples every 0.5 s for 20 s and records whether the drive voltages ever part by more than
    // 0.05 V.
    for (int k = 0; k < 40; ++k) {
        rig.run_s(0.5);
        differed = differed || std::fabs(rig.ctl->plant(0).volts - rig.ctl->plant(1).volts) > 0.05;
    }
    rig.run_s(100.0);
    EXPECT_TRUE(differed);
    EXPECT_NEAR(rig.ctl->sensor_temperature(0), 45.0, 0.05);
    EXPECT_NEAR(rig.ctl->sensor_temperature(1), 45.0, 0.05);
}

// One row per fan setup: the kind, the mode written, whether the simulated fan is held stopped,
// and the inclusive RPM band expected after 15 s.
struct FanCase {
    FanKind kind;
    int mode;
    bool stopped;
    int rpm_low, rpm_high;
};

TEST(SimEffects, FanSpeedFollowsItsKindAndDrive) {
    // Fan 1 at 40 % duty (mode 3 turns it to the maximum, 4 = 40 %, when colder than 35 C).
    const FanCase cases[] = {
        {FanKind::FourPin, 3, false, 1700, 1900},   // 200 Hz on the power pin
        {FanKind::TwoPin, 3, false, 0, 0},          // no tacho wire
        {FanKind::FourPin, 3, true, 0, 0},          // stuck
        {FanKind::FourPin, 1, false, 850, 950},     // 25 kHz, duty 0 at 25 C: its minimum
        {FanKind::ThreePin, 1, false, 4400, 4600},  // 25 kHz drives no 3-pin fan: full speed
    };
    for (const FanCase& fc : cases) {
        SimRig rig;
        rig.ctl->set_fan_kind(0, fc.kind);
        rig.ctl->stop_fan(0, fc.stopped);
        ASSERT_TRUE(rig.put(r::kSegFan, r::fan::kMode, static_cast<std::uint16_t>(fc.mode)));
        // Max duty 4 is written for every row; only kind, mode and stop differ.
        ASSERT_TRUE(rig.put(r::kSegFan, r::fan::kMaxDuty, 4));
        rig.run_s(15.0);
        const int rpm = rig.u16(r::kSegFan, r::fan::kSpeed);
        EXPECT_GE(rpm, fc.rpm_low) << "kind " << int(fc.kind) << " mode " << fc.mode;
        EXPECT_LE(rpm, fc.rpm_high) << "kind " << int(fc.kind) << " mode " << fc.mode;
    }
}

TEST(SimEffects, FourPinFanAt25kHzKeepsItsMinimumSpeed) {
    SimRig rig;
    ASSERT_TRUE(rig.put(r::kSegFan, r::fan::kMode, 1));
    rig.run_s(10.0);
    EXPECT_NEAR(rig.ctl->fan_speed(0), 0.2, 0.02);          // duty 0: the fan's own minimum
    // Writing 0 to max duty takes the speed below 0.01, under the minimum seen at duty 0.
    ASSERT_TRUE(rig.put(r::kSegFan, r::fan::kMaxDuty, 0));  // "0%  Turn OFF"
    rig.run_s(10.0);
    EXPECT_LT(rig.ctl->fan_speed(0), 0.01);
}

TEST(SimEffects, DriverAndSupplyFaultsStopTheChannel) {
    SimRig rig;
    constant_voltage(rig, 0, -2.0f);
    constant_voltage(rig, 3, -2.0f);
    // Channel 0 gets a driver fault and channel 3 a supply fault; both lose current and show lamp
    // 3.
    rig.ctl->inject_driver_fault(0);
    rig.ctl->set_supply_fault(3, true);
    rig.run_s(0.5);
    EXPECT_EQ(live_current(rig, 0), 0.0f);
    EXPECT_EQ(live_current(rig, 3), 0.0f);
    EXPECT_EQ(lamp(rig, 0), 3);
    EXPECT_EQ(lamp(rig, 3), 3);
    const std::uint16_t status = rig.u16(r::kSystemStatus.segment, r::kSystemStatus.offset);
    EXPECT_EQ(status & (1u << 3), 0u);   // CH4 voltage sensor
    EXPECT_EQ(status & (1u << 13), 0u);  // power input
    EXPECT_NE(rig.u16(r::kDriverStatusCD.segment, r::kDriverStatusCD.offset) & (1u << 7), 0u);
    // The supply fault is removed before the clear-error word is written. Both channels then drive
    // again within 0.5 s without their mode being rewritten.
    rig.ctl->set_supply_fault(3, false);
    ASSERT_TRUE(rig.put(r::kClearError.segment, r::kClearError.offset, r::kClearErrorWord));
    rig.run_s(0.5);
    EXPECT_GT(std::fabs(live_current(rig, 0)), 0.1f);
    EXPECT_GT(std::fabs(live_current(rig, 3)), 0.1f);
}

TEST(SimEffects, AutoTuneFollowsThePlant) {
    // Runs a channel 0 auto-tune with the given plate heat capacity. It polls once per simulated
    // second for up to 1200 s until the state reaches kDone, and returns the pair (Ku, Tu).
    auto tune = [](double plate_capacity) {
        SimRig rig;
        rig.ctl->plant(0).params.plate_capacity = plate_capacity;
        EXPECT_TRUE(rig.put(r::kAutoTuneCommand.segment, r::kAutoTuneCommand.offset,
                            r::kAutoTuneStart | 0x01));
        for (int k = 0; k < 1200; ++k) {
            rig.run_s(1.0);
            if (rig.u16(r::kSegLive, r::live::kTuneState) >= tune_state::kDone) break;
        }
        EXPECT_EQ(rig.u16(r::kSegLive, r::live::kTuneState), tune_state::kDone);
        return std::pair<float, float>{rig.f32(r::kSegLive, r::live::kTuneKu),
                                       rig.f32(r::kSegLive, r::live::kTuneTu)};
    };
    // Tripling the capacity from 22.5 to 67.5 must lengthen Tu by more than 30 % and raise Ku.
    const auto light = tune(22.5), heavy = tune(67.5);
    EXPECT_GT(heavy.second, 1.3f * light.second);  // a heavier plate swings slower
    EXPECT_GT(heavy.first, light.first);           // and less for the same relay
}

TEST(SimEffects, PowerOnPushGoesToItsPort) {
    for (const std::uint16_t port : {1, 2}) {  // RS485, USB CDC
        SimRig rig;
        // set_reg and write_registers act on the controller directly rather than through the link.
        rig.ctl->set_reg(r::kSegSystem, r::sys::kPowerOnPushControl, 0x0001);
        rig.ctl->set_reg(r::kSegSystem, r::sys::kPowerOnPushPort, port);
        rig.ctl->set_reg(r::kSegSystem, r::sys::kPushInterval, 1);
        rig.ctl->write_registers(r::kUnlock.segment, r::kUnlock.offset, &unlock_words().segment, 1);
        // High byte kSegmentSave and low byte the system segment; this follows the unlock, so the
        // push settings survive power_cycle.
        const std::uint16_t save = r::kSegmentSave << 8 | r::kSegSystem;
        rig.ctl->write_registers(r::kSegmentCommand.segment, r::kSegmentCommand.offset, &save, 1);
        rig.ctl->power_cycle();
        rig.run_s(1.0);
        // rig.pushes() collects only what reaches port 2, so it is empty when port 1 is chosen.
        EXPECT_EQ(rig.pushes().empty(), port != 2) << "port " << port;
    }
}

}  // namespace
}  // namespace kqr::sim::test
