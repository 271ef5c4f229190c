#include "utility/models/fit_engine.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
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

// A one-use latch. std::latch and std::atomic::wait in GCC 12's library can
// miss a wake-up where they have no futex to wait on (MinGW: GCC bug 106183),
// and a fit then waits for ever; a mutex and a condition variable cannot.
class Latch {
  public:
    explicit Latch(int count) : count_(count) {}

    void count_down() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (--count_ == 0) zero_.notify_all();
    }
    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        zero_.wait(lock, [this] { return count_ <= 0; });
    }
    void arrive_and_wait() {
        count_down();
        wait();
    }

  private:
    std::mutex mutex_;
    std::condition_variable zero_;
    int count_;
};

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
    Search(const BatchKernel& kernel, double start_bound, std::int64_t unit,
           const std::vector<std::int64_t>& seeds)
        : kernel_(kernel),
          start_(start_bound),
          unit_(std::max<std::int64_t>(unit, 1)),
          bound_(start_bound),
          seeds_(seeds) {}

    // Worker 0 evaluates the seeds and orders the units while the others
    // prepare their scratch and wait: the caller never evaluates, so it needs
    // no scratch of its own (fresh pages, on a first search).
    void work(int worker, Best& best) {
        if (worker == 0) {
            try {
                kernel_.prepare();
                seed();
            } catch (...) {
                stop_.store(true);
                publish_order();
                throw;
            }
            publish_order();
        } else {
            kernel_.prepare();
            ordered_.wait();
        }
        std::vector<double> error_store(BatchKernel::kMaxBatch);
        std::vector<char> complete_store(BatchKernel::kMaxBatch);
        double* errors = error_store.data();
        bool* complete = reinterpret_cast<bool*>(complete_store.data());
        const std::int64_t size = kernel_.size();
        const std::int64_t places = static_cast<std::int64_t>(order_.size()) * unit_;
        while (!stop_.load(std::memory_order_relaxed)) {
            // Until some candidate has completed there is no bound to stop
            // at, so the first chunks are one lane group each.
            const int want = bound_.load(std::memory_order_relaxed) < start_
                                 ? BatchKernel::kMaxBatch
                                 : kFirstChunk;
            const std::int64_t place = claim(want);
            if (place >= places) break;
            const std::int64_t unit_end = (place / unit_ + 1) * unit_;
            const std::int64_t first =
                order_[static_cast<std::size_t>(place / unit_)] * unit_ + place % unit_;
            const int count =
                static_cast<int>(std::min(std::min(place + want, unit_end) - place, size - first));
            if (count <= 0) continue;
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
    // becomes the bound. They are evaluated again in their turn. Units are
    // handed out from the best seed's outwards: the bound falls sooner near
    // the minimum (10 % less work in a TEC fit), and as every candidate that
    // could be the minimum completes whatever the bound, the order changes
    // nothing but the work.
    void seed() {
        std::int64_t best = -1;
        for (std::int64_t c : seeds_) {
            if (c < 0 || c >= kernel_.size()) continue;
            double error = 0;
            bool complete = false;
            kernel_.evaluate(c, 1, bound_, &error, &complete);
            if (complete && error < start_ && error <= bound_.load()) best = c;  // the best yet
            if (complete && error < start_) lower_bound(error);
        }
        const std::int64_t units = (kernel_.size() + unit_ - 1) / unit_;
        const std::int64_t centre = best >= 0 ? best / unit_ : 0;
        order_.clear();
        order_.push_back(centre);
        for (std::int64_t d = 1; static_cast<std::int64_t>(order_.size()) < units; ++d) {
            if (centre + d < units) order_.push_back(centre + d);
            if (centre - d >= 0) order_.push_back(centre - d);
        }
    }

    void publish_order() { ordered_.count_down(); }

    void stop() { stop_.store(true); }
    bool stopped() const { return stop_.load(); }
    double done_share() const {
        const std::int64_t size = kernel_.size();
        return size > 0 ? static_cast<double>(done_.load()) / static_cast<double>(size) : 1.0;
    }

  private:
    static constexpr int kFirstChunk = 8;

    std::int64_t claim(int want) {
        // Places are positions in the units' order (order_); chunks end at
        // unit boundaries; take the next chunk atomically.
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
    const std::vector<std::int64_t>& seeds_;
    std::vector<std::int64_t> order_;  // units in the order they are handed out
    Latch ordered_{1};
    std::atomic<std::int64_t> next_{0};
    std::atomic<std::int64_t> done_{0};
    std::atomic<bool> stop_{false};
};

// The engine's worker threads, started by the first search and kept: a thread
// started per search paid for its start, its stack pages (an ended thread's
// are given back) and its scratch memory again on every search, three to
// seven times a fit. One search at a time uses them.
class Workers {
  public:
    static Workers& instance() {
        static Workers workers;
        return workers;
    }

    ~Workers() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
    }

    // Runs job(0) .. job(count - 1), one per worker; the caller must wait()
    // for the end before the next start.
    void start(int count, std::function<void(int)> job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            while (static_cast<int>(threads_.size()) < count)
                threads_.emplace_back([this] { serve(); });
            job_ = std::move(job);
            next_ = 0;
            count_ = running_ = count;
            failure_ = nullptr;
        }
        wake_.notify_all();
    }

    // Waits up to `timeout`; true when every job(t) has returned. A job's
    // exception is thrown here.
    bool wait_for(std::chrono::milliseconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!finished_.wait_for(lock, timeout, [this] { return running_ == 0; })) return false;
        if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
        return true;
    }

    std::mutex& in_use() { return in_use_; }

  private:
    Workers() = default;

    void serve() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return quit_ || next_ < count_; });
            if (quit_) return;
            const int t = next_++;
            lock.unlock();
            std::exception_ptr failure;
            try {
                job_(t);
            } catch (...) {
                failure = std::current_exception();
            }
            lock.lock();
            if (failure && !failure_) failure_ = failure;
            if (--running_ == 0) finished_.notify_all();
        }
    }

    std::mutex in_use_;
    std::mutex mutex_;
    std::condition_variable wake_, finished_;
    std::vector<std::thread> threads_;
    std::function<void(int)> job_;
    int next_ = 0, count_ = 0, running_ = 0;
    bool quit_ = false;
    std::exception_ptr failure_;
};

}  // namespace

