#pragma once

// TEC model identification: a quick estimate from datasheet values, and the
// fit of P1 (resistance at 27 C), P2 (Seebeck), P3 (Peltier per kelvin), P4
// (thermal resistance) and the plate sensor's delay to a one-channel push log,
// followed by the heat sink's thermal resistance and the voltage per degree.

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "utility/models/fit_observer.h"
#include "utility/models/push_log.h"

namespace kqr::models {

struct TecDatasheet {
    double hot_side = 27;  // C
    double dt_max = 58;    // C
    double qc_max = 182;   // W (not used by the estimate)
    double i_max = 13.5;   // A
    double v_max = 20.6;   // V
};
struct TecEstimate {
    std::array<double, 4> p{};        // P1..P4
    std::array<double, 4> minimum{};  // search bounds derived from them
    std::array<double, 4> maximum{};
};
TecEstimate estimate_from_datasheet(const TecDatasheet& sheet);

struct TecFitSettings {
    std::array<double, 4> minimum{1, 0.01, 0.01, 0.2};
    std::array<double, 4> maximum{5, 0.1, 0.1, 4};
    double delay_min = 0.5;  // s
    double delay_max = 6;
    double plate_weight = 150;  // g
    double plate_heat = 0.9;    // J/(g C)
    double sink_weight = 1800;
    double sink_heat = 0.9;
    int modules = 6;
    bool ignore_current = false;
};

struct TecFitResult {
    std::array<float, 4> p{};
    float delay = 0;
    double error = 0;  // the plate error of the best set
    double heatsink_rth = 0;
    double voltage_per_degree = 0;
    double ambient = 0;  // average
    bool current_used = false;
    bool stopped = false;
    // A set beat the start with a finite error; otherwise p and delay are the
    // start values, not a model.
    bool found = false;
    int phase = 0;  // 1 A, 2 B, 3 C: the phase whose best is shown
    // After refine_tec: the grid's error beside the refined one, and how well
    // P1-P4 and the delay are determined (error_spreads in refine.h: the
    // change, in each one's unit, that raises the error by 1 %; infinity:
    // not at all).
    bool refined = false;
    double grid_error = 0;
    std::array<double, 5> spread{};
};

class TecFitObserver : public FitObserver {
  public:
    // The best set so far (after each P2 value of the reference, now and then
    // with the engine, and at the end of each phase).
    virtual void show(const TecFitResult& /*best*/) {}
};

// Plate temperatures as the sensor with a t90 response `delay` (s) would
// have read them undone (delay > 0) or applied (delay < 0).
std::vector<float> compensate_plate(const std::vector<float>& plate, double dt, float delay);
// The same into out[0 .. n-1].
void compensate_plate(const float* plate, int n, double dt, float delay, float* out);

// The series one delay gives the error functions.
struct TecSeries {
    int n = 0;
    std::vector<float> tc;     // compensated plate
    std::vector<float> th;     // heat sink
    std::vector<float> volts;  // TEC voltage
    std::vector<float> amps;   // measured current
};
TecSeries tec_series(const TecLog& log, float delay);

// C: plate heat capacity per sample step and module, J/C.
float plate_step_capacity(const TecFitSettings& settings, double dt);

// Plate simulation error E and current error F; both stop as soon as they
// exceed `bound` and then return the partial sum.
double plate_error(const TecSeries& s, float c, float p1, float p2, float p3, float p4,
                   double bound);
double current_error(const TecSeries& s, float p1, float p2, double bound);

// Ambient values (a zero followed by a zero counts as 25) and whether the log
// carries current information.
struct TecAmbient {
    std::vector<float> ambient;
    double average = 0;
    bool current_used = false;
};
TecAmbient tec_ambient(const TecLog& log, bool ignore_current);

double heatsink_resistance(const TecLog& log, const TecSeries& s, const TecFitSettings& settings,
                           const TecAmbient& ambient, const std::array<float, 4>& p);
double voltage_per_degree(const std::array<float, 4>& p);

// The delays the search tries (0 is left out: the sensor compensation needs a lag).
std::vector<float> tec_delays(const TecFitSettings& settings);

// Why the settings' ranges cannot be searched ("" when they can): a minimum
// above its maximum, a bound beyond float, or no delay but 0.
std::string tec_range_problem(const TecFitSettings& settings);

// The whole fit ("Calculate model"); the log must hold at least 10 records.
// Settings with a range problem give a result that is not found.
TecFitResult fit_tec(const TecLog& log, const TecFitSettings& settings, FitMethod method,
                     TecFitObserver* observer = nullptr);

// Readies the engine for fits of `log` (ready_fit_engine), then fits the
// log's first records once with default bounds, so that a first real fit finds
// the code it runs, the tables it reads and the symbols it calls in place, as
// a later fit does (it otherwise takes about 1 ms more of 20). Some ms; loading
// a log calls it.
void ready_tec_fit(const TecLog& log);

// The plate error E of the formulas in double, for a delay on a continuum (the
// compensation made for exactly that delay, 0 for none), without early stop.
double plate_error_exact(const TecLog& log, double c, const std::array<double, 4>& p, double delay);

// Refines a found grid result in place: P1-P4 and the delay minimise E in
// double within the settings' bounds (refine.h); the heat-sink resistance and
// the voltage per degree follow the refined set. Stops with the observer,
// keeping the best set so far.
void refine_tec(const TecLog& log, const TecFitSettings& settings, TecFitResult& result,
                TecFitObserver* observer = nullptr);

// The text of the "EXPORT" file, CR LF line ends; `now` is local time.
std::string tec_export_text(const TecLog& log, const TecFitSettings& settings,
                            const TecFitResult& result, const std::tm& now);

}  // namespace kqr::models
