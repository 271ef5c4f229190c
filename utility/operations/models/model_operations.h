#pragma once

// What the modelling dialogs' operations (TEC model, sample model, ADC
// coefficient) share: the push-data file chooser, the fit observer that
// keeps their shown values current and the refinement after a grid search.

#include <array>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "utility/models/fit_observer.h"
#include "utility/models/model_text.h"

namespace kqr {

class UiServices;

// "Browse push data": a push-data log of the log folder; empty when cancelled.
std::optional<std::string> choose_push_log(UiServices& ui, const std::string& log_folder);

// The operations' side: keeps the shown values and the progress current and
// passes both on to the window's observer; the dialog's stop flag ends the fit.
template <class Observer, class Result, class StopFlag>
class FitShow : public Observer {
  public:
    FitShow(models::FitObserver& outer, std::atomic<StopFlag>& stop,
            std::function<void(const Result&)> show, double& progress)
        : outer_(outer), stop_(stop), show_(std::move(show)), progress_(progress) {}

    bool keep_going() override { return outer_.keep_going() && stop_ == StopFlag{}; }
    void progress(double fraction) override {
        progress_ = from_ + width_ * fraction;
        outer_.progress(progress_);
    }
    // The part of the bar the next fit step fills (a search, then its refinement).
    void set_span(double from, double width) {
        from_ = from;
        width_ = width;
    }
    void show(const Result& best) override {
        show_(best);
        outer_.progress(progress_);
    }

  private:
    models::FitObserver& outer_;
    std::atomic<StopFlag>& stop_;
    std::function<void(const Result&)> show_;
    double& progress_;
    double from_ = 0, width_ = 1;
};

// The grid search `fit(show)` into `result`, then, when `refine` is set and
// the search found a set and was not stopped, `refine_best(show)` from its
// best: the search fills the first four fifths of the bar, the refinement the
// rest. `report` becomes the refined error beside the grid's and the spread
// of each value (`values(result)`, named by `names`), or "".
template <class Show, class Result, class Fit, class Refine, std::size_t N>
void fit_and_refine(Show& show, bool refine, Result& result, Fit fit, Refine refine_best,
                    const char* const (&names)[N], std::array<double, N> (*values)(const Result&),
                    std::string& status, std::string& report) {
    if (refine) show.set_span(0, 0.8);
    result = fit(show);
    report.clear();
    if (!refine || !result.found || result.stopped) return;
    status = "Refining ......";
    show.set_span(0.8, 0.2);
    refine_best(show);
    report =
        models::format_text("Refined error %.4g (grid %.4g). ", result.error, result.grid_error) +
        models::spread_text(names, values(result).data(), result.spread.data(),
                            static_cast<int>(N));
}

}  // namespace kqr
