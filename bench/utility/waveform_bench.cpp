// The Wave form page with a full history (520000 samples): one timer tick's
// chart work (recompute and paint) in the 72-hour window, the stability
// figures over 518400 samples, resident memory, writing 72 hours of CSV, and
// the raw export from the Stability analysis dialog: how long it takes and
// how long the GUI thread's timer waits meanwhile, beside the same timer idle.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QPushButton>
#include <QTimer>

#include "sim_fixture.h"
#include "utility/models/stability.h"
#include "utility/pages/logging/chart_control.h"
#include "utility/pages/logging/stability_dialog.h"
#include "utility/pages/logging/waveform_page.h"

namespace kqr {
namespace {

using Steady = std::chrono::steady_clock;
using namespace waveform;

double ms_since(Steady::time_point start) {
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Median, 99th percentile and worst; the worst includes whatever else the machine ran.
struct Figures {
    double median, p99, worst;
};
Figures figures(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    return {ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back()};
}

void record_at(long i, std::array<float, kRecordValues>& r) {
    for (int c = 0; c < 6; ++c) {
        r[kTemperature + c] = 25 + c + std::sin(0.0001f * i + c) + 0.01f * ((i * 7 + c) % 13);
        r[kVoltage + c] = std::cos(0.00013f * i + c);
        r[kCurrent + c] = 0.5f * std::sin(0.00007f * i);
    }
    for (int s = 0; s < 7; ++s) r[kSource + s] = 30 + s + 0.1f * std::sin(0.0002f * i);
    r[kTotalPower] = 5 + std::sin(0.00003f * i);
    r[kGroupSetPoint] = 25;
    r[kAmbient] = 24 + 0.001f * (i % 100);
}

// Gaps between the ticks of a 10 ms timer on the GUI thread while `during`
// runs from the event loop; the loop ends when `ended` says so (or after 60 s).
struct Gaps {
    double longest_ms = 0;
    double median_ms = 0;
    double run_ms = 0;
};
Gaps timer_gaps(const std::function<void()>& during, const std::function<bool()>& ended) {
    QEventLoop loop;
    QElapsedTimer clock;
    QTimer ticks;
    ticks.setTimerType(Qt::PreciseTimer);
    std::vector<double> gaps;
    qint64 last = 0;
    qint64 started = -1;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.nsecsElapsed();
        gaps.push_back((now - last) / 1e6);
        last = now;
        if (started >= 0 && ended()) loop.quit();
        if (now > 60'000'000'000LL) loop.quit();
    });
    QTimer::singleShot(200, [&] {  // after the timer has settled
        started = clock.nsecsElapsed();
        during();
    });
    clock.start();
    ticks.start(10);
    loop.exec();
    Gaps g;
    g.run_ms = (clock.nsecsElapsed() - started) / 1e6;
    g.longest_ms = *std::max_element(gaps.begin(), gaps.end());
    std::sort(gaps.begin(), gaps.end());
    g.median_ms = gaps[gaps.size() / 2];
    return g;
}

// "Export all  channel raw data" pressed in the dialog over the full history.
void raw_export_in_dialog(WaveformActions& actions, test::SimController& sim,
                          const std::string& folder) {
    StabilityDialog dialog(actions, sim.link, sim.ui, folder);
    dialog.show();
    QPushButton* raw = dialog.findChild<QPushButton*>("export_raw");
    const auto idle = Steady::now();
    const Gaps floor = timer_gaps([] {}, [&] { return ms_since(idle) > 1500; });
    double press_ms = 0;  // on the GUI thread: figures, parameters, the history's snapshot
    const Gaps busy = timer_gaps(
        [&] {
            const auto pressed = Steady::now();
            raw->click();
            press_ms = ms_since(pressed);
        },
        [&] { return !dialog.actions().file_export().busy(); });
    const std::string& written = dialog.actions().last_file;
    std::printf(
        "raw export from the dialog (off the GUI thread), %d samples: %.1f MB in %.0f ms; the "
        "GUI thread's 10 ms timer meanwhile: longest gap %.1f ms, median %.1f ms (idle: longest "
        "%.1f ms, median %.1f ms); the press itself %.1f ms\n",
        actions.history().count(),
        written.empty() ? 0.0 : std::filesystem::file_size(written) / 1e6, busy.run_ms,
        busy.longest_ms, busy.median_ms, floor.longest_ms, floor.median_ms, press_ms);
}

}  // namespace
}  // namespace kqr

