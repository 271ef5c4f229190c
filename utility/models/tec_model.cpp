/*
 * Fits a thermoelectric module model (P1 to P4 and a plate sensor delay) to a logged run, then
 * derives the heat sink's thermal resistance and a voltage per degree from the fitted set. fit_tec
 * checks the ranges and runs TecFit. If the log carries current, phase A first grids P1 and P2
 * against the current error and narrows their ranges. Phase B then grids every delay and P1 to P4
 * against the simulated plate error, and phase C searches a finer grid around the best set at its
 * delay. Each phase passes its best error so far to the error functions and the search engine as a
 * bound. refine_tec continues the result in double precision, and tec_export_text writes the set
 * and the log as text.
 */
#include "utility/models/tec_model.h"

#include <algorithm>
#include <cmath>

#include "link/text_helpers.h"
#include "utility/models/fit_engine.h"
#include "utility/models/fit_kernels.h"
#include "utility/models/model_text.h"
#include "utility/models/refine.h"

namespace kqr::models {

namespace {

// Any result with an error below this counts as found (see run), so it must exceed every error a
// real set can give.
constexpr double kStartError = 99999997952.0;  // 1e11 as a float holds it
constexpr int kDivisions = 24;                 // grid steps per range in phases A and B
constexpr int kFineDivisions = 16;             // phase C

// Rounds toward zero to a multiple of step: 1.11105 with step 0.01 gives 111 steps, about 1.11;
// negative values move up toward zero.
double truncate_to(double value, double step) {
    return std::trunc(value / step) * step;
}

// Predicted current for voltage v: the resistance comes from P1 scaled by a factor of both
// temperatures, and P2 acts on the hot-minus-cold difference.
float model_current(float p1, float p2, float tc, float th, float v) {
    return tec_current(v, p2, th - tc, tec_resistance(p1, tec_temperature_factor(tc, th)));
}

}  // namespace

// With the default sheet (27 C, dT 58, 13.5 A, 20.6 V), th is 300.15 K, P1 ≈
// 242.15·20.6/13.5/300.15 ≈ 1.231, P2 = P3 ≈ 0.0686 and P4 ≈ 34817/67342 ≈ 0.517. The bounds then
// become 1.10..4.92, 0.020..0.075 and 0.465..2.585.
TecEstimate estimate_from_datasheet(const TecDatasheet& sheet) {
    TecEstimate e;
    const double th = sheet.hot_side + 273.15;
    const double dt = sheet.dt_max, i = sheet.i_max, v = sheet.v_max;
    // A zero or negative voltage, current or absolute hot side leaves no estimate, so every
    // parameter becomes 1 and the bounds follow from that.
    if (v > 0 && i > 0 && th > 0) {
        e.p[0] = (th - dt) * v / i / th;
        e.p[1] = e.p[2] = v / th;
        e.p[3] = 2 * th * dt / ((th - dt) * v * i);
    } else {
        e.p = {1, 1, 1, 1};
    }
    e.minimum[0] = truncate_to(0.9 * e.p[0], 0.01);
    e.maximum[0] = truncate_to(4 * e.p[0], 0.01);
    for (int k = 1; k <= 2; ++k) {
        e.minimum[k] = truncate_to(0.3 * e.p[k], 0.001);
        e.maximum[k] = truncate_to(1.1 * e.p[k], 0.001);
    }
    e.minimum[3] = truncate_to(0.9 * e.p[3], 0.001);
    e.maximum[3] = truncate_to(5 * e.p[3], 0.001);
    return e;
}

// A zero delay copies the readings unchanged. Otherwise the magnitude sets the follow share per
// step, and the sign picks the direction passed to sensor_response.
void compensate_plate(const float* plate, int n, double dt, float delay, float* out) {
    if (n <= 0) return;
    if (delay == 0) {
        std::copy(plate, plate + n, out);
        return;
    }
    const auto share = static_cast<float>(sensor_follow_share(dt, std::fabs(delay)));
    sensor_response(plate, static_cast<std::size_t>(n), share, delay > 0, out);
}

// The result has the same length as the input; an empty input gives an empty output.
std::vector<float> compensate_plate(const std::vector<float>& plate, double dt, float delay) {
    std::vector<float> out(plate.size());
    compensate_plate(plate.data(), static_cast<int>(plate.size()), dt, delay, out.data());
    return out;
}

// Only the plate column is compensated. Sink, voltage and current are copied as logged, so each
// delay tried needs a new series.
TecSeries tec_series(const TecLog& log, float delay) {
    TecSeries s;
    s.n = log.size();
    s.tc = compensate_plate(log.plate, log.dt, delay);
    s.th = log.sink;
    s.volts = log.volts;
    s.amps = log.current;
    return s;
}

// The module count is clamped to at least 1, so zero or negative settings cannot divide by zero.
// With the defaults and dt = 1 s: 0.9·150/1/6 = 22.5 J/C.
float plate_step_capacity(const TecFitSettings& settings, double dt) {
    const int modules = std::max(settings.modules, 1);
    return static_cast<float>(settings.plate_heat * settings.plate_weight / dt / modules);
}

// Simulates the plate temperature w from the first compensated reading, step by step over records
// 1..n-2. Each step derives resistance, current and plate heat from the logged readings and the
// parameters. The squared gap between reading and simulation is summed. Because w carries forward,
// an early error shifts every later step. With fewer than three records the loop does not run and
// the error is 0.
double plate_error(const TecSeries& s, float c, float p1, float p2, float p3, float p4,
                   double bound) {
    // Conductance and the inverse capacity stand in for two divisions a step.
    const float g4 = 1.0f / p4;
    const float inverse_c = 1.0f / c;
    float w = s.tc[0];
    double e = 0;
    for (int k = 1; k <= s.n - 2; ++k) {
        const auto j = static_cast<std::size_t>(k);
        const float tc = s.tc[j], th = s.th[j];
        const float r = tec_resistance(p1, tec_temperature_factor(tc, th));
        const float i = tec_current(s.volts[j], p2, th - tc, r);
        const float q = tec_plate_heat(tec_joule(r, i), p3, tec_kelvin(tc), i, th - tc, g4);
        w = tec_plate_step(w, q, inverse_c);
        const float d = tc - w;
        e = e + static_cast<double>(d) * static_cast<double>(d);
        // Once the partial sum passes the caller's best, the candidate cannot win, so the
        // remaining steps are skipped.
        if (e > bound) return e;
    }
    return e;
}

// Sums the per-record miss between predicted and logged current over records 0..n-2; the next
// record's voltage also goes to tec_current_miss.
double current_error(const TecSeries& s, float p1, float p2, double bound) {
    double f = 0;
    for (int k = 0; k <= s.n - 2; ++k) {
        const auto j = static_cast<std::size_t>(k);
        const float i = model_current(p1, p2, s.tc[j], s.th[j], s.volts[j]);
        f = f + static_cast<double>(tec_current_miss(i, s.amps[j], s.volts[j + 1]));
        if (f > bound) return f;
    }
    return f;
}

// Only records 1..n-2 are patched and averaged. A zero there followed by a zero in the logged next
// record reads as 25 C. The current counts as carried when at least n/2 of those records are
// nonzero: with n = 10, 5 of the 8 records are needed.
TecAmbient tec_ambient(const TecLog& log, bool ignore_current) {
    TecAmbient a;
    a.ambient = log.ambient;
    const int n = log.size();
    double sum = 0;
    int with_current = 0;
    for (int k = 1; k <= n - 2; ++k) {
        const auto j = static_cast<std::size_t>(k);
        if (a.ambient[j] == 0 && log.ambient[j + 1] == 0) a.ambient[j] = 25;
        sum += a.ambient[j];
        if (log.current[j] != 0) ++with_current;
    }
    a.average = n > 2 ? sum / (n - 2) : 0;
    a.current_used = with_current >= n / 2 && !ignore_current;
    return a;
}

// For each record, u is the heat stored by the sink over one step. qh is electrical power minus
// the heat stored by the plate, scaled by the module count. The sink's rise over ambient divided
// by the net heat qh - u gives one estimate. The current is the logged one when carried, otherwise
// the modelled one.
double heatsink_resistance(const TecLog& log, const TecSeries& s, const TecFitSettings& settings,
                           const TecAmbient& ambient, const std::array<float, 4>& p) {
    const double cs = settings.sink_heat * settings.sink_weight / log.dt;
    const double c = plate_step_capacity(settings, log.dt);
    const int modules = std::max(settings.modules, 1);
    double sum = 0;
    int counted = 0;
    for (int k = 1; k <= s.n - 2; ++k) {
        const auto j = static_cast<std::size_t>(k);
        const double u = cs * (s.th[j + 1] - s.th[j]);
        const double current = ambient.current_used
                                   ? s.amps[j]
                                   : model_current(p[0], p[1], s.tc[j], s.th[j], s.volts[j]);
        const double plate = c * (s.tc[j + 1] - s.tc[j]);
        const double qh = (current * s.volts[j] - plate) * modules;
        // Skips records where the division would be by zero.
        if (qh == u) continue;
        const double x = (s.th[j] - ambient.ambient[j]) / (qh - u);
        // Only estimates between 0 and 10 enter the mean. With fewer than two of them, 10 is
        // returned.
        if (x > 0 && x < 10) {
            sum += x;
            ++counted;
        }
    }
    return counted >= 2 ? sum / counted : 10;
}

namespace {

// The negative voltage at which the plate's heat balance at `dt` below a 30 C
// hot side is closest to zero.
double balance_voltage(const std::array<float, 4>& p, double resistance, double dt) {
    // Scans 3000 voltages from -30 V up to -0.01 V. A strict less-than keeps the most negative
    // voltage on ties. If no balance falls below 1000, the result stays 0.
    double best_q = 1000, best_v = 0;
    for (int step = 0; step < 3000; ++step) {
        const double v = -30 + step * 0.01;
        // The plate dt above a 27 C hot side (the specified 300 K for Tc + 273).
        const double i = tec_current(v, p[1], -dt, resistance);
        const double q =
            std::fabs(tec_plate_heat(tec_joule(resistance, i), p[2], 300.0f, i, -dt, 1.0 / p[3]));
        if (q < best_q) {
            best_q = q;
            best_v = v;
        }
    }
    return best_v;
}

}  // namespace

double voltage_per_degree(const std::array<float, 4>& p) {
    // Averages the two balance voltages per degree. For example, v1 = -2 and v2 = -9 give
    // 0.5·(-0.15 + -0.2) = -0.175.
    const double v1 = balance_voltage(p, p[0] * 610.0 / 600.0, 10);
    const double v2 = balance_voltage(p, p[0] * 670.0 / 600.0, 60);
    return 0.5 * (v2 / 60 + v1 / 10);
}

// ---- The fit -----------------------------------------------------------------------

namespace {

// Holds one fit's working state. lo_ and hi_ keep the settings' bounds, while rlo_, rhi_ and step_
// are narrowed from phase to phase. best_ is the bound shared by the error functions and the
// engine. result_ collects the best set, the phase and the stop flag.
class TecFit {
  public:
    TecFit(const TecLog& log, const TecFitSettings& settings, FitMethod method,
           TecFitObserver& observer)
        : log_(log), settings_(settings), method_(method), observer_(observer) {
        for (int k = 0; k < 4; ++k) {
            lo_[k] = static_cast<float>(settings.minimum[k]);
            hi_[k] = static_cast<float>(settings.maximum[k]);
        }
        dmin_ = static_cast<float>(settings.delay_min);
        dmax_ = static_cast<float>(settings.delay_max);
        c_ = plate_step_capacity(settings, log.dt);
    }

