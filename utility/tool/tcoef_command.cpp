// kqr_tool tcoef: the ADC temperature coefficients of a push-data log
// ("system temperature" + "A1-A8 temperature"), through the dialog's own
// operations. With --port the pull-high resistor and its drift are read from
// the controller first, as the dialog does; otherwise its defaults apply.

#include <cstdio>
#include <string>

#include "utility/models/adc_coefficient.h"
#include "utility/models/model_text.h"
#include "utility/operations/models/tcoef_operations.h"
#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

int run_tcoef(Context& ctx) {
    Args& args = ctx.args();
    const std::vector<std::string> words = args.positional();
    args.finish();
    if (words.size() != 1) throw UsageError("tcoef wants one LOG file");
    Link* link = ctx.options().port.empty() ? nullptr : &ctx.link();
    TcoefActions actions(link, ctx.ui(), [] { return std::string(); });
    actions.load();
    if (!actions.process(words[0])) throw ToolError(actions.values.status);
    ctx.err() << actions.values.status << "\n";
    // The coefficients as the dialog's result text shows them.
    double k[models::kAdcInputs] = {};
    std::sscanf(actions.values.result_text.c_str(), "%lf,%lf,%lf,%lf,%lf,%lf,%lf,%lf", &k[0], &k[1],
                &k[2], &k[3], &k[4], &k[5], &k[6], &k[7]);
    for (int c = 0; c < models::kAdcInputs; ++c)
        ctx.result(models::format_text("a%d", c + 1), k[c]);
    return 0;
}

const Command tcoef{"tcoef", "tcoef LOG",
                    "Computes the ADC temperature coefficients from a push-data log holding the "
                    "system and A1-A8 temperatures.",
                    run_tcoef};

}  // namespace
