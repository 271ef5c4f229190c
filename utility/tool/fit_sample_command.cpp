// kqr_tool fit-sample: the object model of one channel of a push-data log,
// through the sample modelling dialog's own operations.

#include <algorithm>
#include <string>

#include "utility/models/model_text.h"
#include "utility/operations/models/sample_model_operations.h"
#include "utility/tool/fit_results.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// Reads every option into the sample dialog's values, validates them, opens the log, picks the
// channel, runs the fit with progress, then prints and optionally exports the model.
int run_fit_sample(Context& ctx) {
    Args& args = ctx.args();
    SampleModelActions actions(ctx.ui(), [] { return std::string(); });
    SampleModelValues& v = actions.values;
    // Entry k bounds parameter k, e.g. --c2 sets minimum[5] and maximum[5], so this order must
    // match the names printed below.
    static const char* const options[] = {"--r1", "--r2", "--r3", "--r4", "--r5", "--c2"};
    for (int k = 0; k < models::kSampleParameters; ++k)
        args.range(options[k], v.fit.minimum[static_cast<std::size_t>(k)],
                   v.fit.maximum[static_cast<std::size_t>(k)]);
    args.range("--delay", v.fit.delay_min, v.fit.delay_max);
    if (const auto t = args.value("--weight")) v.fit.weight = real_number(*t, "--weight");
    if (const auto t = args.value("--heat")) v.fit.specific_heat = real_number(*t, "--heat");
    // Only scan steps 0, 1 and 2 are accepted.
    if (const auto t = args.value("--scan-step"))
        v.fit.scan_step = static_cast<int>(whole_number(*t, 0, 2, "--scan-step"));
    const auto channel = args.value("--channel");
    const auto export_file = args.value("--export");
    v.export_full = args.flag("--full");
    v.refine = args.flag("--refine");
    // The positional words are taken after every option has been read, and finish follows them.
    const std::vector<std::string> words = args.positional();
    args.finish();
    if (words.size() != 1) throw UsageError("fit-sample wants one LOG file");
    // Weight and specific heat are checked after parsing, so a default that is not above 0 is also
    // refused.
    if (v.fit.weight <= 0 || v.fit.specific_heat <= 0)
        throw UsageError("--weight and --heat must be above 0");
    // The range check runs before the log is opened, so a bad bound fails without reading the
    // file.
    if (const std::string problem = models::sample_range_problem(v.fit); !problem.empty())
        throw UsageError(problem);

    if (!actions.open_log(words[0]))
        throw ToolError(ctx.ui().messages().empty() ? v.status : ctx.ui().messages().back());
    if (channel) {
        // The channel is matched by its exact name among the log's channels, and its position is
        // what select_channel takes; without --channel the channel that open_log left selected is
        // fitted.
        const auto at = std::find(v.channels.begin(), v.channels.end(), *channel);
        if (at == v.channels.end()) throw ToolError(*channel + " is not in the log");
        actions.select_channel(static_cast<int>(at - v.channels.begin()));
    }
    // The status line goes to the error stream, so it stays out of the results.
    ctx.err() << v.status << "\n";
    models::ProgressFitObserver observer([&ctx](double f) { ctx.progress(f, "fit-sample"); });
    if (!actions.calculate(observer)) throw ToolError(v.status);
    const models::SampleFitResult& r = actions.result();
    static const char* const names[] = {"r1", "r2", "r3", "r4", "r5", "c2"};
    for (int k = 0; k < models::kSampleParameters; ++k)
        ctx.result(names[k], static_cast<double>(r.r[static_cast<std::size_t>(k)]));
    ctx.result("delay", static_cast<double>(r.delay));
    ctx.result("error", static_cast<double>(r.error));
    // A refined fit has seven spreads, with delay last after the six parameters, which is why the
    // count is kSampleParameters + 1.
    if (r.refined) {
        static const char* const all[] = {"r1", "r2", "r3", "r4", "r5", "c2", "delay"};
        refinement_results(ctx, all, r.spread.data(), models::kSampleParameters + 1,
                           static_cast<double>(r.grid_error));
    }
    if (export_file) {
        // As with the backup, the export name is queued as the answer to the file choice before
        // export_model asks for it.
        ctx.ui().queue_choice(*export_file);
        if (!actions.export_model())
            throw ToolError("the model was not exported to " + *export_file);
    }
    return 0;
}

const Command fit_sample{
    "fit-sample",
    "fit-sample LOG [--channel CHn] [--r1 MIN:MAX] .. [--r5 ..] [--c2 ..] "
    "[--delay MIN:MAX] [--weight G] [--heat J] [--scan-step 0|1|2] "
    "[--refine] [--export FILE [--full]]",
    "Fits the sample model (R1-R5, C2, delay) to a push-data log.\n  --r1 .. --c2, --delay MIN:MAX "
    " bound the search\n  --refine                        refines the grid's best by a continuous "
    "search (the\n                                  delay included) and prints each value's "
    "spread\n"
    "  --export FILE                   writes the model found",
    run_fit_sample};

}  // namespace
