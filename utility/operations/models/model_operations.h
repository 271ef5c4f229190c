#pragma once

// What the modelling dialogs' operations (TEC model, sample model, ADC
// coefficient) share: the push-data file chooser and the fit observer that
// keeps their shown values current.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "utility/models/fit_observer.h"

namespace kqr {

class UiServices;

// "Brows Push data": a push-data log of the log folder; empty when cancelled.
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

}  // namespace kqr
