// Figures of the flow path (a flow's cost over the one-shot path, the Lua
// state made per request, other clients' latency while long flows and Reset
// run) and the service's CPU time per module reply with 16 controllers, beside
// the floor that a bare relay shows on the same machine.

#include <cstdlib>
#include <cstring>
#include <fstream>

#include "ZarnixLib/KQR.h"
#include "load_client.h"
#include "lua_flows.h"

namespace kelm::load {

namespace {

// Where the build copies service/Flows: beside the built program.
fs::path installed_resources() {
    return fs::path(KELM_MANAGER_PATH).parent_path();
}

// A lab's own operation, added below the shipped class the way
// docs/service.md shows: the one-shot read GetTargetTemp, through the flow.
constexpr const char* kLabOperation = R"(
function KQRFlows:GetTargetTempFlow(channel)
    local ok, value = self.driver:call("GetTargetTemp", channel)
    return ok and "E00" or "E08", value
end
)";

// One client sends the given lines in turn, pausing `think` before each;
// the latencies of each line apart.
std::vector<Figures> alternate(unsigned short port, const std::vector<std::string>& lines,
                               int rounds, std::chrono::milliseconds think) {
    Client client(port);
    std::vector<std::vector<double>> latencies(lines.size());
    std::vector<long> failures(lines.size());
    for (int round = 0; round < rounds; ++round) {
        for (std::size_t k = 0; k < lines.size(); ++k) {
            std::this_thread::sleep_for(think);
            auto sent = Clock::now();
            auto reply = client.request(lines[k], std::chrono::milliseconds(10000));
            latencies[k].push_back(milliseconds_since(sent));
            if (failed(reply) && failures[k]++ == 0)
                std::fprintf(stderr, "first failure: %s -> %s\n", lines[k].c_str(),
                             reply ? reply->c_str() : "(no reply)");
        }
    }
    std::vector<Figures> figures;
    for (std::size_t k = 0; k < lines.size(); ++k)
        figures.push_back(summarize(latencies[k], 0, failures[k]));
    return figures;
}

}  // namespace

void flow_against_one_shot(const fs::path& dir, bool quick) {
    fs::path lab = dir / "lab";
    fs::create_directories(lab / "Flows");
    {
        std::ofstream script(lab / "Flows" / "kqr_flows.lua");
        script << read_file(installed_resources() / "Flows" / "kqr_flows.lua") << kLabOperation;
    }
    Simulator sim(dir, 1, "flow1");
    Service service(dir / "flow", Service::PortsText{Service::controller_ports({sim.path()})},
                    {{"KELM_RESOURCE_DIR", lab.string()}});
    if (!service.ready()) {
        std::fprintf(stderr, "service did not start\n");
        return;
    }
    // A pause before each request keeps the device's 2 ms line pacing out of
    // the figure: what remains is the service's path plus the device's answer.
    auto figures =
        alternate(service.port(), {"KXR-01:GetTargetTemp(1)", "KXR-01:GetTargetTempFlow(1)"},
                  quick ? 200 : 1000, std::chrono::milliseconds(3));
    const auto& one_shot = figures[0];
    const auto& flow = figures[1];
    std::printf(
        "GetTargetTemp, 1 controller: one-shot p50 %.2f ms p99 %.2f ms | flow p50 %.2f ms p99 "
        "%.2f ms | the flow adds %.2f ms p50  (failures %ld/%ld; flow = a lab operation "
        "GetTargetTempFlow calling GetTargetTemp)\n",
        one_shot.p50_ms, one_shot.p99_ms, flow.p50_ms, flow.p99_ms, flow.p50_ms - one_shot.p50_ms,
        one_shot.failures, flow.failures);
    std::fflush(stdout);
    service.process().signal(SIGINT);
    service.process().wait();
}

namespace {

// Flows that would hold or end a service that ran them on its loop unguarded.
constexpr const char* kHostileFlows = R"(
function KQRFlows:Spin() while true do end end
function KQRFlows:Catch() while true do pcall(function() while true do end end) end end
function KQRFlows:Big() return "E00", #string.rep("x", 1e9) end
function KQRFlows:Tables() local t = {} for i = 1, 1e8 do t[i] = {i} end return "E00", #t end
function KQRFlows:Deep() local function f(n) return f(n + 1) + 1 end return "E00", f(1) end
function KQRFlows:Cycle() local t = {} t[1], t[2], t[3] = t, t, t return "E00", t end
function KQRFlows:Pattern() return "E00", string.find(("a"):rep(30), ("a*"):rep(16) .. "b") end
function KQRFlows:Coroutine() coroutine.wrap(function() while true do end end)() end
function KQRFlows:Sort() table.sort({3, 2, 1}, function() while true do end end) end
function KQRFlows:Chain() local t for i = 1, 1e8 do t = {t} end return "E00", #t end
function KQRFlows:Fill() local t for i = 1, 4e5 do t = {t, i} end return "E00", #("x"):rep(5e6) end
)";

}  // namespace

