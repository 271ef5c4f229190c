/*
 * Checks the link's text helpers: hex conversion of bytes, words and IDs, time and date text,
 * reading lines from a file, a hex dump and picking CSV fields.
 */
#include "link/text_helpers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace kqr {
namespace {

TEST(TextHelpers, ByteToHexAndHexToU16) {
    EXPECT_STREQ(byte_to_hex(0x0A, 0xFF, true), "0A");
    EXPECT_STREQ(byte_to_hex(0x0A, 0xFF, false), "0AFF");
    EXPECT_EQ(hex_to_u16("55b2"), 0x55B2);
    // A fifth digit pushes the first out, so "12345" gives 0x2345; text with no hex digit gives 0.
    EXPECT_EQ(hex_to_u16("12345"), 0x2345);
    EXPECT_EQ(hex_to_u16("zz"), 0);
    EXPECT_EQ(hex_to_u16(""), 0);
}

TEST(TextHelpers, HexToBytesSkipsSeparatorsAndTakesLoneDigits) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    for (const Case& c :
         {Case{"1 2 AB", std::string("\x01\x02\xAB")}, Case{"ABC", std::string("\xAB\x0C")},
          Case{"a-b-cd", std::string("\x0A\x0B\xCD")}, Case{"", ""}, Case{"xyz", ""}}) {
        std::string buffer = c.text;
        const int n = hex_to_bytes(buffer.data());
        EXPECT_EQ(buffer.substr(0, static_cast<std::size_t>(n)), c.bytes) << c.text;
    }
}

TEST(TextHelpers, IdToHex) {
    const std::uint8_t id[6] = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0xFF};
    char text[13];
    EXPECT_EQ(id_to_hex(id, text), 12);
    EXPECT_STREQ(text, "001A2B3C4DFF");
}

TEST(TextHelpers, SecondsToTextLeavesZeroPartsEmpty) {
    EXPECT_STREQ(seconds_to_text(3725), "1 hour 2 min 5 sec");
    // A zero part drops its number and unit but keeps its spaces, so 60 seconds is " 1 min ".
    EXPECT_STREQ(seconds_to_text(60), " 1 min ");
    EXPECT_STREQ(seconds_to_text(0), "  ");
    EXPECT_STREQ(seconds_to_text(7200), "2 hour  ");
}

TEST(TextHelpers, TimestampText) {
    std::tm t{};
    t.tm_year = 124;
    t.tm_mon = 2;
    t.tm_mday = 5;
    t.tm_hour = 9;
    t.tm_min = 7;
    t.tm_sec = 3;
    // tm_year counts from 1900 and tm_mon from 0; the time parts are not padded.
    EXPECT_EQ(timestamp_text(t), "2024.03.05 9-7-3");
}

TEST(TextHelpers, ReadTextLineSplitsOnCrOrLfAndCapsLength) {
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    const std::string content = "one\r\ntwo\n\nthree\r" + std::string(2500, 'x') + "\nlast";
    std::fputs(content.c_str(), f);
    std::rewind(f);
    char line[2048];
    std::vector<std::string> lines;
    while (read_text_line(line, f)) lines.push_back(line);
    std::fclose(f);
    // CR, LF and CR LF each end one line and empty lines are not returned; the 2500 x's are cut to
    // 1900, the rest dropped rather than returned as a line.
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "one");
    EXPECT_EQ(lines[1], "two");
    EXPECT_EQ(lines[2], "three");
    EXPECT_EQ(lines[3].size(), 1900u);
    EXPECT_EQ(lines[4], "last") << "no stray byte at the end of the file";
}

TEST(TextHelpers, HexDumpRows) {
    std::uint8_t bytes[256];
    for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
    const std::string dump = hex_dump(bytes);
    EXPECT_EQ(dump.rfind("00H  000102", 0), 0u);
    // Rows of 16 bytes follow an offset label like "10H  " and end in " ; ", the bytes as text
    // with unprintable ones shown as '.', and CR LF.
    EXPECT_NE(dump.find("0F ; ................\r\n10H  1011"), std::string::npos);
    EXPECT_NE(dump.find("2F ; .!\"#$%&'()*+,-./\r\n30H  "), std::string::npos);
    EXPECT_EQ(dump.substr(dump.size() - 8), "\r\n100H  ");
}

TEST(TextHelpers, CsvField) {
    char field[256];
    const char* line = "x1,3F,12.5,,last";
    struct Case {
        int k;
        const char* expected;
    };
    for (const Case& c : {Case{0, "x1"}, Case{1, "3F"}, Case{2, "12.5"}, Case{3, ""},
                          Case{4, "last"}, Case{5, ""}, Case{9, ""}}) {
        csv_field(line, c.k, field);
        EXPECT_STREQ(field, c.expected) << c.k;
    }
    const std::string wide = "a," + std::string(300, 'y');
    csv_field(wide.c_str(), 1, field);
    EXPECT_EQ(std::string(field).size(), 190u);
}

}  // namespace
}  // namespace kqr
