#pragma once

#include <cstdio>
#include <string>

namespace kqr::models {

// printf into a string: the status lines and file lines of the model tools.
template <typename... Args>
std::string format_text(const char* pattern, Args... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace kqr::models
