// Load client for kelm_manager: starts the real service against simulated
// controllers on ptys and measures replies per second and latency over
// loopback with N concurrent clients, then the service's memory over a long run.
//
// usage: kelm_service_load [--quick | --version-only | --waiting]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "e2e_harness.h"

namespace {

using namespace kelm::e2e;
using Clock = std::chrono::steady_clock;

struct Figures {
    double replies_per_second = 0;
    double p50_ms = 0;
    double p99_ms = 0;
    long failures = 0;
};

// Every client sends its next request when the previous reply came (closed loop).
Figures run_load(unsigned short port, int clients, int per_client,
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
                latencies[c].push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
                if (!reply || reply->find("(E00") == std::string::npos) {
                    if (reply && reply->rfind("GetMWVersion(v", 0) == 0) continue;
                    if (failures++ == 0)
                        std::fprintf(stderr, "first failure: %s -> %s\n", line.c_str(),
                                     reply ? reply->c_str() : "(no reply)");
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::vector<double> all;
    for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
    std::sort(all.begin(), all.end());
    Figures f;
    f.replies_per_second = all.size() / seconds;
    f.p50_ms = all[all.size() / 2];
    f.p99_ms = all[std::min(all.size() - 1, all.size() * 99 / 100)];
    f.failures = failures;
    return f;
}

// CPU seconds (user + system) the process has used so far.
double cpu_seconds(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto fields = stat.substr(stat.rfind(')') + 2);
    std::istringstream in(fields);
    std::string skip;
    for (int i = 0; i < 11; ++i) in >> skip;
    double user = 0, system = 0;
    in >> user >> system;
    return (user + system) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long rss_kib(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    auto at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

void print(const char* what, const Figures& f) {
    std::printf("%-52s %9.0f replies/s  p50 %6.2f ms  p99 %6.2f ms  failures %ld\n", what,
                f.replies_per_second, f.p50_ms, f.p99_ms, f.failures);
    std::fflush(stdout);
}

// Another module's latency while 20,000 requests wait on one module: 20
// clients send 1,000 reads each to KXR-01 without reading, then one client
// reads KXR-02 back to back.
void waiting_load(const fs::path& dir, bool quick) {
    Simulator busy(dir, 1, "busy"), other(dir, 2, "other");
    fs::create_directories(dir / "waiting");
    Service service(dir / "waiting", std::vector<std::string>{busy.path(), other.path()});
    if (!service.ready()) return;
    const int flooders = 20, per_flooder = 1000;
    std::vector<std::unique_ptr<Client>> flood;
    for (int c = 0; c < flooders; ++c) {
        flood.push_back(std::make_unique<Client>(service.port()));
        std::string batch;
        for (int i = 0; i < per_flooder; ++i) batch += "KXR-01:GetFWVersion()\n";
        flood.back()->send_raw(batch);
    }
    // Until the service has read them all (its log names each request), or
    // as many as it takes in 30 s.
    auto count = [&](const char* text) {
        std::string log = service.log();
        long n = 0;
        for (auto at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
        return n;
    };
    for (int second = 0; second < 30 && count("=-> KXR-01:") < flooders * per_flooder; ++second)
        std::this_thread::sleep_for(std::chrono::seconds(1));
    long taken = count("=-> KXR-01:"), answered = count("GetFWVersion returned");
    std::printf("  %ld requests taken, %ld waiting when the reads of KXR-02 start\n", taken,
                taken - answered);
    double cpu_before = cpu_seconds(service.process().pid());
    auto start = Clock::now();
    auto f = run_load(service.port(), 1, quick ? 100 : 300,
                      [](int, int) { return std::string("KXR-02:GetFWVersion()"); });
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    print("KXR-02 read while 20,000 requests wait on KXR-01", f);
    std::printf("  service CPU meanwhile: %.0f %% of a core\n",
                100 * (cpu_seconds(service.process().pid()) - cpu_before) / seconds);
    flood.clear();
    service.process().signal(SIGINT);
    service.process().wait();
}

}  // namespace

int main(int argc, char** argv) {
    bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    if (argc > 1 && std::strcmp(argv[1], "--waiting") == 0) {
        char waiting_pattern[] = "/tmp/kelm_load_XXXXXX";
        fs::path waiting_dir = mkdtemp(waiting_pattern);
        waiting_load(waiting_dir, false);
        fs::remove_all(waiting_dir);
        return 0;
    }
    if (argc > 1 && std::strcmp(argv[1], "--version-only") == 0) {
        // The service path alone, no device: for profiling.
        char version_pattern[] = "/tmp/kelm_load_XXXXXX";
        fs::path version_dir = mkdtemp(version_pattern);
        Service service(version_dir, std::vector<std::string>{});
        if (!service.ready()) return 1;
        double cpu_before = cpu_seconds(service.process().pid());
        print("64 clients, GetMWVersion()", run_load(service.port(), 64, 2000, [](int, int) {
                  return std::string("GetMWVersion()");
              }));
        std::printf("  service CPU per reply: %.1f us\n",
                    1e6 * (cpu_seconds(service.process().pid()) - cpu_before) / (64.0 * 2000));
        service.process().signal(SIGINT);
        service.process().wait();
        fs::remove_all(version_dir);
        return 0;
    }
    char pattern[] = "/tmp/kelm_load_XXXXXX";
    fs::path dir = mkdtemp(pattern);
    const std::string read_one = "KXR-01:GetFWVersion()";  // one register, 00:02
    {
        std::vector<std::unique_ptr<Simulator>> sims;
        for (int node = 1; node <= 4; ++node)
            sims.push_back(std::make_unique<Simulator>(dir, node, "sim" + std::to_string(node)));
        Service one(dir / "one", std::vector<std::string>{sims[0]->path()});
        if (!one.ready()) {
            std::fprintf(stderr, "service did not start\n");
            return 1;
        }
        int n = quick ? 200 : 2000;
        print("1 controller, 1 client, one-register read",
              run_load(one.port(), 1, n, [&](int, int) { return read_one; }));
        // The device line is paced at 2 ms per command: a client that asks
        // back to back measures that pacing; one that pauses sees the latency.
        print("1 controller, 1 client, read every 5 ms",
              run_load(
                  one.port(), 1, n / 4, [&](int, int) { return read_one; },
                  std::chrono::milliseconds(5)));
        print("1 controller, 16 clients, one-register read",
              run_load(one.port(), 16, n / 4, [&](int, int) { return read_one; }));
        double cpu_before = cpu_seconds(one.process().pid());
        int per_client = quick ? 200 : 2000;
        print("64 clients, GetMWVersion()", run_load(one.port(), 64, per_client, [](int, int) {
                  return std::string("GetMWVersion()");
              }));
        std::printf("  service CPU per GetMWVersion reply: %.1f us\n",
                    1e6 * (cpu_seconds(one.process().pid()) - cpu_before) / (64.0 * per_client));
        one.process().signal(SIGINT);
        one.process().wait();
    }
    {
        std::vector<std::unique_ptr<Simulator>> sims;
        std::vector<std::string> paths;
        for (int node = 1; node <= 4; ++node) {
            sims.push_back(std::make_unique<Simulator>(dir, node, "four" + std::to_string(node)));
            paths.push_back(sims.back()->path());
        }
        fs::create_directories(dir / "four");
        Service four(dir / "four", paths);
        if (!four.ready()) return 1;
        auto module_read = [](int client, int i) {
            return "KXR-0" + std::to_string((client + i) % 4 + 1) + ":GetFWVersion()";
        };
        int n = quick ? 200 : 2000;
        print("4 controllers, 1 client, one-register read",
              run_load(four.port(), 1, n, module_read));
        print("4 controllers, 4 clients, one-register read",
              run_load(four.port(), 4, n, module_read));
        print("4 controllers, 16 clients, one-register read",
              run_load(four.port(), 16, n / 4, module_read));

        // Memory over a long run: reads spread over the four controllers.
        long total = quick ? 10000 : 100000;
        int clients = 32;
        long before = rss_kib(four.process().pid());
        std::printf("memory before the long run: %ld KiB\n", before);
        long done = 0;
        while (done < total) {
            long chunk = std::min<long>(total / 10, total - done);
            auto f = run_load(four.port(), clients, static_cast<int>(chunk / clients), module_read);
            done += chunk;
            std::printf("  after %6ld requests: RSS %ld KiB (%.0f replies/s, failures %ld)\n", done,
                        rss_kib(four.process().pid()), f.replies_per_second, f.failures);
            std::fflush(stdout);
        }
        four.process().signal(SIGINT);
        four.process().wait();
    }
    waiting_load(dir, quick);
    fs::remove_all(dir);
    return 0;
}