void reads_during_hostile_flows(const fs::path& dir, const char* only) {
    fs::path lab = dir / "hostile";
    fs::create_directories(lab / "Flows");
    {
        std::ofstream script(lab / "Flows" / "kqr_flows.lua");
        script << read_file(installed_resources() / "Flows" / "kqr_flows.lua") << kHostileFlows;
    }
    Simulator busy(dir, 1, "hostile1"), other(dir, 2, "hostile2");
    Service service(dir / "hostile-service",
                    Service::PortsText{Service::controller_ports({busy.path(), other.path()})},
                    {{"KELM_RESOURCE_DIR", lab.string()}});
    if (!service.ready()) {
        std::fprintf(stderr, "service did not start\n");
        return;
    }
    Client reader(service.port());
    const char* const requests[] = {
        "KXR-01:2:Spin()",   "KXR-01:2:Catch()", "KXR-01:Big()",        "KXR-01:20:Tables()",
        "KXR-01:Deep()",     "KXR-01:Cycle()",   "KXR-01:30:Pattern()", "KXR-01:2:Coroutine()",
        "KXR-01:20:Chain()", "KXR-01:20:Fill()", "KXR-01:5:Sort()"};
    for (const char* request : requests) {
        if (only && !std::strstr(request, (std::string(":") + only + "(").c_str())) continue;
        std::string reply;
        std::atomic<bool> done{false};
        std::thread hostile([&] {
            Client client(service.port());
            reply = client.request(request, 30000ms).value_or("(no reply)");
            done = true;
        });
        std::vector<double> latencies;
        long failures = 0;
        auto start = Clock::now();
        while (!done) {
            auto sent = Clock::now();
            if (failed(reader.request("KXR-02:GetActualTemp(1)", 30000ms))) ++failures;
            latencies.push_back(milliseconds_since(sent));
        }
        hostile.join();
        auto f = summarize(latencies, std::chrono::duration<double>(Clock::now() - start).count(),
                           failures);
        std::printf(
            "KXR-02 read back to back while %-22s runs: p50 %.2f ms p99 %.2f ms max %.2f ms "
            "(%ld reads, failures %ld; %s)\n",
            request, f.p50_ms, f.p99_ms, f.max_ms, f.count, f.failures, reply.c_str());
        std::fflush(stdout);
    }
    std::this_thread::sleep_for(1s);  // large flow states are closed beside the loop
    std::printf("service peak memory %ld KiB, a second later %ld KiB\n",
                service.process().status_kb("VmHWM"), service.process().status_kb("VmRSS"));
    service.process().signal(SIGINT);
    service.process().wait();
}

void lua_load_cost(bool quick) {
    ::setenv("KELM_RESOURCE_DIR", installed_resources().c_str(), 1);
    // A driver without a port: the flow only holds it.
    auto driver = std::make_shared<KQR>(std::string("bench"), SerialOpener{});
    LuaFlowLoader loader;
    const int requests = quick ? 500 : 5000;
    auto start = Clock::now();
    int found = 0;
    for (int i = 0; i < requests; ++i) {
        // What every request does: a state of its own, the script read and
        // run, the class constructed, the function looked up, the state closed.
        auto flow = loader.load("KQR", std::nullopt, driver);
        found += flow && flow->has("GetFWVersion") ? 1 : 0;
    }
    double us = 1000 * milliseconds_since(start) / requests;
    std::printf(
        "Lua state + kqr_flows.lua loaded per request (in-process): %.1f us per request"
        "  (%d requests)\n",
        us, requests);
    std::fflush(stdout);
    if (found != 0) std::fprintf(stderr, "unexpected: the shipped flow offers GetFWVersion\n");
}

