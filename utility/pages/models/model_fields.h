#pragma once

// What the modelling dialogs (TEC model, sample model, ADC coefficient) share:
// their controls and the window's fit observer.

#include <functional>
#include <utility>

#include "utility/models/fit_observer.h"
#include "utility/operations/models/model_operations.h"
#include "utility/pages/controls.h"

class QLineEdit;

namespace kqr {

// Shows a number as the fields do.
void show_number(QLineEdit& field, double value);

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

}  // namespace kqr
