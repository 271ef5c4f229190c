#pragma once

#include <string>

class QLineEdit;

namespace kqr {

class UiServices;

// Field checks with the standard texts, for the widgets of every page: empty
// when the text is accepted (and the value set), else the text to show.
std::string number_field_error(const std::string& text, double& value);
std::string number_field_error(const std::string& text, double& value, double min, double max);
std::string integer_field_error(const std::string& text, int& value, int min, int max);
// Texts the controller keeps in max_characters bytes (UTF-8).
std::string text_field_error(const std::string& text, int max_characters);
// A number as a field shows it (six significant digits).
std::string field_number_text(double value);

// Takes field texts into values; the first refused field gets the focus and
// the one message, later fields are left alone.
class FieldReader {
  public:
    explicit FieldReader(UiServices& ui) : ui_(ui) {}
    void number(QLineEdit& field, double& value);
    void number(QLineEdit& field, double& value, double min, double max);
    void integer(QLineEdit& field, int& value, int min, int max);
    void text(QLineEdit& field, std::string& value, int max_characters);
    bool ok() const { return ok_; }

  private:
    void check(QLineEdit& field, const std::string& error);
    UiServices& ui_;
    bool ok_ = true;
};

}  // namespace kqr