    TecFitResult run();

  private:
    void phase_a();
    void phase_b();
    void phase_c();
    bool plate_search(const std::vector<float>& delays, const std::vector<float> (&axes)[4],
                      double progress_from, double progress_span);
    std::vector<std::int64_t> plate_seeds(const Grid& grid, const std::vector<float>& delays) const;
    // The share of the delay range reached, used for progress; a collapsed range counts as
    // finished.
    double delay_share(float d) const {
        return dmax_ > dmin_ ? (d - dmin_) / (dmax_ - dmin_) : 1.0;
    }
    // Keeps best_ equal to the reported error, so later candidates must beat this set.
    void accept(float d, float p1, float p2, float p3, float p4, double e) {
        best_ = e;
        result_.delay = d;
        result_.p = {p1, p2, p3, p4};
        result_.error = e;
    }

    const TecLog& log_;
    const TecFitSettings& settings_;
    FitMethod method_;
    TecFitObserver& observer_;
    float lo_[4], hi_[4];    // the dialog's bounds
    float rlo_[4], rhi_[4];  // the present ranges
    float step_[4];
    float dmin_, dmax_, c_;
    std::vector<float> delays_;
    double best_ = kStartError;
    TecFitResult result_;
};

// The result starts at the lower bounds, so an unfound fit reports those values, as the header
// says.
TecFitResult TecFit::run() {
    for (int k = 0; k < 4; ++k) {
        result_.p[static_cast<std::size_t>(k)] = lo_[k];
        rlo_[k] = lo_[k];
        rhi_[k] = hi_[k];
    }
    result_.delay = dmin_;
    result_.error = kStartError;
    delays_ = tec_delays(settings_);
    // Each range is split into 24 steps with a floor. Default P1: (5-1)/24 ≈ 0.167. Default P3:
    // 0.09/24 = 0.00375, raised to 0.01.
    step_[0] = std::max((hi_[0] - lo_[0]) / kDivisions, 0.001f);
    step_[1] = std::max((hi_[1] - lo_[1]) / kDivisions, 0.001f);
    step_[2] = std::max((hi_[2] - lo_[2]) / kDivisions, 0.01f);
    step_[3] = std::max((hi_[3] - lo_[3]) / kDivisions, 0.01f);

    const TecAmbient ambient = tec_ambient(log_, settings_.ignore_current);
    result_.ambient = ambient.average;
    result_.current_used = ambient.current_used;
    // Without logged current, phase B searches the full ranges.
    if (ambient.current_used) phase_a();
    observer_.progress(0.2);
    // Phase A's ±20 % windows may leave the bounds; for example, a P1 of 4.5 gives 5.4, which is
    // cut to 5.
    for (int k = 0; k < 4; ++k) {
        rlo_[k] = std::max(rlo_[k], lo_[k]);
        rhi_[k] = std::min(rhi_[k], hi_[k]);
    }
    phase_b();
    if (!result_.stopped) phase_c();

    // A zero delay would make the compensation a plain copy, so a small lag is used instead.
    float delay = result_.delay == 0 ? 0.0001f : result_.delay;
    const TecSeries s = tec_series(log_, delay);
    result_.heatsink_rth = heatsink_resistance(log_, s, settings_, ambient, result_.p);
    result_.voltage_per_degree = voltage_per_degree(result_.p);
    result_.found = result_.error < kStartError && std::isfinite(result_.error);
    observer_.progress(1.0);
    return result_;
}

// Grids delay × P1 × P2 against the current error, with P1 and P2 steps an eighth as wide. Those
// finer steps stay for phase B. Afterwards the ranges become ±20 % of the best P1 and P2, and
// best_ is reset because plate errors are not on the current error's scale.
void TecFit::phase_a() {
    result_.phase = 1;
    step_[0] /= 8;
    step_[1] /= 8;
    const std::vector<float> p1s = float_range(rlo_[0], rhi_[0], step_[0]);
    const std::vector<float> p2s = float_range(rlo_[1], rhi_[1], step_[1]);
    if (method_ == FitMethod::Reference) {
        for (float d : delays_) {
            const TecSeries s = tec_series(log_, d);
            for (float p1 : p1s)
                for (float p2 : p2s) {
                    const double f = current_error(s, p1, p2, best_);
                    if (f < best_) {
                        best_ = f;
                        result_.p[0] = p1;
                        result_.p[1] = p2;
                        result_.delay = d;
                    }
                }
            observer_.progress(0.2 * delay_share(d));
        }
    } else {
        std::vector<float> index;
        // The grid's first axis holds delay positions as floats, so a decoded digit indexes
        // delays_.
        for (std::size_t i = 0; i < delays_.size(); ++i) index.push_back(static_cast<float>(i));
        const TecCurrentKernel kernel(log_, delays_, Grid({index, p1s, p2s}));
        std::vector<std::int64_t> seeds;
        for (float i : index) {
            // One seed per delay: the grid point nearest the middle of the P1 and P2 axes.
            const float centre[3] = {i, p1s[p1s.size() / 2], p2s[p2s.size() / 2]};
            seeds.push_back(kernel.grid().nearest(centre));
        }
        // The specified search does not stop here; the window stays alive.
        const SearchOutcome o = parallel_search(
            kernel, best_, kernel.grid().outer_unit(),
            [&](double done) {
                observer_.keep_going();
                observer_.progress(0.2 * done);
                return true;
            },
            seeds);
        // A negative index means nothing beat the bound, so the start values remain.
        if (o.index >= 0) {
            int digits[3];
            kernel.grid().decode(o.index, digits);
            result_.delay = delays_[static_cast<std::size_t>(digits[0])];
            result_.p[0] = p1s[static_cast<std::size_t>(digits[1])];
            result_.p[1] = p2s[static_cast<std::size_t>(digits[2])];
        }
    }
    observer_.show(result_);
    rlo_[0] = 0.8f * result_.p[0];
    rhi_[0] = 1.2f * result_.p[0];
    // P3 has no estimate of its own yet, so its window is centred on P2's best.
    rlo_[1] = rlo_[2] = 0.8f * result_.p[1];
    rhi_[1] = rhi_[2] = 1.2f * result_.p[1];
    best_ = kStartError;
}

// Searches every delay over the current ranges, with progress moving from 0.2 to 0.7.
void TecFit::phase_b() {
    result_.phase = 2;
    std::vector<float> axes[4];
    for (int k = 0; k < 4; ++k) axes[k] = float_range(rlo_[k], rhi_[k], step_[k]);
    plate_search(delays_, axes, 0.2, 0.5);
}

// Each range becomes the best value ± one previous step, within bounds, in 16 parts with a floor.
// For example, P1 = 2.0 with step 0.0208 gives 1.979..2.021, and 0.0026 is raised to 0.005. best_
// is not reset, so only sets better than phase B's are taken.
void TecFit::phase_c() {
    result_.phase = 3;
    static constexpr float kMinStep[4] = {0.005f, 0.001f, 0.005f, 0.005f};
    std::vector<float> axes[4];
    for (int k = 0; k < 4; ++k) {
        const float best = result_.p[static_cast<std::size_t>(k)];
        rlo_[k] = std::max(best - step_[k], lo_[k]);
        rhi_[k] = std::min(best + step_[k], hi_[k]);
        step_[k] = std::max((rhi_[k] - rlo_[k]) / kFineDivisions, kMinStep[k]);
        axes[k] = float_range(rlo_[k], rhi_[k], step_[k]);
    }
    observer_.progress(0.7);
    const float delay = result_.delay == 0 ? 0.0001f : result_.delay;
    const float kept = result_.delay;
    plate_search({delay}, axes, 0.7, 0.3);
    // accept stored the substituted delay; the value from phase B is put back.
    result_.delay = kept;  // the delay stays what phase B found
}

// Candidates near the best so far (the seeds of the engine's bound): the best
// delay, P1 and P2, P3 as P2 when phase B starts from phase A, every P4.
std::vector<std::int64_t> TecFit::plate_seeds(const Grid& grid,
                                              const std::vector<float>& delays) const {
    // Finds the position in delays nearest the best delay so far; the first match wins ties.
    float delay_index = 0;
    for (std::size_t i = 0; i < delays.size(); ++i)
        if (std::fabs(delays[i] - result_.delay) <
            std::fabs(delays[static_cast<std::size_t>(delay_index)] - result_.delay))
            delay_index = static_cast<float>(i);
    const float p3 = result_.phase == 2 ? result_.p[1] : result_.p[2];
    std::vector<std::int64_t> seeds;
    // grid.axis(4) is the P4 axis, so every P4 value gets a seed.
    for (float p4 : grid.axis(4)) {
        const float target[5] = {delay_index, result_.p[0], result_.p[1], p3, p4};
        seeds.push_back(grid.nearest(target));
    }
    return seeds;
}

// Phases B and C: delays outermost, then P1..P4. False when stopped.
bool TecFit::plate_search(const std::vector<float>& delays, const std::vector<float> (&axes)[4],
                          double progress_from, double progress_span) {
    const bool per_p1 = delays.size() == 1;  // phase C moves the bar with P1
    if (method_ == FitMethod::Reference) {
        for (float d : delays) {
            const TecSeries s = tec_series(log_, d);
            for (float p1 : axes[0]) {
                // A stop is checked once per P1 value; the result keeps the best set found up to
                // then.
                if (!observer_.keep_going()) {
                    result_.stopped = true;
                    return false;
                }
                for (float p2 : axes[1]) {
                    bool improved = false;
                    for (float p3 : axes[2])
                        for (float p4 : axes[3]) {
                            const double e = plate_error(s, c_, p1, p2, p3, p4, best_);
                            if (e < best_) {
                                accept(d, p1, p2, p3, p4, e);
                                improved = true;
                            }
                        }
                    if (improved) observer_.show(result_);
                }
                // The range test avoids dividing by zero when P1's range is a single point.
                if (per_p1 && rhi_[0] > rlo_[0])
                    observer_.progress(progress_from +
                                       progress_span * (p1 - rlo_[0]) / (rhi_[0] - rlo_[0]));
            }
            if (!per_p1) observer_.progress(progress_from + progress_span * delay_share(d));
        }
        return true;
    }
    std::vector<float> index;
    for (std::size_t i = 0; i < delays.size(); ++i) index.push_back(static_cast<float>(i));
    const TecPlateKernel kernel(log_, delays, c_,
                                Grid({index, axes[0], axes[1], axes[2], axes[3]}));
    // The number of grid points sharing one delay and one P1 value.
    const std::int64_t unit =
        static_cast<std::int64_t>(axes[1].size() * axes[2].size() * axes[3].size());
    const SearchOutcome o = parallel_search(
        kernel, best_, unit,
        [&](double done) {
            observer_.progress(progress_from + progress_span * done);
            return observer_.keep_going();
        },
        plate_seeds(kernel.grid(), delays));
    // Only a point that beat best_ yields an index, so accept never worsens the result.
    if (o.index >= 0) {
        int digits[5];
        kernel.grid().decode(o.index, digits);
        accept(delays[static_cast<std::size_t>(digits[0])],
               axes[0][static_cast<std::size_t>(digits[1])],
               axes[1][static_cast<std::size_t>(digits[2])],
               axes[2][static_cast<std::size_t>(digits[3])],
               axes[3][static_cast<std::size_t>(digits[4])], o.error);
    }
    observer_.show(result_);
    result_.stopped = o.stopped;
    return !o.stopped;
}

}  // namespace

// The step is a tenth of the range, but at least 0.1. With the defaults, values run from 0.5 in
// steps of 0.55. A zero value is dropped.
std::vector<float> tec_delays(const TecFitSettings& settings) {
    const auto low = static_cast<float>(settings.delay_min);
    const auto high = static_cast<float>(settings.delay_max);
    std::vector<float> delays;
    for (float d : float_range(low, high, std::max((high - low) / 10, 0.1f)))
        if (d != 0) delays.push_back(d);
    return delays;
}

std::string tec_range_problem(const TecFitSettings& settings) {
    static const char* const names[] = {"P1", "P2", "P3", "P4"};
    for (std::size_t k = 0; k < 4; ++k) {
        std::string problem = range_problem(names[k], settings.minimum[k], settings.maximum[k]);
        if (!problem.empty()) return problem;
    }
    std::string problem = range_problem("Delay", settings.delay_min, settings.delay_max);
    if (problem.empty() && tec_delays(settings).empty())
        problem = format_text("Delay range %g:%g holds no delay but 0", settings.delay_min,
                              settings.delay_max);
    return problem;
}

TecFitResult fit_tec(const TecLog& log, const TecFitSettings& settings, FitMethod method,
                     TecFitObserver* observer) {
    // Bad ranges give a default result, whose found flag is false.
    if (!tec_range_problem(settings).empty()) return {};
    TecFitObserver quiet;
    TecFit fit(log, settings, method, observer ? *observer : quiet);
    return fit.run();
}

// The engine is readied for the full log length before the size check, so even short logs get it.
void ready_tec_fit(const TecLog& log) {
    ready_fit_engine(static_cast<std::size_t>(log.size()));
    // Long enough for every phase to run, short enough to cost a few ms.
    static constexpr std::size_t kRecords = 64;
    // Fewer than 10 records is below what fit_tec needs, so no warm-up fit runs.
    if (log.size() < 10) return;
    const auto first = [](const std::vector<float>& v) {
        return std::vector<float>(
            v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(v.size(), kRecords)));
    };
    TecLog head;
    head.node = log.node;
    head.channel = log.channel;
    head.dt = log.dt;
    head.volts = first(log.volts);
    head.plate = first(log.plate);
    head.sink = first(log.sink);
    head.profile = first(log.profile);
    head.current = first(log.current);
    head.ambient = first(log.ambient);
    // Runs with default bounds and the engine method; the result is discarded.
    fit_tec(head, TecFitSettings{}, FitMethod::Engine);
}

