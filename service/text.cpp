/*
 * Byte-wise string helpers built on the <cctype> classification functions. The number parsers trim
 * their input first and accept a value only when the whole remaining text is consumed.
 */
#include "text.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace kelm {

std::vector<std::string> split_keep_empty(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    // At least one piece always results: empty text gives one empty string, and a trailing
    // separator adds an empty last piece.
    while (true) {
        const auto end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string::npos ? end : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

std::vector<std::string> split(const std::string& text, char separator) {
    auto parts = split_keep_empty(text, separator);
    std::erase_if(parts, [](const std::string& part) { return part.empty(); });
    return parts;
}

std::string trim(const std::string& text) {
    constexpr const char* kBlanks = " \t\r\n\f\v";
    const auto begin = text.find_first_not_of(kBlanks);
    // Text made only of blanks gives an empty string.
    if (begin == std::string::npos) return {};
    const auto end = text.find_last_not_of(kBlanks);
    return text.substr(begin, end - begin + 1);
}

std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    // The four-iterator std::equal returns false at once when the lengths differ.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
        return std::tolower(x) == std::tolower(y);
    });
}

bool is_hex(const std::string& text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isxdigit(c) != 0; });
}

bool is_integer_text(const std::string& text) {
    const std::string t = trim(text);
    // A lone sign such as "+" or "-" leaves no digits and is refused.
    const std::size_t first = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (first >= t.size()) return false;
    return std::all_of(t.begin() + static_cast<std::ptrdiff_t>(first), t.end(),
                       [](unsigned char c) { return std::isdigit(c) != 0; });
}

std::optional<long long> to_integer(const std::string& text) {
    if (!is_integer_text(text)) return std::nullopt;
    const std::string t = trim(text);
    const std::size_t digits = t.size() - ((t[0] == '+' || t[0] == '-') ? 1 : 0);
    // Leading zeros count as digits too, so "0000000000000001" (16 digits) gives none.
    if (digits > 15) return std::nullopt;  // well inside long long
    return std::strtoll(t.c_str(), nullptr, 10);
}

std::optional<double> to_number(const std::string& text) {
    const std::string t = trim(text);
    if (t.empty()) return std::nullopt;
    char* end = nullptr;
    // strtod also reads forms such as "0x10", "inf" and "nan". The last two, and overflow such as
    // "1e999", are then dropped by the finiteness test.
    const double value = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

}  // namespace kelm
