/*
 * Builds the ScanForDevices JSON reply in pure ASCII: json_quote decodes each string with
 * next_code_point and escapes quotes, backslashes, control characters and every code point above
 * 0x7F, splitting those above U+FFFF into surrogate pairs. scan_json merges entries that share an
 * id, then writes each member's fields in a fixed order.
 */
#include "scan_json.h"

#include <cstdio>

namespace kelm {

namespace {

// Next code point of UTF-8 text; an invalid sequence yields U+FFFD and one byte.
char32_t next_code_point(const std::string& text, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    int extra = c < 0x80             ? 0
                : (c & 0xE0) == 0xC0 ? 1
                : (c & 0xF0) == 0xE0 ? 2
                : (c & 0xF8) == 0xF0 ? 3
                                     : -1;
    if (extra == 0) return text[i++] & 0x7F;
    // A sequence that would run past the end is refused. Only its lead byte is consumed, so the
    // bytes after it are decoded on their own.
    if (extra < 0 || i + static_cast<std::size_t>(extra) >= text.size()) {
        ++i;
        return 0xFFFD;
    }
    // Keeps the lead byte's payload bits. For "é" (C3 A9), extra is 1 and the mask is 0x1F, so cp
    // starts as 0x03 and becomes (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        unsigned char cont = byte(i + k);
        if ((cont & 0xC0) != 0x80) {
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (cont & 0x3F);
    }
    static const char32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // Overlong forms (C0 80 decodes to 0, which is below 0x80), values past U+10FFFF and UTF-16
    // surrogates are all refused.
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        ++i;
        return 0xFFFD;
    }
    i += static_cast<std::size_t>(extra) + 1;
    return cp;
}

void append_u(std::string& out, unsigned unit) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04x", unit);
    out += buffer;
}

}  // namespace

std::string json_quote(const std::string& text) {
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = next_code_point(text, i);
        switch (cp) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (cp < 0x20 || (cp > 0x7F && cp < 0x10000)) {
                    append_u(out, static_cast<unsigned>(cp));
                } else if (cp >= 0x10000) {
                    // Surrogate pair, e.g. U+1F600: v = 0xF600, so the high unit is 0xD800 + 0x3D
                    // = 0xD83D and the low unit is 0xDC00 + 0x200 = 0xDE00.
                    char32_t v = cp - 0x10000;
                    append_u(out, 0xD800 + static_cast<unsigned>(v >> 10));
                    append_u(out, 0xDC00 + static_cast<unsigned>(v & 0x3FF));
                } else {
                    out += static_cast<char>(cp);
                }
        }
    }
    return out + "\"";
}

std::string port_field(const std::string& port) {
    // Only the first component after "/dev/" is kept: "/dev/ttyUSB0" gives "ttyUSB0", and
    // "/dev/serial/by-id/x" gives "serial".
    if (port.rfind("/dev/", 0) != 0) return port;
    auto end = port.find('/', 5);
    return port.substr(5, end == std::string::npos ? std::string::npos : end - 5);
}

std::string scan_json(const std::vector<ScanEntry>& entries) {
    std::vector<ScanEntry> members;
    for (const auto& entry : entries) {
        bool replaced = false;
        for (auto& member : members)
            if (member.id == entry.id) {
                member = entry;
                replaced = true;
            }
        if (!replaced) members.push_back(entry);
    }
    if (members.empty()) return "{}";
    std::string out = "{";
    for (std::size_t m = 0; m < members.size(); ++m) {
        const auto& e = members[m];
        if (m) out += ", ";
        out += json_quote(e.id) + ": {";
        out += "\"device\": " + json_quote(e.device);
        out += ", \"port\": " + json_quote(e.port);
        out += ", \"hw_version\": " + json_quote(e.hw_version);
        out += ", \"fw_version\": " + json_quote(e.fw_version);
        out += ", \"uuid\": " + json_quote(e.uuid);
        out += ", \"status\": " + json_quote(e.status) + "}";
    }
    return out + "}";
}

}  // namespace kelm
