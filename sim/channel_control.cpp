/*
 * Runs one channel's loop, with dt in seconds and clock times in ms. observe keeps the measured
 * rate and the two-node object model current on every tick. temperature_loop then moves the ramped
 * target point, derives the plate target (through the model when the object is controlled), runs
 * the PID on the plate and times stability. auto_tune takes temperature_loop's place while tuning,
 * advancing one state step per call, and restart and stop_output clear the loop's memory between
 * modes.
 */
#include "sim/channel_control.h"

#include <algorithm>
#include <cmath>

namespace kqr::sim {

namespace {

bool usable(double t) {
    return t < kSpecialTemperature;
}

// Never passes the target, and a step of zero or less jumps straight to it: 20 towards 25 by 2
// gives 22.
double approach(double value, double target, double max_step) {
    if (max_step <= 0.0) return target;
    if (target > value) return std::min(target, value + max_step);
    return std::max(target, value - max_step);
}

}  // namespace

void ChannelControl::restart(bool mode_changed, bool keep_target, double controlled,
                             double now_ms) {
    // A new mode forgets the integral, the incremental PID's history, the rate history and the
    // trim; the same mode again keeps them.
    if (mode_changed) {
        integral_ = 0.0;
        increments_primed_ = false;
        have_prev_ = false;
        offset_trim_ = 0.0;
    }
    // The ramp starts where the channel stands, but a special reading keeps the old target point.
    if (!keep_target && usable(controlled)) target_point = controlled;
    ramp_speed_ = 0.0;
    stable = false;
    stable_for_ = 0.0;
    swing_open_ = true;
    swing_started_ = now_ms;
}

void ChannelControl::stop_output() {
    // The next driven tick then starts from the feed-forward instead of a stale output.
    integral_ = 0.0;
    increments_primed_ = false;
    offset_trim_ = 0.0;
    stable = false;
    running = false;
    output = 0.0;
}

// ---------------------------------------------------------------------------
// Observation: object model and measured rate.

double ChannelControl::object_estimate(const ChannelSettings& s) const {
    if (!s.calibrated) return model_m;
    // Piecewise linear through the three (model, true) points, extended past the ends.
    std::array<std::pair<double, double>, 3> p{};
    // Points are sorted by model value; the first segment serves below the middle point and the
    // second above it, both extended past the ends. With (20, 21), (40, 41.5) and (60, 62), a
    // model value of 30 gives 21 + 10 * 20.5 / 20 = 31.25.
    for (int k = 0; k < 3; ++k) p[k] = {s.calibration[2 * k], s.calibration[2 * k + 1]};
    std::sort(p.begin(), p.end());
    int k = model_m < p[1].first ? 0 : 1;
    const double dx = p[k + 1].first - p[k].first;
    // When two points share a model value, the result is shifted by that point's offset instead of
    // dividing by zero.
    if (!(std::fabs(dx) > 1e-9)) return model_m + (p[k].second - p[k].first);
    return p[k].second + (model_m - p[k].first) * (p[k + 1].second - p[k].second) / dx;
}

double ChannelControl::controlled(const ChannelSettings& s, double main) const {
    if (s.control_target == 1 && model_init) return object_estimate(s);
    return main;
}

void ChannelControl::observe(const ChannelSettings& s, const ChannelInputs& in, double dt) {
    if (usable(in.main)) {
        // Each new difference quotient weighs 0.2. After a special reading the first usable one
        // only sets the previous value, so the gap adds no jump.
        if (have_prev_) meas_rate_ = 0.8 * meas_rate_ + 0.2 * (in.main - prev_meas_) / dt;
        prev_meas_ = in.main;
    }
    update_model(s, in, dt);
    have_prev_ = usable(in.main);
}

void ChannelControl::update_model(const ChannelSettings& s, const ChannelInputs& in, double dt) {
    // Without a usable main reading or seven positive parameters, the model follows the main
    // sensor and must start again.
    if (!usable(in.main) ||
        !(s.r1 > 0 && s.r2 > 0 && s.r3 > 0 && s.r4 > 0 && s.r5 > 0 && s.c1 > 0 && s.c2 > 0)) {
        model_m = model_n = in.main;
        model_init = false;
        return;
    }
    const double h = usable(in.heat_sink) ? in.heat_sink : in.ambient;
    const double l = usable(in.lid) ? in.lid : in.ambient;
    const double a = usable(in.air) ? in.air : in.ambient;
    // The main sensor lags the plate: the model looks ahead by its sensor delay.
    const double plate = in.main + s.model_delay * meas_rate_;
    if (!model_init) {
        // Starts at the steady state with n equal to m, so nothing flows through r4: a
        // conductance-weighted mean. With the plate at 30, the rest at 25 and all r equal, this
        // gives 26.25.
        model_m = (plate / s.r1 + h / s.r2 + l / s.r3 + a / s.r5) /
                  (1 / s.r1 + 1 / s.r2 + 1 / s.r3 + 1 / s.r5);
        model_n = model_m;
        model_init = true;
        return;
    }
    const double g = 1 / s.r1 + 1 / s.r2 + 1 / s.r3 + 1 / s.r4 + 1 / s.r5;
    const double t = (plate / s.r1 + h / s.r2 + l / s.r3 + model_n / s.r4 + a / s.r5) / g;
    // Exact exponential steps mean a long tick cannot overshoot: m moves towards t at rate g / c1,
    // and n towards m with time constant r4 * c2.
    model_m += (1.0 - std::exp(-dt * g / s.c1)) * (t - model_m);
    model_n += (1.0 - std::exp(-dt / (s.r4 * s.c2))) * (model_m - model_n);
}

// ---------------------------------------------------------------------------
// Temperature modes.

double ChannelControl::temperature_loop(const ChannelSettings& s, const ChannelInputs& in,
                                        double dt) {
    double sp = in.target;
    if (s.boundary > 0.0) sp = std::min(sp, s.boundary);
    if (std::fabs(sp - set_point) > 1e-6) {
        swing_open_ = true;
        swing_started_ = in.now_ms;
        stable = false;
        stable_for_ = 0.0;
    }
    set_point = sp;
    // The order matters: the target point moves first, the plate target follows from it, and the
    // PID works on that plate target.
    move_target(s, in, dt);
    tec_set_point = plate_target(s, in, dt);
    // PID on the plate with delay compensation and voltage-per-degree feed-forward.
    const double meas = in.main + s.delay_compensation * meas_rate_;
    const double hs = usable(in.heat_sink) ? in.heat_sink : in.ambient;
    const double u = pid(s, meas - tec_set_point, s.volts_per_degree * (tec_set_point - hs), dt);
    track_stability(s, in, dt);
    return u;
}

void ChannelControl::move_target(const ChannelSettings& s, const ChannelInputs& in, double dt) {
    const double gap = set_point - target_point;
    double speed = in.ramp > 0.0 ? in.ramp : 0.0;  // 0: at once
    if (s.has(channel_flag::kCurveRamp) && speed > 0.0) {
        // S-shaped ramp: the speed builds up and dies away at ramp / 2 per second.
        const double accel = speed / 2.0;
        // This is the speed from which braking at accel ends exactly at the set point: a ramp of 1
        // C/s with 0.25 C left gives 0.5 C/s. The 1e-4 floor keeps the point from stalling.
        const double brake = std::sqrt(2.0 * accel * std::fabs(gap));
        ramp_speed_ = std::min({ramp_speed_ + accel * dt, speed, brake});
        speed = std::max(ramp_speed_, 1e-4);
    }
    double next = approach(target_point, set_point, speed > 0.0 ? speed * dt : 0.0);
    // Slow approach: the last `proximity` degrees take the slow-approach time.
    if (s.has(channel_flag::kSlowApproach) && s.proximity > 0 && s.slow_time > 0) {
        // With set point 50, proximity 2 and the point at 45 without ramp, the step to 50 lands
        // inside, so the point stops at 48. It then covers the last 2 C at proximity / slow_time
        // C/s.
        if (std::fabs(gap) <= s.proximity)
            next = approach(target_point, set_point, s.proximity * dt / s.slow_time);
        else if (std::fabs(set_point - next) < s.proximity)
            next = set_point - std::copysign(static_cast<double>(s.proximity), gap);
    }
    target_point = next;
}

double ChannelControl::plate_target(const ChannelSettings& s, const ChannelInputs& in, double dt) {
    const double tp = target_point;
    double tec_sp = tp;
    if (s.control_target == 1 && model_init) {
        // The plate temperature that holds the modelled object at the target.
        const double hs = usable(in.heat_sink) ? in.heat_sink : in.ambient;
        const double l = usable(in.lid) ? in.lid : in.ambient;
        const double a = usable(in.air) ? in.air : in.ambient;
        // This is the plate temperature whose flow through r1 balances the object's losses to heat
        // sink, lid and air at tp. Pre-emphasis adds twice the object's lag behind tp, limited to
        // plus or minus pre_emphasis.
        tec_sp = tp + s.r1 * ((tp - hs) / s.r2 + (tp - l) / s.r3 + (tp - a) / s.r5);
        const double pre = s.pre_emphasis;
        tec_sp += std::clamp(2.0 * (tp - object_estimate(s)), -pre, pre);
    }
    // Enhanced offset control: a slow integral of what the controlled temperature still misses.
    if (s.has(channel_flag::kOffsetControl) && !ramping()) {
        const double miss = set_point - controlled(s, in.main);
        if (usable(in.main) && std::fabs(miss) < 2.0)
            offset_trim_ = std::clamp(offset_trim_ + miss * dt / 10.0, -5.0, 5.0);
    } else if (!s.has(channel_flag::kOffsetControl)) {
        offset_trim_ = 0.0;
    }
    tec_sp += offset_trim_;
    if (s.boundary > 0.0) tec_sp = std::min(tec_sp, s.boundary);
    return tec_sp;
}

double ChannelControl::pid(const ChannelSettings& s, double e, double ff, double dt) {
    const bool heater = s.has(channel_flag::kHeater);
    // Negative output is heating, bounded by max_heating; positive output is bounded by
    // max_cooling, or by zero for a heater.
    const double lo = std::min(0.0, s.max_heating),
                 hi = heater ? 0.0 : std::max(0.0, s.max_cooling);
    const bool full = s.has(channel_flag::kFullPid);
    if (!full) {
        integral_ = 0.0;
        return ff + s.kp * e;
    }
    if (!s.has(channel_flag::kPositional)) {
        // Incremental form: the change of the output; it cannot wind up past the limits.
        // D acts on the measured rate, as in the positional form.
        if (!increments_primed_) prev_error_ = e, prev_rate_ = meas_rate_;
        increments_primed_ = true;
        const double ki = s.ti > 0.0 ? s.kp * dt / s.ti : 0.0;
        const double du =
            s.kp * (e - prev_error_) + ki * e + s.kp * s.td * (meas_rate_ - prev_rate_);
        // A driven channel adds the change to its last output, and an idle one adds it to the
        // feed-forward; clamping the sum leaves nothing to wind up.
        const double base = running ? output : ff;
        prev_error_ = e, prev_rate_ = meas_rate_;
        return std::clamp(base + du, lo, hi);
    }
    double integral = integral_;
    const bool frozen = s.has(channel_flag::kAntiWindup) && std::fabs(e) > s.anti_windup_band;
    if (s.ti > 0.0 && !frozen) integral += s.kp * e * dt / s.ti;
    const double d = s.kp * s.td * meas_rate_;
    const double unsat = ff + s.kp * e + integral + d;
    // The new integral is kept unless the unlimited output already passes a limit and the error
    // pushes further that way. It stays within the span of the limits, 24 either way for 12 and
    // -12.
    if (!((unsat > hi && e > 0) || (unsat < lo && e < 0)))
        integral_ = std::clamp(integral, lo - hi, hi - lo);
    return ff + s.kp * e + integral_ + d;
}

void ChannelControl::track_stability(const ChannelSettings& s, const ChannelInputs& in, double dt) {
    // The channel is stable after debounce_s seconds within the criterion with the ramp over; any
    // excursion restarts the count.
    if (std::fabs(controlled(s, in.main) - set_point) <= s.stable_criterion && !ramping()) {
        stable_for_ += dt;
        if (stable_for_ >= in.debounce_s) {
            stable = true;
            if (swing_open_) {
                // Measured from the set-point change to entering the band: started at 10000 ms and
                // stable at 40000 ms after 5 s in band gives 25 s.
                swing_time = (in.now_ms - swing_started_) / 1000.0 - stable_for_;
                swing_open_ = false;
            }
        }
    } else {
        stable_for_ = 0.0;
        stable = false;
    }
}

// ---------------------------------------------------------------------------
// Auto-tune: wait for a steady temperature, heat 1 C above it by the auto-tune
// voltage, relay the voltage around that tuning set point (Ku = 4d / (pi a), Tu
// from the oscillation), then hold the mean output until the level settles (Vdt).

void ChannelControl::start_auto_tune(double now_ms) {
    tuning = true;
    tune = tune_state::kStart;
    tune_since_ = now_ms;
    ku = tu = vdt = 0.0f;
}

void ChannelControl::tune_next(int state, double t_s) {
    tune = state;
    tune_since_ = t_s * 1000.0;
    tune_win_min_ = 1e9, tune_win_max_ = -1e9, tune_win_start_ = t_s;
}

bool ChannelControl::tune_window_stable(double temp, double t_s, double span_s) {
    tune_win_min_ = std::min(tune_win_min_, temp);
    tune_win_max_ = std::max(tune_win_max_, temp);
    // Judged once per span_s window, the range must stay under 0.08 C; a new window starts either
    // way.
    if (t_s - tune_win_start_ < span_s) return false;
    const bool ok = tune_win_max_ - tune_win_min_ < 0.08;
    tune_win_min_ = 1e9, tune_win_max_ = -1e9, tune_win_start_ = t_s;
    return ok;
}

double ChannelControl::auto_tune(const ChannelSettings& s, const ChannelInputs& in, double) {
    const double t_s = in.now_ms / 1000.0;
    const double temp = in.main;
    // Counted from entering the present state, so each state has its own time limit.
    const double elapsed = t_s - tune_since_ / 1000.0;
    auto fail = [&] {
        tune_next(tune_state::kTimeout, t_s);
        tuning = false;
        return 0.0;
    };
    if (!usable(temp)) return fail();
    // The relay swings d either side of bias, between the base output and the base minus the full
    // auto-tune voltage.
    const double d = tune_vat_ / 2.0;
    const double bias = tune_base_u_ - d;
    switch (tune) {
        case tune_state::kStart:
            tune_vat_ = std::fabs(s.tune_voltage);
            if (!(tune_vat_ > 0.0)) tune_vat_ = 3.0;
            tune_base_u_ = running ? output : 0.0;
            tune_next(tune_state::kWaitStable, t_s);
            return tune_base_u_;
        case tune_state::kWaitStable:
            // Waits for a calm 10 s window, or at most 300 s, and takes that temperature as the
            // base.
            if (tune_window_stable(temp, t_s, 10.0) || elapsed > 300.0) {
                tune_base_t_ = temp;
                tune_next(tune_state::kRampUp, t_s);
            }
            return tune_base_u_;
        case tune_state::kRampUp:
            // The relay starts 1 C above the base on its warm side, and this moment is its first
            // crossing.
            if (temp >= tune_base_t_ + 1.0) {
                tune_center_ = temp;
                tune_sign_ = 1;
                tune_cross_.assign(1, t_s);
                tune_hi_.clear(), tune_lo_.clear();
                tune_peak_hi_ = tune_peak_lo_ = temp;
                tune_next(tune_state::kRelay, t_s);
            } else if (elapsed > 300.0) {
                return fail();
            }
            return tune_base_u_ - tune_vat_;  // heat by the auto-tune voltage
        case tune_state::kRelay: {
            constexpr double eps = 0.02;  // relay hysteresis, C
            tune_peak_hi_ = std::max(tune_peak_hi_, temp);
            tune_peak_lo_ = std::min(tune_peak_lo_, temp);
            // Only rising passes above center + eps count a period and record the low; falling
            // passes below center - eps record the high. The 0.02 C hysteresis keeps noise from
            // toggling the relay.
            if (tune_sign_ < 0 && temp > tune_center_ + eps) {
                tune_sign_ = 1;
                tune_cross_.push_back(t_s);
                tune_lo_.push_back(tune_peak_lo_);
                tune_peak_hi_ = temp;
            } else if (tune_sign_ > 0 && temp < tune_center_ - eps) {
                tune_sign_ = -1;
                tune_hi_.push_back(tune_peak_hi_);
                tune_peak_lo_ = temp;
            }
            if (tune_cross_.size() >= 6 && tune_hi_.size() >= 5 && tune_lo_.size() >= 5) {
                // The first cycle settles; the next four are measured.
                double hi = 0, lo = 0;
                for (int k = 1; k < 5; ++k) hi += tune_hi_[k], lo += tune_lo_[k];
                // Peaks 1 to 4 give the amplitude, (sum hi - sum lo) / 8, and Tu is four periods,
                // from crossing 1 to crossing 5. With d 1.5 and an amplitude of 0.5, Ku = 6 / (pi
                // * 0.5), about 3.82.
                const double amplitude = std::max(1e-4, (hi - lo) / 8.0);
                tu = static_cast<float>((tune_cross_[5] - tune_cross_[1]) / 4.0);
                ku = static_cast<float>(4.0 * d / (3.14159265358979 * amplitude));
                tune_next(tune_state::kNewLevel, t_s);
            } else if (elapsed > 900.0) {
                return fail();
            }
            return bias + tune_sign_ * d;
        }
        case tune_state::kNewLevel:
            if (tune_window_stable(temp, t_s, 10.0) || elapsed > 300.0) {
                const double step = temp - tune_base_t_;
                // This is the output change per degree of the new level. Since bias is d below the
                // base, d 1.5 and a 0.75 C step give -2; a step within 0.1 C gives 0.
                vdt =
                    std::fabs(step) > 0.1 ? static_cast<float>((bias - tune_base_u_) / step) : 0.0f;
                tune_next(tune_state::kDone, t_s);
                tuning = false;
            }
            return bias;
        // An unknown state ends tuning with zero output.
        default:
            tuning = false;
            return 0.0;
    }
}

}  // namespace kqr::sim
