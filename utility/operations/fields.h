#pragma once

// Field checks with the standard texts: the widgets of every page and the
// operations that take a text from their values check it the same way.

#include <string>

namespace kqr {

// Empty when the text is accepted (and the value set), else the text to show.
std::string number_field_error(const std::string& text, double& value);
std::string number_field_error(const std::string& text, double& value, double min, double max);
std::string integer_field_error(const std::string& text, int& value, int min, int max);
// Texts the controller keeps in max_characters bytes (UTF-8).
std::string text_field_error(const std::string& text, int max_characters);
// A number as a field shows it (six significant digits).
std::string field_number_text(double value);

}  // namespace kqr
