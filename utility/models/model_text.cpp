#include "utility/models/model_text.h"

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace kqr::models {

bool write_text_file(const std::string& path, const std::string& text) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        if (!out) return false;
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        out.flush();
        if (!out) {
            out.close();
            std::error_code ignored;
            std::filesystem::remove(part, ignored);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(part, path, error);
    if (error) std::filesystem::remove(part, error);
    return !error;
}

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

std::tm local_now() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return local;
}

}  // namespace kqr::models
