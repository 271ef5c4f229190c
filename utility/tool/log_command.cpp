// kqr_tool log: the Wave form page's sampling and CSV files, unattended.

#include <csignal>
#include <filesystem>
#include <string>

#include "link/link.h"
#include "link/text_helpers.h"
#include "utility/pages/waveform_page.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

volatile std::sig_atomic_t interrupted = 0;

extern "C" void on_interrupt(int) {
    interrupted = 1;
}

// Ctrl-C or a stop request ends the run after the sample in hand, so the
// files get everything logged so far.
class InterruptGuard {
  public:
    InterruptGuard() {
        interrupted = 0;
        old_int_ = std::signal(SIGINT, on_interrupt);
        old_term_ = std::signal(SIGTERM, on_interrupt);
    }
    ~InterruptGuard() {
        std::signal(SIGINT, old_int_);
        std::signal(SIGTERM, old_term_);
    }

  private:
    void (*old_int_)(int);
    void (*old_term_)(int);
};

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

    Link& link = ctx.link();
    WaveformActions actions(link, ctx.ui(), ctx.clock(), {});
    actions.set_output(*out);
    actions.read_ambient_sensor();
    actions.start_pause();

    const long ticks = seconds * 1000 / waveform::kTickMs;
    const std::uint64_t begin = ctx.clock().now_ms();
    {
        InterruptGuard guard;
        for (long t = 0; t < ticks && actions.values.running && !interrupted; ++t) {
            const std::uint64_t due = begin + static_cast<std::uint64_t>(t) * waveform::kTickMs;
            const std::uint64_t now = ctx.clock().now_ms();
            if (due > now) ctx.clock().sleep_ms(static_cast<int>(due - now));
            actions.tick();
            show_warnings(ctx, actions);
            ctx.progress(static_cast<double>(t + 1) / ticks, "logging");
        }
    }
    const bool answered = actions.values.running;
    actions.stop();
    actions.writer().flush();
    show_warnings(ctx, actions);

    const WaveformHistory& h = actions.history();
    ctx.result("samples", static_cast<long>(h.count()));
    ctx.result("duration", std::string(seconds_to_text(h.elapsed())));
    ctx.result("waveform_file", actions.values.waveform_path);
    ctx.result("summary_file", actions.values.summary_path);
    if (actions.writer().pending_bytes() > 0)
        throw ToolError("the log could not be written completely to " + *out);
    if (!answered)
        throw ToolError("the controller stopped answering after " + std::to_string(h.count()) +
                        " samples; they are in " + *out);
    return 0;
}

const Command log_command{"log", "log --seconds N --out FILE", run_log};

}  // namespace
