// kqr_tool log: the Wave form page's sampling and CSV files, unattended.

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/operations/logging/waveform_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// The tick after due on the 500 ms grid. Ticks that a slow one overran are not
// replayed one by one: the latest of them runs at once, and the page's
// catch-up sample makes up the rate.
std::uint64_t next_tick(std::uint64_t due, std::uint64_t now) {
    due += waveform::kTickMs;
    if (now > due) due += (now - due) / waveform::kTickMs * waveform::kTickMs;
    return due;
}

// The files go beside --out: a folder that is not there, or a name that
// cannot be written, fails now rather than after the run.
void check_output(const std::string& out) {
    const std::filesystem::path path(out);
    const std::filesystem::path folder = path.parent_path();
    std::error_code error;
    if (!folder.empty() && !std::filesystem::is_directory(folder, error))
        throw ToolError("cannot write " + out + ": the folder " + folder.string() +
                        " does not exist");
    const bool existed = std::filesystem::exists(path, error);
    errno = 0;
    std::FILE* file = std::fopen(out.c_str(), "ab");
    if (!file)
        throw ToolError("cannot write " + out + ": " +
                        (errno ? std::strerror(errno) : "unknown error"));
    std::fclose(file);
    // The files are made with the first answered sample, as the page makes them.
    if (!existed) std::filesystem::remove(path, error);
}

void show_warnings(Context& ctx, WaveformActions& actions) {
    for (const std::string& text : actions.take_warnings())
        ctx.ui().message(text, "Warning", MessageIcon::Warning);
}

int run_log(Context& ctx) {
    const auto seconds_text = ctx.args().value("--seconds");
    const auto out = ctx.args().value("--out");
    ctx.args().finish();
    if (!seconds_text || !out || out->empty())
        throw UsageError("log needs --seconds N and --out FILE");
    const long seconds = whole_number(*seconds_text, 1, 30L * 24 * 3600, "--seconds");
    // An earlier run's log is not replaced by a mistyped command line.
    if (std::filesystem::exists(*out) && !ctx.options().yes)
        throw ToolError(*out + " exists; give --yes to replace it");
    check_output(*out);

    Link& link = ctx.link();
    WaveformActions actions(link, ctx.ui(), ctx.clock(), {});
    actions.set_output(*out);
    actions.read_ambient_sensor();
    actions.start_pause();

    // The run lasts the time asked on the clock the samples are stamped with,
    // however long each sample takes on a slow line.
    const std::uint64_t begin = ctx.clock().now_ms();
    const std::uint64_t end = begin + static_cast<std::uint64_t>(seconds) * 1000;
    {
        // Ctrl-C, a stop request or a closed terminal ends the run after the
        // sample in hand, so the files get everything logged so far.
        InterruptGuard guard;
        for (std::uint64_t due = begin; due < end && actions.values.running;
             due = next_tick(due, ctx.clock().now_ms())) {
            wait_until(ctx.clock(), due);
            if (InterruptGuard::caught()) break;
            actions.tick();
            show_warnings(ctx, actions);
            const std::uint64_t now = std::min(ctx.clock().now_ms(), end);
            ctx.progress(static_cast<double>(now - begin) / static_cast<double>(end - begin),
                         "logging");
        }
    }
    const bool answered = actions.values.running;
    // The time the run took, not the page's counter of seconds that held a
    // sample (a slow line leaves seconds without one).
    const long ran_seconds = static_cast<long>((ctx.clock().now_ms() - begin) / 1000);
    actions.stop();
    actions.writer().flush();
    show_warnings(ctx, actions);

    const WaveformHistory& h = actions.history();
    ctx.result("samples", static_cast<long>(h.count()));
    ctx.result("duration", std::string(seconds_to_text(ran_seconds)));
    ctx.result("waveform_file", actions.values.waveform_path);
    ctx.result("summary_file", actions.values.summary_path);
    if (actions.writer().pending_bytes() > 0)
        throw ToolError("the log could not be written completely to " + *out);
    if (!answered)
        throw ToolError("the controller stopped answering after " + std::to_string(h.count()) +
                        " samples; they are in " + *out);
    return 0;
}

const Command log_command{"log", "log --seconds N --out FILE",
                          "Samples the live values every 500 ms for N seconds into waveform CSV "
                          "files, as the Wave form page does.",
                          run_log};

}  // namespace
