#pragma once

// The physics behind one TEC channel: a TEC module between a plate and a heat
// sink, the heat sink cooled to the air (better with its fan running), and an
// object on the plate with the two-node model of the sample-modelling dialog.
//
// TEC (TEC model identification): R = P1 (Tc + Th + 546) / 600, I = (V - P2 (Th - Tc)) / R,
// heat into the plate Qc = 0.5 R I^2 - P3 (Tc + 273) I + (Th - Tc) / P4,
// heat into the sink Qh = V I - Qc (energy balance).
// Object (sample model identification): C1 dM/dt = sum_k (T_k - M) / R_k over plate, sink, lid,
// inner node (R4) and air (R5); C2 dN/dt = (M - N) / R4.

namespace kqr::sim {

struct TecParams {
    double r0 = 1.20;        // P1, electrical resistance at 27 C, ohm
    double seebeck = 0.055;  // P2, V/K
    double peltier = 0.055;  // P3, W/(A K)
    double rth = 0.60;       // P4, thermal resistance incl. pads, C/W
};

struct ObjectParams {
    double c1 = 0.42;    // J/C (0.1 g of water)
    double r1 = 40.0;    // plate - object, C/W
    double r2 = 2000.0;  // heat sink - object
    double r3 = 800.0;   // lid - object
    double r4 = 60.0;    // object - inner node
    double r5 = 1500.0;  // air - object
    double c2 = 0.5;     // inner node, J/C
};

struct PlantParams {
    TecParams tec;
    ObjectParams object;
    double plate_capacity = 22.5;    // J/C: 150 g of aluminium shared by six modules
    double sink_capacity = 270.0;    // J/C
    double sink_to_air_still = 1.6;  // C/W, fan stopped
    double sink_to_air_fan = 0.33;   // C/W, fan at full duty
};

class ThermalPlant {
  public:
    static constexpr double kStepSeconds = 0.01;  // fixed integration step

    PlantParams params;

    // State, C.
    double plate = 25.0;
    double sink = 25.0;
    double object = 25.0;
    double inner = 25.0;

    // Output of the driver as applied in the last step.
    double volts = 0.0;
    double amps = 0.0;

    void reset(double ambient);

    // The driver's demand: a voltage with a current limit (the driver lowers the
    // voltage so that |I| stays within the limit). Resistor-heater mode drives a
    // resistor of P1 ohm on the plate instead of the TEC.
    void set_demand(double volts_demand, double current_limit, bool heater_mode);

    // The supply's total limit: this channel may draw share (0..1) of its own limit.
    void set_supply_share(double share) { share_ = share; }
    // The voltage moves at most volts_per_step towards the demand each step (0: at once).
    void set_slew(double volts_per_step) { slew_ = volts_per_step; }
    // |I| that the present demand would draw within the channel's own limit.
    double expected_current() const;

    // Advances one fixed step.
    void step(double ambient, double lid, double fan_duty /* 0..1 */);

    double tec_resistance() const;
    double electrical_power() const { return volts * amps; }

  private:
    void apply_limit();
    double demand_ = 0.0;
    double applied_ = 0.0;  // the demand after the slew limit
    double limit_ = 10.0;
    double share_ = 1.0;
    double slew_ = 0.0;
    bool heater_ = false;
};

}  // namespace kqr::sim
