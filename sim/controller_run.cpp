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

// Count for a divider ratio of one at gain index 0; measure_analog scales by it and sample_sensors
// divides by it again, so it cancels when the stored gains are one.
constexpr double kFullScale = 1.038 * 16777216.0;
// Time passed to drift_sensors on each sample.
constexpr double kSampleSeconds = 0.05;
constexpr std::uint16_t kPushPortUsb =
    2;  // 30:15: 0 TTL UART, 1 RS485, 2 USB CDC  // sensors are read every fifth 10 ms step
// ADC noise of one conversion: about 1 mK on a PT100 input at gain 64 after the
// factory filter's 12 conversions.
constexpr double kRawNoiseCounts = 90.0;
// refresh_status writes this as the hardware identity, and packs kShortId above the node, so node
// 5 reads 0x0605.
constexpr std::uint16_t kHardwareId = 0x0023;
constexpr std::uint8_t kShortId = 0x06;

double approach(double value, double target, double max_step) {
    if (max_step <= 0.0) return target;
    if (target > value) return std::min(target, value + max_step);
    return std::max(target, value - max_step);
}

}  // namespace

// Scales a draw from gauss_ by sigma; with noise off it returns exactly zero and draws nothing, so
// a run without noise does not advance rng_.
double Controller::noise(double sigma) {
    return config_.noise ? sigma * gauss_(rng_) : 0.0;
}

// ---------------------------------------------------------------------------
// Lifecycle.

void Controller::power_on(RunMode mode) {
    // Rebuilds the running state from stored settings: clears the volatile segments, reloads each
    // EEPROM page into RAM, resets channels, profiles and plants, then starts stored channel modes
    // and the power-on push in application mode.
    run_mode_ = mode;
    restarting_ = false;
    // Only the segments below the first EEPROM segment are cleared; page_to_ram then refills the
    // EEPROM-backed segments.
    std::fill(ram_.begin(), ram_.begin() + r::kFirstEepromSegment * kRegisters, 0);
    for (int page = 0; page < r::kEepromSegmentCount; ++page) page_to_ram(page);
    node_ = config_.node;
    const std::uint16_t stored = ram(r::kSegBoard, kNodeStoreOffset);
    // A stored node of 0 or above kMaxNode is ignored and the configured node stays.
    if (stored >= 1 && stored <= r::kMaxNode) node_ = static_cast<std::uint8_t>(stored);
    armed_unlock_ = -1;
    firmware_session_ = false;
    firmware_status_ = 0;
    push_word_ = 0;
    push_header_due_ = false;
    control_accum_ = 0.0;
    // Channel state is reset, but the auto-tune results and tune state survive a power-on.
    for (auto& ch : channels_) {
        const float ku = ch.ku, tu = ch.tu, vdt = ch.vdt;
        const int tune = ch.tune;
        ch = ChannelControl{};
        ch.ku = ku, ch.tu = tu, ch.vdt = vdt, ch.tune = tune;
    }
    for (auto& p : profiles_) p = ProfileRun{};
    for (auto& p : plants_) p.set_demand(0.0, 0.0, false);
    sample_sensors();  // the firmware reads its inputs before it starts the channels
    // Each stored mode word is read, then forced to Off, so channel_mode_command starts every
    // channel from Off; in the bootloader all channels stay off.
    for (int c = 0; c < r::kChannels; ++c) {
        const int seg = r::kSegChannel + c;
        const std::uint16_t code = ram(seg, r::channel::kMode);
        ram(seg, r::channel::kMode) = r::mode::kOff;
        // The operating setting stored as default runs from power-on.
        if (mode == RunMode::Application && is_run_mode(code)) channel_mode_command(c, code);
    }
    if (mode == RunMode::Application) {
        // The power-on push goes to the port that 30:15 names; only USB CDC (2) is this line.
        if (ram(r::kSegSystem, r::sys::kPowerOnPushPort) == kPushPortUsb)
            push_command(ram(r::kSegSystem, r::sys::kPowerOnPushControl));
        run_gpio();  // the pins have their levels from power-on
    }
    // Forces the next register read to rebuild the live values.
    live_dirty_ = true;
}

