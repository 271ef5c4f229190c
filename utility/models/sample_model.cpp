/*
 * Builds the sample model's input series, computes its error and model output, and fits R1..R5, C2
 * and a sensor delay. fit_sample runs a float grid search, coarse to fine, with the delay fixed at
 * the middle of its range. refine_sample then minimises a double error over all seven values with
 * refine_minimum, starting from the grid result. Inside SampleFit, result_ holds the best set;
 * each search uses its error as the bound to beat and overwrites it on improvement.
 * object_model_text formats a result for export.
 */
#include "utility/models/sample_model.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "utility/models/fit_engine.h"
#include "utility/models/model_text.h"
#include "utility/models/refine.h"

namespace kqr::models {

std::vector<float> remove_sensor_delay(const std::vector<float>& object, double dt, float delay) {
    std::vector<float> d(object.size());
    // A zero delay uses a share of 1. Otherwise the share comes from dt and the delay's size, and
    // the delay's sign is passed on as sensor_response's flag.
    const float share =
        delay == 0 ? 1.0f : static_cast<float>(sensor_follow_share(dt, std::fabs(delay)));
    sensor_response(object.data(), object.size(), share, delay >= 0, d.data());
    return d;
}

SampleData sample_data(const SampleRecords& records, double dt, double c1, float delay) {
    SampleData d;
    d.plate = records.plate;
    d.sink = records.sink;
    d.lid = records.lid;
    d.ambient = records.ambient;
    // corrected is the object series passed through remove_sensor_delay; the other series are
    // copied unchanged.
    d.corrected = remove_sensor_delay(records.object, dt, delay);
    d.dt = dt;
    d.c1 = c1;
    return d;
}

namespace {

// One run of the model; calls step(i, M) for every record after the first
// and stops when it returns false.
template <typename Step>
void run_model(const SampleData& data, const std::array<float, kSampleParameters>& r, Step step) {
    // Factors are computed once per parameter set, and both m and node start at m0.
    const SampleFactors f = sample_factors(data, r[0], r[1], r[2], r[3], r[4], r[5]);
    float m = f.m0;
    float node = f.m0;
    const std::size_t n = data.plate.size();
    for (std::size_t i = 1; i < n; ++i) {
        // The inputs of record i - 1 give the model value at record i, so record 0 has no miss.
        sample_step(data.plate[i - 1], data.sink[i - 1], data.lid[i - 1], data.ambient[i - 1], f, m,
                    node);
        if (!step(i, m)) return;
    }
}

}  // namespace

float sample_error(const SampleData& data, const std::array<float, kSampleParameters>& r,
                   float bound) {
    // A non-positive R1..R4 scores twice the bound, so it never beats the set that gave the bound.
    if (r[0] <= 0 || r[1] <= 0 || r[2] <= 0 || r[3] <= 0) return 2 * bound;
    if (data.size() <= 1) return 0;
    // The run stops once the running error passes 1.1 × bound. The partial error returned is then
    // above the bound, so the set loses without a full run.
    const float limit = 1.1f * bound;
    float e = 0;
    run_model(data, r, [&](std::size_t i, float m) {
        e = e + sample_miss(data.corrected[i], m);
        return !(e > limit);
    });
    return e;
}

std::vector<float> sample_model_series(const SampleData& data,
                                       const std::array<float, kSampleParameters>& r) {
    std::vector<float> m(data.plate.size());
    if (m.empty()) return m;
    // Element 0 is m0 because run_model writes from index 1.
    m[0] = sample_factors(data, r[0], r[1], r[2], r[3], r[4], r[5]).m0;
    run_model(data, r, [&](std::size_t i, float value) {
        m[i] = value;
        return true;
    });
    return m;
}

// ---- The fit -----------------------------------------------------------------------

namespace {

using Params = std::array<float, kSampleParameters>;
using Axes = std::array<std::vector<float>, kSampleParameters>;

// Each refining axis is cut into about six steps across its window.
constexpr int kRefineDivisions = 6;
// No axis step, coarse or refining, is below 0.01.
constexpr float kMinStep = 0.01f;

class SampleFit {
  public:
    SampleFit(const SampleData& data, const SampleFitSettings& settings, FitMethod method,
              SampleFitObserver& observer)
        : data_(data), method_(method), observer_(observer), scan_step_(settings.scan_step) {
        for (int k = 0; k < kSampleParameters; ++k) {
            lo_[k] = static_cast<float>(settings.minimum[static_cast<std::size_t>(k)]);
            hi_[k] = static_cast<float>(settings.maximum[static_cast<std::size_t>(k)]);
        }
    }

