// The running controller: power-on, restarts, the plant, the sensors, the
// control loops, profiles, auto-tune, fans, the live registers and push lines.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "link/register_map.h"
#include "sim/controller.h"

namespace kqr::sim {

namespace r = kqr::reg;

namespace {

constexpr double kSpecial = 799.5;  // readings at or above are the special values 800/801/805
constexpr double kFullScale = 1.038 * 16777216.0;
constexpr std::uint16_t kHardwareId = 0x0023;
constexpr std::uint8_t kShortId = 0x06;

bool is_run_mode(std::uint16_t m) {
    return m == r::mode::kConstantVoltage || m == r::mode::kConstantTemperature ||
           m == r::mode::kProfile || m == r::mode::kConstantCurrent ||
           (m >= r::mode::kFollowSensor && m < r::mode::kFollowSensor + 32);
}

double approach(double value, double target, double max_step) {
    if (max_step <= 0.0) return target;
    if (target > value) return std::min(target, value + max_step);
    return std::max(target, value - max_step);
}

void append_f(std::string& s, double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, ",%.3f", v);
    s += buf;
}

}  // namespace

double Controller::noise(double sigma) {
    return config_.noise ? sigma * gauss_(rng_) : 0.0;
}

// ---------------------------------------------------------------------------
// Lifecycle.

void Controller::power_on(RunMode mode) {
    run_mode_ = mode;
    restarting_ = false;
    std::fill(ram_.begin(), ram_.begin() + r::kFirstEepromSegment * kRegisters, 0);
    for (int page = 0; page < r::kEepromSegmentCount; ++page) page_to_ram(page);
    node_ = config_.node;
    const std::uint16_t stored = ram(r::kSegBoard, kNodeStoreOffset);
    if (stored >= 1 && stored <= r::kMaxNode) node_ = static_cast<std::uint8_t>(stored);
    armed_unlock_ = -1;
    firmware_session_ = false;
    firmware_status_ = 0;
    push_word_ = 0;
    push_header_due_ = false;
    control_accum_ = 0.0;
    for (auto& ch : channels_) {
        const float ku = ch.ku, tu = ch.tu, vdt = ch.vdt;
        const int tune = ch.tune;
        ch = Channel{};
        ch.ku = ku, ch.tu = tu, ch.vdt = vdt, ch.tune = tune;
    }
    for (auto& p : profiles_) p = ProfileRun{};
    for (auto& p : plants_) p.set_demand(0.0, 0.0, false);
    sample_sensors();  // the firmware reads its inputs before it starts the channels
    for (int c = 0; c < r::kChannels; ++c) {
        const int seg = r::kSegChannel + c;
        const std::uint16_t code = ram(seg, r::channel::kMode);
        ram(seg, r::channel::kMode) = r::mode::kOff;
        // The operating setting stored as default runs from power-on.
        if (mode == RunMode::Application && is_run_mode(code)) channel_mode_command(c, code);
    }
    if (mode == RunMode::Application) push_command(ram(r::kSegSystem, r::sys::kPowerOnPushControl));
    live_dirty_ = true;
}

void Controller::restart(RunMode mode, double silence_ms) {
    ++restarts_;
    restarting_ = true;
    restart_until_ = now_ms_ + silence_ms;
    if (mode == RunMode::SystemBootloader) {
        run_mode_ = RunMode::SystemBootloader;
        restart_into_ = RunMode::Application;
    } else {
        restart_into_ = mode;
    }
    push_word_ = 0;
    for (auto& p : plants_) p.set_demand(0.0, 0.0, false);
    for (auto& ch : channels_) ch.running = false, ch.tuning = false;
    live_dirty_ = true;
}

void Controller::finish_restart_if_due() {
    if (restarting_ && now_ms_ >= restart_until_) power_on(restart_into_);
}

bool Controller::listening() {
    finish_restart_if_due();
    return !restarting_;
}

void Controller::power_cycle() {
    for (auto& p : plants_) p.set_demand(0.0, 0.0, false);
    power_on(RunMode::Application);
}

void Controller::attach_analog(int input, AnalogAttachment attachment) {
    if (input >= 0 && input < 8) analog_[input].attachment = attachment;
}

void Controller::inject_driver_fault(int channel) {
    if (channel < 0 || channel >= r::kChannels) return;
    // Word A/C: bit 2 (2 - k) * 2 + 0 low-side overcurrent of the channel within its chip.
    const int chip = channel / 3, k = channel % 3;
    driver_words_[chip * 2] |= static_cast<std::uint16_t>(1u << ((2 - k) * 2) | 1u << 9 | 1u << 10);
    driver_words_[chip * 2 + 1] |= static_cast<std::uint16_t>(1u << (10 - k));
    live_dirty_ = true;
}

// ---------------------------------------------------------------------------
// Time.

void Controller::advance(double ms, std::vector<std::string>& pushed) {
    const double end = now_ms_ + std::max(0.0, ms);
    for (;;) {
        const double next = static_cast<double>(steps_ + 1) * 10.0;
        if (next > end) break;
        now_ms_ = next;
        ++steps_;
        step10(pushed);
    }
    now_ms_ = end;
    finish_restart_if_due();
}

void Controller::update_probe(Probe& probe, double dt) {
    const double tau = std::max(1e-3, probe.t90 / 2.302585);
    probe.element += (probe_source(probe) - probe.element) * (1.0 - std::exp(-dt / tau));
}

double Controller::probe_source(const Probe& probe) const {
    switch (probe.source) {
        case Source::Plate:
            return plants_[probe.channel].plate;
        case Source::Sink:
            return plants_[probe.channel].sink;
        case Source::Object:
            return plants_[probe.channel].object;
        case Source::Lid:
            return lid_;
        case Source::Air:
            return ambient_;
        case Source::Board:
            return board_;
    }
    return ambient_;
}

