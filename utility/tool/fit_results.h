#pragma once

// The refinement's figures that fit-tec and fit-sample print after the model.

#include <cmath>
#include <string>

#include "utility/tool/tool.h"

namespace kqr::tool {

// The grid's error beside the refined one, and each parameter's spread as
// NAME_spread: the change of it alone (in its unit) that raises the error by
// 1 %, or "not determined".
inline void refinement_results(Context& ctx, const char* const* names, const double* spreads,
                               int count, double grid_error) {
    ctx.result("grid_error", grid_error);
    for (int k = 0; k < count; ++k) {
        const std::string name = std::string(names[k]) + "_spread";
        if (std::isfinite(spreads[k]))
            ctx.result(name, spreads[k]);
        else
            ctx.result(name, std::string("not determined"));
    }
}

}  // namespace kqr::tool