    SampleFitResult run(float delay);

  private:
    bool coarse_pass(int pass, Params& steps);
    bool refine(float divide_by, float times, const Params& steps);
    // One nested search over the axes; false when stopped.
    bool search(const Axes& axes, double progress_from, double progress_span, bool r1_progress);

    const SampleData& data_;
    FitMethod method_;
    SampleFitObserver& observer_;
    int scan_step_;
    float lo_[kSampleParameters], hi_[kSampleParameters];
    SampleFitResult result_;
};

SampleFitResult SampleFit::run(float delay) {
    result_.delay = delay;
    result_.records = data_.size();
    // The search begins from the lower bounds. found stays false until some grid point beats their
    // error.
    for (int k = 0; k < kSampleParameters; ++k) result_.r[static_cast<std::size_t>(k)] = lo_[k];
    result_.error = sample_error(data_, result_.r, 1000000.0f);
    observer_.show(result_);

    Params steps{};
    bool finished = true;
    // A pass that is stopped ends the coarse passes and skips the refining stages.
    for (int pass = 0; pass < 3 && finished; ++pass) finished = coarse_pass(pass, steps);
    if (finished) {
        // Half-widths of the four stages: the last pass's steps x2, x1, /5, /7.
        static constexpr float kTimes[4] = {2, 1, 1, 1};
        static constexpr float kDivide[4] = {1, 1, 5, 7};
        static constexpr double kAfter[3] = {0.7, 0.8, 0.9};
        for (int stage = 0; stage < 4; ++stage) {
            if (!refine(kDivide[stage], kTimes[stage], steps)) break;
            if (stage < 3) observer_.progress(kAfter[stage]);
            observer_.show(result_);
            // The observer is polled only after stages 0 and 2; the searches inside also poll it.
            if ((stage == 0 || stage == 2) && !observer_.keep_going()) {
                result_.stopped = true;
                break;
            }
        }
    }
    // A non-finite best error counts as no model found.
    result_.found = result_.found && std::isfinite(result_.error);
    observer_.progress(1.0);
    return result_;
}

bool SampleFit::coarse_pass(int pass, Params& steps) {
    // Divisions per axis, one more with each pass. With scan_step 4 on pass 0, q = 10: an R1 range
    // of 0..30 gives step 30 / 10 / 3 = 1, because R1's step is divided by 3.
    const int q = scan_step_ + 6 + pass;
    Axes axes;
    for (int k = 0; k < kSampleParameters; ++k) {
        float step = (hi_[k] - lo_[k]) / static_cast<float>(q);
        if (k == 0) step /= 3;
        steps[static_cast<std::size_t>(k)] = std::max(step, kMinStep);
        axes[static_cast<std::size_t>(k)] =
            float_range(lo_[k], hi_[k], steps[static_cast<std::size_t>(k)]);
    }
    // Pass p reports progress over [0.2p, 0.2p + 0.1].
    return search(axes, 0.2 * pass, 0.1, true);
}

bool SampleFit::refine(float divide_by, float times, const Params& steps) {
    Axes axes;
    for (int k = 0; k < kSampleParameters; ++k) {
        const auto j = static_cast<std::size_t>(k);
        // With a step of 3 in stage 2 (×1, /5), half is 0.6. The window is [r - 0.6, r + 0.6],
        // clipped to the bounds, and its step is 1.2 / 6 = 0.2.
        const float half = steps[j] * times / divide_by;
        const float low = std::max(result_.r[j] - half, lo_[k]);
        const float high = std::min(result_.r[j] + half, hi_[k]);
        const float step = std::max((high - low) / kRefineDivisions, kMinStep);
        axes[j] = float_range(low, high, step);
    }
    // A span of 0 with r1_progress false reports no progress inside refining stages.
    return search(axes, 0, 0, false);
}

bool SampleFit::search(const Axes& axes, double progress_from, double progress_span,
                       bool r1_progress) {
    const float r1_lo = lo_[0], r1_hi = hi_[0];
    // The reference method walks the grid serially. A strict < keeps the earliest of equal errors,
    // and passing the best error as the bound lets sample_error stop early.
    if (method_ == FitMethod::Reference) {
        Params r{};
        for (float r1 : axes[0]) {
            r[0] = r1;
            if (r1_progress && r1_hi != r1_lo)
                observer_.progress(progress_from + progress_span * (r1 - r1_lo) / (r1_hi - r1_lo));
            for (float r2 : axes[1]) {
                r[1] = r2;
                for (float r3 : axes[2]) {
                    r[2] = r3;
                    // Polled once per (R1, R2, R3) combination, before the three inner axes.
                    if (!observer_.keep_going()) {
                        result_.stopped = true;
                        return false;
                    }
                    for (float r4 : axes[3])
                        for (float r5 : axes[4])
                            for (float c2 : axes[5]) {
                                r[3] = r4;
                                r[4] = r5;
                                r[5] = c2;
                                const float e = sample_error(data_, r, result_.error);
                                if (e < result_.error) {
                                    result_.error = e;
                                    result_.r = r;
                                    result_.found = true;
                                    observer_.show(result_);
                                }
                            }
                }
            }
        }
        return true;
    }
    const SampleKernel kernel(data_, Grid({axes[0], axes[1], axes[2], axes[3], axes[4], axes[5]}));
    // One work unit is the product of the three innermost axis sizes.
    const std::int64_t unit =
        static_cast<std::int64_t>(axes[3].size() * axes[4].size() * axes[5].size());
    const SearchOutcome o = parallel_search(kernel, result_.error, unit, [&](double done) {
        if (r1_progress && r1_hi != r1_lo) observer_.progress(progress_from + progress_span * done);
        return observer_.keep_going();
    });
    // A non-negative index means a grid point beat the error passed in. decode turns it into one
    // position per axis.
    if (o.index >= 0) {
        int digits[kSampleParameters];
        kernel.grid().decode(o.index, digits);
        for (int k = 0; k < kSampleParameters; ++k)
            result_.r[static_cast<std::size_t>(k)] =
                axes[static_cast<std::size_t>(k)][static_cast<std::size_t>(digits[k])];
        result_.error = static_cast<float>(o.error);
        result_.found = true;
        observer_.show(result_);
    }
    result_.stopped = o.stopped;
    return !o.stopped;
}

}  // namespace

std::string sample_range_problem(const SampleFitSettings& settings) {
    static const char* const names[] = {"R1", "R2", "R3", "R4", "R5", "C2"};
    for (std::size_t k = 0; k < kSampleParameters; ++k) {
        // Reports the first problem in the order R1..C2, and the delay range is checked last.
        std::string problem = range_problem(names[k], settings.minimum[k], settings.maximum[k]);
        if (!problem.empty()) return problem;
    }
    return range_problem("Delay", settings.delay_min, settings.delay_max);
}

SampleFitResult fit_sample(const SampleRecords& records, double dt,
                           const SampleFitSettings& settings, FitMethod method,
                           SampleFitObserver* observer) {
    // An invalid range gives a default-constructed result without running any search.
    if (!sample_range_problem(settings).empty()) return {};
    const double c1 = settings.weight * settings.specific_heat;
    // The grid runs at a fixed delay, the middle of its range; only refine_sample moves the delay.
    const float delay = static_cast<float>((settings.delay_min + settings.delay_max) / 2);
    const SampleData data = sample_data(records, dt, c1, delay);
    SampleFitObserver quiet;
    // Without an observer, a local default one is used.
    SampleFit fit(data, settings, method, observer ? *observer : quiet);
    return fit.run(delay);
}

double sample_error_exact(const SampleRecords& records, double dt, double c1,
                          const std::array<double, kSampleParameters>& r, double delay) {
    // Infinity instead of a bound lets refine_minimum rank such a point worse than any other.
    // There is no early cut, so the sum is always complete.
    if (r[0] <= 0 || r[1] <= 0 || r[2] <= 0 || r[3] <= 0)
        return std::numeric_limits<double>::infinity();
    const std::size_t n = records.plate.size();
    if (n <= 1) return 0;
    const double share = delay == 0 ? 1.0 : sensor_follow_share(dt, std::fabs(delay));
    std::vector<double> d(n);
    sensor_response(records.object.data(), n, share, delay >= 0, d.data());
    const SampleFactorsOf<double> f =
        sample_factors_of(r[0], r[1], r[2], r[3], r[4], r[5], dt, c1, records.plate[0],
                          records.sink[0], records.lid[0], records.ambient[0]);
    double m = f.m0, node = f.m0, e = 0;
    for (std::size_t i = 1; i < n; ++i) {
        sample_step(records.plate[i - 1], records.sink[i - 1], records.lid[i - 1],
                    records.ambient[i - 1], f, m, node);
        e += sample_miss(d[i], m);
    }
    return e;
}

void refine_sample(const SampleRecords& records, double dt, const SampleFitSettings& settings,
                   SampleFitResult& result, SampleFitObserver* observer) {
    // Refinement needs a grid result and at least ten records.
    if (!result.found || records.size() < 10) return;
    SampleFitObserver quiet;
    SampleFitObserver& watch = observer ? *observer : quiet;
    const double c1 = settings.weight * settings.specific_heat;
    RefineProblem problem;
    for (std::size_t k = 0; k < kSampleParameters; ++k) {
        problem.start.push_back(result.r[k]);
        problem.low.push_back(settings.minimum[k]);
        problem.high.push_back(settings.maximum[k]);
        // The first simplex edges are a sixth of each parameter's width and a tenth of the delay's
        // width.
        problem.step.push_back((settings.maximum[k] - settings.minimum[k]) / 6);
    }
    problem.start.push_back(result.delay);
    problem.low.push_back(settings.delay_min);
    problem.high.push_back(settings.delay_max);
    problem.step.push_back((settings.delay_max - settings.delay_min) / 10);
    // Captures records by reference, which is valid only during this call.
    problem.error = [&](const std::vector<double>& x) {
        return sample_error_exact(records, dt, c1, {x[0], x[1], x[2], x[3], x[4], x[5]}, x[6]);
    };
    std::vector<double> start = problem.start;
    const RefineResult refined = refine_minimum(problem, watch, 0, 0.95);
    result.grid_error = result.error;
    result.refined = true;
    result.stopped = refined.stopped;
    // Compares with the exact error of the start rather than result.error, which is the grid's
    // float error.
    if (refined.error < problem.error(start)) {
        for (std::size_t k = 0; k < kSampleParameters; ++k)
            result.r[k] = static_cast<float>(refined.x[k]);
        result.delay = static_cast<float>(refined.x[kSampleParameters]);
    }
    // The error and spreads of the set as shown and exported.
    std::vector<double> x(result.r.begin(), result.r.end());
    x.push_back(result.delay);
    // Recomputed from the float-rounded values, so the stored error matches the parameters as
    // exported.
    const double error = problem.error(x);
    result.error = static_cast<float>(error);
    const std::vector<double> spreads = error_spreads(problem, x, error);
    // Spreads come in the order R1..C2, then the delay.
    std::copy(spreads.begin(), spreads.end(), result.spread.begin());
    watch.progress(1.0);
}

std::string object_model_text(const SampleRecords& records, double dt,
                              const SampleFitSettings& settings, const SampleFitResult& result,
                              bool full) {
    const auto& r = result.r;
    std::string text;
    auto line = [&text](const std::string& s) { text += s + "\r\n"; };
    // The first line holds weight, specific heat, the six parameters and the delay to three
    // decimals. Every line ends in CR LF.
    line(format_text("%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f,%.3f", settings.weight,
                     settings.specific_heat, r[0], r[1], r[2], r[3], r[4], r[5], result.delay));
    line(format_text("Weight of object,%f", settings.weight));
    line(format_text("Object heat capacity,%f", settings.specific_heat));
    static const char* const names[] = {"R1,%.3f", "R2,%.3f", "R3,%.3f",
                                        "R4,%.3f", "R5,%.3f", "C2,%.3f"};
    for (int k = 0; k < kSampleParameters; ++k)
        line(format_text(names[k], r[static_cast<std::size_t>(k)]));
    line(format_text("Sensor Delay,%.2f", result.delay));
    if (!full) return text;
    line("plate_temp,obj_temp, Lid_temp,heatsink,Ambient Temp,cal_obj,error,obj_temp_no_delay");
    // The model output of the exported parameters, not of the search's last run.
    const SampleData data =
        sample_data(records, dt, settings.weight * settings.specific_heat, result.delay);
    // Recomputes the corrected series with the result's delay, so the error column is |corrected -
    // model| for these values.
    const std::vector<float> m = sample_model_series(data, r);
    for (std::size_t i = 0; i < m.size(); ++i)
        line(format_text("%f,%f,%f,%f,%f,%f,%f,%f", records.plate[i], records.object[i],
                         records.lid[i], records.sink[i], records.ambient[i], m[i],
                         std::fabs(data.corrected[i] - m[i]), data.corrected[i]));
    return text;
}

}  // namespace kqr::models
