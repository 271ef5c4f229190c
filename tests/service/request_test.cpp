/*
 * Tests parse_request's split into client, timeout, function and arguments, along with the E04
 * replies for lines it cannot split. It also covers the text helpers that drivers use for numbers,
 * KQR's reply conversion and formatting, UTF-8 filtering, the status-code table, and the age and
 * size pruning of ReceiveList.
 */
#include <gtest/gtest.h>

#include "ZarnixLib/KQR.h"
#include "error_codes.h"
#include "fake_line.h"
#include "kelm_utils.h"
#include "text.h"

namespace kelm {
namespace {

using Kind = ParsedRequest::Kind;

// Special requests match only the exact whole line; any trailing text makes the line malformed.
TEST(ParseRequest, SpecialRequestsOnlyAsWholeLines) {
    EXPECT_EQ(parse_request("ScanForDevices()").kind, Kind::Scan);
    EXPECT_EQ(parse_request("GetMWVersion()").kind, Kind::Version);
    EXPECT_EQ(parse_request("ScanForDevices() x").kind, Kind::Malformed);
}

TEST(ParseRequest, MalformedLinesGetTheirE04Replies) {
    // The error reply echoes as much as could be parsed. A missing "(" keeps client and function.
    // A non-numeric timeout field gives None. Too many colons or none at all echo the whole line.
    const std::pair<const char*, const char*> cases[] = {
        {"KXR-01:GetFWVersion", "KXR-01:GetFWVersion(E04)"},
        {"KXR-01:abc:GetFWVersion()", "KXR-01:None(E04)"},
        {"a:b:c:d()", "a:b:c:d()(E04)"},
        {"nothing", "nothing(E04)"},
        {"KXR-01:5:GetFWVersion", "KXR-01:GetFWVersion(E04)"},
    };
    for (auto [line, reply] : cases) {
        auto request = parse_request(line);
        EXPECT_EQ(request.kind, Kind::Malformed) << line;
        EXPECT_EQ(request.error_reply, reply) << line;
    }
}

TEST(ParseRequest, ModuleRequestFields) {
    // The client id keeps its case. Arguments run from the first "(" to the first ")", so trailing
    // junk is ignored and "1" results.
    auto plain = parse_request("kxr-01:GetActualTemp(1)junk)");
    EXPECT_EQ(plain.kind, Kind::Module);
    EXPECT_EQ(plain.client_id, "kxr-01");
    EXPECT_EQ(plain.function, "GetActualTemp");
    EXPECT_EQ(plain.args_text, "1");
    EXPECT_FALSE(plain.timeout);

    // A numeric middle field becomes the timeout, and negative values are accepted.
    auto timed = parse_request("KXR-01:5:SetData(30010,2)");
    ASSERT_TRUE(timed.timeout);
    EXPECT_EQ(*timed.timeout, 5);
    EXPECT_EQ(timed.args_text, "30010,2");
    EXPECT_EQ(*parse_request("KXR-01:-1:GetFWVersion()").timeout, -1);

    // An image path may hold colons: only the first one splits.
    auto update = parse_request("KXR-01:FWUpdate(/tmp/a:b.bin)");
    EXPECT_EQ(update.kind, Kind::Module);
    EXPECT_EQ(update.function, "FWUpdate");
    EXPECT_EQ(update.args_text, "/tmp/a:b.bin");
}

TEST(SplitArgs, EmptyPiecesAreDropped) {
    // Empty pieces are dropped but pieces are not trimmed, so " 2" keeps its space.
    EXPECT_EQ(split_args(",,5,"), (std::vector<std::string>{"5"}));
    EXPECT_EQ(split_args("1, 2"), (std::vector<std::string>{"1", " 2"}));
    EXPECT_TRUE(split_args("").empty());
}

// Every driver reads its argument and reply numbers through these.
TEST(Text, NumbersAreWholeDecimalTextsWithinRange) {
    // Surrounding spaces and a sign are allowed, but fractions, hex, inner spaces and a lone sign
    // are not. 15 digits parse while 16 are refused.
    const std::pair<const char*, std::optional<long long>> integers[] = {
        {" 12 ", 12},
        {"+7", 7},
        {"-0", 0},
        {"1.0", std::nullopt},
        {"+", std::nullopt},
        {"", std::nullopt},
        {"0x10", std::nullopt},
        {"1 2", std::nullopt},
        {"999999999999999", 999999999999999LL},
        {"9999999999999999", std::nullopt}};
    for (auto [text, value] : integers) EXPECT_EQ(to_integer(text), value) << text;
    // Only finite decimal values pass: nan, inf, an overflowing exponent and a comma decimal give
    // nullopt.
    const std::pair<const char*, std::optional<double>> numbers[] = {
        {" -10.5", -10.5},     {"1e3", 1000.0},         {"nan", std::nullopt},
        {"inf", std::nullopt}, {"1e400", std::nullopt}, {"2,5", std::nullopt}};
    for (auto [text, value] : numbers) EXPECT_EQ(to_number(text), value) << text;
    // split_keep_empty keeps the empty fields at both ends and in the middle, while split drops
    // them.
    EXPECT_EQ(split_keep_empty(",a,,b,", ','), (std::vector<std::string>{"", "a", "", "b", ""}));
    EXPECT_EQ(split(",a,,b,", ','), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(trim(" \t\r\n"), "");
    EXPECT_TRUE(equal_ignoring_case("kxr-0a", "KXR-0A"));
    EXPECT_FALSE(equal_ignoring_case("KXR-0A", "KXR-0A1"));
}

TEST(FormatReply, ValueConvertedByTypeOrRefused) {
    KQR kqr("/dev/fake", nullptr, std::make_shared<test::FakeLine>());
    ZarnixReturnStruct record;
    record.status = true;
    record.retval = "0000c841";
    record.rettype = "float";
    // reply_value converts the raw text by rettype. Without a rettype, the text is returned as is.
    // Hex text that is not valid UTF-8 gives no value.
    EXPECT_EQ(kqr.reply_value(record), Json(25.0));
    record.rettype.reset();
    EXPECT_EQ(kqr.reply_value(record), Json("0000c841"));
    record.retval = "c3";  // not UTF-8 text
    record.rettype = "hex";
    EXPECT_FALSE(kqr.reply_value(record).has_value());
    // A numeric retval is formatted with its decimal point, giving 25.0.
    record.retval = 25.0;
    EXPECT_EQ(kqr.format_reply("KXR-01", "GetActualTemp", "E00", record),
              "KXR-01:GetActualTemp(E00,25.0)");
    // With no record there is no value part. A default record that failed shows None as its value.
    EXPECT_EQ(kqr.format_reply("KXR-01", "X", "E04", std::nullopt), "KXR-01:X(E04)");
    ZarnixReturnStruct failed;
    EXPECT_EQ(kqr.format_reply("KXR-01", "GetFWVersion", "E08", failed),
              "KXR-01:GetFWVersion(E08,None)");
}

TEST(DeviceText, UndecodableBytesAreDropped) {
    // Invalid and cut-off sequences are removed while valid multi-byte sequences stay. An overlong
    // encoding counts as invalid.
    EXPECT_EQ(drop_invalid_utf8("a\xff"
                                "b\xc3\xa9"
                                "c\xe2\x82"),
              "ab\xc3\xa9"
              "c");
    EXPECT_EQ(drop_invalid_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(drop_invalid_utf8("\xc0\x80"), "");  // overlong
}

// status_code parses only the exact upper-case codes, and E05 has no entry. error() lists 11
// codes.
TEST(ErrorCodes, TableHasNoE05) {
    EXPECT_EQ(status_text(StatusCode::Timeout), std::string("Command timeout"));
    EXPECT_EQ(status_text(StatusCode::WrongArgumentCount),
              std::string("Invalid no. of parameters"));
    EXPECT_EQ(code_text(StatusCode::NoBarcode), std::string("E20"));
    EXPECT_EQ(status_code("E07"), StatusCode::InvalidArguments);
    EXPECT_FALSE(status_code("E05"));
    EXPECT_FALSE(status_code("e03"));
    EXPECT_EQ(error().size(), 11u);
}

TEST(ReceiveList, PrunesOldAndExcessLines) {
    // Entries expire after 10 s measured against the latest append time, and at most 3 are kept.
    ReceiveList list(std::chrono::seconds(10), 3);
    auto t0 = MonoClock::now();
    list.append("a", t0);
    list.append("b", t0 + std::chrono::seconds(1));
    // At t0+11 "a" is 11 s old and dropped, while "b" at exactly 10 s stays, so the list is b, c.
    list.append("c", t0 + std::chrono::seconds(11));  // "a" is now older than 10 s
    EXPECT_EQ(list.entries().front().line, "b");
    list.append("d", t0 + std::chrono::seconds(11));
    list.append("e", t0 + std::chrono::seconds(11));
    // Adding d and e gives four entries, so the oldest, b, goes and c, d, e remain.
    EXPECT_EQ(list.entries().size(), 3u);
    EXPECT_EQ(list.entries().front().line, "c");
}

}  // namespace
}  // namespace kelm
