#pragma once

// What the modelling dialogs (TEC model, sample model, ADC coefficient) share:
// their fixed-width fields and named buttons, the push-data file chooser, and
// the fit observers between a dialog's operations and its window.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "utility/models/fit_observer.h"

class QLineEdit;
class QPushButton;
class QString;

namespace kqr {

class UiServices;

QLineEdit* fixed_field(const QString& name, int width = 70);
QPushButton* named_button(const QString& caption, const QString& name);
// Shows a number as the fields do.
void show_number(QLineEdit& field, double value);

// "Brows Push data": a push-data log of the log folder; empty when cancelled.
std::optional<std::string> choose_push_log(UiServices& ui, const std::string& log_folder);

// The window's side of a fit: pumps the window (a closed or stopped window
// ends the fit) and redraws the values on progress.
class WindowFitObserver : public models::FitObserver {
  public:
    explicit WindowFitObserver(std::function<void()> redraw) : redraw_(std::move(redraw)) {}
    bool keep_going() override;
    void progress(double) override { redraw_(); }

  private:
    std::function<void()> redraw_;
};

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
