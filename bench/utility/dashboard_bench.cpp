// Cost of one dashboard poll (in-process and over a pty to kqr_sim), the
// longest timer tick, and the resident memory of the idle connected utility.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include <QApplication>

#include "link/link.h"
#include "sim_program.h"
#include "sim_rig.h"
#include "utility/app/main_window.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/app/ui_services.h"

namespace kqr {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// One simulated controller at node 1 behind the rig's /dev/sim1. Only poll() is inside the timed
// loop.
void BM_DashboardPollInProcess(benchmark::State& state) {
    test::SimRig rig({"/dev/sim1"});
    rig.add_controller("/dev/sim1", 1);
    MainWindow& window = rig.window();
    window.com_selector().setEditText("1");
    window.connect_clicked();
    for (auto _ : state) window.dashboard().poll();
    // The connection is checked after the loop, so a failed connect still runs the iterations, but
    // the result is marked as an error.
    if (!window.connected()) state.SkipWithError("not connected");
}
BENCHMARK(BM_DashboardPollInProcess)->Unit(benchmark::kMicrosecond);

// One poll over the real path; also the longest of 40 timer ticks.
void BM_DashboardPollOverPty(benchmark::State& state) {
    SimProgram sim;
    QtSerialPort port;
    SystemClock clock;
    Link link(port, clock);
    HostPortList ports;
    ScriptedUi ui;
    MainWindow window(link, ports, ui);
    window.com_selector().setEditText(QString::fromStdString(sim.path()));
    window.connect_clicked();
    // Without a connection the bench stops before timing anything.
    if (!window.connected()) {
        state.SkipWithError("cannot connect to kqr_sim");
        return;
    }
    double longest_poll = 0;
    for (auto _ : state) {
        const auto start = Clock::now();
        window.dashboard().poll();
        // The library times each iteration, and the slowest single poll is also kept as a counter.
        longest_poll = std::max(longest_poll, ms_since(start));
    }
    double longest_tick = 0;
    for (int i = 0; i < 40; ++i) {
        // Sleeping kTimerMs before each tick spaces the 40 ticks as the window's timer would.
        std::this_thread::sleep_for(std::chrono::milliseconds(MainWindow::kTimerMs));
        const auto start = Clock::now();
        window.tick();
        longest_tick = std::max(longest_tick, ms_since(start));
    }
    state.counters["longest_poll_ms"] = longest_poll;
    state.counters["longest_tick_ms"] = longest_tick;
    if (!window.connected()) state.SkipWithError("lost the connection");
}
// Wall time, because the poll waits on the pty. Fixed at 50 iterations.
BENCHMARK(BM_DashboardPollOverPty)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);

// Reads the VmRSS line of /proc/<pid>/status; std::stol skips the leading blanks and stops at "
// kB". Returns -1 when the line is missing, for example once the process is gone.
long resident_kib(qint64 pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// The program itself, connected to kqr_sim and left idle for a few seconds.
void report_idle_memory() {
    SimProgram sim;
    if (sim.path().empty()) {
        std::printf("idle connected utility: kqr_sim did not start\n");
        return;
    }
    QProcess utility;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the utility run without a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    utility.setProcessEnvironment(env);
    utility.start(KQR_UTILITY_PROGRAM, {"--com", QString::fromStdString(sim.path()), "--connect"});
    if (!utility.waitForStarted(5000)) {
        std::printf("idle connected utility: did not start\n");
        return;
    }
    // The utility is given 5 s to connect and settle before its resident size is read.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const long kib = resident_kib(utility.processId());
    std::printf("idle connected utility: resident %.1f MB after 5 s\n", kib / 1024.0);
    utility.kill();
    utility.waitForFinished(3000);
}

}  // namespace
}  // namespace kqr

int main(int argc, char** argv) {
    // Set before QApplication is constructed, which is when Qt picks its platform plugin.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    // Runs once before the benchmarks, whatever benchmark filter is given.
    kqr::report_idle_memory();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