void on_every_worker(const std::function<void()>& job) {
    const int threads = fit_threads();
    Workers& workers = Workers::instance();
    std::lock_guard<std::mutex> one_search(workers.in_use());
    // A worker that has run its job waits for the others, so that no worker
    // takes a second one and every worker runs it.
    Latch started(threads);
    workers.start(threads, [&](int) {
        started.arrive_and_wait();
        job();
    });
    while (!workers.wait_for(std::chrono::milliseconds(1000))) {
    }
}

SearchOutcome parallel_search(const BatchKernel& kernel, double start_bound, std::int64_t unit,
                              const SearchPoll& poll, const std::vector<std::int64_t>& seeds) {
    Search search(kernel, start_bound, unit, seeds);
    // The first stop point comes before any work, as in the sequential search.
    if (poll && !poll(0.0)) {
        SearchOutcome stopped;
        stopped.stopped = true;
        return stopped;
    }
    const int threads = fit_threads();
    std::vector<Best> bests(static_cast<std::size_t>(threads));
    Workers& workers = Workers::instance();
    std::lock_guard<std::mutex> one_search(workers.in_use());
    workers.start(threads, [&](int t) { search.work(t, bests[static_cast<std::size_t>(t)]); });
    // The workers hold references to this frame: a poll that throws stops
    // the search, and the exception goes on once they are done.
    std::exception_ptr poll_failure;
    while (!workers.wait_for(std::chrono::milliseconds(40))) {
        if (!poll || search.stopped()) continue;
        try {
            if (!poll(search.done_share())) search.stop();
        } catch (...) {
            poll_failure = std::current_exception();
            search.stop();
        }
    }
    if (poll_failure) std::rethrow_exception(poll_failure);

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
