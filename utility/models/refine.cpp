/*
 * Minimises a RefineProblem's error with Nelder-Mead simplex searches in the unit cube of its free
 * parameters, then measures how far each parameter can move alone before the error rises by 1 %.
 * ScaledProblem maps between real and scaled points, counts evaluations against the budget, polls
 * the observer every kPollEvery evaluations, and turns a non-finite error into infinity.
 * simplex_search runs one simplex until it collapses, flattens, or the budget or observer ends it.
 * refine_minimum repeats that search from the best vertex with edges a tenth as long.
 * error_spreads calls the problem's error directly, outside the budget and the observer.
 */
#include "utility/models/refine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

namespace kqr::models {

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();
// At most twelve simplex runs per refinement.
constexpr int kMaxRestarts = 12;
constexpr int kPollEvery = 64;

// The search runs over the free parameters scaled to [0, 1] within their
// bounds; a parameter whose bounds are equal stays at them.
class ScaledProblem {
  public:
    // Only parameters whose high bound is above the low bound are free. Equal bounds, or a high
    // bound below the low one, keep a parameter fixed.
    ScaledProblem(const RefineProblem& problem, FitObserver& observer, double from, double span)
        : problem_(problem), observer_(observer), from_(from), span_(span) {
        for (std::size_t k = 0; k < problem.start.size(); ++k)
            if (problem.high[k] > problem.low[k]) free_.push_back(k);
    }

    std::size_t dimensions() const { return free_.size(); }
    // (x - low) / width, clamped: low 0, high 10 and x 2.5 give 0.25, and a start outside the
    // bounds lands on 0 or 1.
    std::vector<double> scaled(const std::vector<double>& x) const {
        std::vector<double> u(free_.size());
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const std::size_t k = free_[i];
            u[i] = std::clamp((x[k] - problem_.low[k]) / (problem_.high[k] - problem_.low[k]), 0.0,
                              1.0);
        }
        return u;
    }
    // Fixed parameters take their start value clamped into their bounds; free ones are placed at
    // low + u × width.
    std::vector<double> point(const std::vector<double>& u) const {
        std::vector<double> x = problem_.start;
        for (std::size_t k = 0; k < x.size(); ++k)
            x[k] = std::clamp(x[k], problem_.low[k], problem_.high[k]);
        for (std::size_t i = 0; i < free_.size(); ++i) {
            const std::size_t k = free_[i];
            x[k] =
                problem_.low[k] + std::clamp(u[i], 0.0, 1.0) * (problem_.high[k] - problem_.low[k]);
        }
        return x;
    }
    // The step as a share of the width, held within [1e-6, 0.5]: a step of 10 over a width of 60
    // gives 0.167.
    double scaled_step(std::size_t i) const {
        const std::size_t k = free_[i];
        const double step = problem_.step[k] / (problem_.high[k] - problem_.low[k]);
        return std::clamp(step, 1e-6, 0.5);
    }

    // The error of a scaled point; false once the observer stops the search.
    double error(const std::vector<double>& u) {
        // Every call counts toward max_evaluations. Progress is the used share of the budget,
        // capped at 1, mapped into [from, from + span].
        const double e = problem_.error(point(u));
        ++evaluations;
        if (evaluations % kPollEvery == 0) {
            observer_.progress(from_ + span_ * std::min(1.0, static_cast<double>(evaluations) /
                                                                 problem_.max_evaluations));
            // Only sets the flag; the search ends where done() is checked.
            if (!observer_.keep_going()) stopped = true;
        }
        // A non-finite error becomes infinity, so sorting places such a vertex last.
        return std::isfinite(e) ? e : kInfinity;
    }
    bool done() const { return stopped || evaluations >= problem_.max_evaluations; }

    int evaluations = 0;
    bool stopped = false;

  private:
    const RefineProblem& problem_;
    FitObserver& observer_;
    double from_, span_;
    std::vector<std::size_t> free_;
};