// Silences the controller for silence_ms; finish_restart_if_due later calls power_on with
// restart_into_.
void Controller::restart(RunMode mode, double silence_ms) {
    ++restarts_;
    restarting_ = true;
    restart_until_ = now_ms_ + silence_ms;
    // A bootloader request switches run_mode_ at once and comes back to the application after the
    // silence; any other mode takes effect only at that power-on.
    if (mode == RunMode::SystemBootloader) {
        run_mode_ = RunMode::SystemBootloader;
        restart_into_ = RunMode::Application;
    } else {
        restart_into_ = mode;
    }
    // Outputs and pushes stop at once and stay stopped until power_on runs.
    push_word_ = 0;
    for (auto& p : plants_) p.set_demand(0.0, 0.0, false);
    for (auto& ch : channels_) ch.running = false, ch.tuning = false;
    live_dirty_ = true;
}

void Controller::finish_restart_if_due() {
    // Called from advance, step10 and listening, so the restart ends at the first time check past
    // restart_until_.
    if (restarting_ && now_ms_ >= restart_until_) power_on(restart_into_);
}

bool Controller::listening() {
    // Checking first lets a query at the end of the silence see the controller back.
    finish_restart_if_due();
    return !restarting_;
}

void Controller::power_cycle() {
    for (auto& p : plants_) p.set_demand(0.0, 0.0, false);
    power_on(RunMode::Application);
}

void Controller::attach_analog(int input, AnalogAttachment attachment) {
    // Inputs outside 0..kAnalogInputs-1 are ignored.
    if (input < 0 || input >= r::kAnalogInputs) return;
    analog_[input].attachment = attachment;
}

// ---------------------------------------------------------------------------
// Time.

void Controller::advance(double ms, std::vector<std::string>& pushed) {
    // Steps run on an absolute 10 ms grid, so partial advances add up: advancing 25 ms from 0
    // steps at 10 and 20, and a further 7 ms steps at 30; negative ms counts as zero.
    const double end = now_ms_ + std::max(0.0, ms);
    for (;;) {
        const double next = static_cast<double>(steps_ + 1) * 10.0;
        if (next > end) break;
        now_ms_ = next;
        ++steps_;
        step10(pushed);
    }
    // Time may end between grid points; the next step still falls on the grid.
    now_ms_ = end;
    finish_restart_if_due();
}

void Controller::update_probe(Probe& probe, double dt) {
    // First-order lag: dividing t90 by ln 10 gives the time constant that covers 90 % of a step in
    // t90, floored at 1 ms; t90 of 2.3 s gives tau about 1 s, so a 10 ms step closes about 1 % of
    // the gap.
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
    // A source outside the listed cases reads the ambient temperature.
    return ambient_;
}

void Controller::step10(std::vector<std::string>& pushed) {
    // Physics always run; only the firmware work below is skipped while restarting or outside the
    // application.
    finish_restart_if_due();
    constexpr double dt = ThermalPlant::kStepSeconds;
    const bool app = !restarting_ && run_mode_ == RunMode::Application;

    // Order matters: environment, then supply sharing, then the plants, so the probes follow plant
    // temperatures of this step.
    run_environment(dt);
    share_supply();
    for (int c = 0; c < r::kChannels; ++c) plants_[c].step(ambient_, lid_, fan_speed_[c / 2]);
    for (auto& a : analog_) update_probe(a.probe, dt);
    for (auto& d : i2c_) update_probe(d.probe, dt);

    // Sensors are sampled on every fifth 10 ms step.
    if (steps_ % 5 == 0) sample_sensors();
    if (app) {
        // The PID interval is read as signed; zero or negative means 100 ms, and the rest is
        // clamped to 10..10000 ms.
        int interval = static_cast<std::int16_t>(ram(r::kSegSystem, r::sys::kPidInterval));
        if (interval <= 0) interval = 100;
        interval = std::clamp(interval, 10, 10000);
        control_accum_ += 10.0;
        if (control_accum_ >= interval) {
            // fmod keeps the remainder: with a 25 ms interval the sum reaches 30 on the third
            // step, control runs, and 5 ms carries over.
            control_accum_ = std::fmod(control_accum_, static_cast<double>(interval));
            control(interval / 1000.0);
        }
        run_profiles(dt);
        // Fans are updated every tenth step, with 0.1 s as their time step.
        if (steps_ % 10 == 0) run_fans(0.1);
        run_gpio();
        if (push_word_ != 0) {
            // The header goes out before any data line after the push word changes.
            if (push_header_due_) emit_push_header(pushed);
            // Period is base times count in ms, at least 10: base 100 and count 5 give one line
            // per 500 ms; non-positive values fall back to 100 and 1.
            int base = ram(r::kSegSystem, r::sys::kPushBasePeriod);
            if (base <= 0) base = 100;
            int count = ram(r::kSegSystem, r::sys::kPushInterval);
            if (count <= 0) count = 1;
            const double period = std::max(10.0, static_cast<double>(base) * count);
            push_accum_ += 10.0;
            if (push_accum_ >= period) {
                push_accum_ -= period;
                // If the accumulator is still a full period ahead, it is dropped so only one line
                // goes out per step.
                if (push_accum_ >= period) push_accum_ = 0.0;
                emit_push_data(pushed);
            }
        }
    }
    // Every step marks the live registers stale; refresh_live rebuilds them on demand.
    live_dirty_ = true;
}

