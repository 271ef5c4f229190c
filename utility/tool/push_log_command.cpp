// kqr_tool push-log: the Operation page's auto push data logging, unattended.
// The file is the page's push-data CSV, so fit-tec, fit-sample and tcoef read it.

#include <array>
#include <filesystem>
#include <string>

#include "link/link.h"
#include "utility/operations/operation/operation_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// The page's push check boxes, in their order.
constexpr std::array<const char*, OperationValues::kPushItems> kItemNames = {"ch1",
                                                                             "ch2",
                                                                             "ch3",
                                                                             "ch4",
                                                                             "ch5",
                                                                             "ch6",
                                                                             "system-temperature",
                                                                             "system-power",
                                                                             "a-temperature",
                                                                             "a-resistance",
                                                                             "digital",
                                                                             "swing",
                                                                             "temperature-voltage"};

// The receive queue is pumped every 100 ms and the lines are written to the file once a second.
constexpr int kPumpMs = 100;
constexpr int kFlushMs = 1000;

// Splits on commas and requires each piece to match a name exactly. Because the loop runs while
// start <= size, a trailing or doubled comma yields an empty piece, which is refused. For example,
// "ch1,swing" sets items[0] and items[11]. A repeated name just sets the same flag again.
std::array<bool, OperationValues::kPushItems> push_items(const std::string& list) {
    std::array<bool, OperationValues::kPushItems> items{};
    for (std::size_t start = 0; start <= list.size();) {
        std::size_t stop = list.find(',', start);
        if (stop == std::string::npos) stop = list.size();
        const std::string name = list.substr(start, stop - start);
        std::size_t k = 0;
        while (k < kItemNames.size() && name != kItemNames[k]) ++k;
        if (k == kItemNames.size()) throw UsageError("--items: no push item \"" + name + "\"");
        items[k] = true;
        start = stop + 1;
    }
    return items;
}

int run_push_log(Context& ctx) {
    Args& args = ctx.args();
    const auto items_text = args.value("--items");
    const auto seconds_text = args.value("--seconds");
    const auto interval_text = args.value("--interval");
    const auto out = args.value("--out");
    args.finish();
    if (!items_text || !seconds_text || !out || out->empty())
        throw UsageError("push-log needs --items LIST, --seconds N and --out FILE");
    OperationValues wanted;
    wanted.push_items = push_items(*items_text);
    // The run lasts 1 s to 30 days (2,592,000 s).
    const long seconds = whole_number(*seconds_text, 1, 30L * 24 * 3600, "--seconds");
    if (interval_text) wanted.log_interval = real_number(*interval_text, "--interval");
    // Written as a negated range, so a NaN interval is refused too. Without --interval,
    // OperationValues' own default log_interval is what gets checked.
    if (!(wanted.log_interval >= 0.1 && wanted.log_interval <= 180))
        throw UsageError("--interval must lie between 0.1 and 180 seconds");
    // An earlier run's log is not replaced by a mistyped command line.
    std::error_code ec;
    // A failure to check existence leaves ec set and exists false, so the run goes on as if no
    // file were there.
    if (std::filesystem::exists(*out, ec)) {
        if (!ctx.options().yes) throw ToolError(*out + " exists; give --yes to replace it");
        if (!std::filesystem::remove(*out, ec))
            throw ToolError("cannot replace " + *out + ": " + ec.message());
    }

    Clock& clock = ctx.clock();
    Link& link = ctx.link();
    OperationActions page(link, ctx.ui(), clock);
    page.values.push_items = wanted.push_items;
    page.values.log_interval = wanted.log_interval;
    const std::filesystem::path parent = std::filesystem::path(*out).parent_path();
    // The folder is given with a trailing slash, or empty when --out has no directory part.
    page.values.log_folder = parent.empty() ? std::string() : parent.string() + "/";
    const InterruptGuard guard;  // from the start on, a signal stops the pushing
    page.start_push();
    // Set after start_push so that it replaces the file name the page chose when it started.
    page.values.log_file_path =
        *out;  // the page names its own file; the tool writes the one asked for

    const std::uint64_t begin = clock.now_ms();
    const std::uint64_t end = begin + static_cast<std::uint64_t>(seconds) * 1000;
    std::uint64_t next_flush = begin + kFlushMs;
    // The clock is re-read on every pass. A signal during the sleep ends the loop early, and
    // stop_push still runs.
    for (std::uint64_t now = begin; now < end; now = clock.now_ms()) {
        if (!sleep_unless_interrupted(clock, kPumpMs)) break;
        link.pump_receive();
        if (clock.now_ms() >= next_flush) {
            // A failed write keeps the lines for the next try; stop_push reports it.
            page.flush_push();
            // Advanced by a fixed step rather than from the current time, so after a late pass the
            // following passes flush until the schedule catches up.
            next_flush += kFlushMs;
        }
        ctx.progress(static_cast<double>(clock.now_ms() - begin) / (end - begin), "logging");
    }
    page.stop_push();
    // The line count and file are printed before the error checks, so they show even when the run
    // fails below.
    ctx.result("lines", static_cast<long>(page.values.log_lines));
    ctx.result("push_file", *out);
    if (InterruptGuard::caught())
        throw ToolError(InterruptGuard::caught_name() +
                        ": push data logging stopped; the lines so far are in " + *out);
    // Any message the page showed during the run is taken as a failed write, since flush_push and
    // stop_push report through it.
    if (!ctx.ui().messages().empty())
        throw ToolError("the push data could not be written completely to " + *out);
    if (page.values.log_lines == 0)
        throw ToolError("the controller pushed nothing in " + std::to_string(seconds) + " s");
    return 0;
}

const Command push_log{
    "push-log",
    "push-log --items LIST --seconds N --out FILE [--interval S] (LIST: ch1..ch6, "
    "system-temperature, system-power, a-temperature, a-resistance, digital, "
    "swing, temperature-voltage)",
    "Has the controller push the listed items every --interval seconds for N seconds and writes "
    "them to a CSV file.",
    run_push_log};

}  // namespace