struct Vertex {
    std::vector<double> u;
    double e;
};

std::vector<double> clamped(std::vector<double> u) {
    for (double& v : u) v = std::clamp(v, 0.0, 1.0);
    return u;
}

// c + t (p - c): reflection, expansion and contractions along one line.
std::vector<double> along(const std::vector<double>& c, const std::vector<double>& p, double t) {
    std::vector<double> u(c.size());
    for (std::size_t i = 0; i < c.size(); ++i) u[i] = c[i] + t * (p[i] - c[i]);
    return clamped(u);
}

// Largest coordinate difference from vertex 0, which is the best vertex after sorting.
double simplex_size(const std::vector<Vertex>& simplex) {
    double size = 0;
    for (std::size_t v = 1; v < simplex.size(); ++v)
        for (std::size_t i = 0; i < simplex[0].u.size(); ++i)
            size = std::max(size, std::fabs(simplex[v].u[i] - simplex[0].u[i]));
    return size;
}

// One simplex search from `best` with the given first edges; returns its best vertex.
Vertex simplex_search(ScaledProblem& problem, Vertex best, const std::vector<double>& edges) {
    const std::size_t n = problem.dimensions();
    const double nd = static_cast<double>(n);
    // Coefficients depend on the dimension: for n = 6, expansion 1.333, contraction 0.667 and
    // shrink 0.833, with reflection fixed at 1.
    const double expand = 1 + 2 / nd, contract = 0.75 - 1 / (2 * nd), shrink = 1 - 1 / nd;
    std::vector<Vertex> simplex{best};
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<double> u = best.u;
        // Each first vertex moves one coordinate by its edge, going downward when upward would
        // leave the cube: u = 0.95 with edge 0.1 gives 0.85.
        u[i] += u[i] + edges[i] <= 1 ? edges[i] : -edges[i];
        u = clamped(u);
        simplex.push_back({u, problem.error(u)});
    }
    auto by_error = [](const Vertex& a, const Vertex& b) { return a.e < b.e; };
    while (!problem.done()) {
        // stable_sort keeps tied vertices in their order, so runs repeat exactly.
        std::stable_sort(simplex.begin(), simplex.end(), by_error);
        const double spread = simplex.back().e - simplex.front().e;
        // Stops when the simplex is below 1e-11 in scaled units, or when the errors agree within
        // 1e-15 of the best. An infinite spread skips the flatness test.
        if (simplex_size(simplex) < 1e-11 ||
            (std::isfinite(spread) && spread <= 1e-15 * std::fabs(simplex.front().e)))
            break;
        // Centroid of all vertices but the worst, which is last after sorting.
        std::vector<double> centre(n, 0.0);
        for (std::size_t v = 0; v < n; ++v)
            for (std::size_t i = 0; i < n; ++i) centre[i] += simplex[v].u[i] / nd;
        // A reference into the simplex, so assigning to it replaces the worst vertex in place.
        Vertex& worst = simplex.back();
        const Vertex reflected{along(centre, worst.u, -1), 0};
        const double er = problem.error(reflected.u);
        // When the reflection beats the best vertex, an expansion is tried as well and the better
        // of the two is kept.
        if (er < simplex.front().e) {
            std::vector<double> ue = along(centre, worst.u, -expand);
            const double ee = problem.error(ue);
            worst = ee < er ? Vertex{ue, ee} : Vertex{reflected.u, er};
        } else if (er < simplex[n - 1].e) {
            worst = {reflected.u, er};
        } else {
            // Outside contraction when the reflection beat the worst, else inside.
            const bool outside = er < worst.e;
            std::vector<double> uc = along(centre, worst.u, outside ? -contract : contract);
            const double ec = problem.error(uc);
            // The contraction is kept only if it beats both the reflection and the worst vertex.
            // Otherwise every vertex but the best shrinks toward it, at a cost of n evaluations.
            if (ec < std::min(er, worst.e)) {
                worst = {uc, ec};
            } else {
                for (std::size_t v = 1; v <= n; ++v) {
                    simplex[v].u = along(simplex[0].u, simplex[v].u, shrink);
                    simplex[v].e = problem.error(simplex[v].u);
                }
            }
        }
    }
    // Takes the minimum rather than the front, because the loop can end through done() after the
    // vertices changed.
    return *std::min_element(simplex.begin(), simplex.end(), by_error);
}

}  // namespace