void Controller::step10(std::vector<std::string>& pushed) {
    finish_restart_if_due();
    constexpr double dt = ThermalPlant::kStepSeconds;
    const bool app = !restarting_ && run_mode_ == RunMode::Application;

    // Lid heater: the heater-cover temperature of a running profile, else near the air.
    double lid_target = ambient_ + 1.5;
    for (int p = 0; p < r::kProfiles; ++p) {
        if (profiles_[p].run_state == 0) continue;
        const double cover =
            static_cast<std::int16_t>(ram(r::kSegProfile + p, r::profile::kHeaterCover));
        if (cover > lid_target) lid_target = cover;
    }
    if (!app) lid_target = ambient_ + 1.5;
    lid_ += (lid_target - lid_) * dt / 90.0;
    double power = 0.0;
    for (const auto& p : plants_) power += std::fabs(p.electrical_power());
    board_ += (ambient_ + 6.0 + 0.04 * power - board_) * dt / 120.0;

    for (int c = 0; c < r::kChannels; ++c) plants_[c].step(ambient_, lid_, fan_duty_[c / 2]);
    for (auto& a : analog_) update_probe(a.probe, dt);
    for (auto& d : i2c_) update_probe(d.probe, dt);

    if (steps_ % 5 == 0) sample_sensors();
    if (app) {
        int interval = static_cast<std::int16_t>(ram(r::kSegSystem, r::sys::kPidInterval));
        if (interval <= 0) interval = 100;
        interval = std::clamp(interval, 10, 10000);
        control_accum_ += 10.0;
        if (control_accum_ >= interval) {
            control_accum_ = std::fmod(control_accum_, static_cast<double>(interval));
            control(interval / 1000.0);
        }
        run_profiles(dt);
        if (steps_ % 10 == 0) run_fans(0.1);
        if (push_word_ != 0) {
            if (push_header_due_) emit_push_header(pushed);
            int base = ram(r::kSegSystem, r::sys::kPushBasePeriod);
            if (base <= 0) base = 100;
            int count = ram(r::kSegSystem, r::sys::kPushInterval);
            if (count <= 0) count = 1;
            const double period = std::max(10.0, static_cast<double>(base) * count);
            push_accum_ += 10.0;
            if (push_accum_ >= period) {
                push_accum_ -= period;
                if (push_accum_ >= period) push_accum_ = 0.0;
                emit_push_data(pushed);
            }
        }
    }
    live_dirty_ = true;
}

// ---------------------------------------------------------------------------
// Sensors.

void Controller::sample_sensors() {
    const double t_adc = board_ + noise(0.02);
    sensor_temp_[r::kSensorCodeTAdc] = t_adc;
    sensor_temp_[r::kSensorCodeTMcu] = board_ + 3.5 + noise(0.1);
    for (int code = 10; code < r::kSensorCodeFirstDigital; ++code)
        sensor_temp_[code] = r::kTempNotAvailable;

    static const std::vector<SensorType> truth = factory_analog_sensor_types();
    const bool auto_comp = ram(r::kSegSystem, r::sys::kFlags) & r::sys::kFlagAutoCompensation;
    const double comp_t =
        auto_comp ? t_adc : ram_f32(r::kSegSystem, r::sys::kCompensationTemperature);
    const double comp_ratio = ram_f32(r::kSegSystem, r::sys::kCompensationRatio);
    double gain_comp = ram_f32(r::kSegSystem, r::sys::kAdcGainCompensation);
    if (!(gain_comp > 0.0)) gain_comp = 1.0;
    const double rp_stored = ram_f32(r::kSegBoard, r::board::kPullUpResistor);
    const double tcr_stored =
        static_cast<std::int16_t>(ram(r::kSegBoard, r::board::kPullUpTempCoefficient)) * 1e-7;
    const double rp_true = 16200.0 * (1.0 + 6e-6 * (board_ - 25.0));

    for (int i = 0; i < r::kAnalogInputs; ++i) {
        AnalogInput& a = analog_[i];
        const int base = r::kAnalogInputRecordRegisters * i;
        const int type = ram(r::kSegAnalogInputs, base + r::analog_input::kType) & 0xFF;
        const int gain_index = ram(r::kSegAnalogInputs, base + r::analog_input::kGainIndex) & 7;
        const double cable =
            ram(r::kSegAnalogInputs, base + r::analog_input::kCableMilliohm) * 0.001;
        double ratio = ram_f32(r::kSegAnalogInputs, base + r::analog_input::kBaseRatio);
        if (!(ratio > 0.0)) ratio = 1.0;

        // What hangs on the input, and the raw ADC reading it gives.
        double rs;
        switch (a.attachment.kind) {
            case AnalogAttachment::Kind::Open:
                rs = 1e12;
                break;
            case AnalogAttachment::Kind::Short:
                rs = 0.01;
                break;
            case AnalogAttachment::Kind::Resistor:
                rs = a.attachment.ohms;
                break;
            default:
                rs = type_resistance(truth[a.true_type].params, a.probe.element) * a.r_scale +
                     a.cable;
                break;
        }
        const double rpar = 1.0 / (1.0 / std::max(rs, 1e-6) + 1.0 / a.open_r);
        double raw = kFullScale * (1 << gain_index) * a.gain_error * rpar / (rp_true + rpar) *
                     (1.0 + a.tco * (board_ - 25.0));
        raw = std::clamp(std::round(raw + noise(6.0)), 0.0, 16777215.0);
        analog_raw_[i] = raw;

        // The firmware's way back to ohms.
        const double tco = ram_f32(r::kSegBoard, r::board::kAdcTempCoefficients + 2 * i);
        const double comp = 1.0 + comp_ratio * tco * (comp_t - 25.0);
        double gain = ram_f32(r::kSegBoard, r::board::kAdcGains + 2 * i);
        if (!(gain > 0.0)) gain = 1.0;
        const double y = raw / comp / (kFullScale * (1 << gain_index) * gain * gain_comp);
        const double rp = rp_stored * (1.0 + tcr_stored * (t_adc - 25.0));
        const double open = ram_f32(r::kSegBoard, r::board::kOpenResistances + 2 * i);
        double ohms = 1e9;
        if (raw < 16777215.0 && y < 1.0 && y > 0.0) {
            const double par = rp * y / (1.0 - y);
            ohms = (open > 0.0 && par < open) ? 1.0 / (1.0 / par - 1.0 / open) : 1e9;
        }
        analog_ohms_[i] = ohms;
        store_f32(r::kSegAnalogInputs, base + r::analog_input::kResistance,
                  static_cast<float>(std::min(ohms, 1e9)));

        double t;
        if (type > r::analog_input::kBuiltInThermistor) {
            t = r::kTempNotAvailable;
        } else if (ohms > 4.9e6) {
            t = r::kTempOpen;
        } else if (ohms < 1.0) {
            t = r::kTempShorted;
        } else {
            const double sensor = (ohms - cable) / ratio;
            if (type == r::analog_input::kBuiltInThermistor) {
                t = builtin_thermistor_temperature(sensor);
            } else {
                SensorParams p{};
                const auto at = r::analog_sensor_type(type);
                for (int k = 0; k < r::kSensorTypeParameters; ++k)
                    p[k] = ram_f32(at.segment, at.offset + 16 + 2 * k);
                t = type_temperature(p, sensor);
                if (!std::isfinite(t) || t < -273.0 || t > 1000.0) t = r::kTempOpen;
            }
        }
        sensor_temp_[i] = t;
    }

    // Digital sensors: the devices measure, the firmware runs each port's type script.
    for (auto& d : i2c_) {
        const double t = d.probe.element + noise(d.kind == I2cKind::Tmp117 ? 0.008 : 0.04);
        if (d.kind == I2cKind::Tmp117) {
            d.regs[0] =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(t / 0.0078125)));
        } else {
            d.regs[0] =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(t * 8.0) * 32));
        }
    }
    for (int k = 0; k < r::kDigitalSensors; ++k) {
        const int seg = r::kSegDigitalSensors + k / 8, base = r::kDigitalRecordRegisters * (k % 8);
        const int code = r::kSensorCodeFirstDigital + k;
        const int type = ram(seg, base + r::digital_sensor::kType) & 0xFF;
        const std::uint16_t ba = ram(seg, base + r::digital_sensor::kBusAddress);
        if (type >= r::kDigitalSensorTypes) {
            sensor_temp_[code] = r::kTempNotAvailable;
            continue;
        }
        const I2cDevice* dev = nullptr;
        for (const auto& d : i2c_)
            if (d.bus == (ba & 0xFF) && d.address == ((ba >> 8) & 0xFE)) dev = &d;
        if (!dev) {
            sensor_temp_[code] = r::kTempOpen;
            continue;
        }
        std::uint8_t rec[80];
        const auto at = r::digital_sensor_type(type);
        for (int i = 0; i < 40; ++i) {
            rec[2 * i] = static_cast<std::uint8_t>(ram(at.segment, at.offset + i) & 0xFF);
            rec[2 * i + 1] = static_cast<std::uint8_t>(ram(at.segment, at.offset + i) >> 8);
        }
        auto read_bytes = [&](int reg_addr, int n, std::uint8_t* out) {
            for (int b = 0; b < n; ++b) {
                const std::uint16_t v = dev->regs[(reg_addr + b / 2) & 15];
                out[b] = static_cast<std::uint8_t>(b % 2 == 0 ? v >> 8 : v & 0xFF);
            }
        };
        const int width = rec[46] == 2 ? 2 : 1;
        if (rec[40] != 0) {
            std::uint8_t id[2] = {};
            const int n = std::clamp<int>(rec[41], 1, 2);
            read_bytes(width == 2 ? rec[43] : rec[42], n, id);
            const int got = n == 2 ? (id[0] << 8 | id[1]) : id[0];
            const int want = n == 2 ? (rec[37] << 8 | rec[36]) : rec[36];
            if (got != want) {
                sensor_temp_[code] = r::kTempNotAvailable;
                continue;
            }
        }
        std::uint8_t raw[6] = {};
        const int n = std::clamp<int>(rec[47], 1, 6);
        read_bytes(width == 2 ? rec[49] : rec[48], n, raw);
        for (int i = 0; i < 3; ++i)
            ram(seg, base + r::digital_sensor::kRawBytes + i) =
                static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
        float ratio;
        std::memcpy(&ratio, rec + 32, 4);
        const double value = n >= 2 ? static_cast<std::int16_t>(raw[0] << 8 | raw[1])
                                    : static_cast<std::int8_t>(raw[0]);
        if (ratio == 0.0f || !std::isfinite(ratio)) {
            sensor_temp_[code] = r::kTempNotAvailable;
            continue;
        }
        const double cal_ratio = ram_f32(seg, base + r::digital_sensor::kRatio);
        const double cal_offset = ram_f32(seg, base + r::digital_sensor::kOffset);
        sensor_temp_[code] = value * ratio * cal_ratio + cal_offset;
    }
}

