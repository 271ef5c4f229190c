#include <gtest/gtest.h>

#include "ZarnixLib/KQR.h"
#include "error_codes.h"
#include "kelm_utils.h"

namespace kelm {
namespace {

using Kind = ParsedRequest::Kind;

TEST(ParseRequest, SpecialRequestsOnlyAsWholeLines) {
    EXPECT_EQ(parse_request("ScanForDevices()").kind, Kind::Scan);
    EXPECT_EQ(parse_request("GetMWVersion()").kind, Kind::Version);
    EXPECT_EQ(parse_request("ScanForDevices() x").kind, Kind::Malformed);
}

TEST(ParseRequest, MalformedLinesGetTheirE04Replies) {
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
    auto plain = parse_request("kxr-01:GetActualTemp(1)junk)");
    EXPECT_EQ(plain.kind, Kind::Module);
    EXPECT_EQ(plain.client_id, "kxr-01");
    EXPECT_EQ(plain.function, "GetActualTemp");
    EXPECT_EQ(plain.args_text, "1");
    EXPECT_FALSE(plain.timeout);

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
    EXPECT_EQ(split_args(",,5,"), (std::vector<std::string>{"5"}));
    EXPECT_EQ(split_args("1, 2"), (std::vector<std::string>{"1", " 2"}));
    EXPECT_TRUE(split_args("").empty());
}

TEST(FindReply, TakesTheFirstLineAfterSendingThatMatches) {
    auto t0 = MonoClock::now();
    auto later = t0 + std::chrono::milliseconds(5);
    std::deque<ReceiveList::Entry> lines = {
        {":(0104020100)", t0 - std::chrono::milliseconds(1)},  // before the send: never taken
        {":(x1,2,3)", later},                                  // push line
        {"@01#GetKelzData(1,0x0000,2)", later},
        {":(0104020200)", later},
    };
    EXPECT_EQ(find_reply(lines, ":(", t0, "KQR", {}, "KXR-01"), 3u);
    EXPECT_EQ(find_reply(lines, "GetKelzData", t0, "KQR", {}, "KXR-01"), 2u);
    EXPECT_EQ(find_reply(lines, ":(", later + std::chrono::milliseconds(1), "KQR", {}, "KXR-01"),
              std::string::npos);
    // Node-addressed models take only lines of the node the client named.
    std::deque<ReceiveList::Entry> nodes = {{"@05#Home(0x0000)", later},
                                            {"@06#Home(0x0000)", later}};
    EXPECT_EQ(find_reply(nodes, "Home", t0, "HXR", {}, "KXR-06"), 1u);
    EXPECT_EQ(find_reply(nodes, "Home", t0, "ZOK", {"05"}, "KXR-06"), 0u);
    EXPECT_EQ(find_reply(nodes, "Home", t0, "DLQ", {}, "KXR-06"), 0u);
}

TEST(FormatReply, ByModelAndRecord) {
    ZarnixReturnStruct record;
    record.status = true;
    record.retval = "0000c841";
    EXPECT_EQ(
        format_reply("KQR", "KXR-01", "GetActualTemp", "E00", record, std::string("float"), "read"),
        "KXR-01:GetActualTemp(E00,25.0)");
    EXPECT_EQ(format_reply("KQR", "KXR-01", "modbus_read", "E00", record, std::nullopt, "read"),
              "KXR-01:modbus_read(E00,0000c841)");
    EXPECT_EQ(format_reply("KQR", "KXR-01", "X", "E04", std::nullopt, std::nullopt, "write"),
              "KXR-01:X(E04)");
    ZarnixReturnStruct pump;
    pump.retval = "12";
    pump.fw_error = "0x0000";
    EXPECT_EQ(format_reply("DLQ", "KXR-02", "SetSpeed", "E00", pump, std::nullopt, "write"),
              "KXR-02:SetSpeed(E00,None,0x0000)");
    EXPECT_EQ(format_reply("DLQ", "KXR-02", "GetSpeed", "E00", pump, std::nullopt, "read"),
              "KXR-02:GetSpeed(E00,12,0x0000)");
    ZarnixReturnStruct node;
    node.retval = Json::array({"0x0000", "7"});
    EXPECT_EQ(format_reply("HXR", "KXR-05", "Get", "E00", node, std::nullopt, "read"),
              "KXR-05:Get(E00,0x0000,7)");
}

TEST(DeviceText, UndecodableBytesAreDropped) {
    EXPECT_EQ(drop_invalid_utf8("a\xff"
                                "b\xc3\xa9"
                                "c\xe2\x82"),
              "ab\xc3\xa9"
              "c");
    EXPECT_EQ(drop_invalid_utf8("\xf0\x9f\x98\x80"), "\xf0\x9f\x98\x80");
    EXPECT_EQ(drop_invalid_utf8("\xc0\x80"), "");  // overlong
}

TEST(ErrorCodes, TableHasNoE05) {
    EXPECT_EQ(status_text("E03"), "Command timeout");
    EXPECT_EQ(status_text("E06"), "Invalid no. of parameters");
    EXPECT_FALSE(is_status_code("E05"));
    EXPECT_EQ(error().size(), 11u);
}

TEST(ReceiveList, PrunesOldAndExcessLines) {
    ReceiveList list(std::chrono::seconds(10), 3);
    auto t0 = MonoClock::now();
    list.append("a", t0);
    list.append("b", t0 + std::chrono::seconds(1));
    list.append("c", t0 + std::chrono::seconds(11));  // "a" is now older than 10 s
    EXPECT_EQ(list.entries().front().line, "b");
    list.append("d", t0 + std::chrono::seconds(11));
    list.append("e", t0 + std::chrono::seconds(11));
    EXPECT_EQ(list.entries().size(), 3u);
    EXPECT_EQ(list.entries().front().line, "c");
}

}  // namespace
}  // namespace kelm