// ---- Refinement --------------------------------------------------------------------

namespace {

// Works like compensate_plate, but in double and with an unrounded follow share.
std::vector<double> compensate_exact(const std::vector<float>& plate, double dt, double delay) {
    std::vector<double> out(plate.begin(), plate.end());
    if (plate.empty() || delay == 0) return out;
    sensor_response(plate.data(), plate.size(), sensor_follow_share(dt, std::fabs(delay)),
                    delay > 0, out.data());
    return out;
}

}  // namespace

// Uses the same recurrence as plate_error over records 1..n-2, in double and without a bound. A
// zero delay leaves the plate readings uncompensated.
double plate_error_exact(const TecLog& log, double c, const std::array<double, 4>& p,
                         double delay) {
    const std::vector<double> tc = compensate_exact(log.plate, log.dt, delay);
    const int n = log.size();
    if (n < 3) return 0;
    const double g4 = 1 / p[3], inverse_c = 1 / c;
    double w = tc[0], e = 0;
    for (std::size_t k = 1; k + 2 <= static_cast<std::size_t>(n); ++k) {
        const double th = log.sink[k];
        const double r = tec_resistance(p[0], tec_temperature_factor(tc[k], th));
        const double i = tec_current(static_cast<double>(log.volts[k]), p[1], th - tc[k], r);
        w = tec_plate_step(
            w, tec_plate_heat(tec_joule(r, i), p[2], tec_kelvin(tc[k]), i, th - tc[k], g4),
            inverse_c);
        e += (tc[k] - w) * (tc[k] - w);
    }
    return e;
}

