#pragma once

// The modelling and coefficient dialogs that the Advanced page and the factory
// tools open modally.

#include <memory>

class QWidget;

namespace kqr {

class Shell;
class SampleModelDialog;
class TecModelDialog;

enum class ModelTool { SampleModel, TecModel, TemperatureCoefficient };

// The modelling dialogs of one owner. Each is built at its first opening and
// shown again afterwards, so its fields, loaded log and results stay for the
// owner's life. The coefficient dialog is built at every opening: it shows
// controller registers that other pages write.
class ModelTools {
  public:
    ModelTools(Shell& shell, QWidget& owner);
    ~ModelTools();
    ModelTools(const ModelTools&) = delete;
    ModelTools& operator=(const ModelTools&) = delete;

    // Runs the tool's dialog modally.
    void open(ModelTool tool);

  private:
    Shell& shell_;
    QWidget& owner_;
    std::unique_ptr<SampleModelDialog> sample_;
    std::unique_ptr<TecModelDialog> tec_;
};

}  // namespace kqr
