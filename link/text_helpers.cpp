/*
 * Formats and parses the small texts of the link: hex digits of bytes and ids, durations, calendar
 * times and timestamps, lines of text files, a 256-byte hex dump and fields of comma-separated
 * lines. byte_to_hex and seconds_to_text each return one static buffer, so their text must be used
 * or copied before the next call. The other functions write into the caller's buffer or return a
 * std::string.
 */
#include "link/text_helpers.h"

#include <cstring>

#include "link/frame_codec.h"

namespace kqr {
namespace {

// read_text_line keeps at most kMaxTextLine characters, so its buffer needs kMaxTextLine + 1 bytes
// with the terminator; csv_field's destination likewise needs kMaxCsvField + 1.
constexpr int kMaxTextLine = 1900;
constexpr int kMaxCsvField = 190;

}  // namespace

const char* byte_to_hex(std::uint8_t a, std::uint8_t b, bool one_byte) {
    static char text[8];
    if (one_byte)
        std::snprintf(text, sizeof text, "%02X", a);
    else
        std::snprintf(text, sizeof text, "%02X%02X", a, b);
    return text;
}

std::uint16_t hex_to_u16(const char* text) {
    unsigned int value = 0;
    // %x skips leading white space and takes an optional 0x; "1ABCD" reads 0x1ABCD and the mask
    // keeps 0xABCD.
    if (std::sscanf(text, "%x", &value) != 1) return 0;
    return static_cast<std::uint16_t>(value & 0xFFFF);
}

int hex_to_bytes(char* text) {
    int count = 0;
    for (std::size_t i = 0; text[i] != '\0';) {
        const int hi = hex_digit_value(text[i]);
        if (hi < 0) {
            ++i;
            continue;
        }
        const int lo = hex_digit_value(text[i + 1]);
        if (lo >= 0) {
            // The output index count never passes i, so writing over the input in place never
            // touches an unread digit; "A1 F" gives 0xA1, then 0x0F.
            text[count++] = static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            text[count++] = static_cast<char>(hi);
            ++i;
        }
    }
    return count;
}

int id_to_hex(const std::uint8_t* id, char* destination) {
    for (int i = 0; i < 6; ++i) std::snprintf(destination + 2 * i, 3, "%02X", id[i]);
    return 12;
}

const char* seconds_to_text(long seconds) {
    static char text[96];
    char hours[32] = "", minutes[32] = "", secs[32] = "";
    // 3725 gives 1, 2 and 5, "1 hour 2 min 5 sec"; 60 gives " 1 min ", keeping the separators of
    // the empty parts.
    const long h = seconds / 3600, m = (seconds % 3600) / 60, s = seconds % 60;
    if (h > 0) std::snprintf(hours, sizeof hours, "%ld hour", h);
    if (m > 0) std::snprintf(minutes, sizeof minutes, "%ld min", m);
    if (s > 0) std::snprintf(secs, sizeof secs, "%ld sec", s);
    std::snprintf(text, sizeof text, "%s %s %s", hours, minutes, secs);
    return text;
}

// The reentrant form: POSIX's localtime_r, Windows' localtime_s (its
// arguments the other way round).
std::tm local_time(std::time_t time) {
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &time);
#else
    localtime_r(&time, &local);
#endif
    return local;
}

std::string calendar_text(const std::tm& t) {
    static const char* const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char text[64];
    // The wrapped indices keep a field outside 0..6 or 0..11 inside the tables: tm_wday -1 gives
    // (-1 + 7) % 7 = 6, "Sat".
    std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", days[(t.tm_wday % 7 + 7) % 7],
                  months[(t.tm_mon % 12 + 12) % 12], t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                  t.tm_year + 1900);
    return text;
}

std::string calendar_text(std::time_t time) {
    return calendar_text(local_time(time));
}

std::string timestamp_text(const std::tm& t) {
    char text[64];
    // tm_mon counts from 0 and tm_year from 1900; hour, minute and second are not padded, so
    // 09:05:07 prints as 9-5-7.
    std::snprintf(text, sizeof text, "%d.%02d.%02d %d-%d-%d", t.tm_year + 1900, t.tm_mon + 1,
                  t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return text;
}

std::string timestamp_text() {
    return timestamp_text(local_time(std::time(nullptr)));
}

int read_text_line(char* buffer, std::FILE* file) {
    int c = std::fgetc(file);
    if (c == EOF) {
        buffer[0] = '\0';
        return 0;
    }
    int length = 0;
    for (; c != EOF; c = std::fgetc(file)) {
        // A CR ends a line; an LF ends it only after some text, so the LF of a CR LF pair and
        // LF-only empty lines are skipped, not returned.
        if (c == '\r') break;
        if (c == '\n') {
            if (length > 0) break;
            continue;  // the LF of a CR LF pair left from the previous line
        }
        // Past the limit each further character overwrites the last kept one, so a long line keeps
        // its first 1899 characters and its last one.
        if (length < kMaxTextLine)
            buffer[length++] = static_cast<char>(c);
        else
            buffer[kMaxTextLine - 1] = static_cast<char>(c);
    }
    buffer[length] = '\0';
    return 1;
}

std::string hex_dump(const std::uint8_t* bytes) {
    std::string text = "00H  ";
    char piece[16];
    for (int k = 1; k <= 256; ++k) {
        std::snprintf(piece, sizeof piece, "%02X", bytes[k - 1]);
        text += piece;
        if (k % 16 == 0) {
            text += " ; ";
            for (int j = k - 16; j < k; ++j)
                text += bytes[j] <= 0x20 ? '.' : static_cast<char>(bytes[j]);
            // Each full row writes the next row's offset header, so the text ends with a bare
            // "100H  " after the last row.
            std::snprintf(piece, sizeof piece, "\r\n%02XH  ", k);
            text += piece;
        }
    }
    return text;
}

void csv_field(const char* line, int k, char* destination) {
    const char* p = line;
    // Skips k commas, so k = 0 is the first field; there is no quoting, and a comma inside quotes
    // still separates.
    for (int i = 0; i < k; ++i) {
        p = std::strchr(p, ',');
        if (!p) {
            destination[0] = '\0';
            return;
        }
        ++p;
    }
    int n = 0;
    while (p[n] != '\0' && p[n] != ',' && n < kMaxCsvField) {
        destination[n] = p[n];
        ++n;
    }
    destination[n] = '\0';
}

}  // namespace kqr