// ---------------------------------------------------------------------------
// Control.

double Controller::controlled_temperature(int c) const {
    const int seg = r::kSegChannel + c;
    const Channel& ch = channels_[c];
    if (ram_[seg * kRegisters + r::channel::kControlTarget] == 1 && ch.model_init)
        return ch.model_m;
    return sensor_temp_[ram_[seg * kRegisters + r::channel::kMainSensor] & 31];
}

void Controller::control(double dt) {
    for (int c = 0; c < r::kChannels; ++c) control_channel(c, dt);
}

void Controller::control_channel(int c, double dt) {
    const int seg = r::kSegChannel + c;
    namespace ch_ = r::channel;
    Channel& ch = channels_[c];
    ThermalPlant& pl = plants_[c];
    std::uint16_t state = ram(seg, ch_::kMode);
    const bool enabled = (ram(r::kSegSystem, r::sys::kChannelEnable) &
                          ram(r::kSegBoard, r::board::kInstalledChannels) >> c) &
                         1;
    const std::uint16_t flags = ram(seg, ch_::kControlFlags);
    const bool heater = flags & 0x0200;
    const double vmax = std::max(0.0f, ram_f32(seg, ch_::kMaxCoolingVoltage));
    const double vmin = std::min(0.0f, ram_f32(seg, ch_::kMaxHeatingVoltage));
    double ilim = std::max(0.0f, ram_f32(seg, ch_::kCurrentLimit));
    const double supply_limit = ram_f32(r::kSegSystem, r::sys::kSupplyCurrentLimit);
    if (supply_limit > 0.0) ilim = std::min(ilim, supply_limit);

    if (ch.auto_off_at >= 0.0 && now_ms_ >= ch.auto_off_at) {
        ram(seg, ch_::kMode) = state = r::mode::kOff;
        ch.auto_off_at = -1.0;
    }

    const double main = sensor_temp_[ram(seg, ch_::kMainSensor) & 31];
    double hs = sensor_temp_[ram(seg, ch_::kHeatSinkSensor) & 31];
    const double lid = sensor_temp_[ram(seg, ch_::kLidSensor) & 31];
    const double air = sensor_temp_[ram(r::kSegSystem, r::sys::kAmbientSensor) & 31];

    // The controller's own estimate of the object (two-node model of the channel block).
    {
        const double r1 = ram_f32(seg, ch_::kModelR1), r2 = ram_f32(seg, ch_::kModelR2),
                     r3 = ram_f32(seg, ch_::kModelR3), r4 = ram_f32(seg, ch_::kModelR4),
                     r5 = ram_f32(seg, ch_::kModelR5), c1 = ram_f32(seg, ch_::kObjectHeatCapacity),
                     c2 = ram_f32(seg, ch_::kModelC2);
        const double h = hs < kSpecial ? hs : ambient_, l = lid < kSpecial ? lid : ambient_,
                     a = air < kSpecial ? air : ambient_;
        if (main < kSpecial && r1 > 0 && r2 > 0 && r3 > 0 && r4 > 0 && r5 > 0 && c1 > 0 && c2 > 0) {
            if (!ch.model_init) {
                ch.model_m =
                    (main / r1 + h / r2 + l / r3 + a / r5) / (1 / r1 + 1 / r2 + 1 / r3 + 1 / r5);
                ch.model_n = ch.model_m;
                ch.model_init = true;
            } else {
                const double g = 1 / r1 + 1 / r2 + 1 / r3 + 1 / r4 + 1 / r5;
                const double t = (main / r1 + h / r2 + l / r3 + ch.model_n / r4 + a / r5) / g;
                ch.model_m += (1.0 - std::exp(-dt * g / c1)) * (t - ch.model_m);
                ch.model_n += (1.0 - std::exp(-dt / (r4 * c2))) * (ch.model_m - ch.model_n);
            }
        } else {
            ch.model_m = ch.model_n = main;
            ch.model_init = false;
        }
    }
    if (main < kSpecial) {
        if (ch.have_prev) ch.meas_rate = 0.8 * ch.meas_rate + 0.2 * (main - ch.prev_meas) / dt;
        ch.prev_meas = main;
    }

    // Over-temperature shutdowns while the output is driven.
    if (enabled && (is_run_mode(state) || ch.tuning)) {
        if (hs < kSpecial && hs > ram(r::kSegSystem, r::sys::kHeatSinkShutdownTemperature)) {
            ram(seg, ch_::kMode) = state = r::mode::kShutdownA;
            ch.tuning = false;
        } else if (main < kSpecial &&
                   main > ram_f32(r::kSegSystem, r::sys::kTecShutdownTemperature)) {
            ram(seg, ch_::kMode) = state = r::mode::kShutdownB;
            ch.tuning = false;
        }
    }
    if (!(hs < kSpecial)) hs = ambient_;

    double u = 0.0;
    bool drive = false;
    if (enabled && ch.tuning) {
        drive = true;
        run_auto_tune(c, now_ms_ / 1000.0, dt, u);
    } else if (enabled && is_run_mode(state)) {
        if (state == r::mode::kConstantVoltage) {
            u = ram_f32(seg, ch_::kVoltageSetPoint);
            drive = true;
        } else if (state == r::mode::kConstantCurrent) {
            // The driver regulates the current itself.
            const double amps =
                std::clamp<double>(ram_f32(seg, ch_::kCurrentSetPoint), -ilim, ilim);
            u = heater ? amps * pl.params.tec.r0
                       : amps * pl.tec_resistance() + pl.params.tec.seebeck * (pl.sink - pl.plate);
            drive = true;
        } else {
            double sp = ch.set_point, ramp = ram_f32(seg, ch_::kRampLimit);
            bool have = true;
            if (state == r::mode::kConstantTemperature) {
                sp = ram_f32(seg, ch_::kTemperatureSetPoint);
            } else if (state == r::mode::kProfile) {
                const ProfileRun& run = profiles_[ram(seg, ch_::kProfileIndex) & 0x0F];
                const double g = ram_f32(seg, ch_::kGradientPosition);
                have = run.has_target;
                sp = run.tm0 + g * (run.tm1 - run.tm0);
                ramp = 0.0;  // the profile ramps by itself
            } else {
                sp = sensor_temp_[(state - r::mode::kFollowSensor) & 31];
                have = sp < kSpecial;
            }
            const double controlled = controlled_temperature(c);
            if (have && main < kSpecial) {
                drive = true;
                if (std::fabs(sp - ch.set_point) > 1e-6) {
                    ch.swing_open = true;
                    ch.swing_started = now_ms_;
                    ch.stable = false;
                    ch.stable_for = 0.0;
                }
                ch.set_point = sp;
                ch.target_point = approach(ch.target_point, sp, ramp > 0.0 ? ramp * dt : 0.0);
                const double tp = ch.target_point;
                // Object control: the plate target that holds the modelled object at the target.
                double tec_sp = tp;
                if (ram(seg, ch_::kControlTarget) == 1 && ch.model_init) {
                    const double r1 = ram_f32(seg, ch_::kModelR1), r2 = ram_f32(seg, ch_::kModelR2),
                                 r3 = ram_f32(seg, ch_::kModelR3), r5 = ram_f32(seg, ch_::kModelR5);
                    const double l = lid < kSpecial ? lid : ambient_,
                                 a = air < kSpecial ? air : ambient_;
                    tec_sp = tp + r1 * ((tp - hs) / r2 + (tp - l) / r3 + (tp - a) / r5);
                    const double pre = ram(seg, ch_::kPreEmphasis);
                    tec_sp += std::clamp(2.0 * (tp - ch.model_m), -pre, pre);
                }
                ch.tec_set_point = tec_sp;
                // PID on the plate with delay compensation and voltage-per-degree feed-forward.
                const double meas = main + ram_f32(seg, ch_::kSensorDelay) * ch.meas_rate;
                const double e = meas - tec_sp;
                const double kp = ram_f32(seg, ch_::kKp), ti = ram_f32(seg, ch_::kTi),
                             td = ram_f32(seg, ch_::kTd);
                const bool full = flags & 0x0080;
                const double ff = ram_f32(seg, ch_::kVoltsPerDegree) * (tec_sp - hs);
                double integral = ch.integral;
                const bool frozen = (flags & 0x0010) && std::fabs(e) > ram(seg, ch_::kAntiWindup);
                if (full && ti > 0.0 && !frozen) integral += kp * e * dt / ti;
                const double d = full ? kp * td * ch.meas_rate : 0.0;
                const double lo = heater ? vmin : vmin, hi = heater ? 0.0 : vmax;
                const double unsat = ff + kp * e + integral + d;
                if (!((unsat > hi && e > 0) || (unsat < lo && e < 0)))
                    ch.integral = std::clamp(integral, lo - hi, hi - lo);
                if (!full) ch.integral = 0.0;
                u = ff + kp * e + ch.integral + d;
                ch.prev_error = e;
                // Stability and swing time.
                const double crit = ram_f32(seg, ch_::kStableCriterion);
                if (std::fabs(controlled - sp) <= crit && std::fabs(tp - sp) < 1e-6) {
                    ch.stable_for += dt;
                    if (ch.stable_for >= ram(r::kSegSystem, r::sys::kStableDebounce)) {
                        ch.stable = true;
                        if (ch.swing_open) {
                            ch.swing_time = (now_ms_ - ch.swing_started) / 1000.0 - ch.stable_for;
                            ch.swing_open = false;
                        }
                    }
                } else {
                    ch.stable_for = 0.0;
                    ch.stable = false;
                }
            }
        }
    }
    ch.have_prev = main < kSpecial;
    if (!drive) {
        ch.integral = 0.0;
        ch.stable = false;
    }
    u = heater ? std::clamp(u, vmin, 0.0) : std::clamp(u, vmin, vmax);
    ch.output = drive ? u : 0.0;
    ch.running = drive;
    pl.set_demand(ch.output, drive ? ilim : 0.0, heater);
}

