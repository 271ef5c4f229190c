// kqr_tool fit-tec: the TEC model of a one-channel push-data log, through the
// TEC modelling dialog's own operations.

#include <string>

#include "utility/models/model_text.h"
#include "utility/operations/models/tec_model_operations.h"
#include "utility/tool/fit_results.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// An absent option leaves the value unchanged, so the dialog's default stands.
void take_number(Args& args, const std::string& option, double& value) {
    if (const auto text = args.value(option)) value = real_number(*text, option);
}

// The last text the operation gave: its message, else its status line.
std::string failure(ConsoleUi& ui, const std::string& status) {
    return ui.messages().empty() ? status : ui.messages().back();
}

// Mirrors fit-sample with the TEC dialog: it reads options into the fit settings, validates them,
// loads the log, fits, prints the results and optionally exports.
int run_fit_tec(Context& ctx) {
    Args& args = ctx.args();
    TecModelActions actions(ctx.ui(), [] { return std::string(); });
    models::TecFitSettings& fit = actions.values.fit;
    // Entry k sets minimum[k] and maximum[k], e.g. --p3 bounds index 2, matching the order of
    // names printed below.
    static const char* const p_options[] = {"--p1", "--p2", "--p3", "--p4"};
    for (int k = 0; k < 4; ++k)
        args.range(p_options[k], fit.minimum[static_cast<std::size_t>(k)],
                   fit.maximum[static_cast<std::size_t>(k)]);
    args.range("--delay", fit.delay_min, fit.delay_max);
    // The module count must lie from 1 to 100.
    if (const auto m = args.value("--modules"))
        fit.modules = static_cast<int>(whole_number(*m, 1, 100, "--modules"));
    take_number(args, "--plate-weight", fit.plate_weight);
    take_number(args, "--plate-heat", fit.plate_heat);
    take_number(args, "--sink-weight", fit.sink_weight);
    take_number(args, "--sink-heat", fit.sink_heat);
    fit.ignore_current = args.flag("--ignore-current");
    actions.values.refine = args.flag("--refine");
    const auto export_file = args.value("--export");
    const std::vector<std::string> words = args.positional();
    // finish runs only after all options and the positional words have been taken.
    args.finish();
    if (words.size() != 1) throw UsageError("fit-tec wants one LOG file");
    // The bounds are checked before the log is loaded, so a bad range fails without reading the
    // file.
    if (const std::string problem = models::tec_range_problem(fit); !problem.empty())
        throw UsageError(problem);

    // A failed load is reported by its last UI message or its status line; a failed calculation
    // reports only the status line.
    if (!actions.load(words[0])) throw ToolError(failure(ctx.ui(), actions.values.status));
    // The load's status line goes to the error stream rather than into the results.
    ctx.err() << actions.values.status << "\n";
    models::ProgressFitObserver observer([&ctx](double f) { ctx.progress(f, "fit-tec"); });
    if (!actions.calculate(observer)) throw ToolError(actions.values.status);
    const models::TecFitResult& r = actions.result();
    static const char* const names[] = {"p1", "p2", "p3", "p4"};
    for (int k = 0; k < 4; ++k)
        ctx.result(names[k], static_cast<double>(r.p[static_cast<std::size_t>(k)]));
    ctx.result("delay", static_cast<double>(r.delay));
    ctx.result("error", r.error);
    ctx.result("heatsink_rth", r.heatsink_rth);
    ctx.result("voltage_per_degree", r.voltage_per_degree);
    if (r.refined) {
        static const char* const all[] = {"p1", "p2", "p3", "p4", "delay"};
        // Five spreads are printed, p1 to p4 and then delay, matching the array's order.
        refinement_results(ctx, all, r.spread.data(), 5, r.grid_error);
    }
    if (export_file) {
        // The export name is queued as the answer to the file choice before export_model runs.
        ctx.ui().queue_choice(*export_file);
        if (!actions.export_model())
            throw ToolError("the model was not exported to " + *export_file);
    }
    return 0;
}

const Command fit_tec{
    "fit-tec",
    "fit-tec LOG [--p1 MIN:MAX] [--p2 ..] [--p3 ..] [--p4 ..] [--delay MIN:MAX] "
    "[--modules N] [--plate-weight G] [--plate-heat J] [--sink-weight G] "
    "[--sink-heat J] [--ignore-current] [--refine] [--export FILE]",
    "Fits the TEC model (P1-P4, delay) to a push-data log.\n  --p1 .. --p4, --delay MIN:MAX  bound "
    "the search\n  --refine                        refines the grid's best by a continuous "
    "search (the\n                                  delay included) and prints each value's "
    "spread\n"
    "  --export FILE                   writes the model found",
    run_fit_tec};

}  // namespace
