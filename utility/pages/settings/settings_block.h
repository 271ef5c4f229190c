#pragma once

// The controls the settings pages (System, TEC, Auto Tuning, FAN) share.

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <QString>
#include <QStringList>
#include "utility/operations/settings/settings_block.h"

class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QWidget;

namespace kqr {

class Link;
class UiServices;

// Controls of the settings pages, named so that tests find them.
QLineEdit* named_field(const QString& name, int width = 80);
QComboBox* named_list(const QString& name, const QStringList& items);
// The 26 sensor choices as a list.
QComboBox* sensor_list(const QString& name);
// The widgets side by side, then a stretch.
QHBoxLayout* control_row(std::initializer_list<QWidget*> widgets);
// A number as the fields show it.
QString field_text(double value);

}  // namespace kqr
