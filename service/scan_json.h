#pragma once

#include <string>
#include <vector>

namespace kelm {

// One member of the ScanForDevices reply, its values in reply order.
struct ScanEntry {
    std::string id;
    std::string device;
    std::string port;
    std::string hw_version;
    std::string fw_version;
    std::string uuid;
    std::string status;
};

// The reply: a JSON object with ", " and ": " separators and every non-ASCII
// character escaped. A repeated id keeps the place of its first entry and the
// values of its last.
std::string scan_json(const std::vector<ScanEntry>& entries);

// A JSON string literal, ASCII only (invalid UTF-8 bytes become U+FFFD).
std::string json_quote(const std::string& text);

// The "port" value: the name after "/dev/" for such paths, else the text.
std::string port_field(const std::string& port);

}  // namespace kelm
