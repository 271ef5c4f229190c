/*
 * Checks the link's text framing: encode_frame_text rewrites bytes in place as a colon,
 * parenthesised hex and CR LF, decode_frame_text turns a hex line back into bytes in the same
 * buffer, classify_line sorts lines into frames and kinds of push line, and lrc gives the check
 * byte.
 */
#include "link/frame_codec.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace kqr {
namespace {

// Decoding overwrites its input, so the text goes into a NUL-terminated copy; n is 0 for a
// rejected line, which gives an empty vector.
std::vector<std::uint8_t> decode(const std::string& text, int* result = nullptr) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    const int n = decode_frame_text(buffer.data());
    if (result) *result = n;
    return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
}

TEST(FrameCodec, EncodesInPlaceWithParenthesesAndCrLf) {
    char buffer[64] = {0x01, 0x04, 0x30, 0x10, 0x00, 0x01};
    // Six bytes give ":(" plus 12 digits plus ")" plus CR LF, 17 characters, written over the
    // input bytes.
    EXPECT_EQ(encode_frame_text(buffer, 6), 17);
    EXPECT_STREQ(buffer, ":(010430100001)\r\n");

    // The buffer holds 2 * 257 + 5 characters plus the terminator, and the returned length shows
    // that a frame longer than 256 bytes still encodes in full.
    char full[257 * 2 + 6];
    for (int i = 0; i < 257; ++i) full[i] = static_cast<char>(i);
    EXPECT_EQ(encode_frame_text(full, 257), 2 * 257 + 5);
    EXPECT_EQ(std::string(full + 2, 6), "000102");
    EXPECT_EQ(std::string(full + 2 + 2 * 255, 4), "FF00");  // bytes 255 and 256 (wrapped to 00)
}

struct DecodeCase {
    const char* line;
    std::vector<std::uint8_t> bytes;  // empty: rejected
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesOrRejects) {
    int n = -1;
    const auto bytes = decode(GetParam().line, &n);
    EXPECT_EQ(bytes, GetParam().bytes);
    EXPECT_EQ(n, static_cast<int>(GetParam().bytes.size()));
}

// Plain lines end in an LRC byte that is checked and dropped: 01+04+02+00+FF sums to 0x106, FA
// takes the low byte to zero and FB does not. Parenthesised lines keep every byte.
INSTANTIATE_TEST_SUITE_P(
    Lines, DecodeTable,
    ::testing::Values(DecodeCase{"(010402ABCD)", {0x01, 0x04, 0x02, 0xAB, 0xCD}},
                      DecodeCase{"(010402abcd)", {0x01, 0x04, 0x02, 0xAB, 0xCD}},  // either case
                      DecodeCase{"01040200FFFA", {0x01, 0x04, 0x02, 0x00, 0xFF}},  // LRC checked
                      DecodeCase{"01040200FFFB", {}},                              // wrong LRC
                      DecodeCase{"01040200FFF", {}},       // odd digit count
                      DecodeCase{"0104G200FFFA", {}},      // bad digit
                      DecodeCase{"(0104)", {0x01, 0x04}},  // shortest result
                      DecodeCase{"01FF", {}},              // two bytes, LRC ok, too short
                      DecodeCase{"(01 04)", {}}));

// A rejected line has its first character overwritten with NUL, but a line whose first character
// is not a hex digit is left untouched.
TEST(FrameCodec, RejectedLineClearsBufferUnlessFirstCharacterIsNotHex) {
    char bad_lrc[] = "01040200FFFB";
    EXPECT_EQ(decode_frame_text(bad_lrc), 0);
    EXPECT_EQ(bad_lrc[0], '\0');

    char not_hex[] = "X1040200FFFA";
    EXPECT_EQ(decode_frame_text(not_hex), 0);
    EXPECT_STREQ(not_hex, "X1040200FFFA");
}

TEST(FrameCodec, DecodesAtMost256BytesOfALongLine) {
    // 300 bytes of 00 in parentheses: decoding stops after 256 bytes and the
    // parenthesised sum (starting at 1) is then not zero, so the line is rejected.
    std::string line = "(" + std::string(600, '0') + ")";
    EXPECT_TRUE(decode(line).empty());

    // A plain line of 256 bytes whose sum is zero decodes to 255 bytes.
    std::string plain = std::string(255 * 2, '0') + "00";
    // 512 zero digits are 256 bytes summing to zero, so the last one is taken as the LRC, leaving
    // 255.
    EXPECT_EQ(decode(plain).size(), 255u);
}

struct ClassifyCase {
    const char* line;
    LineKind kind;
};

void PrintTo(const ClassifyCase& c, std::ostream* os) { *os << '"' << c.line << '"'; }

class ClassifyTable : public ::testing::TestWithParam<ClassifyCase> {};

TEST_P(ClassifyTable, TellsPushLinesFromFrames) {
    const char* line = GetParam().line;
    EXPECT_EQ(classify_line(line, std::strlen(line)), GetParam().kind);
}

// An X line with a closing parenthesis is a push, of the control kind with six characters before
// "(" and plain with eleven; without that parenthesis it counts as a frame.
INSTANTIATE_TEST_SUITE_P(
    Lines, ClassifyTable,
    ::testing::Values(ClassifyCase{"(xT,1.0)", LineKind::PushParenthesised},
                      ClassifyCase{"(010402ABCD)", LineKind::Frame},
                      ClassifyCase{"X2345678901(1)", LineKind::PushPlain},
                      ClassifyCase{"X23456(890)", LineKind::PushControl},
                      ClassifyCase{"X23456(890", LineKind::Frame},  // no closing parenthesis
                      ClassifyCase{"(0123456789(1)", LineKind::PushParenthesised},
                      ClassifyCase{")", LineKind::Frame}));

TEST(FrameCodec, LrcMakesTheSumZero) {
    const std::uint8_t bytes[] = {0x01, 0x04, 0x02, 0x00, 0xFF};
    EXPECT_EQ(lrc(bytes, sizeof bytes), 0xFA);
}

}  // namespace
}  // namespace kqr
