#pragma once

// The wire text of controller frames, without any state: shared by the
// utility's link, the service's controller driver and the simulator.

#include <cstddef>
#include <cstdint>

namespace kqr {

constexpr int kMaxFrameBytes = 257;    // bytes a frame slot can hold
constexpr int kMaxDecodedBytes = 256;  // bytes one line can decode to
constexpr int kLineCapacity = 2048;    // line buffer, NUL included

// Replaces the n frame bytes at the start of buffer by their wire text
// ":(" hex ")" CR LF, NUL-terminated; buffer must hold 2n+6 characters.
// Returns the text length 2n+5.
int encode_frame_text(char* buffer, int n);

// Decodes a received line (the text after the start character, no CR or LF)
// in place. Returns the frame byte count (at least 2), or 0 when the line is no
// valid frame: then the first character is set to NUL, unless it was not a hex
// digit to begin with, in which case the buffer is left as it was.
int decode_frame_text(char* line);

enum class LineKind { Frame, PushParenthesised, PushControl, PushPlain };

// Tells pushed messages from answer lines (line: text after the start character).
LineKind classify_line(const char* line, std::size_t length);

// Value of a hex digit of either case, or -1.
int hex_digit_value(char c);

// LRC of Modbus ASCII: the byte that makes the 8-bit sum of all bytes 0.
std::uint8_t lrc(const std::uint8_t* bytes, std::size_t n);

}  // namespace kqr
