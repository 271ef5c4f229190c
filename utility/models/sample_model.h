#pragma once

// Sample (object) thermal model identification: R1 plate, R2 heat sink, R3
// lid, R4 inner node and R5 air to the object, and the inner node's heat
// capacity C2, fitted by grid search to a channel's logged object
// temperature, and the object model file the TEC page loads.

#include <array>
#include <ctime>
#include <string>
#include <vector>

#include "utility/models/fit_kernels.h"
#include "utility/models/fit_observer.h"
#include "utility/models/push_log.h"

namespace kqr::models {

constexpr int kSampleParameters = 6;  // R1..R5, C2

struct SampleFitSettings {
    std::array<double, kSampleParameters> minimum{5, 20, 200, 10, 200, 0.01};
    std::array<double, kSampleParameters> maximum{200, 4000, 4000, 300, 4000, 5};
    double delay_min = -4;  // s
    double delay_max = 4;
    double weight = 0.1;         // g
    double specific_heat = 4.2;  // J/(g C)
    int scan_step = 0;           // 0..2
};

struct SampleFitResult {
    std::array<float, kSampleParameters> r{};  // R1..R5, C2
    float delay = 0;
    float error = 0;
    bool stopped = false;
    // A set beat the start with a finite error; otherwise r holds the minimums.
    bool found = false;
    int records = 0;
    // After refine_sample: the grid's error beside the refined one, and how
    // well R1-R5, C2 and the delay are determined (error_spreads in refine.h:
    // the change, in each one's unit, that raises the error by 1 %; infinity:
    // not at all).
    bool refined = false;
    float grid_error = 0;
    std::array<double, kSampleParameters + 1> spread{};
};

// Why the settings' ranges cannot be searched ("" when they can): a minimum
// above its maximum or a bound beyond float.
std::string sample_range_problem(const SampleFitSettings& settings);

class SampleFitObserver : public FitObserver {
  public:
    virtual void show(const SampleFitResult& /*best*/) {}
};

// D: the object temperature with the sensor's t90 delay removed (delay > 0)
// or a lag applied (delay < 0).
std::vector<float> remove_sensor_delay(const std::vector<float>& object, double dt, float delay);

SampleData sample_data(const SampleRecords& records, double dt, double c1, float delay);

// The model's error against D; gives up (returning the partial sum) once it
// exceeds 1.1 x bound. 2 x bound when R1..R4 are not all positive.
float sample_error(const SampleData& data, const std::array<float, kSampleParameters>& r,
                   float bound);
// The modelled object temperature M of every record.
std::vector<float> sample_model_series(const SampleData& data,
                                       const std::array<float, kSampleParameters>& r);

// "Caculation" on loaded records (at least 10). Settings with a range
// problem give a result that is not found.
SampleFitResult fit_sample(const SampleRecords& records, double dt,
                           const SampleFitSettings& settings, FitMethod method,
                           SampleFitObserver* observer = nullptr);

// The model's error of the formulas in double, for a delay on a continuum,
// without early stop (R1..R4 not all positive: infinity).
double sample_error_exact(const SampleRecords& records, double dt, double c1,
                          const std::array<double, kSampleParameters>& r, double delay);

// Refines a found grid result in place: R1-R5, C2 and the delay minimise the
// error in double within the settings' bounds (refine.h). Stops with the
// observer, keeping the best set so far.
void refine_sample(const SampleRecords& records, double dt, const SampleFitSettings& settings,
                   SampleFitResult& result, SampleFitObserver* observer = nullptr);

// The object model file; with `full` also the per-record table.
std::string object_model_text(const SampleRecords& records, double dt,
                              const SampleFitSettings& settings, const SampleFitResult& result,
                              bool full);

}  // namespace kqr::models