// ---------------------------------------------------------------------------
// Sensors.

// Slow drift of every sensor (lead and junction effects): a random walk that returns to
// zero over ten minutes, a few millikelvin wide.
void Controller::drift_sensors(double dt) {
    // Mean-reverting random walk: each value decays over kTau while the kick size keeps its spread
    // near kSigma.
    constexpr double kTau = 600.0, kSigma = 0.003;
    // With dt 0.05 s the kick is 0.003 × sqrt(0.1/600), about 39 µK.
    const double kick = kSigma * std::sqrt(2.0 * dt / kTau);
    for (double& d : sensor_drift_) d += -d * dt / kTau + noise(kick);
}

// What hangs on input i and the raw ADC reading it gives, after the firmware's filter.
double Controller::measure_analog(int i, int gain_index, int filter_level) {
    // The factory sensor types are built once and shared by every call.
    static const std::vector<SensorType> truth = factory_analog_sensor_types();
    const AnalogInput& a = analog_[i];
    // The true pull-up resistance drifts with board temperature, while sample_sensors converts
    // with the stored one.
    const double rp_true = 16200.0 * (1.0 + 6e-6 * (board_ - 25.0));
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
            rs = type_resistance(truth[a.true_type].params, a.probe.element) * a.r_scale + a.cable;
            break;
    }
    // The sensor sits in parallel with the input's own open resistance; the floor keeps the
    // division finite.
    const double rpar = 1.0 / (1.0 / std::max(rs, 1e-6) + 1.0 / a.open_r);
    // Counts follow the divider ratio: a parallel resistance equal to the pull-up gives a ratio of
    // 0.5, then gain index, gain error and temperature coefficient scale it.
    double raw = kFullScale * (1 << gain_index) * a.gain_error * rpar / (rp_true + rpar) *
                 (1.0 + a.tco * (board_ - 25.0));
    // The converter's own noise, then the firmware's filter (30:14, samples averaged).
    // The firmware averages filter_level fast conversions (a few ms, far below the sensors'
    // own lag): the noise falls with the square root of the count.
    raw += noise(kRawNoiseCounts / std::sqrt(static_cast<double>(filter_level)));
    // Rounded and clamped to 24 bits; a full-scale reading is what sample_sensors treats as no
    // valid resistance.
    raw = std::clamp(std::round(raw), 0.0, 16777215.0);
    return raw;
}

