// Figures of the Advanced page's long jobs over the real path, kqr_tool against
// kqr_sim on a pty: a backup of the 48 EEPROM blocks, and a firmware update
// against the time its 80 ms steps dictate.
//
//   maintenance_bench [backups]     (default 5 backups, then one update)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <QCoreApplication>

#include "advanced_fixture.h"
#include "sim/bus.h"
#include "sim_program.h"
#include "tool_runner.h"
#include "utility/operations/maintenance/firmware_update.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using kqr::test::run_kqr_tool;
using Steady = std::chrono::steady_clock;

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// The number of 80 ms steps of a run, counted against the in-process simulator.
int update_steps(const std::string& image) {
    // The update is run against the in-process simulator only to count its steps.
    test::SimController sim;
    test::RecordingHost host(sim.link);
    FirmwareUpdate update(sim.link, sim.ui, host);
    update.values.path = image;
    update.values.selected_node = 1;
    update.start();
    int steps = 0;
    while (update.running()) {
        // Every step is followed by one kFirmwareTickMs sleep on the simulator's clock, so steps ×
        // tick is the time the update's pacing alone needs.
        update.step();
        ++steps;
        sim.clock.sleep_ms(kFirmwareTickMs);
    }
    // -1 marks a run that ended in any outcome other than Completed.
    return update.outcome() == UpdateOutcome::Completed ? steps : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    // A given count below 1 is raised to 1; the default is 5.
    const int backups = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    SimProgram sim({"--quiet", "--node", "1", "--no-noise"});
    if (sim.path().empty()) {
        std::fprintf(stderr, "kqr_sim did not start\n");
        return 1;
    }
    test::TempFolder folder("bench");
    std::string err;

    std::vector<double> times;
    for (int i = 0; i < backups; ++i) {
        const std::string file = folder.file("b" + std::to_string(i) + ".KQR");
        const auto start = Steady::now();
        // Any nonzero exit from kqr_tool ends the bench with status 1.
        if (run_kqr_tool({"--port", sim.path(), "backup", file}, err) != 0) {
            std::fprintf(stderr, "backup failed: %s\n", err.c_str());
            return 1;
        }
        times.push_back(seconds_since(start));
    }
    // After sorting, index n/2 is the median (index 2 of 5 runs) and back() is the worst.
    std::sort(times.begin(), times.end());
    std::printf(
        "backup of 48 blocks over a pty: median %.3f s, worst %.3f s (%d runs; limit 2 s)\n",
        times[times.size() / 2], times.back(), backups);

    const std::string image = folder.file("new.ECB");
    test::write_bytes(image, test::firmware_file(test::firmware_body(120000, 0x0531)));
    // The steps are counted in-process before the pty run, on a separate simulator.
    const int steps = update_steps(image);
    const auto start = Steady::now();
    const int code = run_kqr_tool({"--port", sim.path(), "update", image}, err);
    const double took = seconds_since(start);
    if (code != 0) {
        std::fprintf(stderr, "update failed: %s\n", err.c_str());
        return 1;
    }
    // For example, 1000 steps of 80 ms dictate 80 s; a run taking 82 s prints +2.5 %.
    const double dictated = steps * kFirmwareTickMs / 1000.0;
    std::printf(
        "firmware update over a pty: %.2f s for %d steps of 80 ms (%.2f s): %+.1f %% (limit 5 "
        "%%)\n",
        took, steps, dictated, 100.0 * (took - dictated) / dictated);
    return 0;
}
