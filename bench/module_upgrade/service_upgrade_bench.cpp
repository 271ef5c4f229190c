// Firmware updates through kelm_manager: a client sends FWUpdate with a
// 128 KiB image for the boards of module_sim's HXR bus (one on RS-485, one on
// USB, which re-enumerates twice) and for a controller on kqr_sim, while a second client reads a
// pump on another port one request after the other. Prints, per update, the image's upload time
// (first block to the DownloadComplete answer, from the service's log) against
// the time its bytes need at 115200 baud, the whole request's time, and the
// reader's p50/p99 latency before and during the update.
//
//   service_upgrade_bench [image bytes]

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>

#include "e2e_harness.h"

namespace {

using namespace kelm::e2e;
using Clock = std::chrono::steady_clock;

struct Latencies {
    std::vector<double> ms;
    int failures = 0;
    double percentile(double p) {
        if (ms.empty()) return 0.0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(p * ms.size()))];
    }
};

// Reads on the pump, one after the other, until stop is set (or count reads).
Latencies read_pump(unsigned short port, const std::string& id, const std::atomic<bool>& stop,
                    int count = -1) {
    Client client(port);
    Latencies result;
    const std::string expected = id + ":GetVolume(E00,";
    for (int n = 0; !stop && n != count; ++n) {
        const auto start = Clock::now();
        auto reply = client.request(id + ":GetVolume(1)", 5000ms);
        result.ms.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        if (!reply || reply->rfind(expected, 0) != 0) ++result.failures;
    }
    return result;
}

// The log's "upload of ... took X s" figure of the last update.
double upload_seconds(const std::string& log) {
    const std::string mark = "FWU: Upload of ";
    auto at = log.rfind(mark);
    if (at == std::string::npos) return -1.0;
    auto took = log.find(" in ", at);
    return took == std::string::npos ? -1.0 : std::atof(log.c_str() + took + 4);
}

std::string write_image(const fs::path& dir, const std::string& name, const std::string& tag,
                        const std::string& version, std::size_t bytes) {
    const auto path = dir / name;
    std::string data(bytes, '\x5A');
    data.replace(0, 10, "FWV:" + version);
    std::ofstream(path, std::ios::binary)
        << "HDR-IMG" << version << "HDR-ZCAFEBABE-" << tag << "--" << data;
    return path.string();
}

void measure(Service& service, const std::string& label, const std::string& id,
             const std::string& image, std::size_t image_bytes, const std::string& pump) {
    std::atomic<bool> stop{false};
    Latencies idle = read_pump(service.port(), pump, stop, 300);
    Latencies during;
    std::thread reader([&] { during = read_pump(service.port(), pump, stop); });
    Client client(service.port());
    const auto start = Clock::now();
    auto reply = client.request(id + ":FWUpdate(" + image + ")", 120000ms);
    const double total = std::chrono::duration<double>(Clock::now() - start).count();
    stop = true;
    reader.join();
    const bool done = reply && reply->find("(E00,") != std::string::npos;
    const double upload = upload_seconds(service.log());
    const double line = static_cast<double>(image_bytes) / (115200.0 / 10.0);
    std::printf(
        "%s: %zu bytes %s; upload %.2f s against %.2f s at 115200 baud (ratio %.2f, goal <= 2); "
        "request %.2f s; pump reads p50/p99 %.2f/%.2f ms idle, %.2f/%.2f ms during (%zu reads, "
        "%d failed; goal p99 < 50)\n",
        label.c_str(), image_bytes, done ? "updated" : "FAILED", upload, line, upload / line, total,
        idle.percentile(0.5), idle.percentile(0.99), during.percentile(0.5),
        during.percentile(0.99), during.ms.size(), during.failures);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t image_bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 128 * 1024;
    const fs::path dir =
        fs::temp_directory_path() / ("service_upgrade_bench_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    {
        SimProgram pump(dir, "pump", {MODULE_SIM_PATH, "--quiet", "--model", "DLQ"});
        SimProgram bus(
            dir, "hxr",
            {MODULE_SIM_PATH, "--quiet", "--model", "HXR", "--node", "3", "--node", "4"});
        SimProgram controller(dir, "kqr", {KQR_SIM_PATH, "--quiet", "--no-noise", "--node", "6"});
        // The pump is found first: counter id KXR-01; the boards KXR-03 and
        // KXR-04; the controller KXR-06.
        Service service(dir / "home",
                        Service::PortsText{pump.path() + "=USB VID:PID=0A71:0300 SER=PUMP1;" +
                                           bus.path() + "=USB VID:PID=B001:1182 SER=HXR1;" +
                                           controller.path() + "=USB VID:PID=0483:5740 SER=KQR1"},
                        {{"KELM_EXCHANGE_TIMEOUT_MS", "3000"}});
        if (!service.ready()) {
            std::fprintf(stderr, "kelm_manager did not start:\n%s\n", service.console().c_str());
            return 1;
        }
        measure(service, "HXR board on RS-485 (KXR-04)", "KXR-04",
                write_image(dir, "hxr.bin", "HB1", "HA1.50", image_bytes), image_bytes, "KXR-01");
        measure(service, "HXR board on USB (KXR-03)", "KXR-03",
                write_image(dir, "usb.bin", "HB1", "HA1.51", image_bytes), image_bytes, "KXR-01");
        measure(service, "KQR controller on USB (KXR-06)", "KXR-06",
                write_image(dir, "kqr.bin", "KB1", "KA4.30", image_bytes), image_bytes, "KXR-01");
    }
    std::error_code ignored;
    fs::remove_all(dir, ignored);
    return 0;
}
