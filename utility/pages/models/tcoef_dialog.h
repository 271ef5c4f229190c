#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "utility/models/push_log.h"
#include "utility/operations/models/tcoef_operations.h"

namespace kqr {

class Link;
class Shell;
class UiServices;

// "ADC temperature coefficient": per-input drift coefficients from a push-data
// log, and the pull-high resistor's temperature compensation.
class TcoefDialog : public QDialog {
  public:
    TcoefDialog(Shell& shell, QWidget* parent = nullptr);
    ~TcoefDialog() override;

    TcoefActions& actions() { return *actions_; }

    bool take_values();
    void show_values();

  private:
    class Widgets;
    void build();
    QWidget* build_compensation();
    void act(void (TcoefActions::*operation)());

    Shell& shell_;
    std::unique_ptr<TcoefActions> actions_;
    std::unique_ptr<Widgets> widgets_;
};

}  // namespace kqr