void Controller::run_auto_tune(int c, double t_s, double dt, double& u) {
    Channel& ch = channels_[c];
    const int seg = r::kSegChannel + c;
    const double temp = sensor_temp_[ram(seg, r::channel::kMainSensor) & 31];
    const double elapsed = t_s - ch.tune_since / 1000.0;
    auto window_stable = [&](double span_s) {
        ch.tune_win_min = std::min(ch.tune_win_min, temp);
        ch.tune_win_max = std::max(ch.tune_win_max, temp);
        if (t_s - ch.tune_win_start < span_s) return false;
        const bool ok = ch.tune_win_max - ch.tune_win_min < 0.08;
        ch.tune_win_min = 1e9, ch.tune_win_max = -1e9, ch.tune_win_start = t_s;
        return ok;
    };
    auto next = [&](int state) {
        ch.tune = state;
        ch.tune_since = t_s * 1000.0;
        ch.tune_win_min = 1e9, ch.tune_win_max = -1e9, ch.tune_win_start = t_s;
    };
    if (temp > kSpecial) {
        next(tune_state::kTimeout);
        ch.tuning = false;
        return;
    }
    const double d = ch.tune_vat / 2.0;
    const double bias = ch.tune_base_u - d;
    switch (ch.tune) {
        case tune_state::kStart:
            ch.tune_vat = std::fabs(ram_f32(seg, r::channel::kAutoTuneVoltage));
            if (!(ch.tune_vat > 0.0)) ch.tune_vat = 3.0;
            ch.tune_base_u = ch.running ? ch.output : 0.0;
            u = ch.tune_base_u;
            next(tune_state::kWaitStable);
            break;
        case tune_state::kWaitStable:
            u = ch.tune_base_u;
            if (window_stable(10.0) || elapsed > 300.0) {
                ch.tune_base_t = temp;
                next(tune_state::kRampUp);
            }
            break;
        case tune_state::kRampUp:
            u = ch.tune_base_u - ch.tune_vat;  // heat by the auto-tune voltage
            if (temp >= ch.tune_base_t + 1.0) {
                ch.tune_center = temp;
                ch.tune_sign = 1;
                ch.tune_cross.clear(), ch.tune_hi.clear(), ch.tune_lo.clear();
                ch.tune_peak_hi = temp, ch.tune_peak_lo = temp;
                ch.tune_cross.push_back(t_s);
                next(tune_state::kRelay);
            } else if (elapsed > 300.0) {
                next(tune_state::kTimeout);
                ch.tuning = false;
            }
            break;
        case tune_state::kRelay: {
            constexpr double eps = 0.02;
            ch.tune_peak_hi = std::max(ch.tune_peak_hi, temp);
            ch.tune_peak_lo = std::min(ch.tune_peak_lo, temp);
            if (ch.tune_sign < 0 && temp > ch.tune_center + eps) {
                ch.tune_sign = 1;
                ch.tune_cross.push_back(t_s);
                ch.tune_lo.push_back(ch.tune_peak_lo);
                ch.tune_peak_hi = temp;
            } else if (ch.tune_sign > 0 && temp < ch.tune_center - eps) {
                ch.tune_sign = -1;
                ch.tune_hi.push_back(ch.tune_peak_hi);
                ch.tune_peak_lo = temp;
            }
            u = bias + ch.tune_sign * d;
            if (ch.tune_cross.size() >= 6 && ch.tune_hi.size() >= 5 && ch.tune_lo.size() >= 5) {
                // The first cycle settles; the next four are measured.
                const double tu = (ch.tune_cross[5] - ch.tune_cross[1]) / 4.0;
                double hi = 0, lo = 0;
                for (int k = 1; k < 5; ++k) hi += ch.tune_hi[k], lo += ch.tune_lo[k];
                const double amplitude = std::max(1e-4, (hi - lo) / 8.0);
                ch.tu = static_cast<float>(tu);
                ch.ku = static_cast<float>(4.0 * d / (3.14159265358979 * amplitude));
                next(tune_state::kNewLevel);
            } else if (elapsed > 900.0) {
                next(tune_state::kTimeout);
                ch.tuning = false;
            }
            break;
        }
        case tune_state::kNewLevel:
            u = bias;
            if (window_stable(10.0) || elapsed > 300.0) {
                const double dt_level = temp - ch.tune_base_t;
                ch.vdt = std::fabs(dt_level) > 0.1
                             ? static_cast<float>((bias - ch.tune_base_u) / dt_level)
                             : 0.0f;
                next(tune_state::kDone);
                ch.tuning = false;
            }
            break;
        default:
            ch.tuning = false;
            break;
    }
    (void)dt;
}

