#pragma once

// printf into a string, for the texts the operations show and write.

#include <cstdio>
#include <string>

namespace kqr {

template <typename... Args>
std::string format_text(const char* pattern, Args... args) {
    const int n = std::snprintf(nullptr, 0, pattern, args...);
    std::string text(static_cast<std::size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, pattern, args...);
    return text;
}

}  // namespace kqr