void Controller::sample_sensors() {
    // ADC and MCU temperatures follow the board temperature; the codes between the analog inputs
    // and the digital sensors are marked not available.
    const double t_adc = board_ + noise(0.02);
    sensor_temp_[r::kSensorCodeTAdc] = t_adc;
    sensor_temp_[r::kSensorCodeTMcu] = board_ + 3.5 + noise(0.1);
    for (int code = 10; code < r::kSensorCodeFirstDigital; ++code)
        sensor_temp_[code] = r::kTempNotAvailable;

    const bool auto_comp = ram(r::kSegSystem, r::sys::kFlags) & r::sys::kFlagAutoCompensation;
    // Compensation uses the measured ADC temperature when the auto flag is set, otherwise the
    // stored temperature.
    const double comp_t =
        auto_comp ? t_adc : ram_f32(r::kSegSystem, r::sys::kCompensationTemperature);
    const double comp_ratio = ram_f32(r::kSegSystem, r::sys::kCompensationRatio);
    double gain_comp = ram_f32(r::kSegSystem, r::sys::kAdcGainCompensation);
    // The negated comparison also replaces NaN with 1.
    if (!(gain_comp > 0.0)) gain_comp = 1.0;
    const double rp_stored = ram_f32(r::kSegBoard, r::board::kPullUpResistor);
    const double tcr_stored =
        static_cast<std::int16_t>(ram(r::kSegBoard, r::board::kPullUpTempCoefficient)) * 1e-7;

    drift_sensors(kSampleSeconds);
    int level = ram(r::kSegSystem, r::sys::kFilterLevel);
    // Only 8, 16 and 24 are accepted; any other filter level averages 12 conversions.
    if (level != 8 && level != 16 && level != 24) level = 12;
    for (int i = 0; i < r::kAnalogInputs; ++i) {
        const int base = r::kAnalogInputRecordRegisters * i;
        const int type = ram(r::kSegAnalogInputs, base + r::analog_input::kType) & 0xFF;
        const int gain_index = ram(r::kSegAnalogInputs, base + r::analog_input::kGainIndex) & 7;
        const double cable =
            ram(r::kSegAnalogInputs, base + r::analog_input::kCableMilliohm) * 0.001;
        double ratio = ram_f32(r::kSegAnalogInputs, base + r::analog_input::kBaseRatio);
        // A zero, negative or NaN base ratio means 1.
        if (!(ratio > 0.0)) ratio = 1.0;

        const double raw = measure_analog(i, gain_index, level);
        analog_raw_[i] = raw;

        // The firmware's way back to ohms.
        const double tco = ram_f32(r::kSegBoard, r::board::kAdcTempCoefficients + 2 * i);
        const double comp = 1.0 + comp_ratio * tco * (comp_t - 25.0);
        double gain = ram_f32(r::kSegBoard, r::board::kAdcGains + 2 * i);
        if (!(gain > 0.0)) gain = 1.0;
        // Undoes compensation, full scale, gain index and both stored gains to get back the
        // divider ratio y.
        const double y = raw / comp / (kFullScale * (1 << gain_index) * gain * gain_comp);
        const double rp = rp_stored * (1.0 + tcr_stored * (t_adc - 25.0));
        const double open = ram_f32(r::kSegBoard, r::board::kOpenResistances + 2 * i);
        double ohms = 1e9;
        // Only a ratio strictly between 0 and 1 from an unsaturated reading is inverted; otherwise
        // ohms stays 1e9.
        if (raw < 16777215.0 && y < 1.0 && y > 0.0) {
            // Inverts the divider, then removes the open resistance in parallel: y 0.5 with 16200
            // Ω gives 16200 Ω, and with 1e9 Ω open about 16200.26 Ω; an unset or exceeded open
            // resistance gives 1e9.
            const double par = rp * y / (1.0 - y);
            ohms = (open > 0.0 && par < open) ? 1.0 / (1.0 / par - 1.0 / open) : 1e9;
        }
        analog_ohms_[i] = ohms;
        store_f32(r::kSegAnalogInputs, base + r::analog_input::kResistance,
                  static_cast<float>(std::min(ohms, 1e9)));

        double t;
        // Type is checked before the resistance limits, so unsupported types read not available
        // even when open or shorted.
        if (type > r::analog_input::kBuiltInThermistor) {
            t = r::kTempNotAvailable;
        } else if (ohms > 4.9e6) {
            t = r::kTempOpen;
        } else if (ohms < 1.0) {
            t = r::kTempShorted;
        } else {
            // Cable resistance is subtracted before the base ratio divides the rest.
            const double sensor = (ohms - cable) / ratio;
            if (type == r::analog_input::kBuiltInThermistor) {
                t = builtin_thermistor_temperature(sensor);
            } else {
                SensorParams p{};
                const auto at = r::analog_sensor_type(type);
                // Curve parameters start at offset 16 of the type record, two registers per float.
                for (int k = 0; k < r::kSensorTypeParameters; ++k)
                    p[k] = ram_f32(at.segment, at.offset + 16 + 2 * k);
                t = type_temperature(p, sensor);
                // A non-finite result or one outside -273..1000 is reported as open.
                if (!std::isfinite(t) || t < -273.0 || t > 1000.0) t = r::kTempOpen;
            }
        }
        // Drift is added only to real readings, so the special marker values stay exact.
        if (t < kSpecialTemperature) t += sensor_drift_[i];
        sensor_temp_[i] = t;
    }

    sample_digital();
}

