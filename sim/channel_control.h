#pragma once

// The firmware loop of one TEC channel, apart from the register memory: the
// controller reads the channel's settings block and its sensors into plain
// records, calls tick() every PID interval and drives the plant with output.
// Small parts: the object model, the set-point path (ramp, slow approach,
// curve ramping, boundary), the PID in its two forms, stability, and the
// relay auto-tune.

#include <array>
#include <cstdint>
#include <vector>

namespace kqr::sim {

// Control flag bits of channel register 20.
namespace channel_flag {
constexpr std::uint16_t kAntiWindup = 1u << 4;
constexpr std::uint16_t kSlowApproach = 1u << 5;
constexpr std::uint16_t kPositional = 1u << 6;  // clear: incremental PID
constexpr std::uint16_t kFullPid = 1u << 7;     // clear: P only
constexpr std::uint16_t kOffsetControl = 1u << 8;
constexpr std::uint16_t kHeater = 1u << 9;
constexpr std::uint16_t kCurveRamp = 1u << 10;
}  // namespace channel_flag

// Auto-tune status codes in 0A:4A, plus the failures (6 and up) of the simulator.
namespace tune_state {
constexpr int kStart = 0;
constexpr int kWaitStable = 1;
constexpr int kRampUp = 2;
constexpr int kRelay = 3;
constexpr int kNewLevel = 4;
constexpr int kDone = 5;
constexpr int kTimeout = 6;
constexpr int kChannelDisabled = 7;
}  // namespace tune_state

// Readings at or above are the special values 800/801/805.
constexpr double kSpecialTemperature = 799.5;

// The channel's settings block as the loop uses it.
struct ChannelSettings {
    int control_target = 0;  // 1: the modelled object
    double max_cooling = 12.0, max_heating = -12.0, current_limit = 8.0;
    double kp = 1.5, ti = 12.0, td = 1.5, delay_compensation = 0.5, volts_per_degree = 0.0;
    double r1 = 0, r2 = 0, r3 = 0, r4 = 0, r5 = 0, c1 = 0, c2 = 0, model_delay = 0;
    std::uint16_t flags = 0;
    int anti_windup_band = 25;
    double ramp = 0.0;  // C/s, 0: none
    double stable_criterion = 0.1;
    double tune_voltage = 3.0;
    int proximity = 0, pre_emphasis = 0, slow_time = 0;
    double boundary = 0.0;  // highest set point, 0: none
    bool calibrated = false;
    std::array<double, 6> calibration{};  // model, true of points 1..3
    bool has(std::uint16_t flag) const { return (flags & flag) != 0; }
};

// What the loop sees this tick.
struct ChannelInputs {
    double now_ms = 0.0;
    double main = 25.0, heat_sink = 25.0, lid = 25.0, air = 25.0;  // may be special values
    double ambient = 25.0;    // stands in for a missing heat-sink, lid or air reading
    int debounce_s = 0;       // 30:0B
    bool has_target = false;  // a temperature mode with a target this tick
    double target = 25.0;     // its set point
    double ramp = 0.0;        // its ramp limit (0 for profiles: they ramp by themselves)
};

class ChannelControl {
  public:
    // State read by the controller (live values, push lines, lamps).
    double target_point = 25.0;   // ramp-limited target
    double set_point = 25.0;      // the target the mode asks for
    double tec_set_point = 25.0;  // plate target of the inner loop
    double output = 0.0;          // voltage demand
    bool running = false;         // output driven this tick
    bool stable = false;
    double swing_time = 0.0;
    double model_m = 25.0, model_n = 25.0;
    bool model_init = false;
    double auto_off_at = -1.0;
    // Auto-tune.
    bool tuning = false;
    int tune = tune_state::kStart;
    float ku = 0.0f, tu = 0.0f, vdt = 0.0f;

    // A mode command. The ramp starts where the channel stands unless keep_target (the
    // same constant-temperature command again).
    void restart(bool mode_changed, bool keep_target, double controlled, double now_ms);
    void start_auto_tune(double now_ms);
    void stop_output();

    // Runs the object model and the measured rate; every tick, driven or not.
    void observe(const ChannelSettings& s, const ChannelInputs& in, double dt);
    // The temperature modes: returns the voltage demand.
    double temperature_loop(const ChannelSettings& s, const ChannelInputs& in, double dt);
    // The relay experiment: returns the voltage demand.
    double auto_tune(const ChannelSettings& s, const ChannelInputs& in, double dt);

    // Modelled object temperature, corrected by the calibration points when they are valid.
    double object_estimate(const ChannelSettings& s) const;
    // The temperature the channel controls: the object estimate or the main sensor.
    double controlled(const ChannelSettings& s, double main) const;
    // True while the target point still moves towards the set point.
    bool ramping() const { return target_point != set_point; }

  private:
    void update_model(const ChannelSettings& s, const ChannelInputs& in, double dt);
    void move_target(const ChannelSettings& s, const ChannelInputs& in, double dt);
    double plate_target(const ChannelSettings& s, const ChannelInputs& in, double dt);
    double pid(const ChannelSettings& s, double error, double feed_forward, double dt);
    void track_stability(const ChannelSettings& s, const ChannelInputs& in, double dt);
    void tune_next(int state, double t_s);
    bool tune_window_stable(double temp, double t_s, double span_s);

    double prev_meas_ = 0.0;
    double meas_rate_ = 0.0;
    bool have_prev_ = false;
    double integral_ = 0.0;
    double prev_error_ = 0.0, prev_rate_ = 0.0;  // incremental PID
    bool increments_primed_ = false;
    double ramp_speed_ = 0.0;  // curve ramping: the target point's present speed, C/s
    double offset_trim_ = 0.0;
    double stable_for_ = 0.0;
    double swing_started_ = 0.0;
    bool swing_open_ = true;

    double tune_since_ = 0.0;
    double tune_base_u_ = 0.0, tune_base_t_ = 0.0, tune_center_ = 0.0, tune_vat_ = 3.0;
    bool tune_center_set_ = false;
    int tune_sign_ = -1;
    double tune_peak_hi_ = -1e9, tune_peak_lo_ = 1e9;
    std::vector<double> tune_cross_, tune_hi_, tune_lo_;
    double tune_win_min_ = 1e9, tune_win_max_ = -1e9, tune_win_start_ = 0.0;
};

}  // namespace kqr::sim
