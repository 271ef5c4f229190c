/*
 * Constructs the ADC temperature coefficient dialog over the given shell and parent, setting only
 * its window title.
 */
#include "utility/pages/tcoef_dialog.h"

namespace kqr {

class TcoefActions {};
class Ctcoef::Widgets {};

Ctcoef::Ctcoef(Shell& shell, QWidget* parent) : QDialog(parent), shell_(shell) {
    setWindowTitle("ADC temperature coefficient");
}

Ctcoef::~Ctcoef() = default;

}  // namespace kqr