// Digital sensors: the devices measure, the firmware runs each port's type script.
void Controller::sample_digital() {
    // Each device register 0 gets the reading in its own format: 25.3 °C gives 3238 on a TMP117
    // and 202 × 32 = 6464 on the other kind; drift comes from the digital code of the device's
    // position.
    for (auto& d : i2c_) {
        const double t = d.probe.element + noise(d.kind == I2cKind::Tmp117 ? 0.008 : 0.04) +
                         sensor_drift_[r::kSensorCodeFirstDigital + ((&d - i2c_.data()) & 15)];
        if (d.kind == I2cKind::Tmp117) {
            d.regs[0] =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(t / 0.0078125)));
        } else {
            d.regs[0] =
                static_cast<std::uint16_t>(static_cast<std::int16_t>(std::lround(t * 8.0) * 32));
        }
    }
    for (int k = 0; k < r::kDigitalSensors; ++k) {
        // Eight records per segment: k / 8 selects the segment and k % 8 the record.
        const int seg = r::kSegDigitalSensors + k / 8, base = r::kDigitalRecordRegisters * (k % 8);
        const int code = r::kSensorCodeFirstDigital + k;
        const int type = ram(seg, base + r::digital_sensor::kType) & 0xFF;
        // Low byte is the bus, high byte the address with bit 0 cleared.
        const std::uint16_t ba = ram(seg, base + r::digital_sensor::kBusAddress);
        if (type >= r::kDigitalSensorTypes) {
            sensor_temp_[code] = r::kTempNotAvailable;
            continue;
        }
        const I2cDevice* dev = nullptr;
        // If several devices match, the last one wins.
        for (const auto& d : i2c_)
            if (d.bus == (ba & 0xFF) && d.address == ((ba >> 8) & 0xFE)) dev = &d;
        // A missing or unplugged device reads open; a wrong type above reads not available.
        if (!dev || digital_unplugged_[k]) {
            sensor_temp_[code] = r::kTempOpen;
            continue;
        }
        // The type script's 40 registers unpack to 80 bytes, low byte first.
        std::uint8_t rec[80];
        const auto at = r::digital_sensor_type(type);
        for (int i = 0; i < 40; ++i) {
            rec[2 * i] = static_cast<std::uint8_t>(ram(at.segment, at.offset + i) & 0xFF);
            rec[2 * i + 1] = static_cast<std::uint8_t>(ram(at.segment, at.offset + i) >> 8);
        }
        // Device registers are read high byte first, two bytes per register, with the register
        // index wrapped to 16.
        auto read_bytes = [&](int reg_addr, int n, std::uint8_t* out) {
            for (int b = 0; b < n; ++b) {
                const std::uint16_t v = dev->regs[(reg_addr + b / 2) & 15];
                out[b] = static_cast<std::uint8_t>(b % 2 == 0 ? v >> 8 : v & 0xFF);
            }
        };
        // A width of 2 switches both the identity and the data read to their second address bytes.
        const int width = rec[46] == 2 ? 2 : 1;
        // When the identity check is on, one or two bytes are read and compared with the expected
        // value; a mismatch reads not available.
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
        // The raw bytes are kept in three registers, low byte first.
        for (int i = 0; i < 3; ++i)
            ram(seg, base + r::digital_sensor::kRawBytes + i) =
                static_cast<std::uint16_t>(raw[2 * i] | (raw[2 * i + 1] << 8));
        float ratio;
        // memcpy reads the float scale without aliasing the byte array.
        std::memcpy(&ratio, rec + 32, 4);
        // Two or more bytes give a signed 16-bit big-endian value, one byte a signed 8-bit value.
        const double value = n >= 2 ? static_cast<std::int16_t>(raw[0] << 8 | raw[1])
                                    : static_cast<std::int8_t>(raw[0]);
        // A zero or non-finite script scale makes the reading not available.
        if (ratio == 0.0f || !std::isfinite(ratio)) {
            sensor_temp_[code] = r::kTempNotAvailable;
            continue;
        }
        const double cal_ratio = ram_f32(seg, base + r::digital_sensor::kRatio);
        const double cal_offset = ram_f32(seg, base + r::digital_sensor::kOffset);
        // The reading is scaled by both the script scale and the calibration ratio, then offset.
        sensor_temp_[code] = value * ratio * cal_ratio + cal_offset;
    }
}

// ---------------------------------------------------------------------------
// Profiles.

