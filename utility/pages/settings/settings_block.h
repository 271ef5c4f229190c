#pragma once

// The controls the settings pages (System, TEC, Auto Tuning, FAN) share.

#include <QString>

#include "utility/operations/settings/settings_block.h"
#include "utility/pages/controls.h"

class QComboBox;

namespace kqr {

// The 26 sensor choices as a list.
QComboBox* sensor_list(const QString& name);

}  // namespace kqr
