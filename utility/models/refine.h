#pragma once

// The refinement after a grid search: a local, continuous minimisation of the
// same error function in double, from the grid's best point, within the
// dialog's bounds.
//
// Method: Nelder-Mead's simplex search with the dimension-adapted
// coefficients (Gao and Han), over the parameters scaled to their bounds, a
// point outside them put back on the nearest bound. It needs no derivatives,
// which the sample error (a sum of clipped absolute differences) does not
// have everywhere, and five to seven parameters are well within its reach.
// A simplex can collapse before the minimum; the search therefore starts
// again around its best point until a restart gains nothing. Everything is
// deterministic: the same start gives the same result.

#include <functional>
#include <vector>

#include "utility/models/fit_observer.h"

namespace kqr::models {

struct RefineProblem {
    std::vector<double> start;  // the grid's best point
    std::vector<double> low, high;
    // The first simplex's edge per parameter (the grid's step there).
    std::vector<double> step;
    // The error of a point; a non-finite error counts as worse than any.
    std::function<double(const std::vector<double>&)> error;
    int max_evaluations = 40000;
};

struct RefineResult {
    std::vector<double> x;
    double error = 0;
    int evaluations = 0;
    bool stopped = false;
};

// The fit's observer is polled now and then (false stops the search with the
// best point so far) and given progress from `progress_from` over
// `progress_span` of the whole fit.
RefineResult refine_minimum(const RefineProblem& problem, FitObserver& observer,
                            double progress_from, double progress_span);

// How well each parameter of a minimum is determined: the change of it alone
// (in its own unit) at which the error rises by 1 %, the larger of the two
// directions. Infinity when not even a change as large as its value or its
// bounds' width raises it that much: the data do not determine that
// parameter.
std::vector<double> error_spreads(const RefineProblem& problem, const std::vector<double>& x,
                                  double error);

}  // namespace kqr::models
