#pragma once

// The small controls every page and dialog builds: named so that tests and
// scripts find them, numbers shown the one way the fields read them back.

#include <initializer_list>
#include <span>
#include <string>

#include <QString>
#include <QStringList>
#include <QWidget>

class QComboBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;

namespace kqr {

// For a field that may grow as wide as its layout lets it.
constexpr int kAnyWidth = QWIDGETSIZE_MAX;

template <typename Widget>
Widget* named(Widget* widget, const QString& name) {
    widget->setObjectName(name);
    return widget;
}

QLineEdit* named_field(const QString& name, int max_width = 80);
QLineEdit* fixed_field(const QString& name, int width = 70);
// A field that only shows a value.
QLineEdit* shown_field(const QString& name, int max_width = kAnyWidth);
// Buttons of the main window's pages and of the factory bench are never
// pressed by Enter (auto_default false); the other dialogs keep Qt's default.
QPushButton* named_button(const QString& caption, const QString& name, bool auto_default = true);
QComboBox* named_list(const QString& name, const QStringList& items);
// A list of `count` items whose texts the values fill in (show_item_texts).
QComboBox* item_list(const QString& name, int count, int min_width);
void show_item_texts(QComboBox& list, std::span<const std::string> texts);
// The widgets side by side, then a stretch.
QHBoxLayout* control_row(std::initializer_list<QWidget*> widgets);

QString qstring(const std::string& text);
// A number as the fields show it.
QString field_text(double value);
// A float with all its digits ("%.7g"): ratios, table resistances, coefficients.
QString precise_text(double value);

}  // namespace kqr
