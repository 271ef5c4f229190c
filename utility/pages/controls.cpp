/*
 * Small factories for named Qt widgets, setting a width, read-only mode or list items, and helpers
 * that turn std::string and numbers into QString. The item_list and show_item_texts pair makes a
 * list of blank items first and fills in their texts later.
 */
#include "utility/pages/controls.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QPushButton>

#include "utility/operations/fields.h"
#include "utility/operations/format_text.h"

namespace kqr {

QLineEdit* named_field(const QString& name, int max_width) {
    auto* edit = named(new QLineEdit, name);
    edit->setMaximumWidth(max_width);
    return edit;
}

QLineEdit* fixed_field(const QString& name, int width) {
    auto* edit = named(new QLineEdit, name);
    edit->setFixedWidth(width);
    return edit;
}

QLineEdit* shown_field(const QString& name, int max_width) {
    QLineEdit* edit = named_field(name, max_width);
    edit->setReadOnly(true);
    return edit;
}

QPushButton* named_button(const QString& caption, const QString& name, bool auto_default) {
    auto* button = named(new QPushButton(caption), name);
    button->setAutoDefault(auto_default);
    return button;
}

QComboBox* named_list(const QString& name, const QStringList& items) {
    auto* list = named(new QComboBox, name);
    list->addItems(items);
    return list;
}

QComboBox* item_list(const QString& name, int count, int min_width) {
    auto* list = named(new QComboBox, name);
    list->setMinimumWidth(min_width);
    // The blank items are only placeholders that show_item_texts fills in by index.
    for (int i = 0; i < count; ++i) list->addItem(QString());
    return list;
}

void show_item_texts(QComboBox& list, std::span<const std::string> texts) {
    // Text i goes to item i; items past the end of texts keep their text.
    for (std::size_t i = 0; i < texts.size(); ++i)
        list.setItemText(static_cast<int>(i), qstring(texts[i]));
}

QHBoxLayout* control_row(std::initializer_list<QWidget*> widgets) {
    auto* layout = new QHBoxLayout;
    for (QWidget* w : widgets) layout->addWidget(w);
    // The closing stretch keeps the widgets packed to the left.
    layout->addStretch();
    return layout;
}

QString qstring(const std::string& text) {
    return QString::fromStdString(text);
}

QString field_text(double value) {
    return qstring(field_number_text(value));
}

QString precise_text(double value) {
    // "%.7g" keeps at most seven significant digits, so 3.14159265 shows as "3.141593".
    return qstring(format_text("%.7g", value));
}

}  // namespace kqr
