// The MQTT bridge's figures: push lines per second through a real mosquitto
// broker with 16 simulated controllers pushing every 0.5 s, and a request's
// round trip through the broker beside the same request over TCP.

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "mqtt_harness.h"

using namespace kelm::e2e;

namespace {

constexpr int kControllers = 16;

// Formats `value` as two upper-case hex digits, as the controller ids and node arguments need
// them: 1 gives "01" and 16 gives "10". The three-byte buffer holds the two digits plus the
// terminator.
std::string hex2(int value) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

// Sorts a copy and picks the element at p·(n−1), truncated. With 500 round trips, p = 0.99 picks
// index 494 and p = 0.5 picks index 249.
double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(p * (values.size() - 1))];
}

void print_round_trips(const char* what, const std::vector<double>& ms) {
    std::printf("  %-28s p50 %.2f ms  p99 %.2f ms  (%zu requests)\n", what, percentile(ms, 0.5),
                percentile(ms, 0.99), ms.size());
}

}  // namespace

// `--quick` is the only option. Any other argument prints the usage and exits with 0 for `--help`,
// or 2 otherwise.
int main(int argc, char** argv) {
    int rounds = 500;
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            rounds = 100;
            seconds = 5;
        } else {
            std::puts(
                "usage: kelm_mqtt_figures [--quick]\n"
                "Starts mosquitto, 16 kqr_sim controllers and kelm_manager with its MQTT bridge;\n"
                "prints push lines per second through the broker and request round trips\n"
                "through the broker and over TCP.");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (!fs::exists(kMosquitto)) {
        std::fprintf(stderr, "mosquitto is not installed (scripts/setup)\n");
        return 1;
    }
    ::mosquitto_lib_init();
    // The folder is named after the process id and emptied first, so files left by an earlier run
    // with the same id cannot mix in.
    fs::path dir = fs::temp_directory_path() / ("kelm_mqtt_figures_" + std::to_string(::getpid()));
    fs::remove_all(dir);
    int status = 1;
    {
        Broker broker(dir / "broker");
        std::vector<std::unique_ptr<Simulator>> simulators;
        std::vector<std::string> paths;
        // Simulators are listed in node order. The controller at list position n is then the one
        // addressed as KXR-0n.
        for (int node = 1; node <= kControllers; ++node) {
            simulators.push_back(
                std::make_unique<Simulator>(dir, node, "sim" + std::to_string(node)));
            paths.push_back(simulators.back()->path());
        }
        Service service(dir / "service", Service::PortsText{Service::controller_ports(paths)},
                        {{"KELM_MQTT_URL", broker.url()},
                         {"KELM_HOST_ID", "figures"},
                         {"KELM_LOG_LEVEL", "info"}});
        Watcher watcher(broker.port(), "kelm/figures/#");
        // The bridge is counted as up only once the service reports "online" on its status topic.
        // An early return skips the removal at the end, so the folder stays behind for inspection.
        if (!broker.ready() || !service.ready() ||
            !watcher.wait_topic("kelm/figures/status", "online")) {
            std::fprintf(stderr, "set-up failed; see %s\n", dir.c_str());
            return 1;
        }
        Client tcp(service.port());
        // Each controller gets two register writes that start its pushes. The last loop writes
        // 0000 to the second register again.
        for (int node = 1; node <= kControllers; ++node) {
            const std::string id = "KXR-" + hex2(node) + ":";
            // Every 5 x 100 ms, channel 1's data.
            tcp.request(id + "modbus_write_single_reg(" + hex2(node) + ",30,18,0005)");
            tcp.request(id + "modbus_write_single_reg(" + hex2(node) + ",0F,2E,0001)");
        }
        // The watcher keeps every message it has seen, so this counts all topics ending in "/push"
        // so far. The rate comes from the difference of two counts.
        auto pushes = [&] {
            std::size_t n = 0;
            for (const auto& m : watcher.all())
                if (m.topic.size() > 5 && m.topic.compare(m.topic.size() - 5, 5, "/push") == 0) ++n;
            return n;
        };
        // Two seconds of warm-up let all pushes begin before the baseline is taken. At 16
        // controllers every 0.5 s, 32 lines/s is expected, so a 20 s run should count about 640.
        std::this_thread::sleep_for(2s);
        const std::size_t first = pushes();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const std::size_t counted = pushes() - first;
        std::printf("%d controllers pushing every 0.5 s (expected %.0f lines/s):\n", kControllers,
                    kControllers / 0.5);
        std::printf("  push lines through the broker %.1f lines/s over %d s\n",
                    static_cast<double>(counted) / seconds, seconds);

        std::vector<double> broker_ms, tcp_ms;
        for (int i = 0; i < rounds; ++i) {
            std::this_thread::sleep_for(5ms);
            const std::string id = "q" + std::to_string(i);
            // Only replies after this index are searched. The "q<i>" prefix ties the awaited reply
            // to this request and no earlier one.
            const std::size_t from = watcher.count();
            auto started = std::chrono::steady_clock::now();
            watcher.publish("kelm/figures/request", id + " KXR-01:GetFWVersion()");
            if (!watcher.wait_topic("kelm/figures/reply", id + " KXR-01:GetFWVersion(E00,0426)",
                                    from)) {
                std::fprintf(stderr, "no reply to %s\n", id.c_str());
                return 1;
            }
            broker_ms.push_back(std::chrono::duration<double, std::milli>(
                                    std::chrono::steady_clock::now() - started)
                                    .count());
            // Each request finds the module idle (past its 2 ms pause).
            std::this_thread::sleep_for(5ms);
            // The same read over TCP, timed the same way, for comparison with the broker path.
            started = std::chrono::steady_clock::now();
            tcp.request("KXR-01:GetFWVersion()");
            tcp_ms.push_back(std::chrono::duration<double, std::milli>(
                                 std::chrono::steady_clock::now() - started)
                                 .count());
        }
        std::printf("KXR-01:GetFWVersion() round trip, one at a time, while all push:\n");
        print_round_trips("through the broker", broker_ms);
        print_round_trips("over TCP", tcp_ms);
        for (int node = 1; node <= kControllers; ++node)
            tcp.request("KXR-" + hex2(node) + ":modbus_write_single_reg(" + hex2(node) +
                        ",0F,2E,0000)");
        status = 0;
    }
    // Reached only after a full run; every failure path returns before this line.
    fs::remove_all(dir);
    return status;
}
