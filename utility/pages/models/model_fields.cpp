#include "utility/pages/models/model_fields.h"

#include <QLineEdit>
#include <QPushButton>
#include <QString>

#include "utility/pages/fields.h"
#include "utility/pages/window_pump.h"

namespace kqr {

QLineEdit* fixed_field(const QString& name, int width) {
    auto* e = new QLineEdit;
    e->setObjectName(name);
    e->setFixedWidth(width);
    return e;
}

QPushButton* named_button(const QString& caption, const QString& name) {
    auto* b = new QPushButton(caption);
    b->setObjectName(name);
    return b;
}

void show_number(QLineEdit& field, double value) {
    field.setText(QString::fromStdString(field_number_text(value)));
}

bool WindowFitObserver::keep_going() {
    return pump_window_messages() == 0;
}

}  // namespace kqr