void refine_tec(const TecLog& log, const TecFitSettings& settings, TecFitResult& result,
                TecFitObserver* observer) {
    // An unfound result or a short log is left untouched.
    if (!result.found || log.size() < 10) return;
    TecFitObserver quiet;
    TecFitObserver& watch = observer ? *observer : quiet;
    const double c = plate_step_capacity(settings, log.dt);
    RefineProblem problem;
    // Five dimensions: P1..P4 and then the delay. The start is the grid result, and the first
    // steps are a 24th of each range and a tenth of the delay range.
    for (std::size_t k = 0; k < 4; ++k) {
        problem.start.push_back(result.p[k]);
        problem.low.push_back(settings.minimum[k]);
        problem.high.push_back(settings.maximum[k]);
        problem.step.push_back((settings.maximum[k] - settings.minimum[k]) / kDivisions);
    }
    problem.start.push_back(result.delay);
    problem.low.push_back(settings.delay_min);
    problem.high.push_back(settings.delay_max);
    problem.step.push_back((settings.delay_max - settings.delay_min) / 10);
    problem.error = [&](const std::vector<double>& x) {
        return plate_error_exact(log, c, {x[0], x[1], x[2], x[3]}, x[4]);
    };
    const RefineResult refined = refine_minimum(problem, watch, 0, 0.95);
    // grid_error keeps the float grid error for display beside the refined one.
    result.grid_error = result.error;
    result.refined = true;
    result.stopped = refined.stopped;
    // The grid set is re-scored in double, because its float error is not comparable with
    // refined.error. The refined set replaces it only when strictly better.
    if (refined.error < plate_error_exact(log, c,
                                          {result.p[0], result.p[1], result.p[2], result.p[3]},
                                          result.delay)) {
        for (std::size_t k = 0; k < 4; ++k) result.p[k] = static_cast<float>(refined.x[k]);
        result.delay = static_cast<float>(refined.x[4]);
        const TecAmbient ambient = tec_ambient(log, settings.ignore_current);
        const TecSeries s = tec_series(log, result.delay == 0 ? 0.0001f : result.delay);
        result.heatsink_rth = heatsink_resistance(log, s, settings, ambient, result.p);
        result.voltage_per_degree = voltage_per_degree(result.p);
    }
    // The error and spreads of the set as shown and exported.
    std::vector<double> x(result.p.begin(), result.p.end());
    x.push_back(result.delay);
    // p is stored as float, so the error is recomputed from the rounded values that are shown and
    // exported.
    result.error = problem.error(x);
    const std::vector<double> spreads = error_spreads(problem, x, result.error);
    // The spreads fill all five entries, in the same order as the problem's dimensions.
    std::copy(spreads.begin(), spreads.end(), result.spread.begin());
    watch.progress(1.0);
}

