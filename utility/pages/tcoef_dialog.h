#pragma once

#include <memory>

#include <QDialog>

namespace kqr {

class Shell;
class TcoefActions;

// "ADC temperature coefficient": per-input drift coefficients from a push-data
// log, and the pull-high resistor's temperature compensation.
class Ctcoef : public QDialog {
  public:
    Ctcoef(Shell& shell, QWidget* parent = nullptr);
    ~Ctcoef() override;

    TcoefActions& actions() { return *actions_; }

  private:
    class Widgets;
    Shell& shell_;
    std::unique_ptr<TcoefActions> actions_;
    std::unique_ptr<Widgets> widgets_;
};

}  // namespace kqr
