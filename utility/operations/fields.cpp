#include "utility/operations/fields.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "utility/operations/format_text.h"

namespace kqr {
namespace {

// The whole text is one number, blanks around it allowed.
bool parse_whole(const std::string& text, double& value) {
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    value = std::strtod(begin, &end);
    if (end == begin || errno != 0 || !std::isfinite(value)) return false;
    while (*end == ' ' || *end == '\t') ++end;
    return *end == '\0';
}

}  // namespace

std::string field_number_text(double value) {
    return format_text("%.6g", value);
}

std::string number_field_error(const std::string& text, double& value) {
    double v = 0;
    if (!parse_whole(text, v)) return "Enter a number.";
    value = v;
    return "";
}

std::string number_field_error(const std::string& text, double& value, double min, double max) {
    double v = 0;
    if (!parse_whole(text, v) || v < min || v > max)
        return format_text("Enter a number between %s and %s.", field_number_text(min).c_str(),
                           field_number_text(max).c_str());
    value = v;
    return "";
}

std::string integer_field_error(const std::string& text, int& value, int min, int max) {
    const char* begin = text.c_str();
    while (*begin == ' ' || *begin == '\t') ++begin;
    char* end = nullptr;
    errno = 0;
    const long v = std::strtol(begin, &end, 10);
    const char* tail = end;
    while (*tail == ' ' || *tail == '\t') ++tail;
    if (end == begin || *tail != '\0') return "Enter an integer.";
    if (errno != 0 || v < min || v > max)
        return format_text("Enter an integer between %d and %d.", min, max);
    value = static_cast<int>(v);
    return "";
}

namespace {

// The length of UTF-8 text in UTF-16 units, as a line edit counts its
// characters; a byte that is not part of a whole sequence counts as one.
int utf16_length(const std::string& text) {
    int units = 0;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        const int extra = lead < 0x80                   ? 0
                          : lead >= 0xC2 && lead < 0xE0 ? 1
                          : lead >= 0xE0 && lead < 0xF0 ? 2
                          : lead >= 0xF0 && lead < 0xF5 ? 3
                                                        : -1;
        int run = 0;
        while (run < extra && i + 1 + run < text.size() &&
               (static_cast<unsigned char>(text[i + 1 + run]) & 0xC0) == 0x80)
            ++run;
        if (run != extra) {  // a stray byte or a cut sequence
            ++units;
            ++i;
            continue;
        }
        units += extra == 3 ? 2 : 1;  // beyond the BMP: a surrogate pair
        i += 1 + extra;
    }
    return units;
}

}  // namespace

std::string text_field_error(const std::string& text, int max_characters) {
    if (utf16_length(text) > max_characters)
        return format_text("Enter no more than %d characters.", max_characters);
    // The controller keeps the text in as many bytes: a letter outside ASCII takes two or more.
    if (static_cast<int>(text.size()) > max_characters)
        return format_text(
            "Enter no more than %d characters; a letter outside ASCII counts as two or more.",
            max_characters);
    return "";
}

}  // namespace kqr