// ---- Export ------------------------------------------------------------------------

std::string tec_export_text(const TecLog& log, const TecFitSettings& settings,
                            const TecFitResult& result, const std::tm& now) {
    // Every line gets CR LF through line(). The data rows cover records 1..n-2, the same records
    // the error sums use.
    std::string text = "TEC model Generated using KQR utility\r\n\r\n";
    auto line = [&text](const std::string& s) { text += s + "\r\n"; };
    line(format_text("NODE %d ,channel %d, %s\n", log.node, log.channel,
                     calendar_text(now).c_str()));
    line(format_text("p1 (Resistance @ 27C ),%.3f,Ohm", result.p[0]));
    line(format_text("p2 (Seekbeck effect),%.3f,W/AK", result.p[1]));
    line(format_text("p3 (Peltier effect),%.3f,W/AK", result.p[2]));
    line(format_text("p4 (TEC Rth),%.3f,C/W", result.p[3]));
    line(format_text("Sample interval Timing(Step),%.3f,S", log.dt));
    line(format_text("Base plate sensor response delay (Tw0.9),%.3f,S", result.delay));
    line(format_text("Parallel  TEC,%d,Pcs", settings.modules));
    line(format_text("Weight of object plate,%.3f,g", settings.plate_weight));
    line(format_text("object  plate Heat capacity,%.3f,J/gC", settings.plate_heat));
    line(format_text("Weight of Heatsink,%.3f,g", settings.sink_weight));
    line(format_text("heatsink heat capacity,%.3f,J/gCS", settings.sink_heat));
    line(format_text("Heatsink to air  Rth,%.3f,C/W", result.heatsink_rth));
    line(format_text("air temperature,%.3f,C", result.ambient));
    // The average ambient is written as both the air temperature and the initial heat sink
    // temperature.
    line(format_text("Initial Heatsink temperature,%.3f,C", result.ambient));
    line("");
    line(
        "Logged TEC voltage,Logged object plate  sensor Temperature,Logged Heatsink sensor "
        "temperature,customized thermal profile,Logged Current");
    for (int k = 1; k <= log.size() - 2; ++k) {
        const auto j = static_cast<std::size_t>(k);
        line(format_text("%.3f,%.3f,%.3f,%.3f,%.3f", log.volts[j], log.plate[j], log.sink[j],
                         log.profile[j], log.current[j]));
    }
    return text;
}

}  // namespace kqr::models
