#pragma once

// The service's text helpers: client arguments, device replies and port ids
// all go through these, so they treat blanks, case and numbers alike.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kelm {

// Pieces between separators, empty pieces dropped ("a,,b," gives a, b).
std::vector<std::string> split(const std::string& text, char separator);
// Pieces between separators, empty ones kept ("a,,b," gives a, "", b, "").
std::vector<std::string> split_keep_empty(const std::string& text, char separator);

// Leading and trailing white space removed.
std::string trim(const std::string& text);
// ASCII case change; other bytes unchanged.
std::string upper(std::string text);
std::string lower(std::string text);
// Equal when compared without regard to ASCII case (no copies made).
bool equal_ignoring_case(std::string_view a, std::string_view b);

// One or more hex digits and nothing else.
bool is_hex(const std::string& text);
// An optional sign and decimal digits, blanks around allowed.
bool is_integer_text(const std::string& text);

// A decimal integer (sign and blanks around allowed); none for other text or
// more than 15 digits.
std::optional<long long> to_integer(const std::string& text);
// A finite decimal number as strtod reads it, blanks around allowed.
std::optional<double> to_number(const std::string& text);

}  // namespace kelm
