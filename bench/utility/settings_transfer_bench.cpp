// Settings backup and restore over the real path, kqr_tool against kqr_sim on
// a pty: how long a backup of the 48 EEPROM blocks and a restore of blocks
// 0..42 take, beside the floor of the same line: the requests each job sends
// (counted against the in-process simulator) times the median round trip of a
// one-register read measured on the pty in the same run.
//
//   settings_transfer_bench [runs]     (default 5 of each)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "advanced_fixture.h"
#include "link/link.h"
#include "link/register_map.h"
#include "sim_program.h"
#include "tool_runner.h"
#include "utility/app/qt_serial_port.h"
#include "utility/operations/maintenance/settings_backup.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using kqr::test::run_kqr_tool;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// The requests a job sends to a quiet controller, counted in-process.
std::size_t requests_of(const std::vector<std::string>& argv) {
    test::SimController sim;
    std::ostringstream out, err;
    tool::Environment env{&sim.port, &sim.clock, &out, &err};
    if (tool::run_tool(argv, env) != 0) return 0;
    return sim.port.requests.size();
}

// Median round trip of a one-register read on the pty, in seconds.
double read_round_trip(const std::string& device, int reads) {
    QtSerialPort port;
    SystemClock clock;
    if (!port.open(device)) return 0.0;
    Link link(port, clock);
    std::vector<double> times;
    for (int i = 0; i < reads; ++i) {
        std::uint16_t value = 0;
        const auto start = Steady::now();
        if (!link.modbus_read(1, reg::kFirmwareVersion.segment, reg::kFirmwareVersion.offset, 1,
                              &value))
            return 0.0;
        times.push_back(seconds_since(start));
    }
    port.close();
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

struct Figures {
    double first = 0.0;
    double median = 0.0;
    double worst = 0.0;
};

// Runs a job `runs` times; false (after a line on stderr) when one fails.
bool time_job(const std::vector<std::string>& argv, int runs, Figures& figures) {
    std::vector<double> times;
    std::string err;
    for (int i = 0; i < runs; ++i) {
        const auto start = Steady::now();
        if (run_kqr_tool(argv, err) != 0) {
            std::fprintf(stderr, "%s failed: %s\n", argv[2].c_str(), err.c_str());
            return false;
        }
        times.push_back(seconds_since(start));
    }
    figures.first = times.front();
    std::sort(times.begin(), times.end());
    figures.median = times[times.size() / 2];
    figures.worst = times.back();
    return true;
}

void print(const char* what, const Figures& f, std::size_t requests, double round_trip,
           const char* note) {
    std::printf(
        "%s: first %.3f s, median %.3f s, worst %.3f s; %zu requests x %.2f ms = floor %.3f s%s\n",
        what, f.first, f.median, f.worst, requests, round_trip * 1000.0,
        static_cast<double>(requests) * round_trip, note);
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    SimProgram sim({"--quiet", "--node", "1", "--no-noise"});
    if (sim.path().empty()) {
        std::fprintf(stderr, "kqr_sim did not start\n");
        return 1;
    }
    test::TempFolder folder("settings_bench");
    const std::string file = folder.file("n1.KQR");

    const double round_trip = read_round_trip(sim.path(), 200);
    if (round_trip <= 0.0) {
        std::fprintf(stderr, "no answer to a register read on %s\n", sim.path().c_str());
        return 1;
    }
    Figures backup;
    if (!time_job({"--port", sim.path(), "backup", "--yes", file}, runs, backup)) return 1;
    Figures restore;
    if (!time_job({"--port", sim.path(), "--yes", "restore", file, "--no-backup"}, runs, restore))
        return 1;

    const std::string counted = folder.file("counted.KQR");
    print("backup of 48 blocks", backup, requests_of({"backup", counted}), round_trip,
          " (limit 2 s)");
    print("restore of blocks 0..42 but 17", restore,
          requests_of({"--yes", "restore", counted, "--no-backup"}), round_trip,
          " (with the restart's 1 s pause and the answer after it)");
    return 0;
}
