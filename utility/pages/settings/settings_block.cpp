#include "utility/pages/settings/settings_block.h"

#include <cstring>

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>

#include "link/link.h"
#include "link/register_map.h"
#include "utility/operations/ui_services.h"
#include "utility/pages/fields.h"
#include "utility/pages/operation/operation_page.h"

namespace kqr {

QLineEdit* named_field(const QString& name, int width) {
    auto* edit = new QLineEdit;
    edit->setObjectName(name);
    edit->setMaximumWidth(width);
    return edit;
}

QComboBox* named_list(const QString& name, const QStringList& items) {
    auto* combo = new QComboBox;
    combo->setObjectName(name);
    combo->addItems(items);
    return combo;
}

QComboBox* sensor_list(const QString& name) {
    QStringList items;
    for (const std::string& n : sensor_choice_names()) items << QString::fromStdString(n);
    return named_list(name, items);
}

QHBoxLayout* control_row(std::initializer_list<QWidget*> widgets) {
    auto* layout = new QHBoxLayout;
    for (QWidget* w : widgets) layout->addWidget(w);
    layout->addStretch();
    return layout;
}

QString field_text(double value) {
    return QString::fromStdString(field_number_text(value));
}

}  // namespace kqr
