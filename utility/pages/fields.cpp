/*
 * Reads line-edit texts into values through the shared *_field_error checks, where an empty error
 * string means the text is accepted. Once one field is refused, ok_ stays false and every later
 * read returns without checking.
 */
#include "utility/pages/fields.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <QLineEdit>
#include <QString>

#include "utility/operations/ui_services.h"

namespace kqr {
namespace {

// Refused fields are reported under the program's name.
constexpr const char* kFieldCaption = "KQR_utility";

}  // namespace

// Marks the reader failed and warns under kFieldCaption, then focuses the refused field and
// selects its text so it can be retyped.
void FieldReader::check(QLineEdit& field, const std::string& error) {
    if (error.empty()) return;
    ok_ = false;
    ui_.message(error, kFieldCaption, MessageIcon::Warning);
    field.setFocus();
    field.selectAll();
}

void FieldReader::number(QLineEdit& field, double& value) {
    if (ok_) check(field, number_field_error(field.text().toStdString(), value));
}

void FieldReader::number(QLineEdit& field, double& value, double min, double max) {
    if (ok_) check(field, number_field_error(field.text().toStdString(), value, min, max));
}

void FieldReader::integer(QLineEdit& field, int& value, int min, int max) {
    if (ok_) check(field, integer_field_error(field.text().toStdString(), value, min, max));
}

void FieldReader::text(QLineEdit& field, std::string& value, int max_characters) {
    if (!ok_) return;
    const std::string text = field.text().toStdString();
    const std::string error = text_field_error(text, max_characters);
    check(field, error);
    // value changes only when the text passes.
    if (error.empty()) value = text;
}

}  // namespace kqr
