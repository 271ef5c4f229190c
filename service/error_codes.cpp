#include "error_codes.h"

namespace kelm {

const std::map<std::string, std::string>& error() {
    static const std::map<std::string, std::string> table = {
        {"E00", "Success"},
        {"E01", "Internal Error"},
        {"E02", "Command cancelled by user"},
        {"E03", "Command timeout"},
        {"E04", "Invalid command"},
        {"E06", "Invalid no. of parameters"},
        {"E07", "Invalid parameters"},
        {"E08", "Failed to execute"},
        {"E09", "Interlock safeguard"},
        {"E10", "Commands are disabled"},
        {"E20", "Cannot detect barcode"},
    };
    return table;
}

std::string status_text(const std::string& code) {
    auto it = error().find(code);
    return it == error().end() ? std::string() : it->second;
}

bool is_status_code(const std::string& code) {
    return error().count(code) != 0;
}

}  // namespace kelm
