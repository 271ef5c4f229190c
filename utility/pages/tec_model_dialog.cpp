/*
 * Constructs the TEC modeling dialog over the given shell and parent, setting only its window
 * title.
 */
#include "utility/pages/tec_model_dialog.h"

namespace kqr {

class TecModelActions {};
class Ctec_model::Widgets {};

Ctec_model::Ctec_model(Shell& shell, QWidget* parent) : QDialog(parent), shell_(shell) {
    setWindowTitle("TEC  modeling");
}

Ctec_model::~Ctec_model() = default;

}  // namespace kqr
