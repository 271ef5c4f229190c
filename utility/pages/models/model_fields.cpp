/*
 * Writes numbers into fields in the shared format, and lets a fit continue only while pumping
 * window messages returns zero.
 */
#include "utility/pages/models/model_fields.h"

#include <QLineEdit>

#include "utility/pages/window_pump.h"

namespace kqr {

void show_number(QLineEdit& field, double value) {
    field.setText(field_text(value));
}

bool WindowFitObserver::keep_going() {
    return pump_window_messages() == 0;
}

}  // namespace kqr
