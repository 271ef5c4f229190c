#pragma once

// The parallel grid search behind the model fits. A search visits candidates
// 0..size-1 in a fixed order and keeps the first one whose error is strictly
// below the best so far; its result is therefore the first candidate (in that
// order) with the smallest error below the starting bound. The engine finds
// exactly that candidate on every core at once: each worker takes chunks of
// candidates in turn, evaluates a batch of them together (SIMD lanes), and an
// evaluation stops as soon as its partial error exceeds the smallest complete
// error any worker has found. Partial errors only grow, so a stopped
// candidate can never be the minimum; the workers' bests are merged on
// (error, candidate order), so timing never changes the answer.

#include <atomic>
#include <cstdint>
#include <functional>
#include <vector>

namespace kqr::models {

class BatchKernel {
  public:
    static constexpr int kMaxBatch = 1024;

    virtual ~BatchKernel() = default;
    virtual std::int64_t size() const = 0;
    // Makes the calling worker's scratch memory for this kernel present.
    // Every worker calls it first, the others while the first one evaluates
    // the seeds: on a first search the fresh pages (a fault each) are then
    // taken on all cores at once.
    virtual void prepare() const {}
    // Errors of candidates first .. first + count - 1 (count <= kMaxBatch).
    // complete[i] is false when candidate i was given up because its partial
    // error exceeded the bound (the smallest complete error found so far,
    // which other workers lower meanwhile); its error is then meaningless.
    // A candidate that completes lowers the bound at once (lower_bound).
    virtual void evaluate(std::int64_t first, int count, std::atomic<double>& bound, double* errors,
                          bool* complete) const = 0;
};

// bound = min(bound, error), atomically.
void lower_bound(std::atomic<double>& bound, double error);

struct SearchOutcome {
    std::int64_t index = -1;  // -1: nothing below the starting bound
    double error = 0;
    bool stopped = false;
};

// Polled on the calling thread about every 40 ms with the share of candidates
// done; returning false stops the search at the next chunk boundary (the best
// of what was evaluated is returned).
using SearchPoll = std::function<bool(double done)>;

// Candidates are handed out in chunks that never cross a multiple of `unit`
// (the candidates of one outer loop value), so a stop lands between units.
// `seeds` are candidates likely to be good (near an earlier phase's best):
// they are evaluated first so that the bound is tight from the start, and
// the units are handed out from the best seed's outwards. Any candidate's
// complete error is a safe bound, so seeds change only the work.
SearchOutcome parallel_search(const BatchKernel& kernel, double start_bound, std::int64_t unit,
                              const SearchPoll& poll, const std::vector<std::int64_t>& seeds = {});

// Runs job once on each of the engine's workers (fit_threads() of them,
// started if need be) and returns when all have; waits for a running search.
void on_every_worker(const std::function<void()>& job);

// Threads the engine uses (the machine's cores; KQR_FIT_THREADS overrides).
int fit_threads();

// True when this processor runs the eight-lane kernels.
bool has_avx2();
// True when it runs the sixteen-lane kernels.
bool has_avx512();

// Float lanes per instruction the kernels use: 16, 8 or 4, the widest this
// processor runs, at most `limit_fit_lanes` (0: no limit; KQR_FIT_LANES sets
// the first limit). Every width gives the same results.
int fit_lanes();
void limit_fit_lanes(int lanes);

}  // namespace kqr::models