void reads_during_reset_and_flows(const fs::path& dir, bool quick) {
    Simulator busy(dir, 1, "reset1"), other(dir, 2, "reset2");
    Service service(dir / "reset", std::vector<std::string>{busy.path(), other.path()});
    if (!service.ready()) {
        std::fprintf(stderr, "service did not start\n");
        return;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> flows_done{0};
    const std::vector<std::string> long_flows = {
        "KXR-01:TPGetInfo(1)", "KXR-01:TPGetAllSteps(2)", "KXR-01:TPReset(3)",
        "KXR-01:TPSetStepData(3,1,-10.5,20,0.5,1.3)", "KXR-01:SetTargetTemp(0,25,1)"};
    auto flow_loop = [&](Client& client) {
        for (std::size_t i = 0; !stop; ++i) {
            auto reply = client.request(long_flows[i % long_flows.size()], 20000ms);
            if (failed(reply))
                std::this_thread::sleep_for(100ms);  // port closed while the controller restarts
            else
                ++flows_done;
        }
    };
    // One client resets KXR-01, then runs long flows; another runs them all along.
    std::string reset_reply;
    std::thread resetting([&] {
        Client client(service.port());
        reset_reply = client.request("KXR-01:Reset()", 20000ms).value_or("(no reply)");
        flow_loop(client);
    });
    std::thread flowing([&] {
        Client client(service.port());
        flow_loop(client);
    });
    std::vector<double> latencies;
    long failures = 0;
    Client reader(service.port());
    auto start = Clock::now();
    auto seconds = std::chrono::seconds(quick ? 7 : 10);  // Reset alone waits 5 s
    while (Clock::now() - start < seconds) {
        auto sent = Clock::now();
        auto reply = reader.request("KXR-02:GetActualTemp(1)", 10000ms);
        latencies.push_back(milliseconds_since(sent));
        if (failed(reply)) ++failures;
    }
    stop = true;
    resetting.join();
    flowing.join();
    auto f =
        summarize(latencies, std::chrono::duration<double>(Clock::now() - start).count(), failures);
    std::printf(
        "KXR-02 read back to back while KXR-01 runs Reset and long flows: p50 %.2f ms p99 %.2f ms "
        "max %.2f ms  (%ld reads, failures %ld; %ld long flows done; %s)\n",
        f.p50_ms, f.p99_ms, f.max_ms, f.count, f.failures, flows_done.load(), reset_reply.c_str());
    std::fflush(stdout);
    service.process().signal(SIGINT);
    service.process().wait();
}

namespace {

struct CpuFigure {
    Figures load;
    double cpu_us = 0, user_us = 0, core_percent = 0;
};

// One program in the service's place: its CPU time while every client reads
// its own controller back to back; the median of `rounds` rounds by CPU time.
void cpu_of(const char* what, const fs::path& dir, const std::vector<std::string>& ptys, int rounds,
            int per_client, const std::map<std::string, std::string>& env = {}) {
    Service service(dir, Service::PortsText{Service::controller_ports(ptys)}, env);
    if (!service.ready()) {
        std::fprintf(stderr, "%s did not start\n", what);
        return;
    }
    const int clients = static_cast<int>(ptys.size());
    // Client n reads node n + 1 (KXR-01, KXR-02, ...).
    auto own_read = [](int client, int) {
        char id[8];
        std::snprintf(id, sizeof id, "%02X", client + 1);
        return std::string("KXR-") + id + ":GetFWVersion()";
    };
    run_load(service.port(), clients, 50, own_read);  // warm up
    pid_t pid = service.process().pid();
    std::vector<CpuFigure> figures;
    for (int round = 0; round < rounds; ++round) {
        auto cpu_before = cpu_time(pid);
        auto start = Clock::now();
        CpuFigure f;
        f.load = run_load(service.port(), clients, per_client, own_read);
        double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        auto cpu_after = cpu_time(pid);
        double cpu = cpu_after.total() - cpu_before.total();
        f.cpu_us = 1e6 * cpu / std::max(1L, f.load.count);
        f.user_us = 1e6 * (cpu_after.user - cpu_before.user) / std::max(1L, f.load.count);
        f.core_percent = 100 * cpu / seconds;
        figures.push_back(f);
    }
    std::sort(figures.begin(), figures.end(),
              [](const auto& a, const auto& b) { return a.cpu_us < b.cpu_us; });
    const CpuFigure& f = figures[figures.size() / 2];
    std::printf(
        "  %-28s %6.0f replies/s  p50 %.2f ms  p99 %.2f ms  failures %ld\n"
        "  %-28s CPU per module reply %.1f us  (user %.1f us, kernel %.1f us; %.0f %% of a "
        "core; rounds %.1f to %.1f us)\n",
        what, f.load.replies_per_second, f.load.p50_ms, f.load.p99_ms, f.load.failures, "",
        f.cpu_us, f.user_us, f.cpu_us - f.user_us, f.core_percent, figures.front().cpu_us,
        figures.back().cpu_us);
    std::fflush(stdout);
    service.process().signal(SIGINT);
    service.process().wait();
}

}  // namespace

// kelm_manager beside the floor under it: a bare relay making the same system
// calls per reply, with the device line's 2 ms pause and without it.
void cpu_per_module_reply(const fs::path& dir, bool quick, int controllers) {
    std::vector<std::unique_ptr<Simulator>> sims;
    std::vector<std::string> ptys;
    for (int node = 1; node <= controllers; ++node) {
        sims.push_back(std::make_unique<Simulator>(dir, node, "cpu" + std::to_string(node)));
        ptys.push_back(sims.back()->path());
    }
    const int rounds = quick ? 1 : 3, per_client = quick ? 500 : 3000;
    std::printf(
        "%d controllers, %d clients each reading its own back to back (median of %d rounds "
        "of %d replies):\n",
        controllers, controllers, rounds, controllers * per_client);
    cpu_of("kelm_manager", dir / "cpu", ptys, rounds, per_client);
    const char* chosen = std::getenv("KELM_LOAD_MANAGER");
    const std::string manager = chosen ? chosen : "";
    ::setenv("KELM_LOAD_MANAGER", KELM_RELAY_FLOOR_PATH, 1);
    cpu_of("bare relay, same 2 ms pause", dir / "floor", ptys, rounds, per_client);
    cpu_of("bare relay, no pause", dir / "floor0", ptys, rounds, per_client,
           {{"KELM_RELAY_PAUSE_MS", "0"}});
    if (chosen)
        ::setenv("KELM_LOAD_MANAGER", manager.c_str(), 1);
    else
        ::unsetenv("KELM_LOAD_MANAGER");
}

}  // namespace kelm::load