void Controller::run_profiles(double dt) {
    // run_state 2 counts down a start delay, 1 runs and 0 is stopped; a run whose delay ends
    // starts in the same step.
    for (int p = 0; p < r::kProfiles; ++p) {
        ProfileRun& run = profiles_[p];
        if (run.run_state == 2) {
            run.delay_s -= dt;
            if (run.delay_s <= 0.0) run.run_state = 1;
        }
        if (run.run_state != 1) continue;
        const int seg = r::kSegProfile + p;
        run.elapsed_s += dt;
        // Stepping past the last step stops the run.
        if (run.step > r::kProfileSteps - 1) {
            run.run_state = 0;
            continue;
        }
        const int s = run.step;
        // End points are signed hundredths of a degree, ramp is thousandths per second, and
        // duration counts half seconds; 0 or kDurationEnd and above marks the end step.
        const double tm0 = static_cast<std::int16_t>(ram(seg, r::profile::kTm0 + s)) * 0.01;
        const double tm1 = static_cast<std::int16_t>(ram(seg, r::profile::kTm1 + s)) * 0.01;
        const double ramp = ram(seg, r::profile::kRampRate + s) * 0.001;
        const int duration = ram(seg, r::profile::kDuration + s);
        const bool end_step = duration == 0 || duration >= r::profile::kDurationEnd;
        if (!run.holding) {
            // A zero ramp gives approach a zero step, so both ends jump to the step targets at
            // once.
            run.tm0 = approach(run.tm0, tm0, ramp > 0.0 ? ramp * dt : 0.0);
            run.tm1 = approach(run.tm1, tm1, ramp > 0.0 ? ramp * dt : 0.0);
            // Exact comparison works because approach lands exactly on the target.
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
        // After the last repeated step the run goes back to the first until cycles reaches the
        // count: first 2, last 4 and count 3 run steps 2 to 4 three times.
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

// ---------------------------------------------------------------------------
// Live registers.

void Controller::refresh_live() {
    // The flag is cleared first; the three parts then rewrite the status, channel and run
    // registers.
    live_dirty_ = false;
    refresh_status();
    refresh_channels();
    refresh_runs();
}

// Segments 00 and 01: identity, status, lamps, driver words, task timing, group.
void Controller::refresh_status() {
    auto f32 = [&](int seg, int off, double v) { store_f32(seg, off, static_cast<float>(v)); };

    // Segment 00.
    const std::uint16_t installed = ram(r::kSegBoard, r::board::kInstalledChannels) & 0x3F;
    ram(r::kHardwareId.segment, r::kHardwareId.offset) = kHardwareId;
    ram(r::kNodeAddress.segment, r::kNodeAddress.offset) =
        static_cast<std::uint16_t>(kShortId << 8 | node_);
    ram(r::kFirmwareVersion.segment, r::kFirmwareVersion.offset) = app_version_;
    // The temperature-safe bit needs no channel in either shutdown mode.
    bool all_safe = true;
    for (int c = 0; c < r::kChannels; ++c) {
        const std::uint16_t m = ram(r::kSegChannel + c, r::channel::kMode);
        all_safe = all_safe && m != r::mode::kShutdownA && m != r::mode::kShutdownB;
    }
    // A failed channel supply shows as under-voltage lockout (bit 7) of its chip.
    std::array<std::uint16_t, 4> words = driver_words_;
    // Channels 0..2 report on the first word of the first chip, 3..5 on the first word of the
    // second.
    for (int c = 0; c < r::kChannels; ++c)
        if (supply_fault_[c]) words[(c / 3) * 2] |= driver_bit::kUnderVoltage;
    std::uint16_t status = installed;
    bool supply_ok = true;
    for (int c = 0; c < r::kChannels; ++c) {
        if (!supply_fault_[c]) continue;
        // Installed channels set the status bits; a failed supply clears that channel's bit and
        // the power-input bit.
        status &= static_cast<std::uint16_t>(~(1u << c));  // its voltage sensor
        supply_ok = false;
    }
    // A chip's driver bit needs both its words clear and at least one installed channel on it.
    if (!(words[0] | words[1]) && (installed & 0x07)) status |= status_bit::kDriver13;
    if (!(words[2] | words[3]) && (installed & 0x38)) status |= status_bit::kDriver46;
    status |= status_bit::kExtAdc | status_bit::kNvram | status_bit::kMosfetDriver;
    if (supply_ok) status |= status_bit::kPowerInput;
    if (all_safe) status |= status_bit::kTemperatureSafe;
    if (!(words[0] | words[1] | words[2] | words[3])) status |= status_bit::kGateEnabled;
    ram(r::kSystemStatus.segment, r::kSystemStatus.offset) = status;
    std::uint16_t lamps = 0;
    // Two lamp bits per channel, channel 0 in the lowest pair.
    for (int c = 0; c < r::kChannels; ++c) lamps |= static_cast<std::uint16_t>(lamp(c) << (2 * c));
    ram(r::kChannelLamps.segment, r::kChannelLamps.offset) = lamps;
    ram(r::kChannelsOn.segment, r::kChannelsOn.offset) =
        ram(r::kSegSystem, r::sys::kChannelEnable) & installed;
    // Six UUID bytes fill three registers, low byte first.
    for (int i = 0; i < 3; ++i)
        ram(r::kUuid.segment, r::kUuid.offset + i) =
            static_cast<std::uint16_t>(config_.uuid[2 * i] | config_.uuid[2 * i + 1] << 8);
    ram(r::kProfileStatusRecordSize.segment, r::kProfileStatusRecordSize.offset) =
        2 * r::kProfileStatusRecordRegisters;
    // Run states of two profiles share a register, the even profile in the low byte.
    for (int i = 0; i < 8; ++i) {
        const auto state_byte = [&](int p) {
            return static_cast<std::uint16_t>(profiles_[p].run_state & 0xFF);
        };
        ram(r::kProfileRunStates.segment, r::kProfileRunStates.offset + i) =
            static_cast<std::uint16_t>(state_byte(2 * i) | state_byte(2 * i + 1) << 8);
    }
    ram(r::kBootloaderVersion.segment, r::kBootloaderVersion.offset) = config_.bootloader_version;
    ram(r::kChannelsPresent.segment, r::kChannelsPresent.offset) = installed;

    // Segment 01.
    ram(r::kDriverStatusAB.segment, r::kDriverStatusAB.offset) = words[0];
    ram(r::kDriverStatusAB.segment, r::kDriverStatusAB.offset + 1) = words[1];
    ram(r::kDriverStatusCD.segment, r::kDriverStatusCD.offset) = words[2];
    ram(r::kDriverStatusCD.segment, r::kDriverStatusCD.offset + 1) = words[3];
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
        // A repeatable offset of -3..3 from the step count and task index; doubled only for
        // durations above 50 µs, and zero entries stay zero.
        const int jitter = static_cast<int>((steps_ * 2654435761u + i * 97u) % 7u) - 3;
        const double d = duty_us[i] > 0 ? duty_us[i] + jitter * (duty_us[i] > 50 ? 2 : 0) : 0;
        ram(r::kTaskTiming.segment, r::kTaskTiming.offset + i) =
            static_cast<std::uint16_t>(std::clamp(d, 0.0, 65535.0));
        ram(r::kTaskTiming.segment, r::kTaskTiming.offset + 16 + i) =
            static_cast<std::uint16_t>(std::clamp(interval_us[i], 0.0, 65535.0));
    }
    // Group statistics cover only installed group members whose temperature is not a special
    // marker; with none, all three read zero.
    const int group = ram(r::kSegSystem, r::sys::kGroupMembers) & installed;
    double gmin = 1e9, gmax = -1e9, gsum = 0, gsp = 0;
    int gn = 0;
    for (int c = 0; c < r::kChannels; ++c) {
        if (!(group & (1 << c))) continue;
        const double t = controlled_temperature(c);
        if (t > kSpecialTemperature) continue;
        gmin = std::min(gmin, t), gmax = std::max(gmax, t), gsum += t;
        gsp += channels_[c].set_point;
        ++gn;
    }
    f32(r::kGroupUniformity.segment, r::kGroupUniformity.offset, gn ? gmax - gmin : 0.0);
    f32(r::kGroupAverage.segment, r::kGroupAverage.offset, gn ? gsum / gn : 0.0);
    f32(r::kGroupSetPoint.segment, r::kGroupSetPoint.offset, gn ? gsp / gn : 0.0);
    f32(r::kAdcTemperature.segment, r::kAdcTemperature.offset, sensor_temp_[r::kSensorCodeTAdc]);
}

// Segments 02, 04..09 and 0A: sensors, channel analysis and live values.
void Controller::refresh_channels() {
    auto f32 = [&](int seg, int off, double v) { store_f32(seg, off, static_cast<float>(v)); };

    // Segment 02.
    for (int code = 0; code < r::kSensorCodeCount; ++code)
        f32(r::kSegSensorTemperatures, r::sensor_temperature_offset(code), sensor_temp_[code]);

    // Segments 04..09 and 0A.
    double total_power = 0.0, total_current = 0.0;
    for (int c = 0; c < r::kChannels; ++c) {
        const ChannelControl& ch = channels_[c];
        const ThermalPlant& pl = plants_[c];
        const int cs = r::kSegChannel + c, as = r::kSegChannelAnalysis + c;
        const double hs = sensor_temp_[ram(cs, r::channel::kHeatSinkSensor) & 31];
        // What a meter reads: an off TEC shows its Seebeck voltage and no current.
        const double v = pl.volts, i = pl.amps;
        total_power += v * i;
        total_current += std::fabs(i);
        f32(as, r::analysis::kHeatSink, hs);
        f32(as, r::analysis::kSetPoint, ch.set_point);
        // Shows the model's object estimate once the model is initialised, otherwise the object
        // sensor.
        f32(as, r::analysis::kObject,
            ch.model_init ? ch.object_estimate(channel_settings(c))
                          : sensor_temp_[ram(cs, r::channel::kObjectSensor) & 31]);
        f32(as, r::analysis::kSwingTime, ch.swing_time);
        f32(as, r::analysis::kTecSetPoint, ch.tec_set_point);
        f32(as, r::analysis::kTecTemperature, sensor_temp_[ram(cs, r::channel::kMainSensor) & 31]);
        f32(as, r::analysis::kTargetPoint, ch.target_point);
        // The ramp limit is shown only in constant-temperature mode.
        f32(as, r::analysis::kRamp,
            ram(cs, r::channel::kMode) == r::mode::kConstantTemperature
                ? ram_f32(cs, r::channel::kRampLimit)
                : 0.0f);
        f32(r::kSegLive, r::live::kVoltage + 2 * c, v + noise(0.002));
        // A stopped channel gets no current noise.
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
    // Supply sags 0.02 V per ampere of total current, so 5 A reads 23.9 V before the error and
    // correction factors.
    f32(r::kSegLive, r::live::kSupplyVoltage,
        (24.0 - 0.02 * total_current) * supply_error_ * supply_factor);
    f32(r::kSegLive, r::live::kPower, total_power);
    for (int i = 0; i < r::kAnalogInputs; ++i)
        f32(r::kSegLive, r::live::kRawAnalog + 2 * i, std::min(analog_ohms_[i], 1e9));
}

// Clock, profile run status, GPIO levels.
void Controller::refresh_runs() {
    auto f32 = [&](int seg, int off, double v) { store_f32(seg, off, static_cast<float>(v)); };

    // Segment 0F: the running clock, the firmware status.
    const double clock = std::fmod(clock_base_ms_ + (now_ms_ - clock_set_at_), 4294967296.0);
    const auto clock_ms = static_cast<std::uint32_t>(clock);
    ram(r::kSegCommand, r::kClock.offset) = static_cast<std::uint16_t>(clock_ms & 0xFFFF);
    ram(r::kSegCommand, r::kClock.offset + 1) = static_cast<std::uint16_t>(clock_ms >> 16);

    // Segments 10, 11: profile run status.
    for (int p = 0; p < r::kProfiles; ++p) {
        const ProfileRun& run = profiles_[p];
        // Status records are numbered from 1.
        const auto a = r::profile_status_record(p + 1);
        f32(a.segment, a.offset + r::profile_status::kTm0, run.tm0);
        f32(a.segment, a.offset + r::profile_status::kTm1, run.tm1);
        // Step in the high byte; the low bit is set for any nonzero state, delay included.
        ram(a.segment, a.offset + r::profile_status::kRunning) =
            static_cast<std::uint16_t>((run.step & 0xFF) << 8 | (run.run_state != 0 ? 1 : 0));
        ram(a.segment, a.offset + r::profile_status::kCycles) =
            static_cast<std::uint16_t>(run.cycles);
        // Elapsed time in half seconds as 32 bits over two registers, low word first.
        const auto half = static_cast<std::uint32_t>(run.elapsed_s * 2.0);
        ram(a.segment, a.offset + r::profile_status::kElapsedHalfSeconds) =
            static_cast<std::uint16_t>(half & 0xFFFF);
        ram(a.segment, a.offset + r::profile_status::kElapsedHalfSeconds + 1) =
            static_cast<std::uint16_t>(half >> 16);
    }

    // The level of every GPIO pin, inputs and outputs.
    ram(r::kSegSystem, r::sys::kGpioInputs) = gpio_levels_;
}

}  // namespace kqr::sim
