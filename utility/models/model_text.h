#pragma once

#include <cstdio>
#include <ctime>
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

namespace kqr::models {

// "MIN:MAX" as two numbers; false when the text is not that.
bool parse_range(const std::string& text, double& low, double& high);

// A fit in which no set beat the start values, or whose error is not finite.
inline constexpr const char* kNoModelFound =
    "no model found: no set in the ranges fits the log better than the start values";

// Why [low, high] cannot be a search range of `name` ("" when it can): its
// minimum above its maximum, or a bound that a float cannot hold.
std::string range_problem(const char* name, double low, double high);

// Local time now.
std::tm local_now();

// How well a refinement determined its parameters, for the dialogs and the
// tool: "1 % more error at:  P1 ±0.012 %  ...  Delay ±0.05  R2 not
// determined", each spread (error_spreads in refine.h) as a percentage of
// its value, or in the value's unit when it is not smaller than the value.
std::string spread_text(const char* const* names, const double* values, const double* spreads,
                        int count);

}  // namespace kqr::models
