// Load client for kelm_manager: starts the real service against simulated
// controllers on ptys and measures replies per second and latency over
// loopback with N concurrent clients, then the service's memory over a long run.
//
// usage: kelm_service_load [--quick] [--version-only | --waiting | --flows |
//                           --hostile [--case NAME] | --cpu [--modules N]]
//   --hostile  another controller's read latency while flows that spin,
//            catch their limit, exhaust memory, recurse, backtrack in a
//            pattern, spin in a coroutine or return endless values run
//   --flows  flow against one-shot GetTargetTemp, the Lua state made per
//            request, another controller's reads while Reset and long flows run
//   --cpu    the service's CPU time per module reply, 16 controllers (or N),
//            beside a bare relay's on the same machine (the floor under it)

#include <cstring>

#include "load_client.h"

namespace {

using namespace kelm::load;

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

// The flow path's figures and the CPU per module reply.
void issue_figures(const fs::path& dir, bool quick, bool flows, bool cpu, int controllers = 16) {
    if (flows) {
        flow_against_one_shot(dir, quick);
        lua_load_cost(quick);
        reads_during_reset_and_flows(dir, quick);
    }
    if (cpu) cpu_per_module_reply(dir, quick, controllers);
}

}  // namespace

int main(int argc, char** argv) {
    auto option = [&](const char* name) {
        for (int i = 1; i < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return true;
        return false;
    };
    if (option("--help")) {
        std::printf(
            "usage: kelm_service_load [--quick] [--version-only | --waiting | --flows | --hostile "
            "|\n"
            "                         --cpu [--modules N]] [--case NAME]\n"
            "Starts kelm_manager (KELM_LOAD_MANAGER=path: another build) against simulated\n"
            "controllers and prints replies per second, latencies and memory.\n"
            "  --quick         short runs\n"
            "  --version-only  GetMWVersion with 64 clients (no device)\n"
            "  --waiting       another module's latency while 20,000 requests wait on one\n"
            "  --flows         the flow path against one-shot requests\n"
            "  --hostile       another controller's latency while hostile flows run\n"
            "  --case NAME     with --hostile: only the flow NAME (Spin, Deep, Pattern...)\n"
            "  --cpu           the service's CPU per module reply beside a bare relay's\n");
        return 0;
    }
    bool quick = option("--quick");
    int controllers = 16;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--modules") == 0) controllers = std::atoi(argv[i + 1]);
    if (controllers < 1 || controllers > 247) {
        std::fprintf(stderr, "--modules: 1 to 247 controllers\n");
        return 2;
    }
    if (option("--flows") || option("--cpu")) {
        ScratchFolder dir;
        issue_figures(dir.path(), quick, option("--flows"), option("--cpu"), controllers);
        return 0;
    }
    if (option("--hostile")) {
        ScratchFolder dir;
        const char* only = nullptr;
        for (int i = 1; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], "--case") == 0) only = argv[i + 1];
        reads_during_hostile_flows(dir.path(), only);
        return 0;
    }
    if (option("--waiting")) {
        ScratchFolder dir;
        waiting_load(dir.path(), false);
        return 0;
    }
    if (option("--version-only")) {
        // The service path alone, no device: for profiling.
        ScratchFolder dir;
        Service service(dir.path(), std::vector<std::string>{});
        if (!service.ready()) return 1;
        double cpu_before = cpu_seconds(service.process().pid());
        print("64 clients, GetMWVersion()", run_load(service.port(), 64, 2000, [](int, int) {
                  return std::string("GetMWVersion()");
              }));
        std::printf("  service CPU per reply: %.1f us\n",
                    1e6 * (cpu_seconds(service.process().pid()) - cpu_before) / (64.0 * 2000));
        service.process().signal(SIGINT);
        service.process().wait();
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
    issue_figures(dir, quick, true, true);
    fs::remove_all(dir);
    return 0;
}