void Controller::run_profiles(double dt) {
    for (int p = 0; p < r::kProfiles; ++p) {
        ProfileRun& run = profiles_[p];
        if (run.run_state == 2) {
            run.delay_s -= dt;
            if (run.delay_s <= 0.0) run.run_state = 1;
        }
        if (run.run_state != 1) continue;
        const int seg = r::kSegProfile + p;
        run.elapsed_s += dt;
        if (run.step > r::kProfileSteps - 1) {
            run.run_state = 0;
            continue;
        }
        const int s = run.step;
        const double tm0 = static_cast<std::int16_t>(ram(seg, r::profile::kTm0 + s)) * 0.01;
        const double tm1 = static_cast<std::int16_t>(ram(seg, r::profile::kTm1 + s)) * 0.01;
        const double ramp = ram(seg, r::profile::kRampRate + s) * 0.001;
        const int duration = ram(seg, r::profile::kDuration + s);
        const bool end_step = duration == 0 || duration >= r::profile::kDurationEnd;
        if (!run.holding) {
            run.tm0 = approach(run.tm0, tm0, ramp > 0.0 ? ramp * dt : 0.0);
            run.tm1 = approach(run.tm1, tm1, ramp > 0.0 ? ramp * dt : 0.0);
            if (run.tm0 == tm0 && run.tm1 == tm1) {
                if (end_step) {
                    run.run_state = 0;  // done; the channels hold the last target
                    continue;
                }
                run.holding = true;
                run.hold_left_s = duration * 0.5;
            }
            continue;
        }
        run.hold_left_s -= dt;
        if (run.hold_left_s > 0.0) continue;
        run.holding = false;
        const int first = ram(seg, r::profile::kRepeatSteps) & 0xFF;
        const int last = ram(seg, r::profile::kRepeatSteps) >> 8;
        const int count = ram(seg, r::profile::kRepeatCount);
        if (s == last && first <= last && count > 0) {
            ++run.cycles;
            if (run.cycles < count) {
                run.step = first;
                continue;
            }
        }
        run.step = s + 1;
    }
}

