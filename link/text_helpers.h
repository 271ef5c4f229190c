#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace kqr {

// Two hex digits of a (one_byte set) or four: a then b. The text lives in a
// shared buffer that the next call overwrites.
const char* byte_to_hex(std::uint8_t a, std::uint8_t b, bool one_byte);

// The text read as "%x", low 16 bits; 0 when it holds no hex number.
std::uint16_t hex_to_u16(const char* text);

// Hex digits to bytes in place; non-hex characters are skipped, a lone digit
// gives one byte of its value. Returns the byte count.
int hex_to_bytes(char* text);

// 12 hex digits of a 6-byte id into destination (13 characters); returns 12.
int id_to_hex(const std::uint8_t* id, char* destination);

// "%s %s %s" of "%d hour", "%d min", "%d sec", zero parts left empty; shared buffer.
const char* seconds_to_text(long seconds);

// The calendar time of `time` in the local time zone.
std::tm local_time(std::time_t time);
// ctime()'s text without its line feed, "Tue Dec 15 09:05:07 2026", in
// English whatever the desktop's language.
std::string calendar_text(const std::tm& local);
std::string calendar_text(std::time_t time);

// Local time as "%d.%02d.%02d %d-%d-%d" (year, month, day, hour, minute, second).
std::string timestamp_text();
std::string timestamp_text(const std::tm& local);

// One line of a text file (at most 1900 characters kept) into buffer; 0 at end of file.
int read_text_line(char* buffer, std::FILE* file);

// 16 rows of hex and characters of 256 bytes, each row headed by its offset.
std::string hex_dump(const std::uint8_t* bytes);

// Field k of a comma-separated line (at most 190 characters); empty when the
// line has fewer than k commas.
void csv_field(const char* line, int k, char* destination);

}  // namespace kqr
