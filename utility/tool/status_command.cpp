// kqr_tool status: each channel's mode, set point and readings, as the
// Operation page and the main window's live values show them; --watch repeats
// them every second.

#include "utility/tool/channel_results.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

constexpr int kWatchPeriodMs = 1000;

void report(Context& ctx, OperationActions& actions, std::optional<int> only) {
    std::array<ChannelReadings, 6> readings{};
    read_channels(ctx, actions, &readings);
    for (int c = 0; c < reg::kChannels; ++c)
        if (!only || *only == c) channel_results(ctx, c, actions.channel_setting(c), &readings[c]);
}

int run_status(Context& ctx) {
    Args& args = ctx.args();
    const std::optional<int> only = channel_option(args);
    const std::optional<std::string> watch = args.value("--watch");
    args.finish();
    const long seconds = watch ? whole_number(*watch, 1, 86400, "--watch") : 0;
    OperationActions actions(ctx.link(), ctx.ui(), ctx.clock());
    Clock& clock = ctx.clock();
    const std::uint64_t start = clock.now_ms();
    // A watch ends early on Ctrl-C, a stop request or a closed terminal, after
    // the round in hand: the rounds so far are printed whole, and exit is 0.
    std::optional<InterruptGuard> guard;
    if (seconds > 0) guard.emplace();
    for (long round = 0;; ++round) {
        report(ctx, actions, only);
        if (round >= seconds || InterruptGuard::caught()) break;
        ctx.flush_results();
        const std::uint64_t due = start + static_cast<std::uint64_t>(round + 1) * kWatchPeriodMs;
        if (!wait_until(clock, due)) break;
    }
    return 0;
}

const Command status{
    "status", "status [--channel N] [--watch SECONDS]",
    "Prints each channel's mode, set point, status line, temperature, voltage, current and "
    "heat-sink temperature.\n  --channel N      one channel only\n  --watch SECONDS  repeats it "
    "every second for that long (a JSON object per line with --json); SIGINT, SIGTERM or SIGHUP "
    "end it after the round in hand",
    run_status};

}  // namespace
