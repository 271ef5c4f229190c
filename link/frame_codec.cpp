#include "link/frame_codec.h"

namespace kqr {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

bool is_hex(char c) {
    return hex_digit_value(c) >= 0;
}

}  // namespace

int encode_frame_text(char* buffer, int n) {
    // Back to front, so the expansion never overwrites a byte not yet read.
    for (int i = n - 1; i >= 0; --i) {
        auto b = static_cast<unsigned char>(buffer[i]);
        buffer[2 * i + 2] = kHexDigits[b >> 4];
        buffer[2 * i + 3] = kHexDigits[b & 0x0F];
    }
    buffer[0] = ':';
    buffer[1] = '(';
    buffer[2 * n + 2] = ')';
    buffer[2 * n + 3] = '\r';
    buffer[2 * n + 4] = '\n';
    buffer[2 * n + 5] = '\0';
    return 2 * n + 5;
}

int decode_frame_text(char* line) {
    const bool parenthesised = line[0] == '(';
    int pos = parenthesised ? 1 : 0;
    std::uint8_t sum = parenthesised ? 1 : 0;
    if (!is_hex(line[pos])) return 0;

    int count = 0;
    bool ok = true;
    for (;;) {
        const int hi = hex_digit_value(line[pos]);
        const int lo = hi < 0 ? -1 : hex_digit_value(line[pos + 1]);
        if (hi < 0 || lo < 0) {
            ok = false;
            break;
        }
        const auto byte = static_cast<std::uint8_t>(hi << 4 | lo);
        // The output trails the input by at least one character, so it never
        // overtakes text still to be read.
        line[count++] = static_cast<char>(byte);
        sum = static_cast<std::uint8_t>(sum + byte);
        pos += 2;
        if (parenthesised && line[pos] == ')') {
            ++count;  // the extra count stands in for the missing check byte
            sum = 0;
            break;
        }
        if (pos > 511) break;
        if (line[pos] == '\0') break;
    }
    if (!ok || count < 3 || sum != 0) {
        line[0] = '\0';
        return 0;
    }
    --count;
    line[count] = '\0';
    return count;
}

int hex_digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

LineKind classify_line(const char* line, std::size_t length) {
    if (length == 0 || line[length - 1] != ')') return LineKind::Frame;
    const bool open_paren = line[0] == '(';
    const bool paren_at_6 = length > 6 && line[6] == '(';
    const bool paren_at_11 = length > 11 && line[11] == '(';
    if (!((open_paren && length > 1 && !is_hex(line[1])) || paren_at_6 || paren_at_11))
        return LineKind::Frame;
    // How a push line is stored depends on its shape, not on which test made it one.
    if (open_paren) return LineKind::PushParenthesised;
    if (paren_at_6) return LineKind::PushControl;
    return LineKind::PushPlain;
}

std::uint8_t lrc(const std::uint8_t* bytes, std::size_t n) {
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum = static_cast<std::uint8_t>(sum + bytes[i]);
    return static_cast<std::uint8_t>(-sum);
}

}  // namespace kqr
