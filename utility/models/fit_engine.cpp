#include "utility/models/fit_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace kqr::models {

int fit_threads() {
    if (const char* text = std::getenv("KQR_FIT_THREADS")) {
        const int n = std::atoi(text);
        if (n > 0) return n;
    }
    return std::max(1u, std::thread::hardware_concurrency());
}

bool has_avx2() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

bool has_avx512() {
#if defined(__x86_64__) || defined(__i386__)
    return __builtin_cpu_supports("avx512f");
#else
    return false;
#endif
}

void lower_bound(std::atomic<double>& bound, double error) {
    double current = bound.load(std::memory_order_relaxed);
    while (error < current &&
           !bound.compare_exchange_weak(current, error, std::memory_order_relaxed)) {
    }
}

namespace {

std::atomic<int> lane_limit{-1};  // -1: not read from the environment yet

}  // namespace

void limit_fit_lanes(int lanes) {
    lane_limit.store(std::max(lanes, 0));
}

int fit_lanes() {
    int limit = lane_limit.load(std::memory_order_relaxed);
    if (limit < 0) {
        const char* text = std::getenv("KQR_FIT_LANES");
        limit = text ? std::max(std::atoi(text), 0) : 0;
        lane_limit.store(limit);
    }
    static const int widest = has_avx512() ? 16 : has_avx2() ? 8 : 4;
    return limit >= 16 || limit == 0 ? widest : std::min(widest, limit >= 8 ? 8 : 4);
}

namespace {

struct Best {
    double error = 0;
    std::int64_t index = -1;

    // Smaller error first, then earlier candidate; NaN never wins.
    void offer(double e, std::int64_t i) {
        if (!(e == e)) return;
        if (index < 0 || e < error || (e == error && i < index)) {
            error = e;
            index = i;
        }
    }
};

class Search {
  public:
    Search(const BatchKernel& kernel, double start_bound, std::int64_t unit)
        : kernel_(kernel),
          start_(start_bound),
          unit_(std::max<std::int64_t>(unit, 1)),
          bound_(start_bound) {}

    void work(Best& best) {
        std::vector<double> error_store(BatchKernel::kMaxBatch);
        std::vector<char> complete_store(BatchKernel::kMaxBatch);
        double* errors = error_store.data();
        bool* complete = reinterpret_cast<bool*>(complete_store.data());
        const std::int64_t size = kernel_.size();
        while (!stop_.load(std::memory_order_relaxed)) {
            // Until some candidate has completed there is no bound to stop
            // at, so the first chunks are one lane group each.
            const int want = bound_.load(std::memory_order_relaxed) < start_
                                 ? BatchKernel::kMaxBatch
                                 : kFirstChunk;
            const std::int64_t first = claim(want);
            if (first >= size) break;
            const std::int64_t unit_end = (first / unit_ + 1) * unit_;
            const int count = static_cast<int>(std::min({first + want, size, unit_end}) - first);
            kernel_.evaluate(first, count, bound_, errors, complete);
            for (int i = 0; i < count; ++i) {
                if (!complete[i] || !(errors[i] < start_)) continue;
                best.offer(errors[i], first + i);
                lower_bound(errors[i]);
            }
            done_.fetch_add(count, std::memory_order_relaxed);
        }
    }

    // Evaluates the seed candidates fully; the smallest error below the start
    // becomes the bound. They are evaluated again in their turn.
    void seed(const std::vector<std::int64_t>& seeds) {
        for (std::int64_t c : seeds) {
            if (c < 0 || c >= kernel_.size()) continue;
            double error = 0;
            bool complete = false;
            kernel_.evaluate(c, 1, bound_, &error, &complete);
            if (complete && error < start_) lower_bound(error);
        }
    }

    void stop() { stop_.store(true); }
    bool stopped() const { return stop_.load(); }
    double done_share() const {
        const std::int64_t size = kernel_.size();
        return size > 0 ? static_cast<double>(done_.load()) / static_cast<double>(size) : 1.0;
    }

  private:
    static constexpr int kFirstChunk = 8;

    std::int64_t claim(int want) {
        // Chunks end at unit boundaries; take the next chunk atomically.
        std::int64_t first = next_.load(std::memory_order_relaxed);
        for (;;) {
            const std::int64_t unit_end = (first / unit_ + 1) * unit_;
            const std::int64_t end = std::min(first + want, unit_end);
            if (next_.compare_exchange_weak(first, end, std::memory_order_relaxed)) return first;
        }
    }

    void lower_bound(double e) { models::lower_bound(bound_, e); }

    const BatchKernel& kernel_;
    const double start_;
    const std::int64_t unit_;
    std::atomic<double> bound_;
    std::atomic<std::int64_t> next_{0};
    std::atomic<std::int64_t> done_{0};
    std::atomic<bool> stop_{false};
};

}  // namespace

SearchOutcome parallel_search(const BatchKernel& kernel, double start_bound, std::int64_t unit,
                              const SearchPoll& poll, const std::vector<std::int64_t>& seeds) {
    Search search(kernel, start_bound, unit);
    search.seed(seeds);
    // The first stop point comes before any work, as in the sequential search.
    if (poll && !poll(0.0)) {
        SearchOutcome stopped;
        stopped.stopped = true;
        return stopped;
    }
    const int threads = fit_threads();
    std::vector<Best> bests(static_cast<std::size_t>(threads));
    std::mutex mutex;
    std::condition_variable finished;
    int running = threads;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            search.work(bests[static_cast<std::size_t>(t)]);
            std::lock_guard<std::mutex> lock(mutex);
            if (--running == 0) finished.notify_all();
        });
    {
        std::unique_lock<std::mutex> lock(mutex);
        while (running > 0) {
            finished.wait_for(lock, std::chrono::milliseconds(40));
            if (running == 0 || !poll || search.stopped()) continue;
            lock.unlock();
            const bool go_on = poll(search.done_share());
            lock.lock();
            if (!go_on) search.stop();
        }
    }
    for (auto& w : workers) w.join();

    Best best;
    for (const Best& b : bests)
        if (b.index >= 0) best.offer(b.error, b.index);
    SearchOutcome outcome;
    outcome.index = best.index;
    outcome.error = best.error;
    outcome.stopped = search.stopped();
    return outcome;
}

}  // namespace kqr::models
