/*
 * Integrates one TEC channel in fixed 10 ms steps. The demand and limits first become an applied
 * voltage and current, then those drive the plate and sink heat balance by explicit Euler. The
 * object and inner node move by exponential relaxation. Settings persist across steps and resets.
 */
#include "sim/thermal_plant.h"

#include <algorithm>
#include <cmath>

namespace kqr::sim {

// Only temperatures, outputs and demand are reset. The current limit, mode, share, slew and
// applied voltage keep their values.
void ThermalPlant::reset(double ambient) {
    plate = sink = object = inner = ambient;
    volts = amps = 0.0;
    demand_ = 0.0;
}

void ThermalPlant::set_demand(double volts_demand, double current_limit, bool heater_mode) {
    demand_ = volts_demand;
    limit_ = std::max(0.0, current_limit);
    heater_ = heater_mode;
    if (limit_ == 0.0) applied_ = 0.0;  // off: a new start ramps from 0 V
}

double ThermalPlant::expected_current() const {
    if (limit_ == 0.0) return 0.0;
    // Slew and the supply share are ignored here, so this can exceed what apply_limit actually
    // lets through.
    const double r = heater_ ? params.tec.r0 : std::max(1e-3, tec_resistance());
    const double emf = heater_ ? 0.0 : params.tec.seebeck * (sink - plate);
    return std::min(limit_, std::fabs(demand_ - emf) / r);
}

double ThermalPlant::tec_resistance() const {
    // With plate and sink both at 27 C, (54 + 546) / 600 = 1, so R equals r0.
    return params.tec.r0 * (plate + sink + 546.0) / 600.0;
}

void ThermalPlant::apply_limit() {
    const double r = std::max(1e-3, tec_resistance());
    const double limit = limit_ * std::clamp(share_, 0.0, 1.0);
    if (slew_ > 0.0)
        applied_ = std::clamp(demand_, applied_ - slew_, applied_ + slew_);
    else
        applied_ = demand_;
    if (heater_) {
        volts = applied_;
        amps = volts / params.tec.r0;
        if (std::fabs(amps) > limit) {
            amps = std::copysign(limit, amps);
            volts = amps * params.tec.r0;
        }
        return;
    }
    const double back_emf = params.tec.seebeck * (sink - plate);
    volts = applied_;
    amps = (volts - back_emf) / r;
    if (std::fabs(amps) > limit) {
        amps = std::copysign(limit, amps);
        // Volts are recomputed from the clamped current so that I = (V - emf) / R still holds.
        volts = amps * r + back_emf;
    }
}

void ThermalPlant::step(double ambient, double lid, double fan_duty) {
    const double dt = kStepSeconds;
    // Applying the limit first means volts and amps describe the power used in this same step.
    apply_limit();
    const auto& tec = params.tec;
    const auto& ob = params.object;

    double q_plate;  // W into the plate from the module
    if (heater_) {
        q_plate = volts * amps + (sink - plate) / tec.rth;
    } else {
        const double r = std::max(1e-3, tec_resistance());
        q_plate =
            0.5 * r * amps * amps - tec.peltier * (plate + 273.0) * amps + (sink - plate) / tec.rth;
    }
    const double q_sink = volts * amps - q_plate;
    const double q_object = (plate - object) / ob.r1;  // plate to object

    const double duty = std::clamp(fan_duty, 0.0, 1.0);
    // Sink-to-air conductance is interpolated linearly in duty, from 1/1.6 W/C at rest to 1/0.33
    // W/C at full fan.
    const double g_air = 1.0 / params.sink_to_air_still +
                         duty * (1.0 / params.sink_to_air_fan - 1.0 / params.sink_to_air_still);

    const double new_plate = plate + dt * (q_plate - q_object) / params.plate_capacity;
    const double new_sink = sink + dt * (q_sink - (sink - ambient) * g_air) / params.sink_capacity;

    // The object: exponential steps of the two-node model, stable for any step.
    const double g = 1.0 / ob.r1 + 1.0 / ob.r2 + 1.0 / ob.r3 + 1.0 / ob.r4 + 1.0 / ob.r5;
    const double t_inf =
        (plate / ob.r1 + sink / ob.r2 + lid / ob.r3 + inner / ob.r4 + ambient / ob.r5) / g;
    const double a1 = 1.0 - std::exp(-dt * g / ob.c1);
    const double a2 = 1.0 - std::exp(-dt / (ob.r4 * ob.c2));
    object += a1 * (t_inf - object);
    inner += a2 * (object - inner);

    // Plate and sink are committed last because the object update above must see their old values.
    plate = new_plate;
    sink = new_sink;
}

}  // namespace kqr::sim
