// The fits' reference search against the parallel engine on full-size logs
// with the dialogs' default bounds: one line per fit,
//   NAME records=N reference_ms=X engine_ms=Y ratio=R identical=yes|no
// Logs come from the models' own equations with sensor noise added. The TEC
// fit, short enough to repeat, reports the median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "log_writer.h"
#include "utility/models/fit_engine.h"
#include "utility/models/sample_model.h"
#include "utility/models/tec_model.h"

namespace {

using namespace kqr::models;
using namespace kqr::test;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

float noise(unsigned& seed, float amplitude) {
    seed = seed * 1103515245u + 12345u;
    return amplitude * (static_cast<float>(seed >> 16 & 1023) / 512.0f - 1.0f);
}

void report(const char* name, int records, double reference, double engine, bool identical) {
    std::printf("%s records=%d reference_ms=%.0f engine_ms=%.0f ratio=%.1f identical=%s\n", name,
                records, reference, engine, reference / engine, identical ? "yes" : "no");
    std::fflush(stdout);
}

// Times the phases of a TEC fit from its progress marks: below 0.2 is phase A,
// below 0.7 phase B, the rest phase C (and the heat-sink figures).
class PhaseClock : public TecFitObserver {
  public:
    PhaseClock() : start_(Clock::now()) {}
    void progress(double f) override {
        const int phase = f < 0.2 ? 0 : f < 0.7 ? 1 : 2;
        if (phase > phase_) {
            marks_[phase_] = ms_since(start_);
            phase_ = phase;
        }
    }
    void print(const char* name) {
        marks_[2] = ms_since(start_);
        std::fprintf(stderr, "tec %s phase_a_ms=%.1f phase_b_ms=%.1f phase_c_ms=%.1f\n", name,
                     marks_[0], marks_[1] - marks_[0], marks_[2] - marks_[1]);
    }

  private:
    Clock::time_point start_;
    int phase_ = 0;
    double marks_[3] = {0, 0, 0};
};

void bench_tec(int records) {
    TecLog log;
    log.node = 1;
    log.channel = 1;
    log.dt = 0.5;
    const TecFitSettings settings;
    unsigned seed = 11;
    for (const ChannelSample& s :
         tec_samples(TecTruth{}, records, log.dt, plate_step_capacity(settings, log.dt))) {
        log.volts.push_back(static_cast<float>(s.volts));
        log.plate.push_back(static_cast<float>(s.plate) + noise(seed, 0.01f));
        log.sink.push_back(static_cast<float>(s.sink) + noise(seed, 0.01f));
        log.profile.push_back(0);
        log.current.push_back(static_cast<float>(s.current) + noise(seed, 0.005f));
        log.ambient.push_back(25);
    }
    // A fit of 9001 records takes tens of milliseconds: the first run pays for
    // cold caches and page faults, so each method runs several times and the
    // median is reported (every run's result must equal the reference's).
    constexpr int kRuns = 7;
    std::vector<double> reference_ms, engine_ms;
    bool identical = true;
    for (int run = 0; run < kRuns; ++run) {
        PhaseClock ref_clock;
        auto start = Clock::now();
        const TecFitResult ref = fit_tec(log, settings, FitMethod::Reference, &ref_clock);
        reference_ms.push_back(ms_since(start));
        PhaseClock eng_clock;
        start = Clock::now();
        const TecFitResult eng = fit_tec(log, settings, FitMethod::Engine, &eng_clock);
        engine_ms.push_back(ms_since(start));
        if (run == 0) {
            ref_clock.print("reference");
            eng_clock.print("engine");
        }
        identical = identical && ref.p == eng.p && ref.delay == eng.delay && ref.error == eng.error;
    }
    std::fprintf(stderr, "tec runs=%d first: reference_ms=%.0f engine_ms=%.0f\n", kRuns,
                 reference_ms.front(), engine_ms.front());
    report("tec", records, median(reference_ms), median(engine_ms), identical);
}

void bench_sample(int records) {
    SampleRecords rec;
    unsigned seed = 5;
    for (const ChannelSample& s : sample_samples(SampleTruth{}, records, 0.5)) {
        rec.plate.push_back(static_cast<float>(s.plate) + noise(seed, 0.01f));
        rec.object.push_back(static_cast<float>(s.object) + noise(seed, 0.04f));
        rec.lid.push_back(static_cast<float>(s.lid) + noise(seed, 0.01f));
        rec.sink.push_back(static_cast<float>(s.sink) + noise(seed, 0.01f));
        rec.ambient.push_back(static_cast<float>(s.ambient) + noise(seed, 0.01f));
    }
    const SampleFitSettings settings;
    auto start = Clock::now();
    const SampleFitResult ref = fit_sample(rec, 0.5, settings, FitMethod::Reference);
    const double reference = ms_since(start);
    start = Clock::now();
    const SampleFitResult eng = fit_sample(rec, 0.5, settings, FitMethod::Engine);
    const double engine = ms_since(start);
    report("sample", records, reference, engine,
           ref.r == eng.r && ref.delay == eng.delay && ref.error == eng.error);
}

}  // namespace

int main(int argc, char** argv) {
    std::fprintf(stderr, "threads=%d lanes=%d (sample model: at most 8)\n", fit_threads(),
                 fit_lanes());
    const bool only_tec = argc > 1 && std::string(argv[1]) == "tec";
    const bool only_sample = argc > 1 && std::string(argv[1]) == "sample";
    if (!only_sample) bench_tec(9001);
    if (!only_tec) bench_sample(10001);
    return 0;
}
