// How good is the PID that the auto-tune finds? For each tuning rule, a fresh
// simulated controller runs the relay auto-tune on CH 1 through the Auto Tuning
// page's operations, the result is saved as "Save Setting" saves it, and the
// channel then takes a 20 C step up (25 -> 45 C) and back down in constant
// temperature mode. Printed per step: overshoot, settling time into +-0.4 C (2 %
// of the step) and the peak-to-peak swing over the last 60 s of the hold (a
// sustained oscillation shows there). The factory PID is the reference row.
// Then the loop's gain margin near each level: the factor on Kp at which a
// 0.5 C step no longer settles (noise off), found on fresh controllers. Below
// 1 the rule's own PID already limit-cycles there.
//
//   autotune_step_bench [hold seconds, default 300] [--no-noise]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "link/link.h"
#include "link/register_map.h"
#include "sim/bus.h"
#include "utility/app/ui_services.h"
#include "utility/pages/operation/operation_page.h"
#include "utility/pages/settings/auto_tuning_page.h"

namespace {

using namespace kqr;

constexpr double kLow = 25.0, kHigh = 45.0;
constexpr double kBand = 0.4;  // 2 % of the step
constexpr int kSampleMs = 100;
constexpr double kTailS = 60.0;
constexpr double kSteadySwing = 0.02;  // C: more than this over the tail is an oscillation

struct StepFigures {
    double overshoot = 0;   // C beyond the target, in the step's direction
    double settling_s = 0;  // last time outside the band, from the step
    double tail_swing = 0;  // peak to peak over the last kTailS seconds
    bool settled = false;
};

struct Bench {
    sim::Bus bus;
    sim::Controller& controller;
    sim::InProcessPort port{bus};
    sim::SimClock clock{bus};
    Link link{port, clock};
    ScriptedUi ui;

    explicit Bench(bool noise) : controller(bus.add(config(noise))) {
        port.open("sim");
        link.set_active_node(1);
    }

    static sim::ControllerConfig config(bool noise) {
        sim::ControllerConfig c;
        c.noise = noise;
        return c;
    }

    double temperature() {
        return controller.sensor_temperature(
            controller.reg(reg::kSegChannel, reg::channel::kMainSensor));
    }

    // Constant temperature on CH 1 through the Operation page, ramp fast enough to be a step.
    void set_target(double celsius) {
        OperationActions operation(link, ui, clock);
        operation.values.target = 0;
        operation.values.mode = OperationMode::ConstantTemperature;
        operation.values.temperature = celsius;
        operation.values.ramp_limit = 1000;
        operation.apply();
    }

    // Tunes CH 1 with a rule and saves the result; the tuning status at the end.
    int tune(int method, PidParameters& pid, double& ku, double& tu, double& vdt) {
        AutoTuneActions tuning(link, ui);
        tuning.values.method = method;
        if (!tuning.start()) return -1;
        for (int s = 0; s < 3600 && tuning.values.running; ++s) {
            clock.sleep_ms(1000);
            tuning.refresh();
        }
        const TuneRow& row = tuning.values.rows[0];
        pid = {row.kp, row.ti, row.td, row.sensor_delay};
        ku = row.ku;
        tu = row.tu;
        vdt = row.vdt;
        const int status = tuning.status(0);
        if (status == kTuneDone) tuning.save();
        return status;
    }

    // Writes a PID and Vdt to CH 1 as the Auto Tuning page's save does (without the EEPROM).
    bool set_pid(const PidParameters& pid, double vdt) {
        const float block[5] = {static_cast<float>(pid.kp), static_cast<float>(pid.ti),
                                static_cast<float>(pid.td), static_cast<float>(pid.sensor_delay),
                                static_cast<float>(vdt)};
        return link.modbus_write_multiple_reg(1, reg::kSegChannel, reg::channel::kKp, 10, block) !=
               0;
    }