void Controller::run_fans(double dt) {
    for (int f = 0; f < r::kFans; ++f) {
        const int b = r::kFanRegisters * f;
        const int mode = ram(r::kSegFan, b + r::fan::kMode);
        const double target = ram_f32(r::kSegFan, b + r::fan::kTarget);
        const double kp = ram_f32(r::kSegFan, b + r::fan::kKp);
        const int hyst = ram(r::kSegFan, b + r::fan::kHysteresis);
        const double max_duty = std::min<int>(ram(r::kSegFan, b + r::fan::kMaxDuty), 10) * 0.1;
        const double t = sensor_temp_[ram(r::kSegFan, b + r::fan::kSensor) & 31];
        double duty;
        if (t > kSpecial) {
            duty = max_duty;     // fail safe
        } else if (mode == 3) {  // full when colder than the target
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
            duty = std::clamp(kp * (t - target) / 100.0, 0.0, max_duty);
        }
        fan_duty_[f] += (duty - fan_duty_[f]) * std::min(1.0, dt / 0.5);
        ram(r::kSegFan, b + r::fan::kDuty) =
            static_cast<std::uint16_t>(std::lround(fan_duty_[f] * 1000.0));
        const double rpm = fan_duty_[f] < 0.05 ? 0.0 : fan_duty_[f] * 4500.0 + noise(15.0);
        ram(r::kSegFan, b + r::fan::kSpeed) =
            static_cast<std::uint16_t>(std::max(0L, std::lround(rpm)));
    }
}

int Controller::lamp(int c) const {
    const int seg = r::kSegChannel + c;
    const std::uint16_t state = ram_[seg * kRegisters + r::channel::kMode];
    const bool enabled = (ram_[r::kSegSystem * kRegisters + r::sys::kChannelEnable] &
                          ram_[r::kSegBoard * kRegisters + r::board::kInstalledChannels] >> c) &
                         1;
    if (!enabled) return 0;
    if (state == r::mode::kShutdownA || state == r::mode::kShutdownB) return 3;
    if (state != r::mode::kOff && !is_run_mode(state)) return 3;
    const int chip = c / 3;
    if (driver_words_[chip * 2] & (1u << ((2 - c % 3) * 2))) return 3;
    if (!channels_[c].running) return 0;
    return channels_[c].stable ? 2 : 1;
}

// ---------------------------------------------------------------------------
// Live registers.

