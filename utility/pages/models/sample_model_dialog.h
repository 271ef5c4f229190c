/*
 * Declares the sample-modelling dialog, which owns its SampleModelActions and keeps its widgets
 * behind the private Widgets class. take_values and show_values copy between the two, and the
 * overridden reject makes a close during a calculation wait for calculate to end.
 */
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>

#include "utility/models/push_log.h"
#include "utility/models/sample_model.h"
#include "utility/operations/models/sample_model_operations.h"

namespace kqr {

class Shell;
class UiServices;

// "Sample modeling": the object's thermal model from a push-data log.
class SampleModelDialog : public QDialog {
  public:
    SampleModelDialog(Shell& shell, QWidget* parent = nullptr);
    ~SampleModelDialog() override;

    SampleModelActions& actions() { return *actions_; }

    bool take_values();
    void show_values();

  protected:
    void reject() override;

  private:
    class Widgets;
    void build();
    QWidget* build_bounds();
    QWidget* build_fine_tune();
    void act(void (SampleModelActions::*operation)());
    void calculate();
    void channel_changed(int index);
    void show_fine_tune();
    void show_delay_row();

    Shell& shell_;
    std::unique_ptr<SampleModelActions> actions_;
    std::unique_ptr<Widgets> widgets_;
    // Set when EXIT arrives mid-fit; calculate clears it and closes the dialog.
    bool closing_ = false;
};

}  // namespace kqr
