#pragma once

#include <memory>

#include <QDialog>

namespace kqr {

class Shell;
class TecModelActions;

// "TEC  modeling": the TEC model from a one-channel push-data log.
class Ctec_model : public QDialog {
  public:
    Ctec_model(Shell& shell, QWidget* parent = nullptr);
    ~Ctec_model() override;

    TecModelActions& actions() { return *actions_; }

  private:
    class Widgets;
    Shell& shell_;
    std::unique_ptr<TecModelActions> actions_;
    std::unique_ptr<Widgets> widgets_;
};

}  // namespace kqr