void Controller::refresh_live() {
    live_dirty_ = false;
    auto f32 = [&](int seg, int off, double v) { store_f32(seg, off, static_cast<float>(v)); };

    // Segment 00.
    const std::uint16_t installed = ram(r::kSegBoard, r::board::kInstalledChannels) & 0x3F;
    ram(0x00, r::kHardwareId.offset) = kHardwareId;
    ram(0x00, r::kNodeAddress.offset) = static_cast<std::uint16_t>(kShortId << 8 | node_);
    ram(0x00, r::kFirmwareVersion.offset) = app_version_;
    bool all_safe = true;
    for (int c = 0; c < r::kChannels; ++c) {
        const std::uint16_t m = ram(r::kSegChannel + c, r::channel::kMode);
        all_safe = all_safe && m != r::mode::kShutdownA && m != r::mode::kShutdownB;
    }
    std::uint16_t status = installed;
    if (!(driver_words_[0] | driver_words_[1]) && (installed & 0x07)) status |= 1u << 8;
    if (!(driver_words_[2] | driver_words_[3]) && (installed & 0x38)) status |= 1u << 9;
    status |= 1u << 10 | 1u << 11 | 1u << 13 | 1u << 14;
    if (all_safe) status |= 1u << 12;
    if (!(driver_words_[0] | driver_words_[1] | driver_words_[2] | driver_words_[3]))
        status |= 1u << 15;
    ram(0x00, r::kSystemStatus.offset) = status;
    std::uint16_t lamps = 0;
    for (int c = 0; c < r::kChannels; ++c) lamps |= static_cast<std::uint16_t>(lamp(c) << (2 * c));
    ram(0x00, r::kChannelLamps.offset) = lamps;
    ram(0x00, r::kChannelsOn.offset) = ram(r::kSegSystem, r::sys::kChannelEnable) & installed;
    for (int i = 0; i < 3; ++i)
        ram(0x00, r::kUuid.offset + i) =
            static_cast<std::uint16_t>(config_.uuid[2 * i] | config_.uuid[2 * i + 1] << 8);
    ram(0x00, r::kProfileStatusRecordSize.offset) = 2 * r::kProfileStatusRecordRegisters;
    for (int i = 0; i < 8; ++i) {
        const auto state_byte = [&](int p) {
            return static_cast<std::uint16_t>(profiles_[p].run_state & 0xFF);
        };
        ram(0x00, r::kProfileRunStates.offset + i) =
            static_cast<std::uint16_t>(state_byte(2 * i) | state_byte(2 * i + 1) << 8);
    }
    ram(0x00, r::kBootloaderVersion.offset) = config_.bootloader_version;
    ram(0x00, r::kChannelsPresent.offset) = installed;

    // Segment 01.
    ram(0x01, r::kDriverStatusAB.offset) = driver_words_[0];
    ram(0x01, r::kDriverStatusAB.offset + 1) = driver_words_[1];
    ram(0x01, r::kDriverStatusCD.offset) = driver_words_[2];
    ram(0x01, r::kDriverStatusCD.offset + 1) = driver_words_[3];
    int pid_ms = static_cast<std::int16_t>(ram(r::kSegSystem, r::sys::kPidInterval));
    if (pid_ms <= 0) pid_ms = 100;
    const double duty_us[16] = {8,     180, 28, 45, 3, 22, 35, 60, 420, last_eeprom_us_,
                                52000, 4,   15, 5,  0, 0};
    // Intervals that do not fit 16 bits read 65535 (the factory tools show 30:01 for the PID
    // tasks).
    const double interval_us[16] = {
        1000, pid_ms * 1000.0, pid_ms * 1000.0, 1000, 50, 10000, 5000, 50000, 25000, 0, 0,
        50,   pid_ms * 1000.0, 50000,           0,    0};
    for (int i = 0; i < 16; ++i) {
        const int jitter = static_cast<int>((steps_ * 2654435761u + i * 97u) % 7u) - 3;
        const double d = duty_us[i] > 0 ? duty_us[i] + jitter * (duty_us[i] > 50 ? 2 : 0) : 0;
        ram(0x01, r::kTaskTiming.offset + i) =
            static_cast<std::uint16_t>(std::clamp(d, 0.0, 65535.0));
        ram(0x01, r::kTaskTiming.offset + 16 + i) =
            static_cast<std::uint16_t>(std::clamp(interval_us[i], 0.0, 65535.0));
    }
    const int group = ram(r::kSegSystem, r::sys::kGroupMembers) & installed;
    double gmin = 1e9, gmax = -1e9, gsum = 0, gsp = 0;
    int gn = 0;
    for (int c = 0; c < r::kChannels; ++c) {
        if (!(group & (1 << c))) continue;
        const double t = controlled_temperature(c);
        if (t > kSpecial) continue;
        gmin = std::min(gmin, t), gmax = std::max(gmax, t), gsum += t;
        gsp += channels_[c].set_point;
        ++gn;
    }
    f32(0x01, r::kGroupUniformity.offset, gn ? gmax - gmin : 0.0);
    f32(0x01, r::kGroupAverage.offset, gn ? gsum / gn : 0.0);
    f32(0x01, r::kGroupSetPoint.offset, gn ? gsp / gn : 0.0);
    f32(0x01, r::kAdcTemperature.offset, sensor_temp_[r::kSensorCodeTAdc]);

    // Segment 02.
    for (int code = 0; code < r::kSensorCodeCount; ++code)
        f32(r::kSegSensorTemperatures, r::sensor_temperature_offset(code), sensor_temp_[code]);

    // Segments 04..09 and 0A.
    double total_power = 0.0, total_current = 0.0;
    for (int c = 0; c < r::kChannels; ++c) {
        const Channel& ch = channels_[c];
        const ThermalPlant& pl = plants_[c];
        const int cs = r::kSegChannel + c, as = r::kSegChannelAnalysis + c;
        const double hs = sensor_temp_[ram(cs, r::channel::kHeatSinkSensor) & 31];
        const double v = ch.running ? pl.volts : 0.0, i = ch.running ? pl.amps : 0.0;
        total_power += v * i;
        total_current += std::fabs(i);
        f32(as, r::analysis::kHeatSink, hs);
        f32(as, r::analysis::kSetPoint, ch.set_point);
        f32(as, r::analysis::kObject,
            ch.model_init ? ch.model_m : sensor_temp_[ram(cs, r::channel::kObjectSensor) & 31]);
        f32(as, r::analysis::kSwingTime, ch.swing_time);
        f32(as, r::analysis::kTecSetPoint, ch.tec_set_point);
        f32(as, r::analysis::kTecTemperature, sensor_temp_[ram(cs, r::channel::kMainSensor) & 31]);
        f32(as, r::analysis::kTargetPoint, ch.target_point);
        f32(as, r::analysis::kRamp,
            ram(cs, r::channel::kMode) == r::mode::kConstantTemperature
                ? ram_f32(cs, r::channel::kRampLimit)
                : 0.0f);
        f32(r::kSegLive, r::live::kVoltage + 2 * c, v + (ch.running ? noise(0.002) : 0.0));
        f32(r::kSegLive, r::live::kCurrent + 2 * c, i + (ch.running ? noise(0.001) : 0.0));
        f32(r::kSegLive, r::live::kTemperature + 2 * c, controlled_temperature(c));
        f32(r::kSegLive, r::live::kHeatSink + 2 * c, hs);
        ram(r::kSegLive, r::live::kTuneState + c) = static_cast<std::uint16_t>(ch.tune);
        f32(r::kSegLive, r::live::kTuneKu + 2 * c, ch.ku);
        f32(r::kSegLive, r::live::kTuneTu + 2 * c, ch.tu);
        f32(r::kSegLive, r::live::kTuneVdt + 2 * c, ch.vdt);
    }
    f32(r::kSegLive, r::live::kTMcu, sensor_temp_[r::kSensorCodeTMcu]);
    double supply_factor = ram_f32(r::kSegBoard, r::board::kSupplyCorrection);
    if (!(supply_factor > 0.0)) supply_factor = 1.0;
    f32(r::kSegLive, r::live::kSupplyVoltage,
        (24.0 - 0.02 * total_current) * supply_error_ * supply_factor);
    f32(r::kSegLive, r::live::kPower, total_power);
    for (int i = 0; i < r::kAnalogInputs; ++i)
        f32(r::kSegLive, r::live::kRawAnalog + 2 * i, std::min(analog_ohms_[i], 1e9));

    // Segment 0F: the running clock, the firmware status.
    const double clock = std::fmod(clock_base_ms_ + (now_ms_ - clock_set_at_), 4294967296.0);
    const auto clock_ms = static_cast<std::uint32_t>(clock);
    ram(r::kSegCommand, r::kClock.offset) = static_cast<std::uint16_t>(clock_ms & 0xFFFF);
    ram(r::kSegCommand, r::kClock.offset + 1) = static_cast<std::uint16_t>(clock_ms >> 16);

    // Segments 10, 11: profile run status.
    for (int p = 0; p < r::kProfiles; ++p) {
        const ProfileRun& run = profiles_[p];
        const auto a = r::profile_status_record(p + 1);
        f32(a.segment, a.offset + r::profile_status::kTm0, run.tm0);
        f32(a.segment, a.offset + r::profile_status::kTm1, run.tm1);
        ram(a.segment, a.offset + r::profile_status::kRunning) =
            static_cast<std::uint16_t>((run.step & 0xFF) << 8 | (run.run_state != 0 ? 1 : 0));
        ram(a.segment, a.offset + r::profile_status::kCycles) =
            static_cast<std::uint16_t>(run.cycles);
        const auto half = static_cast<std::uint32_t>(run.elapsed_s * 2.0);
        ram(a.segment, a.offset + r::profile_status::kElapsedHalfSeconds) =
            static_cast<std::uint16_t>(half & 0xFFFF);
        ram(a.segment, a.offset + r::profile_status::kElapsedHalfSeconds + 1) =
            static_cast<std::uint16_t>(half >> 16);
    }

    // GPIO inputs (GPIO 1 and 6 pulled high on the bench).
    ram(r::kSegSystem, r::sys::kGpioInputs) = 0x0021;
}

