// The fits' reference search against the parallel engine on full-size logs
// with the dialogs' default bounds, one line per fit:
//   NAME records=N first: reference_ms=X engine_ms=Y ratio=R
//        warm: reference_ms=X engine_ms=Y ratio=R slowest_engine_ms=S one_thread_ms=Z ratio=R1
//        cpu: reference_ms=X one_thread_ms=Z ratio=R2 identical=yes|no
// "first" is the first run of each method in the process, "warm" the median
// of the runs after it, "one_thread" the engine's warm median on one thread
// (KQR_FIT_THREADS=1), "cpu" the process CPU time of the warm runs: on a
// machine shared with other jobs the second core is often busy, and the
// one-thread CPU figures do not depend on that. Logs come from the
// models' own equations with sensor noise added. The sample fit's reference
// takes tens of seconds, so it runs once and is both its first and warm run.
// The engine is readied for the TEC log first, as loading a log in the dialog
// or kqr_tool does (its time is printed); `--cold` leaves that out, so the
// first run also starts the workers and takes their fresh pages.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "fit_threads.h"
#include "log_writer.h"
#include "utility/models/fit_engine.h"
#include "utility/models/fit_kernels.h"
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

// CPU time of the process: what a fit costs whatever else the machine runs.
double process_cpu_ms() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// The wall and CPU times of a method's runs, the first one first.
struct Runs {
    std::vector<double> ms, cpu_ms;

    template <typename Fit>
    auto time(Fit fit) {
        const auto start = Clock::now();
        const double cpu = process_cpu_ms();
        auto result = fit();
        cpu_ms.push_back(process_cpu_ms() - cpu);
        ms.push_back(ms_since(start));
        return result;
    }
    double first() const { return ms.front(); }
    double warm() const { return warm_of(ms); }
    double warm_cpu() const { return warm_of(cpu_ms); }
    // A first run is one sample and the warm figure a median: the slowest warm
    // run shows what the other jobs on the machine did to single runs.
    double slowest_warm() const {
        return ms.size() > 1 ? *std::max_element(ms.begin() + 1, ms.end()) : ms.front();
    }

  private:
    static double warm_of(const std::vector<double>& v) {
        return v.size() > 1 ? median(std::vector<double>(v.begin() + 1, v.end())) : v.front();
    }
};

void report(const char* name, int records, const Runs& reference, const Runs& engine,
            const Runs& one_thread, bool identical) {
    std::printf(
        "%s records=%d first: reference_ms=%.0f engine_ms=%.0f ratio=%.1f warm: "
        "reference_ms=%.0f engine_ms=%.0f ratio=%.1f slowest_engine_ms=%.0f one_thread_ms=%.0f "
        "ratio=%.1f cpu: "
        "reference_ms=%.0f one_thread_ms=%.0f ratio=%.1f identical=%s\n",
        name, records, reference.first(), engine.first(), reference.first() / engine.first(),
        reference.warm(), engine.warm(), reference.warm() / engine.warm(), engine.slowest_warm(),
        one_thread.warm(), reference.warm() / one_thread.warm(), reference.warm_cpu(),
        one_thread.warm_cpu(), reference.warm_cpu() / one_thread.warm_cpu(),
        identical ? "yes" : "no");
    std::fflush(stdout);
}

bool same_result(const TecFitResult& a, const TecFitResult& b) {
    return a.p == b.p && a.delay == b.delay && a.error == b.error;
}
bool same_result(const SampleFitResult& a, const SampleFitResult& b) {
    return a.r == b.r && a.delay == b.delay && a.error == b.error;
}

// Runs `fit` `runs` times on `threads` threads (0: the machine's), timing each
// run into `out`; false when a result differs from `expected`.
template <typename Fit, typename Result>
bool time_runs(int runs, const char* threads, Fit fit, const Result& expected, Runs& out) {
    set_fit_threads(threads);
    bool same = true;
    for (int run = 0; run < runs; ++run) same = same && same_result(out.time(fit), expected);
    set_fit_threads(nullptr);
    return same;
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
        std::fprintf(stderr, "tec first %s run: phase_a_ms=%.1f phase_b_ms=%.1f phase_c_ms=%.1f\n",
                     name, marks_[0], marks_[1] - marks_[0], marks_[2] - marks_[1]);
    }

  private:
    Clock::time_point start_;
    int phase_ = 0;
    double marks_[3] = {0, 0, 0};
};

void bench_tec(int records, bool cold) {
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
    if (!cold) {
        const auto start = std::chrono::steady_clock::now();
        ready_tec_fit(log);
        std::fprintf(
            stderr, "tec engine readied for the log: %.1f ms\n",
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    // Every run's result must equal the reference's. The first engine run
    // comes before any other, so that it is the first in the process.
    constexpr int kRuns = 7;
    Runs reference, engine, one_thread;
    PhaseClock eng_clock;
    const TecFitResult first =
        engine.time([&] { return fit_tec(log, settings, FitMethod::Engine, &eng_clock); });
    eng_clock.print("engine");
    PhaseClock ref_clock;
    const TecFitResult ref =
        reference.time([&] { return fit_tec(log, settings, FitMethod::Reference, &ref_clock); });
    ref_clock.print("reference");
    const auto by = [&](FitMethod method) {
        return [&log, &settings, method] { return fit_tec(log, settings, method); };
    };
    bool identical = same_result(first, ref);
    identical =
        time_runs(kRuns - 1, nullptr, by(FitMethod::Reference), ref, reference) && identical;
    identical = time_runs(kRuns - 1, nullptr, by(FitMethod::Engine), ref, engine) && identical;
    identical = time_runs(kRuns, "1", by(FitMethod::Engine), ref, one_thread) && identical;
    report("tec", records, reference, engine, one_thread, identical);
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
    const auto by = [&](FitMethod method) {
        return [&rec, &settings, method] { return fit_sample(rec, 0.5, settings, method); };
    };
    Runs engine, reference, one_thread;
    const SampleFitResult first = engine.time(by(FitMethod::Engine));
    const SampleFitResult ref = reference.time(by(FitMethod::Reference));
    bool identical = same_result(first, ref);
    identical = time_runs(3, nullptr, by(FitMethod::Engine), ref, engine) && identical;
    identical = time_runs(3, "1", by(FitMethod::Engine), ref, one_thread) && identical;
    report("sample", records, reference, engine, one_thread, identical);
}

}  // namespace

int main(int argc, char** argv) {
    std::fprintf(stderr, "threads=%d lanes=%d\n", fit_threads(), fit_lanes());
    bool only_tec = false, only_sample = false, cold = false;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        only_tec = only_tec || word == "tec";
        only_sample = only_sample || word == "sample";
        cold = cold || word == "--cold";
    }
    if (!only_sample) bench_tec(9001, cold);
    if (!only_tec) bench_sample(10001);
    return 0;
}
