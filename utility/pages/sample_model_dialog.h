#pragma once

#include <memory>

#include <QDialog>

namespace kqr {

class Shell;
class SampleModelActions;

// "Sample modeling": the object's thermal model from a push-data log.
class Cs_model : public QDialog {
  public:
    Cs_model(Shell& shell, QWidget* parent = nullptr);
    ~Cs_model() override;

    SampleModelActions& actions() { return *actions_; }

  private:
    class Widgets;
    Shell& shell_;
    std::unique_ptr<SampleModelActions> actions_;
    std::unique_ptr<Widgets> widgets_;
};

}  // namespace kqr