    StepFigures step(double from, double to, int hold_s) {
        std::vector<double> samples;
        set_target(to);
        for (int t = 0; t < hold_s * 1000; t += kSampleMs) {
            bus.advance_ms(kSampleMs);
            samples.push_back(temperature());
        }
        StepFigures f;
        const double direction = to > from ? 1.0 : -1.0;
        int last_out = -1;
        for (std::size_t i = 0; i < samples.size(); ++i) {
            f.overshoot = std::max(f.overshoot, direction * (samples[i] - to));
            if (std::fabs(samples[i] - to) > kBand) last_out = static_cast<int>(i);
        }
        f.settled = last_out + 1 < static_cast<int>(samples.size());
        f.settling_s = (last_out + 1) * kSampleMs / 1000.0;
        const std::size_t tail = static_cast<std::size_t>(kTailS * 1000 / kSampleMs);
        const auto begin = samples.end() - static_cast<long>(std::min(tail, samples.size()));
        const auto [lo, hi] = std::minmax_element(begin, samples.end());
        f.tail_swing = *hi - *lo;
        return f;
    }
};

void print_step(const char* what, const StepFigures& f) {
    std::printf(
        "  %-10s overshoot %6.2f C (%5.1f %%)  settling %s%6.1f s  last-60s swing %5.3f C\n", what,
        f.overshoot, 100 * f.overshoot / (kHigh - kLow), f.settled ? " " : ">", f.settling_s,
        f.tail_swing);
}

void run_steps(Bench& b, int hold_s) {
    b.set_target(kLow);
    b.bus.advance_ms(120000);  // settle at the low level first
    print_step("25->45 C", b.step(kLow, kHigh, hold_s));
    print_step("45->25 C", b.step(kHigh, kLow, hold_s));
}

// True when CH 1 with the PID, its Kp scaled by factor, settles a 0.5 C step up from level.
bool settles(const PidParameters& pid, double vdt, double level, double factor) {
    Bench b(false);
    PidParameters scaled = pid;
    scaled.kp *= factor;
    if (!b.set_pid(scaled, vdt)) return false;
    b.set_target(level);
    b.bus.advance_ms(150000);
    return b.step(level, level + 0.5, 300).tail_swing < kSteadySwing;
}

// The Kp factor at which the loop near level starts to oscillate, to about 2 %.
double gain_margin(const PidParameters& pid, double vdt, double level) {
    double lo = 0.0, hi = 1.0;
    if (settles(pid, vdt, level, 1.0)) {
        lo = 1.0;
        for (hi = 2.0; hi <= 16.0 && settles(pid, vdt, level, hi); hi *= 2.0) lo = hi;
        if (hi > 16.0) return hi;
    }
    while (hi - lo > 0.02 * hi) {
        const double mid = (lo + hi) / 2.0;
        (settles(pid, vdt, level, mid) ? lo : hi) = mid;
    }
    return (lo + hi) / 2.0;
}

void print_margins(const PidParameters& pid, double vdt) {
    std::printf(
        "  gain margin (Kp factor to a sustained oscillation): %.2f at %.1f C, %.2f at %.1f C\n",
        gain_margin(pid, vdt, kLow), kLow + 0.5, gain_margin(pid, vdt, kHigh), kHigh + 0.5);
}

}  // namespace

int main(int argc, char** argv) {
    int hold_s = 300;
    bool noise = true;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--no-noise")
            noise = false;
        else
            hold_s = std::max(90, std::atoi(argv[i]));
    }
    std::printf("20 C steps on the simulated plant of CH 1, hold %d s, band +-%.1f C\n\n", hold_s,
                kBand);
    {
        Bench b(noise);
        std::printf("factory PID (Kp 1.5, Ti 12, Td 1.5)\n");
        run_steps(b, hold_s);
        print_margins({1.5, 12.0, 1.5, 0.5}, -0.18);
    }
    for (int method = 0; method < kTuningMethods; ++method) {
        Bench b(noise);
        PidParameters pid;
        double ku = 0, tu = 0, vdt = 0;
        const int status = b.tune(method, pid, ku, tu, vdt);
        std::printf(
            "\n%d %s: status %d, Ku %.3f V/C, Tu %.2f s, Vdt %.3f V/C -> Kp %.3f, Ti %.2f, "
            "Td %.3f, delay %.3f\n",
            method, kTuningMethodNames[method], status, ku, tu, vdt, pid.kp, pid.ti, pid.td,
            pid.sensor_delay);
        if (status != kTuneDone) continue;
        run_steps(b, hold_s);
        print_margins(pid, vdt);
    }
    return 0;
}
