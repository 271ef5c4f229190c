/*
 * Builds a combo box with the given object name that lists the sensor choice names in order.
 */
#include "utility/pages/settings/settings_block.h"

#include <QComboBox>

namespace kqr {

QComboBox* sensor_list(const QString& name) {
    QStringList items;
    for (const std::string& n : sensor_choice_names()) items << qstring(n);
    return named_list(name, items);
}

}  // namespace kqr
