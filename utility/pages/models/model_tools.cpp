/*
 * Opens the modelling dialogs for one owner widget, keeping the sample and TEC dialogs across
 * openings and building the coefficient dialog anew each time.
 */
#include "utility/pages/models/model_tools.h"

#include "utility/pages/models/sample_model_dialog.h"
#include "utility/pages/models/tcoef_dialog.h"
#include "utility/pages/models/tec_model_dialog.h"
#include "utility/pages/shell.h"

namespace kqr {

ModelTools::ModelTools(Shell& shell, QWidget& owner) : shell_(shell), owner_(owner) {}

// The dialogs are children of the owner: they go before it does.
ModelTools::~ModelTools() = default;

// Each case returns after exec, which blocks until the dialog closes; the owner is passed as
// parent to every dialog.
void ModelTools::open(ModelTool tool) {
    switch (tool) {
        case ModelTool::SampleModel:
            if (!sample_) sample_ = std::make_unique<SampleModelDialog>(shell_, &owner_);
            sample_->exec();
            return;
        case ModelTool::TecModel:
            if (!tec_) tec_ = std::make_unique<TecModelDialog>(shell_, &owner_);
            tec_->exec();
            return;
        case ModelTool::TemperatureCoefficient: {
            TcoefDialog dialog(shell_, &owner_);
            dialog.exec();
            return;
        }
    }
}

}  // namespace kqr
