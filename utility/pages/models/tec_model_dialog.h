/*
 * Declares the TEC modeling dialog, which owns its TecModelActions and widget set and overrides
 * reject so that closing waits for a running fit to return.
 */
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <QDialog>

#include "utility/models/tec_model.h"
#include "utility/operations/models/tec_model_operations.h"

namespace kqr {

class Shell;
class UiServices;

// "TEC  modeling": the TEC model from a one-channel push-data log.
class TecModelDialog : public QDialog {
  public:
    TecModelDialog(Shell& shell, QWidget* parent = nullptr);
    ~TecModelDialog() override;

    TecModelActions& actions() { return *actions_; }

    bool take_values();
    void show_values();

  protected:
    void reject() override;

  private:
    class Widgets;
    void build();
    void act(void (TecModelActions::*operation)());
    void calculate();

    Shell& shell_;
    std::unique_ptr<TecModelActions> actions_;
    std::unique_ptr<Widgets> widgets_;
    // Set by reject while a fit runs; calculate closes the dialog and clears it when the fit
    // returns.
    bool closing_ = false;
};

}  // namespace kqr