int main(int argc, char** argv) {
    using namespace kqr;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);

    test::SimController sim;
    const std::string folder =
        (std::filesystem::temp_directory_path() / "kqr-waveform-bench/").string();
    std::filesystem::create_directories(folder);
    const long before = resident_kb();
    auto actions =
        std::make_unique<WaveformActions>(sim.link, sim.ui, sim.clock, [&] { return folder; });
    const long constructed = resident_kb();
    WaveformHistory& h = actions->history();
    const std::time_t t0 = std::time(nullptr) - kMaxSamples / 2;
    h.clear(t0);
    std::array<float, kRecordValues> r{};
    long i = 0;
    for (; i < kMaxSamples; ++i) {
        record_at(i, r);
        h.append(r.data(), t0 + i / 2);
    }
    const long full = resident_kb();
    std::printf(
        "resident memory: %ld kB before, %ld kB with the page's operations (history "
        "reserved), %ld kB with a full history of %d samples (%.1f MB of records)\n",
        before, constructed, full, h.count(),
        double(kHistoryCapacity) * kRecordValues * sizeof(float) / 1e6);

    // One tick's chart work: a new sample, the columns that changed, the pixels, a paint.
    auto model = std::make_unique<ChartModel>();
    WaveformChart chart;
    WaveformValues values = actions->values;
    values.view_window = 7;  // "72 Hours"
    values.traces.fill(true);
    QImage image(820, 560, QImage::Format_RGB32);  // 721 columns, as in the main window
    chart.initialise(*model, image.width(), image.height());
    auto start = Steady::now();
    chart.update(h, values, *model, true);
    const double full_recompute = ms_since(start);
    // 1200 ticks: the oldest 600 samples go twice on the way.
    std::vector<double> tick, recompute;
    for (int n = 0; n < 1200; ++n, ++i) {
        const auto t = Steady::now();
        record_at(i, r);
        h.make_room();
        h.append(r.data(), t0 + i / 2);
        chart.update(h, values, *model, false);
        recompute.push_back(ms_since(t));
        ChartControl::render(*model, image);
        tick.push_back(ms_since(t));
    }
    const Figures tf = figures(tick), rf = figures(recompute);
    std::printf(
        "tick, 72-hour window (%d columns, 12 traces + power, %dx%d), 1200 ticks with two drops "
        "of the oldest samples: recompute median %.3f ms, p99 %.3f ms, worst %.3f ms; recompute + "
        "paint median %.3f ms, p99 %.3f ms, worst %.3f ms; full recomputation (view window or "
        "size changed) %.2f ms\n",
        model->plot_right - model->plot_left + 1, image.width(), image.height(), rf.median, rf.p99,
        rf.worst, tf.median, tf.p99, tf.worst, full_recompute);

    std::vector<double> stability;
    StabilityFigures f;
    for (int n = 0; n < 21; ++n) {
        const auto t = Steady::now();
        f = stability_figures(h.column(kTemperature), h.column(kAmbient), h.count(),
                              period_samples(7));
        stability.push_back(ms_since(t));
    }
    const Figures sf = figures(stability);
    std::printf("stability over %d samples: median %.2f ms, worst %.2f ms (mean %.4f, s %.5f)\n",
                f.count, sf.median, sf.worst, f.mean, f.deviation);

    // 72 hours of waveform lines as the page makes and hands them over, block by block.
    const std::string csv = folder + "bench_waveform.CSV";
    start = Steady::now();
    std::uintmax_t bytes = 0;
    {
        LogWriter writer;
        writer.create(csv, "Time\r\n");
        std::string block;
        const int samples = period_samples(7);
        for (int n = 0; n < samples; ++n) {
            block += waveform_line("10:00:00,", h.record(n));
            if ((n + 1) % kBlockSamples == 0) writer.append(csv, std::exchange(block, {}));
        }
        writer.append(csv, block);
        writer.flush();
        bytes = std::filesystem::file_size(csv);
    }
    const double write_ms = ms_since(start);
    std::printf("waveform CSV of 72 hours: %.1f MB formatted and written in %.0f ms (%.0f MB/s)\n",
                bytes / 1e6, write_ms, bytes / 1e3 / write_ms);

    StabilityActions analysis(*actions, sim.link, sim.ui, folder);
    start = Steady::now();
    analysis.export_raw();
    const double raw_ms = ms_since(start);
    std::printf("raw export of %d samples: %.1f MB in %.0f ms\n", h.count(),
                std::filesystem::file_size(analysis.last_file) / 1e6, raw_ms);
    raw_export_in_dialog(*actions, sim, folder);
    std::filesystem::remove_all(folder);
    return 0;
}
