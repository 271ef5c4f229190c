// kqr_tool autotune: the Auto Tuning page's relay auto-tune on a set of
// channels, followed once a second, with the PID of the chosen tuning rule and,
// with --save, stored as "Save Setting" stores it.

#include <algorithm>
#include <string>
#include <vector>

#include "link/link.h"
#include "utility/operations/settings/auto_tuning_operations.h"
#include "utility/operations/settings/settings_block.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// The controller's own time-outs end a run within about half an hour; this
// bounds a controller that never reports an end.
constexpr int kMaxSeconds = 3600;
// Status reads in a row without an answer before the run is given up.
constexpr int kMaxSilentPolls = 10;

double run_fraction(const AutoTuneActions& tune) {
    double sum = 0;
    int rows = 0;
    for (int c = 0; c < reg::kChannels; ++c) {
        if (!tune.values.rows[c].checked) continue;
        sum += std::min(tune.status(c), kTuneDone);
        ++rows;
    }
    return rows == 0 ? 1.0 : sum / (rows * kTuneDone);
}

// The page's status line without its moving dots, so a log gets one line per stage.
std::string stage(const AutoTuneActions& tune) {
    for (int c = 0; c < reg::kChannels; ++c) {
        if (!tune.values.rows[c].checked || tune.status(c) >= kTuneDone) continue;
        std::string text =
            format_text("Channel %d %s", c + 1, tune_status_text(tune.status(c)).c_str());
        while (text.back() == ' ') text.pop_back();
        return text;
    }
    return tune.values.status_line;
}

void follow(Context& ctx, AutoTuneActions& tune) {
    int silent = 0;
    for (int seconds = 0; tune.values.running; ++seconds) {
        if (seconds >= kMaxSeconds) {
            tune.cancel();
            throw ToolError(
                format_text("auto tune did not finish within %d s; stopped", kMaxSeconds));
        }
        if (!sleep_unless_interrupted(ctx.clock(), AutoTuneActions::kPollMs)) {
            tune.cancel();
            std::string channels;
            for (int c = 0; c < reg::kChannels; ++c)
                if (tune.values.rows[c].checked) channels += format_text(" CH%d", c + 1);
            throw ToolError(InterruptGuard::caught_name() + ": auto tune stopped on" + channels);
        }
        silent = tune.refresh() ? 0 : silent + 1;
        if (silent >= kMaxSilentPolls) {
            tune.cancel();
            throw ToolError(kNoResponseDevice);
        }
        ctx.progress(run_fraction(tune), stage(tune));
    }
}

void report(Context& ctx, const AutoTuneActions& tune) {
    for (int c = 0; c < reg::kChannels; ++c) {
        const TuneRow& row = tune.values.rows[c];
        if (!row.checked) continue;
        const std::string ch = "ch" + std::to_string(c + 1) + "_";
        ctx.result(ch + "status", static_cast<long>(tune.status(c)));
        ctx.result(ch + "ku", row.ku);
        ctx.result(ch + "tu", row.tu);
        ctx.result(ch + "vdt", row.vdt);
        ctx.result(ch + "kp", row.kp);
        ctx.result(ch + "ti", row.ti);
        ctx.result(ch + "td", row.td);
        ctx.result(ch + "sensor_delay", row.sensor_delay);
    }
}

int run_autotune(Context& ctx) {
    Args& args = ctx.args();
    const std::optional<std::string> channels = args.value("--channels");
    const std::optional<std::string> method = args.value("--method");
    const bool save = args.flag("--save");
    args.finish();
    if (!channels) throw UsageError("--channels is required, e.g. --channels 1,3");

    // The words are checked before the port is opened.
    const std::vector<int> picked = number_list(*channels, 1, reg::kChannels, "--channels");
    const int method_number =
        method ? static_cast<int>(whole_number(*method, 0, kTuningMethods - 1, "--method")) : -1;

    AutoTuneActions tune(ctx.link(), ctx.ui());
    for (TuneRow& row : tune.values.rows) row.checked = false;
    for (int n : picked) tune.values.rows[n - 1].checked = true;
    if (method_number >= 0) tune.values.method = method_number;
    ctx.result("method", std::string(kTuningMethodNames[tune.values.method]));

    const InterruptGuard guard;  // from the start on, a signal stops the tune
    if (!tune.start()) throw ToolError(kNoResponseDevice);
    follow(ctx, tune);
    report(ctx, tune);

    std::string failed;
    for (int c = 0; c < reg::kChannels; ++c)
        if (tune.values.rows[c].checked && tune.status(c) != kTuneDone)
            failed += format_text(" CH%d (status %X)", c + 1, tune.status(c));
    if (!failed.empty())
        throw ToolError("auto tune did not complete on" + failed + "; nothing saved");
    if (save && !tune.save()) throw ToolError(kNoResponseDevice);
    ctx.result("saved", std::string(save ? "yes" : "no"));
    return 0;
}

const Command autotune{
    "autotune", "autotune --channels 1,3 [--method 0..4] [--save]",
    "Runs the controller's relay auto-tune on the channels and prints each one's Ku, Tu and PID "
    "values.\n  --method 0..4  the tuning rule (0 High precision (Fast) .. 4 Classic PI)\n  --save "
    "        stores the PID values in the controller",
    run_autotune};

}  // namespace
