// The controller's side of the channel loops (settings and sensors read for
// ChannelControl, enables, shutdowns, the modes, the supply's total limit),
// the GPIO pins, the fans, and the environment that the bench changes.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "link/register_map.h"
#include "sim/controller.h"

namespace kqr::sim {

namespace r = kqr::reg;

namespace {

// Readings at or above kSpecialTemperature count as having no valid temperature. Every sensor
// value below passes this check before it may drive a decision.
bool usable(double t) {
    return t < kSpecialTemperature;
}

// The follow-sensor modes are a block of kSensorCodeCount consecutive codes starting at
// kFollowSensor, one per sensor code. mode_output gets the sensor back by subtracting
// kFollowSensor.
bool is_temperature_mode(std::uint16_t m) {
    return m == r::mode::kConstantTemperature || m == r::mode::kProfile ||
           (m >= r::mode::kFollowSensor && m < r::mode::kFollowSensor + r::kSensorCodeCount);
}

// GPIO configuration word (30:20 + pin).
struct GpioConfig {
    // Taken from bits 4..7, so only 0..15 can occur. Modes 0, 1, 2 and anything above 7 all fall
    // into the input branch of run_gpio.
    int mode;     // 0 input, 1 TEC enable, 2 profile enable, 3 TEC run, 4 stable,
                  // 5 ramping, 6 API, 7 API 500 ms pulse
    int select;   // channel 0..5, 6 the group; the profile for mode 2
    // Bit 9 of the word. When set, the pin is active at a high level; when clear, at a low level.
    bool normal;  // active high
    // select is the low four bits of the word.
    explicit GpioConfig(std::uint16_t w)
        : mode((w >> 4) & 0x0F), select(w & 0x0F), normal((w & 0x0200) != 0) {}
};

constexpr int kGpioPins = 6;
// A select value that stands for the channel mask in kGroupMembers instead of a single channel.
constexpr int kGpioGroup = 6;
constexpr int kGpioTecEnable = 1, kGpioProfileEnable = 2, kGpioTecRun = 3, kGpioStable = 4,
              kGpioRamping = 5, kGpioApi = 6, kGpioApiPulse = 7;
// How long a rising edge of an API pulse bit keeps the output active in run_gpio, in the same
// milliseconds as now_ms_.
constexpr double kGpioPulseMs = 500.0;

}  // namespace

// ---------------------------------------------------------------------------
// Settings and sensors of a channel.

ChannelSettings Controller::channel_settings(int c) const {
    namespace ch = r::channel;
    // Each channel has its own register segment, kSegChannel + c, so c must be a valid channel
    // index.
    const int seg = r::kSegChannel + c;
    // Float settings take two registers each and are read through ram_f32. That is why the
    // calibration points below step by 2.
    auto f = [&](std::uint8_t off) { return static_cast<double>(ram_f32(seg, off)); };
    ChannelSettings s;
    s.control_target = ram(seg, ch::kControlTarget);
    // These clamps keep max_heating <= 0 <= max_cooling and a non-negative current limit.
    // control_channel relies on this, because std::clamp needs its lower bound not above its upper
    // one.
    s.max_cooling = std::max(0.0, f(ch::kMaxCoolingVoltage));
    s.max_heating = std::min(0.0, f(ch::kMaxHeatingVoltage));
    s.current_limit = std::max(0.0, f(ch::kCurrentLimit));
    s.kp = f(ch::kKp), s.ti = f(ch::kTi), s.td = f(ch::kTd);
    s.delay_compensation = f(ch::kSensorDelay);
    s.volts_per_degree = f(ch::kVoltsPerDegree);
    s.r1 = f(ch::kModelR1), s.r2 = f(ch::kModelR2), s.r3 = f(ch::kModelR3);
    s.r4 = f(ch::kModelR4), s.r5 = f(ch::kModelR5);
    s.c1 = f(ch::kObjectHeatCapacity), s.c2 = f(ch::kModelC2);
    s.model_delay = std::max(0.0, f(ch::kModelSensorDelay));
    s.flags = ram(seg, ch::kControlFlags);
    s.anti_windup_band = ram(seg, ch::kAntiWindup);
    s.ramp = f(ch::kRampLimit);
    s.stable_criterion = f(ch::kStableCriterion);
    s.tune_voltage = f(ch::kAutoTuneVoltage);
    s.proximity = ram(seg, ch::kProximity);
    s.pre_emphasis = ram(seg, ch::kPreEmphasis);
    s.slow_time = ram(seg, ch::kSlowApproachTime);
    s.boundary = f(ch::kSetPointBoundary);
    // Calibration counts only when the marker holds exactly kCalibrationValid. The six points are
    // read either way.
    s.calibrated = ram(seg, ch::kCalibrationMarker) == ch::kCalibrationValid;
    for (int k = 0; k < 6; ++k) s.calibration[k] = f(ch::kCalibrationPoints + 2 * k);
    return s;
}

ChannelInputs Controller::channel_inputs(int c) const {
    const int seg = r::kSegChannel + c;
    ChannelInputs in;
    in.now_ms = now_ms_;
    // Sensor codes are masked to 0..31 before indexing sensor_temp_, so any register content still
    // selects one of those 32 entries.
    in.main = sensor_temp_[ram(seg, r::channel::kMainSensor) & 31];
    in.heat_sink = sensor_temp_[ram(seg, r::channel::kHeatSinkSensor) & 31];
    in.lid = sensor_temp_[ram(seg, r::channel::kLidSensor) & 31];
    // The air reading comes from the single system-wide ambient sensor code, shared by all
    // channels. ambient_ is the environment temperature the bench sets.
    in.air = sensor_temp_[ram(r::kSegSystem, r::sys::kAmbientSensor) & 31];
    in.ambient = ambient_;
    in.debounce_s = ram(r::kSegSystem, r::sys::kStableDebounce);
    return in;
}

double Controller::controlled_temperature(int c) const {
    const double main = sensor_temp_[ram(r::kSegChannel + c, r::channel::kMainSensor) & 31];
    return channels_[c].controlled(channel_settings(c), main);
}

double Controller::object_temperature(int c) const {
    const ChannelControl& ch = channels_[c];
    // Until the channel's model is initialised, the raw main sensor stands in for the object
    // estimate.
    if (ch.model_init) return ch.object_estimate(channel_settings(c));
    return sensor_temp_[ram(r::kSegChannel + c, r::channel::kMainSensor) & 31];
}

// A channel runs when its software enable (30:13) and installed (31:11) bits are
// set and no GPIO configured as its "TEC enable" input holds it off.
bool Controller::channel_enabled(int c) const {
    // Tests bit c of both masks. For example, channel 2 needs 0x04 set in the enable word and in
    // the installed word.
    const unsigned bit = 1u << c;
    return (ram(r::kSegSystem, r::sys::kChannelEnable) & bit) &&
           (ram(r::kSegBoard, r::board::kInstalledChannels) & bit) && gpio_allows(c);
}

bool Controller::channel_faulted(int c) const {
    // Three channels share one driver chip: channel c is slot c % 3 of chip c / 3. Its flag is bit
    // (2 - slot) * 2 of that chip's first word, so channel 4 reads bit 2 of driver_words_[2]. A
    // supply fault set from the bench counts the same.
    const int chip = c / 3;
    return supply_fault_[c] || (driver_words_[chip * 2] & (1u << ((2 - c % 3) * 2)));
}

// ---------------------------------------------------------------------------
// The loop.

void Controller::control(double dt) {
    // Each channel is stepped in index order with the same dt.
    for (int c = 0; c < r::kChannels; ++c) control_channel(c, dt);
}

bool Controller::shutdown_due(const ChannelInputs& in) {
    // The heat-sink limit is an integer register, while the TEC limit is a float. Each check is
    // skipped when its sensor reads unusable.
    if (usable(in.heat_sink) &&
        in.heat_sink > ram(r::kSegSystem, r::sys::kHeatSinkShutdownTemperature))
        return true;
    return usable(in.main) && in.main > ram_f32(r::kSegSystem, r::sys::kTecShutdownTemperature);
}

void Controller::control_channel(int c, double dt) {
    const int seg = r::kSegChannel + c;
    ChannelControl& ch = channels_[c];
    // A negative auto_off_at means no timer. When the time is reached, the mode register is set to
    // off before it is read below, and the timer is disarmed so it fires once.
    if (ch.auto_off_at >= 0.0 && now_ms_ >= ch.auto_off_at) {
        ram(seg, r::channel::kMode) = r::mode::kOff;
        ch.auto_off_at = -1.0;
    }
    std::uint16_t state = ram(seg, r::channel::kMode);
    const ChannelSettings s = channel_settings(c);
    const ChannelInputs in = channel_inputs(c);
    // The observer runs every step, enabled or not, so its state keeps following the sensors.
    ch.observe(s, in, dt);

    const bool enabled = channel_enabled(c);
    // Disabling a channel during a tune aborts the tune and records the reason in ch.tune.
    if (ch.tuning && !enabled) {
        ch.tuning = false;
        ch.tune = tune_state::kChannelDisabled;
    }
    // The shutdown check applies only while the channel would otherwise drive. If both limits are
    // exceeded, the heat-sink cause wins and selects kShutdownA; otherwise the TEC limit selects
    // kShutdownB. Both also write the mode register.
    if (enabled && (is_run_mode(state) || ch.tuning) && shutdown_due(in)) {
        const bool sink = usable(in.heat_sink) &&
                          in.heat_sink > ram(r::kSegSystem, r::sys::kHeatSinkShutdownTemperature);
        ram(seg, r::channel::kMode) = state = sink ? r::mode::kShutdownA : r::mode::kShutdownB;
        ch.tuning = false;
    }

    double u = 0.0;
    bool drive = false;
    // A faulted driver gives no output even while enabled, and a running tune takes priority over
    // the mode.
    if (enabled && !channel_faulted(c)) {
        if (ch.tuning) {
            u = ch.auto_tune(s, in, dt);
            drive = true;
        } else if (is_run_mode(state)) {
            drive = mode_output(c, state, s, in, dt, u);
        }
    }
    const bool heater = s.has(channel_flag::kHeater);
    if (!drive) ch.stop_output();
    // A heater can only take the negative, heating side, so its upper bound is 0. For example,
    // with limits -12 and 12, a request of 15 becomes 12 on a TEC and 0 on a heater.
    u = std::clamp(u, s.max_heating, heater ? 0.0 : s.max_cooling);
    ch.output = drive ? u : 0.0;
    ch.running = drive;
    // When not driving, both the output and the current limit passed to the plant are zero.
    plants_[c].set_demand(ch.output, drive ? s.current_limit : 0.0, heater);
}

// in is taken by value, so the target fields set here stay local. A false return means the mode
// yields no output, and u is then left as the caller set it.
bool Controller::mode_output(int c, std::uint16_t state, const ChannelSettings& s, ChannelInputs in,
                             double dt, double& u) {
    const int seg = r::kSegChannel + c;
    const ThermalPlant& pl = plants_[c];
    if (state == r::mode::kConstantVoltage) {
        u = ram_f32(seg, r::channel::kVoltageSetPoint);
        return true;
    }
    if (state == r::mode::kConstantCurrent) {
        // The driver regulates the current itself.
        const double amps = std::clamp<double>(ram_f32(seg, r::channel::kCurrentSetPoint),
                                               -s.current_limit, s.current_limit);
        // Computes the voltage that makes the requested current flow. A heater is the plain
        // resistance r0; a TEC also has to overcome the Seebeck voltage between sink and plate.
        // For example, 2 A through 1.5 ohm with 0.05 V/K and sink 10 K above plate asks for 3.5 V.
        u = s.has(channel_flag::kHeater)
                ? amps * pl.params.tec.r0
                : amps * pl.tec_resistance() + pl.params.tec.seebeck * (pl.sink - pl.plate);
        return true;
    }
    if (!is_temperature_mode(state)) return false;
    in.has_target = true;
    in.ramp = s.ramp;
    if (state == r::mode::kConstantTemperature) {
        in.target = ram_f32(seg, r::channel::kTemperatureSetPoint);
    } else if (state == r::mode::kProfile) {
        // The profile index is masked to 0..15.
        const ProfileRun& run = profiles_[ram(seg, r::channel::kProfileIndex) & 0x0F];
        const double g = ram_f32(seg, r::channel::kGradientPosition);
        in.has_target = run.has_target;
        // Interpolates between the step's two temperatures by the gradient position. For example,
        // tm0 60, tm1 65 and position 0.4 give 62.
        in.target = run.tm0 + g * (run.tm1 - run.tm0);
        in.ramp = 0.0;  // the profile ramps by itself
    } else {
        in.target = sensor_temp_[(state - r::mode::kFollowSensor) & 31];
        // A follow target whose sensor reads unusable gives no output.
        in.has_target = usable(in.target);
    }
    if (!in.has_target || !usable(in.main)) return false;
    u = channels_[c].temperature_loop(s, in, dt);
    return true;
}

// 30:02 is the supply's limit for all channels together: when their currents would
// add up to more, each channel gets its share.
void Controller::share_supply() {
    // A limit of zero or below turns the sharing off.
    const double limit = ram_f32(r::kSegSystem, r::sys::kSupplyCurrentLimit);
    double total = 0.0;
    for (const auto& p : plants_) total += p.expected_current();
    // Every plant gets the same factor. For example, a 30 A limit against 45 A expected in total
    // gives each channel two thirds of its current.
    const double share = (limit > 0.0 && total > limit) ? limit / total : 1.0;
    // The ramp-rate register becomes a per-step slew through kStepSeconds * 1000. A rate of 0
    // passes 0 to set_slew.
    int rate = ram(r::kSegSystem, r::sys::kVoltageRampRate);
    for (auto& p : plants_) {
        p.set_supply_share(share);
        p.set_slew(rate > 0 ? rate * ThermalPlant::kStepSeconds * 1000.0 : 0.0);
    }
}

// The checks run in priority order. A disabled channel shows 0 even if it is shut down or faulted.
// Shutdown, a mode that is neither off nor a run mode, or a fault shows 3. Otherwise the lamp is 0
// when not driving, 2 when stable and 1 while settling.
int Controller::lamp(int c) const {
    const std::uint16_t state = ram(r::kSegChannel + c, r::channel::kMode);
    if (!channel_enabled(c)) return 0;
    if (state == r::mode::kShutdownA || state == r::mode::kShutdownB) return 3;
    if (state != r::mode::kOff && !is_run_mode(state)) return 3;
    if (channel_faulted(c)) return 3;
    if (!channels_[c].running) return 0;
    return channels_[c].stable ? 2 : 1;
}

// ---------------------------------------------------------------------------
// GPIO pins (30:20..25 configuration, 30:1C API outputs, 30:1D levels).

bool Controller::gpio_allows(int c) const {
    // Any TEC-enable pin whose channel set includes c and whose input is not at its active level
    // blocks the channel. With no such pin, the channel is allowed.
    for (int g = 0; g < kGpioPins; ++g) {
        const GpioConfig cfg(ram(r::kSegSystem, r::sys::kGpioConfig + g));
        if (cfg.mode != kGpioTecEnable) continue;
        const int members =
            cfg.select == kGpioGroup ? ram(r::kSegSystem, r::sys::kGroupMembers) : 1 << cfg.select;
        // gpio_input_ holds the raw level, so comparing it with normal tests for the inactive
        // state. An active-high pin must read high to allow the channel.
        if ((members & (1 << c)) && gpio_input_[g] != cfg.normal) return false;
    }
    return true;
}

void Controller::run_gpio() {
    const std::uint16_t api = ram(r::kSegSystem, r::sys::kGpioOutputs);
    std::uint16_t levels = 0;
    for (int g = 0; g < kGpioPins; ++g) {
        const GpioConfig cfg(ram(r::kSegSystem, r::sys::kGpioConfig + g));
        const int members =
            cfg.select == kGpioGroup ? ram(r::kSegSystem, r::sys::kGroupMembers) : 1 << cfg.select;
        // all_stable starts true but is only used together with any_member, so a pin that selects
        // no channel never reports stable.
        bool active = false, any_member = false, all_stable = true;
        for (int c = 0; c < r::kChannels; ++c) {
            if (!(members & (1 << c))) continue;
            any_member = true;
            const ChannelControl& ch = channels_[c];
            if (cfg.mode == kGpioTecRun) active = active || ch.running;
            if (cfg.mode == kGpioRamping) active = active || (ch.running && ch.ramping());
            all_stable = all_stable && ch.running && ch.stable;
        }
        const bool bit = api & (1u << g);
        bool level;
        switch (cfg.mode) {
            case kGpioTecRun:
            case kGpioRamping:
                level = active == cfg.normal;
                break;
            case kGpioStable:
                level = (any_member && all_stable) == cfg.normal;
                break;
            case kGpioApi:
                level = bit == cfg.normal;
                break;
            case kGpioApiPulse:
                // Only a rising edge of the API bit restarts the 500 ms window, compared against
                // the previous call's bits in gpio_api_bits_. Holding the bit set does not extend
                // the window.
                if (bit && !(gpio_api_bits_ & (1u << g)))
                    gpio_pulse_until_[g] = now_ms_ + kGpioPulseMs;
                level = (now_ms_ < gpio_pulse_until_[g]) == cfg.normal;
                break;
            default: {  // inputs
                level = gpio_input_[g];
                const bool now_active = level == cfg.normal;
                // A profile-enable pin sends a command only when its active state changes.
                // Becoming active sends profile p; becoming inactive sends kProfileStop in the
                // high byte with p in the low byte.
                if (cfg.mode == kGpioProfileEnable && now_active != gpio_was_active_[g]) {
                    const int p = cfg.select & 0x0F;
                    profile_command(
                        static_cast<std::uint16_t>(now_active ? p : (r::kProfileStop << 8 | p)));
                }
                // Stored for every input-branch pin. A pin later switched to profile-enable mode
                // compares against its last state.
                gpio_was_active_[g] = now_active;
                break;
            }
        }
        if (level) levels |= static_cast<std::uint16_t>(1u << g);
    }
    // Saved after the loop so the next call can detect rising edges.
    gpio_api_bits_ = api;
    gpio_levels_ = levels;
}

void Controller::set_gpio_input(int pin, bool high) {
    // Pins outside 0..5 are ignored.
    if (pin >= 0 && pin < kGpioPins) gpio_input_[pin] = high;
}

// ---------------------------------------------------------------------------
// Fans: duty from the fan block, speed from the kind of fan and its drive.

double Controller::fan_target_speed(int f, int mode, double duty, double max_duty) const {
    // A stopped fan, or a max duty of zero, gives no speed whatever the duty.
    if (fan_stopped_[f] || max_duty <= 0.0) return 0.0;
    // In mode 1 a four-pin fan maps duty 0.5 to speed 0.6, and any other kind runs at full speed.
    // All other modes follow the duty directly, with 0 below 0.15.
    if (mode == 1) {
        // 25 kHz on PWM_CTRL, the power pin fully on: only a 4-pin fan follows it.
        return fan_kind_[f] == FanKind::FourPin ? 0.2 + 0.8 * duty : 1.0;
    }
    // 200 Hz on the power pin: any fan follows, and stalls below 15 %.
    return duty >= 0.15 ? duty : 0.0;
}

void Controller::run_fans(double dt) {
    for (int f = 0; f < r::kFans; ++f) {
        const int b = r::kFanRegisters * f;
        const int mode = ram(r::kSegFan, b + r::fan::kMode);
        const double target = ram_f32(r::kSegFan, b + r::fan::kTarget);
        const double kp = ram_f32(r::kSegFan, b + r::fan::kKp);
        const int hyst = ram(r::kSegFan, b + r::fan::kHysteresis);
        // The max-duty register is in tenths, capped at 10. For example, 7 gives 0.7, and 10 or
        // more gives 1.0.
        const double max_duty = std::min<int>(ram(r::kSegFan, b + r::fan::kMaxDuty), 10) * 0.1;
        const double t = sensor_temp_[ram(r::kSegFan, b + r::fan::kSensor) & 31];
        double duty;
        if (!usable(t)) {
            duty = max_duty;     // fail safe
        } else if (mode == 3) {  // full when colder than the target
            // Between target and target + hyst the previous state is kept, so the fan does not
            // switch back and forth around the target.
            if (t < target)
                fan_on_[f] = 1;
            else if (t > target + hyst)
                fan_on_[f] = 0;
            duty = fan_on_[f] ? max_duty : 0.0;
        } else if (mode == 4) {  // full when warmer than the target
            if (t > target)
                fan_on_[f] = 1;
            else if (t < target - hyst)
                fan_on_[f] = 0;
            duty = fan_on_[f] ? max_duty : 0.0;
        } else {
            // Proportional to how far the temperature is above the target. With kp 20 and target
            // 35, a reading of 37.5 gives 0.5 and 40 or more reaches a max duty of 1.0. Below the
            // target the duty stays 0.
            duty = std::clamp(kp * (t - target) / 100.0, 0.0, max_duty);
        }
        // The duty eases toward its new value with a 0.5 s time constant, or in one step if dt is
        // at least 0.5. It is published in thousandths.
        fan_duty_[f] += (duty - fan_duty_[f]) * std::min(1.0, dt / 0.5);
        ram(r::kSegFan, b + r::fan::kDuty) =
            static_cast<std::uint16_t>(std::lround(fan_duty_[f] * 1000.0));
        // The rotor spins up and down with a time constant of about two seconds.
        const double speed = fan_target_speed(f, mode, fan_duty_[f], max_duty);
        fan_speed_[f] += (speed - fan_speed_[f]) * std::min(1.0, dt / 2.0);
        // Only a fan with a tacho wire (3 or 4 pins) reports its speed.
        const bool tacho = fan_kind_[f] != FanKind::TwoPin;
        // Speeds below 2 % report 0 rpm. Full speed is about 4500 rpm plus noise, and the max with
        // 0 below keeps noise from making the result negative before the cast.
        const double rpm =
            tacho && fan_speed_[f] > 0.02 ? fan_speed_[f] * 4500.0 + noise(15.0) : 0.0;
        ram(r::kSegFan, b + r::fan::kSpeed) =
            static_cast<std::uint16_t>(std::max(0L, std::lround(rpm)));
    }
}

void Controller::stop_fan(int fan, bool stopped) {
    // Fan indices outside 0..kFans-1 are ignored.
    if (fan >= 0 && fan < r::kFans) fan_stopped_[fan] = stopped;
}

void Controller::set_fan_kind(int fan, FanKind kind) {
    // Fan indices outside 0..kFans-1 are ignored.
    if (fan >= 0 && fan < r::kFans) fan_kind_[fan] = kind;
}

// ---------------------------------------------------------------------------
// The bench: faults of the hardware, the air, the lid.

void Controller::inject_driver_fault(int channel) {
    if (channel < 0 || channel >= r::kChannels) return;
    // Word A/C: bit (2 - k) * 2 low-side overcurrent of the channel within its chip.
    const int chip = channel / 3, k = channel % 3;
    // Sets the per-channel bit described in channel_faulted, plus kOverCurrentProtection and
    // kNotFaulty in the same word. It also sets bit 10 - slot of the chip's second word, so
    // channel 4 sets bit 9 of driver_words_[3].
    driver_words_[chip * 2] |= static_cast<std::uint16_t>(
        1u << ((2 - k) * 2) | driver_bit::kOverCurrentProtection | driver_bit::kNotFaulty);
    driver_words_[chip * 2 + 1] |= static_cast<std::uint16_t>(1u << (10 - k));
    live_dirty_ = true;
}

void Controller::set_supply_fault(int channel, bool failed) {
    if (channel < 0 || channel >= r::kChannels) return;
    // Passing failed as false clears the fault again.
    supply_fault_[channel] = failed;
    live_dirty_ = true;
}

void Controller::plug_digital(int port, bool plugged) {
    // Stored as unplugged, the inverse of the argument.
    if (port >= 0 && port < r::kDigitalSensors) digital_unplugged_[port] = !plugged;
}

void Controller::ramp_ambient(double celsius, double seconds) {
    // Written as !(seconds > 0), so zero, negative and NaN durations all jump straight to the
    // target.
    if (!(seconds > 0.0)) {
        set_ambient(celsius);
        return;
    }
    ambient_target_ = celsius;
    // The rate is in degrees per millisecond. For example, going from 20 to 30 over 100 s gives
    // 1e-4 per ms.
    ambient_rate_ = (celsius - ambient_) / (seconds * 1000.0);
}

void Controller::run_environment(double dt) {
    if (ambient_rate_ != 0.0) {
        // dt is in seconds, hence the factor 1000. The last step lands exactly on the target and
        // ends the ramp instead of overshooting.
        const double step = ambient_rate_ * dt * 1000.0;
        if (std::fabs(ambient_target_ - ambient_) <= std::fabs(step)) {
            ambient_ = ambient_target_;
            ambient_rate_ = 0.0;
        } else {
            ambient_ += step;
        }
    }
    // Lid heater: driven from the bench, else the heater-cover temperature of a running
    // profile, else near the air.
    double lid_target = ambient_ + 1.5;
    // Profile cover temperatures count only in application mode and not during a restart.
    const bool app = !restarting_ && run_mode_ == RunMode::Application;
    // lid_drive_ is NaN while the bench does not drive the lid.
    if (!std::isnan(lid_drive_)) {
        lid_target = lid_drive_;
    } else if (app) {
        for (int p = 0; p < r::kProfiles; ++p) {
            if (profiles_[p].run_state == 0) continue;
            // The cover register is read as a signed whole-degree value. The highest cover among
            // running profiles wins, but the target never drops below ambient + 1.5.
            const double cover =
                static_cast<std::int16_t>(ram(r::kSegProfile + p, r::profile::kHeaterCover));
            lid_target = std::max(lid_target, cover);
        }
    }
    // A first-order lag toward the target with a 90 s time constant.
    lid_ += (lid_target - lid_) * dt / 90.0;
    // The ADC chip sits in the enclosure and warms with the output power.
    double power = 0.0;
    for (const auto& p : plants_) power += std::fabs(p.electrical_power());
    // The board temperature settles at ambient + 6 plus 0.04 per watt of total electrical power,
    // with a 120 s time constant. For example, 100 W settles 10 degrees above ambient.
    board_ += (ambient_ + 6.0 + 0.04 * power - board_) * dt / 120.0;
}

std::string Controller::snapshot() const {
    std::string s;
    char buf[96];
    auto add = [&](const char* key, double v) {
        // Builds space-separated key=value pairs; only the first pair has no leading space.
        std::snprintf(buf, sizeof buf, "%s%s=%.4f", s.empty() ? "" : " ", key, v);
        s += buf;
    };
    add("ambient", ambient_);
    add("lid", lid_);
    add("adc", board_);
    for (int c = 0; c < r::kChannels; ++c) {
        const ThermalPlant& p = plants_[c];
        const char* names[] = {"plate", "sink", "object", "inner", "v", "i"};
        const double values[] = {p.plate, p.sink, p.object, p.inner, p.volts, p.amps};
        for (int k = 0; k < 6; ++k) {
            char key[32];
            std::snprintf(key, sizeof key, "ch%d.%s", c + 1, names[k]);
            add(key, values[k]);
        }
    }
    for (int i = 0; i < r::kAnalogInputs; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "a%d.tco", i + 1);
        // Coefficients are printed in scientific notation because they are around 1e-5. The
        // leading space is fixed because ambient has already started the string.
        std::snprintf(buf, sizeof buf, " %s=%.4e", key, analog_[i].tco);
        s += buf;
    }
    for (int f = 0; f < r::kFans; ++f) {
        char key[32];
        std::snprintf(key, sizeof key, "fan%d.speed", f + 1);
        add(key, fan_speed_[f]);
    }
    // The GPIO levels appear as two hex digits, with pin 0 in bit 0.
    std::snprintf(buf, sizeof buf, " gpio=%02X", gpio_levels_);
    s += buf;
    return s;
}

}  // namespace kqr::sim