// ---------------------------------------------------------------------------
// Push lines (format in docs/sim.md).

void Controller::emit_push_header(std::vector<std::string>& pushed) {
    push_header_due_ = false;
    char buf[64];
    std::snprintf(buf, sizeof buf, ":(x%02X,%02X, Time_S", node_, push_word_ & 0x3F);
    std::string s = buf;
    auto add = [&](const char* fmt, int n) {
        std::snprintf(buf, sizeof buf, fmt, n);
        s += ',';
        s += buf;
    };
    static const char* kChannelFields[14] = {
        " CH%d_T",    " CH%d_MODEL", " CH%d_TGT", " CH%d_SP",    " CH%d_OBJ",
        " CH%d_LID",  " CH%d_STATE", " CH%d_V",   " CH%d_PLATE", " CH%d_HS",
        " CH%d_PROF", " CH%d_I",     " CH%d_P",   " CH%d_AMB"};
    for (int c = 0; c < r::kChannels; ++c)
        if (push_word_ & (1 << c))
            for (const char* f : kChannelFields) add(f, c + 1);
    if (push_word_ & r::push::kSystemTemperature) {
        s += ", T_MCU_C, T_AMB_C";
        for (int c = 1; c <= 6; ++c) add(" HS%d_C", c);
    }
    if (push_word_ & r::push::kSystemPower) {
        s += ", PSU_V, POWER_W";
        for (int c = 1; c <= 6; ++c) add(" P%d_W", c);
    }
    if (push_word_ & r::push::kAnalogTemperature) {
        for (int i = 1; i <= 8; ++i) add(" A%d_C", i);
        s += ", T_ADC_C";
        for (int i = 1; i <= 8; ++i) add(" E_ADC_%d", i);
    }
    if (push_word_ & r::push::kAnalogResistance)
        for (int i = 1; i <= 8; ++i) add(" A%d_OHM", i);
    if (push_word_ & r::push::kDigitalSensors)
        for (int i = 1; i <= 16; ++i) add(" D%d_C", i);
    if (push_word_ & r::push::kSwingDuration)
        for (int c = 1; c <= 6; ++c) add(" SWING%d_S", c);
    if (push_word_ & r::push::kTemperatureVoltage) {
        for (int c = 1; c <= 6; ++c) add(" T%d_C", c);
        for (int c = 1; c <= 6; ++c) add(" V%d_V", c);
    }
    s += ")\r\n";
    pushed.push_back(std::move(s));
}

void Controller::emit_push_data(std::vector<std::string>& pushed) {
    if (live_dirty_) refresh_live();
    char buf[64];
    std::snprintf(buf, sizeof buf, ":(x%02X,%u,%.3f", node_, push_seq_++,
                  (now_ms_ - push_origin_ms_) / 1000.0);
    std::string s = buf;
    s.reserve(1600);
    const double air = sensor_temp_[ram(r::kSegSystem, r::sys::kAmbientSensor) & 31];
    for (int c = 0; c < r::kChannels; ++c) {
        if (!(push_word_ & (1 << c))) continue;
        const int cs = r::kSegChannel + c;
        const Channel& ch = channels_[c];
        const ThermalPlant& pl = plants_[c];
        const double v = ch.running ? pl.volts : 0.0, i = ch.running ? pl.amps : 0.0;
        const bool profile = ram(cs, r::channel::kMode) == r::mode::kProfile;
        const ProfileRun& run = profiles_[ram(cs, r::channel::kProfileIndex) & 0x0F];
        const double g = ram_f32(cs, r::channel::kGradientPosition);
        append_f(s, controlled_temperature(c));
        append_f(s,
                 ch.model_init ? ch.model_m : sensor_temp_[ram(cs, r::channel::kMainSensor) & 31]);
        append_f(s, ch.target_point);
        append_f(s, ch.set_point);
        append_f(s, sensor_temp_[ram(cs, r::channel::kObjectSensor) & 31]);
        append_f(s, sensor_temp_[ram(cs, r::channel::kLidSensor) & 31]);
        s += ',';
        s += static_cast<char>('0' + lamp(c));
        append_f(s, v);
        append_f(s, sensor_temp_[ram(cs, r::channel::kMainSensor) & 31]);
        append_f(s, sensor_temp_[ram(cs, r::channel::kHeatSinkSensor) & 31]);
        append_f(s, profile && run.has_target ? run.tm0 + g * (run.tm1 - run.tm0) : 0.0);
        append_f(s, i);
        append_f(s, v * i);
        append_f(s, air);
    }
    if (push_word_ & r::push::kSystemTemperature) {
        append_f(s, sensor_temp_[r::kSensorCodeTMcu]);
        append_f(s, air);
        for (int c = 0; c < r::kChannels; ++c)
            append_f(s, ram_f32(r::kSegLive, r::live::kHeatSink + 2 * c));
    }
    if (push_word_ & r::push::kSystemPower) {
        append_f(s, ram_f32(r::kSegLive, r::live::kSupplyVoltage));
        append_f(s, ram_f32(r::kSegLive, r::live::kPower));
        for (int c = 0; c < r::kChannels; ++c)
            append_f(s, channels_[c].running ? plants_[c].electrical_power() : 0.0);
    }
    if (push_word_ & r::push::kAnalogTemperature) {
        for (int i = 0; i < r::kAnalogInputs; ++i) append_f(s, sensor_temp_[i]);
        append_f(s, sensor_temp_[r::kSensorCodeTAdc]);
        for (int i = 0; i < r::kAnalogInputs; ++i) {
            std::snprintf(buf, sizeof buf, ",%.0f", analog_raw_[i]);
            s += buf;
        }
    }
    if (push_word_ & r::push::kAnalogResistance)
        for (int i = 0; i < r::kAnalogInputs; ++i) append_f(s, std::min(analog_ohms_[i], 1e9));
    if (push_word_ & r::push::kDigitalSensors)
        for (int k = 0; k < r::kDigitalSensors; ++k)
            append_f(s, sensor_temp_[r::kSensorCodeFirstDigital + k]);
    if (push_word_ & r::push::kSwingDuration)
        for (int c = 0; c < r::kChannels; ++c) append_f(s, channels_[c].swing_time);
    if (push_word_ & r::push::kTemperatureVoltage) {
        for (int c = 0; c < r::kChannels; ++c) append_f(s, controlled_temperature(c));
        for (int c = 0; c < r::kChannels; ++c)
            append_f(s, channels_[c].running ? plants_[c].volts : 0.0);
    }
    s += ")\r\n";
    pushed.push_back(std::move(s));
}

}  // namespace kqr::sim
