#pragma once

// Closed-loop load clients and the service's CPU and memory from /proc, shared
// by the load figures of kelm_service_load.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The program under load: $KELM_LOAD_MANAGER when set (another build of it,
// e.g. one made for profiling), else the one built beside this benchmark.
inline std::string kelm_load_manager_program(const char* built) {
    const char* other = std::getenv("KELM_LOAD_MANAGER");
    return other && *other ? std::string(other) : std::string(built);
}
inline const char* kelm_load_built_manager() {
    return KELM_MANAGER_PATH;
}
#undef KELM_MANAGER_PATH
#define KELM_MANAGER_PATH kelm_load_manager_program(kelm_load_built_manager())

#include "e2e_harness.h"

namespace kelm::load {

using namespace kelm::e2e;
using Clock = std::chrono::steady_clock;

struct Figures {
    double replies_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    double max_ms = 0;
    long count = 0;
    long failures = 0;
};

inline double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Percentiles of latencies (ms) gathered over `seconds`.
inline Figures summarize(std::vector<double> latencies, double seconds, long failures) {
    Figures f;
    f.count = static_cast<long>(latencies.size());
    f.failures = failures;
    if (latencies.empty()) return f;
    std::sort(latencies.begin(), latencies.end());
    f.replies_per_second = seconds > 0 ? latencies.size() / seconds : 0;
    f.p50_ms = latencies[latencies.size() / 2];
    f.p99_ms = latencies[std::min(latencies.size() - 1, latencies.size() * 99 / 100)];
    f.max_ms = latencies.back();
    return f;
}

// A reply that is not a success (E00, or the version reply).
inline bool failed(const std::optional<std::string>& reply) {
    return !reply ||
           (reply->find("(E00") == std::string::npos && reply->rfind("GetMWVersion(v", 0) != 0);
}

// Every client sends its next request when the previous reply came (closed loop).
inline Figures run_load(unsigned short port, int clients, int per_client,
                        const std::function<std::string(int client, int i)>& request,
                        std::chrono::milliseconds think = std::chrono::milliseconds(0)) {
    std::vector<std::vector<double>> latencies(clients);
    std::atomic<long> failures{0};
    std::vector<std::thread> threads;
    auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            Client client(port);
            latencies[c].reserve(per_client);
            for (int i = 0; i < per_client; ++i) {
                if (think.count() > 0) std::this_thread::sleep_for(think);
                std::string line = request(c, i);
                auto sent = Clock::now();
                auto reply = client.request(line, std::chrono::milliseconds(10000));
                latencies[c].push_back(milliseconds_since(sent));
                if (failed(reply) && failures++ == 0)
                    std::fprintf(stderr, "first failure: %s -> %s\n", line.c_str(),
                                 reply ? reply->c_str() : "(no reply)");
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    return summarize(std::move(all), seconds, failures);
}

// CPU seconds the process has used so far, in user space and in the kernel.
struct CpuTime {
    double user = 0;
    double system = 0;
    double total() const { return user + system; }
};
inline CpuTime cpu_time(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto fields = stat.substr(stat.rfind(')') + 2);
    std::istringstream in(fields);
    std::string skip;
    for (int i = 0; i < 11; ++i) in >> skip;
    double user = 0, system = 0;
    in >> user >> system;
    double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    return {user / tick, system / tick};
}
inline double cpu_seconds(pid_t pid) {
    return cpu_time(pid).total();
}

inline long rss_kib(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

inline void print(const char* what, const Figures& f) {
    std::printf("%-52s %9.0f replies/s  p50 %6.2f ms  p99 %6.2f ms  failures %ld\n", what,
                f.replies_per_second, f.p50_ms, f.p99_ms, f.failures);
    std::fflush(stdout);
}

// A fresh folder under /tmp, removed with the object.
class ScratchFolder {
  public:
    ScratchFolder() {
        char pattern[] = "/tmp/kelm_load_XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~ScratchFolder() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

// The figures of the flow path and of the service's CPU (flow_figures.cpp).
void flow_against_one_shot(const fs::path& dir, bool quick);
void lua_load_cost(bool quick);
void reads_during_reset_and_flows(const fs::path& dir, bool quick);
// Another controller's reads while hostile flows run, one after another.
// Only the flow named `only` when given.
void reads_during_hostile_flows(const fs::path& dir, const char* only = nullptr);
// controllers: simulated controllers, each read by a client of its own.
void cpu_per_module_reply(const fs::path& dir, bool quick, int controllers);

}  // namespace kelm::load
