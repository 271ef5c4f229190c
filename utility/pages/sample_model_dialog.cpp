#include "utility/pages/sample_model_dialog.h"

namespace kqr {

class SampleModelActions {};
class Cs_model::Widgets {};

Cs_model::Cs_model(Shell& shell, QWidget* parent) : QDialog(parent), shell_(shell) {
    setWindowTitle("Sample modeling");
}

Cs_model::~Cs_model() = default;

}  // namespace kqr