RefineResult refine_minimum(const RefineProblem& problem, FitObserver& observer,
                            double progress_from, double progress_span) {
    ScaledProblem scaled(problem, observer, progress_from, progress_span);
    RefineResult result;
    std::vector<double> u = scaled.scaled(problem.start);
    // The start is evaluated once. With no free parameter, this point and its error are the
    // result.
    Vertex best{u, scaled.error(u)};
    if (scaled.dimensions() > 0) {
        std::vector<double> edges(scaled.dimensions());
        for (std::size_t i = 0; i < edges.size(); ++i) edges[i] = scaled.scaled_step(i);
        for (int restart = 0; restart < kMaxRestarts && !scaled.done(); ++restart) {
            const Vertex found = simplex_search(scaled, best, edges);
            // A gain must exceed 1e-12 of the best error. The break needs restart > 0, so a second
            // run always follows the first while budget remains.
            const bool gained = found.e < best.e - 1e-12 * std::fabs(best.e);
            if (found.e < best.e) best = found;
            if (!gained && restart > 0) break;
            // A fresh simplex a tenth of the first around the best point.
            for (double& edge : edges) edge = std::max(edge / 10, 1e-9);
        }
    }
    result.x = scaled.point(best.u);
    result.error = best.e;
    result.evaluations = scaled.evaluations;
    result.stopped = scaled.stopped;
    return result;
}

std::vector<double> error_spreads(const RefineProblem& problem, const std::vector<double>& x,
                                  double error) {
    // A 1 % rise, and above the rounding of an error that is (nearly) zero.
    const double target = error + std::max(0.01 * std::fabs(error), 1e-12);
    // Each spread starts at infinity, and a parameter never measured keeps that value.
    std::vector<double> spreads(x.size(), kInfinity);
    auto rises = [&](std::size_t k, double change) {
        std::vector<double> moved = x;
        moved[k] = x[k] + change;
        const double e = problem.error(moved);
        // A non-finite error counts as a rise, so leaving the error's domain ends the widening.
        return !std::isfinite(e) || e >= target;
    };
    for (std::size_t k = 0; k < x.size(); ++k) {
        // Changes up to the value's size or the bounds' width, whichever is
        // larger (a value at or near 0 is changed by a share of the width).
        double scale = std::fabs(x[k]);
        // Uses |x| alone for an index beyond the bounds vectors.
        if (k < problem.high.size()) scale = std::max(scale, problem.high[k] - problem.low[k]);
        // With a zero value and no width there is nothing to scale by, so the spread stays
        // infinite.
        if (!(scale > 0)) continue;
        double widest = 0;
        for (double sign : {1.0, -1.0}) {
            // The first doubling that rises, then halving between it and the last that did not.
            double low = 0, high = 1e-7;
            while (high <= 1 && !rises(k, sign * high * scale)) {
                low = high;
                high *= 2;
            }
            // If no change up to the scale raises the error in one direction, the parameter counts
            // as undetermined and the other direction is skipped.
            if (high > 1) {
                widest = kInfinity;
                break;
            }
            // Forty halvings narrow the bracket to 2^-40 of its first width. high is always a
            // change that does rise.
            for (int step = 0; step < 40; ++step) {
                const double middle = 0.5 * (low + high);
                (rises(k, sign * middle * scale) ? high : low) = middle;
            }
            widest = std::max(widest, high * scale);
        }
        spreads[k] = widest;
    }
    return spreads;
}

}  // namespace kqr::models
