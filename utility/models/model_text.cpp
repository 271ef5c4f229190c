/*
 * Turns a parameter range typed as "low:high" into two numbers, checks that a range can be
 * searched in float, and writes each parameter's spread as one line of text; the functions share
 * no state.
 */
#include "utility/models/model_text.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include "link/text_helpers.h"

namespace kqr::models {

// Both sides must be non-empty, read whole by strtod and finite, so "1:" and "1:2x" fail; low and
// high are written only on success.
bool parse_range(const std::string& text, double& low, double& high) {
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) return false;
    const std::string first = text.substr(0, colon), second = text.substr(colon + 1);
    char* end = nullptr;
    const double a = std::strtod(first.c_str(), &end);
    if (first.empty() || *end != '\0') return false;
    const double b = std::strtod(second.c_str(), &end);
    if (second.empty() || *end != '\0' || !std::isfinite(a) || !std::isfinite(b)) return false;
    low = a;
    high = b;
    return true;
}

std::string range_problem(const char* name, double low, double high) {
    // The searches run in float: a wider bound would become inf.
    const double largest = std::numeric_limits<float>::max();
    // Written negated so a NaN bound, for which both comparisons are false, is also refused.
    if (!(std::fabs(low) <= largest && std::fabs(high) <= largest))
        return format_text("%s range %g:%g is beyond what the fit can compute", name, low, high);
    if (low > high)
        return format_text("%s range %g:%g is reversed: the minimum is above the maximum", name,
                           low, high);
    // An empty text means the range is usable.
    return {};
}

std::tm local_now() {
    return local_time(std::time(nullptr));
}

std::string spread_text(const char* const* names, const double* values, const double* spreads,
                        int count) {
    std::string text = "1 % more error at:";
    for (int k = 0; k < count; ++k) {
        if (!std::isfinite(spreads[k]))
            text += format_text("  %s not determined", names[k]);
        else if (spreads[k] < std::fabs(values[k]))
            text += format_text("  %s ±%.3g %%", names[k], 100 * spreads[k] / std::fabs(values[k]));
        else
            text += format_text("  %s ±%.3g", names[k], spreads[k]);
    }
    return text;
}

}  // namespace kqr::models
