/*
 * Tests the KQR driver against a fake serial line and its pure helpers. The fixture builds a
 * FakeLine whose replies come from a RegisterDevice, so each operation run through call_blocking
 * reads or changes device.regs, and every frame sent is kept in line->written for checking.
 * Register addresses in the checks are segment << 8 | offset, so segment 40 offset 2D is
 * device.regs[0x402D]. The free tests cover value conversion, reply text, which reply fits which
 * request, which requests clash, and fan rounding, with no line traffic.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdio>

#include "ZarnixLib/KQR.h"
#include "fake_line.h"
#include "link/link_settings.h"

namespace kelm {
namespace {

using test::FakeLine;
using test::RegisterDevice;

// One row: hex data in wire order, a type name, and the Json convert_format must give.
struct ConvertCase {
    const char* data;
    const char* type;
    Json expected;
};

// Data arrives low byte first, so "3412" read as a short is "1234", and "78563412" as uint is
// 0x12345678. The float case reverses "0000c841" to 41C80000, which is 25.0. The names ending in
// 10 give numbers rather than hex text. Bad hex digits or too little data give "Error".
TEST(ConvertFormat, ConvertsWireOrderData) {
    const ConvertCase cases[] = {
        {"3412", "short", "1234"},
        {"3412", "word", "1234"},
        {"3412", "short10", 0x1234},
        {"3412", "lbyte", "34"},
        {"3412", "lbyte10", 0x34},
        {"3412", "ubyte", "12"},
        {"3412", "ubyte10", 0x12},
        {"34127856", "2word", "12345678"},
        {"01000200FFFF", "lint16", Json::array({1, 2, 65535})},
        {"78563412", "uint", 0x12345678u},
        {"0000c841", "float", 25.0},
        {"4b5152003600", "hex", "KQR6"},
        {"0a0b0c", "string", "0a0b0c"},
        {"3412", "unknown", "3412"},
        {"zz12", "short", "Error"},
        {"34", "short", "Error"},
        {"c3", "hex", "Error"},  // not UTF-8
    };
    // The data and type go into the failure message, so a failed row names itself.
    for (const auto& c : cases)
        EXPECT_EQ(convert_format(c.data, std::string(c.type)), c.expected)
            << c.data << " " << c.type;
    // Empty data stays empty, null stays null, no type returns the data as given, and a list type
    // joins its items with commas.
    EXPECT_EQ(convert_format("", std::string("float")), "");
    EXPECT_TRUE(convert_format(Json(), std::string("float")).is_null());
    EXPECT_EQ(convert_format("3412", std::nullopt), "3412");
    EXPECT_EQ(convert_format(Json::array({"a", "b"}), std::string("list")), "a,b");
}

TEST(ValueText, WritesRepliesLikeTheClientsExpect) {
    EXPECT_EQ(value_text(Json()), "None");
    // A whole double keeps its ".0". 25.3f widened to double is not exactly 25.3, yet it prints as
    // 25.3.
    EXPECT_EQ(value_text(25.0), "25.0");
    EXPECT_EQ(value_text(static_cast<double>(25.3f)), "25.3");  // float32 data, shortest form
    EXPECT_EQ(value_text(-10.5), "-10.5");
    EXPECT_EQ(value_text(12), "12");
    EXPECT_EQ(value_text(Json::array({"0x0000", "1.5"})), "0x0000,1.5");
}

class KqrDriver : public ::testing::Test {
  protected:
    // The line is built before the driver that takes it. Node "01" is what the read frames in
    // these tests address. The 50 ms exchange limit keeps unanswered calls short.
    void SetUp() override {
        line = std::make_shared<FakeLine>([this](const std::string& w) { return device(w); });
        kqr = std::make_unique<KQR>("/dev/fake", nullptr, line);
        kqr->identity.node_id = "01";
        kqr->exchange_limit = std::chrono::milliseconds(50);
    }
    // Runs the named operation to its end and hands back its record. Argument errors are thrown
    // out of here.
    std::optional<ZarnixReturnStruct> call(const std::string& name, const Args& args) {
        return kqr->call_blocking(name, args);
    }
    // Receives every frame the driver writes and answers from regs and node.
    RegisterDevice device;
    std::shared_ptr<FakeLine> line;
    std::unique_ptr<KQR> kqr;
};

TEST_F(KqrDriver, FramesOfTheThreePrimitives) {
    // The read frame holds node, function 04, segment, offset and the count as four hex digits.
    EXPECT_EQ(KQR::read_frame("01", "0A", "18", 2), ":(01040A180002)\r\n");
    // Data "1234" travels low byte first; the echo must match that order.
    EXPECT_EQ(KQR::write_single_frame("01", "40", "2D", "1234"), ":(0106402D3412)\r\n");
    // Count field unchanged, byte count and data from the count limited to 123.
    std::string data(2 * 246 + 10, 'a');
    // 502 hex characters of data with a count of 200: the count field keeps 00C8, while the byte
    // count is F6 (246, that is 2 × 123).
    std::string frame = KQR::write_multiple_frame("01", "20", "00", 200, data);
    EXPECT_EQ(frame.substr(0, 16),
              ":(01102000"
              "00C8"
              "F6");
    // 16 header characters, 2 × 246 data characters and ")\r\n": the data past 246 bytes is
    // dropped.
    EXPECT_EQ(frame.size(), 16 + 2 * 246 + 3u);
}

TEST_F(KqrDriver, ReadsConvertAndFailuresCarryNoValue) {
    // Register 0002 holds 0x0123, so GetFWVersion returns "0123" from a one-register read of
    // segment 00.
    device.regs[0x0002] = 0x0123;
    auto version = call("GetFWVersion", {});
    ASSERT_TRUE(version && version->status);
    EXPECT_EQ(version->retval, "0123");
    EXPECT_EQ(line->written.back(), ":(010400020001)\r\n");

    // With no answer the record fails and keeps no stale value, because retval is null.
    device.node = 7;  // the controller stops answering node 01
    auto silent = call("GetFWVersion", {});
    EXPECT_FALSE(silent->status);
    EXPECT_TRUE(silent->retval.is_null());
}

TEST_F(KqrDriver, ResetSendsItsUnlockWordFirstAndNeedsItAcknowledged) {
    // A zero restart wait lets the test run without a pause after the reset.
    kqr->restart_wait = std::chrono::milliseconds(0);
    auto record = call("Reset", {});
    ASSERT_TRUE(record && record->status);
    // Exactly two frames go out: the unlock word to 0F22, then the reset write to 0F51.
    ASSERT_EQ(line->written.size(), 2u);
    char word[5];
    std::snprintf(word, sizeof word, "%04X", kqr::unlock_words().reset);
    EXPECT_EQ(line->written[0], KQR::write_single_frame("01", "0F", "22", word));
    EXPECT_EQ(line->written[1], ":(01060F51A0BB)\r\n");

    // A controller that does not take the unlock word is not sent the reset.
    SetUp();
    // SetUp has just made a new line and driver, so the wait is set again before node 7 stops the
    // answers.
    kqr->restart_wait = std::chrono::milliseconds(0);
    device.node = 7;
    record = call("Reset", {});
    EXPECT_FALSE(record->status);
    // The unlock write went unanswered, so only that one frame was sent.
    EXPECT_EQ(line->written.size(), 1u);
}

TEST_F(KqrDriver, ExceptionAnswerIsAFailure) {
    // Function 84 is read function 04 with its high bit set. That is an exception answer, and it
    // fits the read but fails the call.
    line = std::make_shared<FakeLine>(
        [](const std::string&) { return std::vector<std::string>{":(018402)\r\n"}; });
    kqr = std::make_unique<KQR>("/dev/fake", nullptr, line);
    kqr->identity.node_id = "01";
    auto record = call("GetFWVersion", {});
    EXPECT_FALSE(record->status);
}

TEST_F(KqrDriver, WriteEchoMustMatch) {
    // A good echo repeats the swapped data, and the device stores 0x1234 at 0x402D.
    auto good = run_blocking(kqr->modbus_write_single_reg("01", "40", "2D", "1234"));
    EXPECT_TRUE(good.status);
    EXPECT_EQ(device.regs[0x402D], 0x1234u);
    // An echo with unswapped bytes still fits the request by address, but the write then fails on
    // the echo.
    line = std::make_shared<FakeLine>([](const std::string&) {
        return std::vector<std::string>{":(0106402D1234)\r\n"};  // bytes not swapped
    });
    kqr = std::make_unique<KQR>("/dev/fake", nullptr, line);
    kqr->exchange_limit = std::chrono::milliseconds(20);
    EXPECT_FALSE(run_blocking(kqr->modbus_write_single_reg("01", "40", "2D", "1234")).status);
}

TEST_F(KqrDriver, PushedLineDuringExchangeIsSkipped) {
    // An empty line and a pushed ":(x...)" line come before the real reply. The driver skips both
    // and still reads "0300" as "0003".
    line = std::make_shared<FakeLine>([](const std::string&) {
        return std::vector<std::string>{"", ":(x1,2,3)\r\n", ":(0104020300)\r\n"};
    });
    kqr = std::make_unique<KQR>("/dev/fake", nullptr, line);
    kqr->identity.node_id = "01";
    auto record = call("GetFWVersion", {});
    ASSERT_TRUE(record->status);
    EXPECT_EQ(record->retval, "0003");
}

TEST_F(KqrDriver, SilentModuleEndsTheExchangeWithinItsBound) {
    // A FakeLine with no responder never answers. The 30 ms limit must end the call well within a
    // second.
    line = std::make_shared<FakeLine>();
    kqr = std::make_unique<KQR>("/dev/fake", nullptr, line);
    kqr->exchange_limit = std::chrono::milliseconds(30);
    auto start = std::chrono::steady_clock::now();
    auto record = call("GetFWVersion", {});
    EXPECT_FALSE(record->status);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

TEST_F(KqrDriver, ReadsNodeIdWhenItOpensThePort) {
    // The device answers as node 2A and holds 0x002A in register 0001. The opening read goes to
    // broadcast node 00, so the id is learned from the reply.
    device.node = 0x2A;
    device.regs[0x0001] = 0x002A;
    KQR opened("/dev/fake", [this](const std::string&) { return line; });
    EXPECT_EQ(opened.identity.node_id, "2A");
    EXPECT_EQ(line->written.front(), ":(000400010001)\r\n");
    EXPECT_TRUE(opened.connected);

    // An opener that throws does not make the constructor throw. The driver stays unconnected with
    // node id "00".
    KQR unopened("/dev/none", [](const std::string&) -> std::shared_ptr<SerialLine> {
        throw std::runtime_error("busy");
    });
    EXPECT_EQ(unopened.identity.node_id, "00");
    EXPECT_FALSE(unopened.connected);
}

TEST_F(KqrDriver, GroupSetpointWritesSelectedChannelsOnly) {
    // Mask 0x0005 sets bits 0 and 2, so channel 0 (the group) writes to channels 1 and 3 only.
    device.regs[0x301F] = 0x0005;
    auto record = call("SetTargetTemp", {"0", "25", "1"});
    ASSERT_TRUE(record->status);
    for (int channel = 1; channel <= 6; ++channel) {
        // Channel n lives in segment 0x40 + n - 1. Offset 2D takes the command word and offset 29
        // takes the setpoint's high word.
        unsigned segment = 0x40 + channel - 1;
        bool selected = channel == 1 || channel == 3;
        EXPECT_EQ(device.regs[segment << 8 | 0x2D], selected ? 0x55B2u : 0u) << channel;
        EXPECT_EQ(device.regs[segment << 8 | 0x29], selected ? 0x41C8u : 0u)
            << channel;  // 25.0f high word
    }
    // With an empty mask only the mask is read, and the mask text "0000" comes back as the value.
    device.regs[0x301F] = 0;
    auto before = line->written.size();
    auto mask_only = call("SetTargetVoltage", {"0", "1.5"});
    EXPECT_EQ(line->written.size(), before + 1);  // the mask read, nothing written
    EXPECT_EQ(mask_only->retval, "0000");
}

TEST_F(KqrDriver, ProfileStepEncodingsRoundTrip) {
    // -10.5 is stored in hundredths as -1050, which is 0xFBE6. 20 becomes 2000, 0.5 becomes 500,
    // and the 1.3 s duration is stored in half seconds as 2.
    ASSERT_TRUE(call("TPSetStepData", {"1", "0", "-10.5", "20", "0.5", "1.3"})->status);
    EXPECT_EQ(device.regs[0x2011], 0xFBE6u);
    EXPECT_EQ(device.regs[0x202C], 2000u);
    EXPECT_EQ(device.regs[0x2047], 500u);
    // Step 0 of profile 1 uses offsets 11, 2C, 47 and 62, which are 0x1B (27) apart, one slot for
    // each of the steps 0 to 26.
    EXPECT_EQ(device.regs[0x2062], 2u);  // 1.3 s truncates to 1.0 s
    auto step = call("TPGetStepData", {"1", "0"});
    EXPECT_DOUBLE_EQ(step->retval["TM0"].get<double>(), -10.5);
    EXPECT_DOUBLE_EQ(step->retval["Duration"].get<double>(), 1.0);
}

TEST_F(KqrDriver, SingleRegisterEncodings) {
    // One operation with its arguments, the register it should write and the value expected there.
    struct Case {
        const char* operation;
        Args args;
        unsigned address;
        unsigned value;
    };
    // The fans sit at 0x4617, 0x4635 and 0x4653. A PWM of 25 goes to 2, 150 is capped at 10 and -7
    // at 0. For ExecuteThermalProfile the action 254 is the high byte and profile 3 is stored as 2
    // in the low byte.
    const Case cases[] = {
        {"ControlFan", {"1", "25"}, 0x4617, 2},
        {"ControlFan", {"2", "150"}, 0x4635, 10},
        {"ControlFan", {"3", "-7"}, 0x4653, 0},
        {"ControlFan", {"1", "15"}, 0x4617, 2},
        {"ControlFan", {"1", "35"}, 0x4617, 4},
        {"SetDataMonitoring", {"63", "250"}, 0x3018, 2},
        {"ExecuteThermalProfile", {"3", "254"}, 0x0F30, 254 * 256 + 2},
        {"TPSetHCTemp", {"2", "105"}, 0x217D, 105},
        {"SetAutoOffTimer", {"2", "600"}, 0x414B, 600},
    };
    // The operation and the second argument name a failing row.
    for (const auto& c : cases) {
        auto record = call(c.operation, c.args);
        ASSERT_TRUE(record && record->status) << c.operation;
        EXPECT_EQ(device.regs[c.address], c.value) << c.operation << " " << c.args[1];
    }
    EXPECT_EQ(device.regs[0x0F2E], 63u);  // the mask follows the interval
}

TEST_F(KqrDriver, ProfileAndPidOperations) {
    ASSERT_TRUE(call("TPSetName", {"3", "ramp test"})->status);
    ASSERT_TRUE(call("TPSetRepeat", {"3", "2", "5", "10"})->status);
    ASSERT_TRUE(call("TPSetHCTemp", {"3", "104"})->status);
    ASSERT_TRUE(call("TPSetStepData", {"3", "26", "50", "-5.25", "2", "30"})->status);
    auto info = call("TPGetInfo", {"3"})->retval;
    EXPECT_EQ(info["Name"], "ramp test");
    EXPECT_EQ(info["HC"], 104);
    EXPECT_EQ(info["RStart"], 2);
    EXPECT_EQ(info["REnd"], 5);
    EXPECT_EQ(info["RCount"], 10);
    EXPECT_DOUBLE_EQ(info["Profile"]["26"]["TM1"].get<double>(), -5.25);
    EXPECT_DOUBLE_EQ(info["Profile"]["26"]["Duration"].get<double>(), 30.0);
    ASSERT_TRUE(call("TPReset", {"3"})->status);
    auto reset = call("TPGetInfo", {"3"})->retval;
    EXPECT_EQ(reset["Name"], "user define");
    // HC sits at offset 7D, outside the range the reset clears, so it keeps 104 while the name,
    // repeat count and steps go back to defaults.
    EXPECT_EQ(reset["HC"], 104);  // the reset clears 0F..7C only
    EXPECT_EQ(reset["RCount"], 0);
    EXPECT_DOUBLE_EQ(reset["Profile"]["26"]["TM0"].get<double>(), 0.0);

    ASSERT_TRUE(call("SetThermalProfile", {"4", "3"})->status);
    // Channel 4's profile register stores profile 3 as 2, and the command word follows it at 432D.
    EXPECT_EQ(device.regs[0x432C], 2u);
    EXPECT_EQ(device.regs[0x432D], 0x55C3u);
    EXPECT_EQ(call("GetThermalProfile", {"4"})->retval, 3);

    ASSERT_TRUE(call("PIDSetParams", {"2", "2", "0.5"})->status);
    // Param 2 of channel 2 lands in segment 41, and 0F2A = 1 then applies it.
    EXPECT_EQ(device.regs[0x410B], 0x3F00u);  // 0.5f high word, Ti
    EXPECT_EQ(device.regs[0x0F2A], 0x0001u);  // apply
    EXPECT_EQ(call("PIDGetParams", {"2", "2"})->retval, 0.5);
    ASSERT_TRUE(call("SetTargetCurrent", {"6", "1.25"})->status);
    EXPECT_EQ(device.regs[0x452D], 0x55D4u);
    EXPECT_EQ(call("GetTargetCurrent", {"6"})->retval, 1.25);
}

TEST_F(KqrDriver, ControlChannelChangesOnlyItsBit) {
    // Only bit (channel - 1) changes, and the high byte 0xFF stays. Without a state argument the
    // channel is switched on.
    device.regs[0x3013] = 0xFF05;
    ASSERT_TRUE(call("ControlChannel", {"2"})->status);
    EXPECT_EQ(device.regs[0x3013], 0xFF07u);
    ASSERT_TRUE(call("ControlChannel", {"1", "0"})->status);
    EXPECT_EQ(device.regs[0x3013], 0xFF06u);
}

TEST_F(KqrDriver, EepromCommandsNeedTheUnlockFirst) {
    // The save stores its command at 0F2B. The frame before the last one is the unlock write to
    // 0F22.
    ASSERT_TRUE(call("TPSaveToEEPROM", {"2"})->status);
    EXPECT_EQ(device.regs[0x0F2B], 0xBB21u);
    EXPECT_NE(line->written[line->written.size() - 2].find("0F22"), std::string::npos);
    // A bad mode or segment sends nothing, not even the unlock word.
    auto before = line->written.size();
    // Mode 5 and segment 31 are rejected before any frame, so the count of frames written stays
    // the same.
    EXPECT_THROW(call("AccessEEPROM", {"5", "40"}), ValueError);
    EXPECT_THROW(call("AccessEEPROM", {"1", "31"}), ValueError);
    EXPECT_EQ(line->written.size(), before);
}

TEST_F(KqrDriver, ProfileStatusOfInactiveProfileHasOnlyActive) {
    // An inactive profile reads 0E registers of segment 11 and reports Active false, with Time
    // null rather than zero.
    auto status = call("TPGetStatus", {"9"});
    EXPECT_EQ(status->retval["Active"], false);
    EXPECT_TRUE(status->retval["Time"].is_null());
    EXPECT_EQ(line->written.back(), ":(01041100000E)\r\n");
    // The high byte holds the step and the low byte the profile. A time of 20 half seconds is
    // reported as 10 s.
    device.regs[0x1006] = 0x0301;  // profile 1 active at step 3
    device.regs[0x1008] = 20;      // 10 s
    auto running = call("TPGetStatus", {"1"});
    EXPECT_EQ(running->retval["Active"], true);
    EXPECT_EQ(running->retval["Step"], 3);
    EXPECT_DOUBLE_EQ(running->retval["Time"].get<double>(), 10.0);
}

// The group is checked before any traffic, so nothing is written.
TEST_F(KqrDriver, DriverStatusOfUnknownGroupIsAValueError) {
    EXPECT_THROW(call("GetDriverStatus", {"789"}), ValueError);
    EXPECT_TRUE(line->written.empty());
}

TEST_F(KqrDriver, OneShotOperationsAreTheSingleExchangeOnes) {
    // These each take one exchange. The ones in the next list need more than one, such as the mask
    // read before a group write, or the unlock before a reset.
    for (const char* name : {"GetActualTemp", "modbus_read", "SetData", "ControlFan"})
        EXPECT_TRUE(kqr->is_one_shot(name)) << name;
    for (const char* name : {"SetTargetTemp", "Reset", "TPSetStepData", "AccessEEPROM"})
        EXPECT_FALSE(kqr->is_one_shot(name)) << name;
    // Leaving out GetActualTemp's channel is a TypeError, not a ValueError.
    EXPECT_THROW(call("GetActualTemp", {}), TypeError);
}

TEST(KqrReplyFits, ByFunctionCountEchoAndCommand) {
    KQR kqr("/dev/fake", nullptr, std::make_shared<FakeLine>());
    struct Case {
        const char* request;
        const char* reply;
        bool fits;
    };
    // A reply fits when its node matches, unless the request went to node 00. Its function must be
    // the request's function or that function's exception form. A read's byte count and data must
    // match the registers asked for. Writes are matched by segment and offset, text replies by
    // command and register, and pushed lines never fit.
    const Case cases[] = {
        {":(01040A180002)\r\n", ":(01040415EAC841)\r\n", true},
        {":(01040A180002)\r\n", ":(010402C841)\r\n", false},      // one register, not two
        {":(01040A180002)\r\n", ":(01040415EAC8)\r\n", false},    // data shorter than its count
        {":(01040A180002)\r\n", ":(02040415EAC841)\r\n", false},  // another node
        {":(00040A180002)\r\n", ":(2A040415EAC841)\r\n", true},   // broadcast: any node
        {":(01040A180002)\r\n", ":(018402)\r\n", true},           // its exception answer
        {":(01040A180002)\r\n", ":(018602)\r\n", false},          // a write's exception
        {":(0106402D3412)\r\n", ":(0106402D3412)\r\n", true},
        {":(0106402D3412)\r\n", ":(0106402E3412)\r\n", false},  // another register
        // Other data or count: the link's rule matches writes by address (two
        // writes to one register are never owed at once); the write itself
        // then fails on the echo (WriteEchoMustMatch).
        {":(0106402D3412)\r\n", ":(0106402D1234)\r\n", true},
        {":(0110402600020404"
         "0000c841)",
         ":(011040260002)", true},
        {":(0110402600020404"
         "0000c841)",
         ":(011040260001)", true},
        {":(0110402600020404"
         "0000c841)",
         ":(011040270002)", false},                       // other offset
        {":(01040A180002)\r\n", ":(x1,2,3)\r\n", false},  // pushed data
        {"/01#GetKelzData(30010)\n", "@01#GetKelzData(30010,0x0000,25.5)\r\n", true},
        {"/01#GetKelzData(30010)\n", "@01#SetKelzData(30010,0x0000)\r\n", false},
        {"/01#GetKelzData(30010)\n", ":(01040415EAC841)\r\n", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kqr.reply_fits(c.request, c.reply), c.fits) << c.request << " " << c.reply;
}

// Lines whose answers only the order of sending would tell apart.
TEST(KqrAnswersClash, SameShapeClashesAndProbesReadAFreeCount) {
    KQR kqr("/dev/fake", nullptr, std::make_shared<FakeLine>());
    struct Case {
        const char* a;
        const char* b;
        bool clash;
    };
    // Two requests clash when their answers would look the same: same node (or broadcast), same
    // function and, for reads, the same register count. Writes to one register clash whatever
    // their data.
    const Case cases[] = {
        {":(0104402800 02)", ":(0104412800 02)", true},  // GetTargetTemp(1) and (2)
        {":(01044028000 2)", ":(0104402A0003)", false},  // 2 and 3 registers
        {":(010440280002)", ":(020441280002)", false},   // another node
        {":(000440280002)", ":(010441280002)", true},    // broadcast: any node answers
        {":(0106402D55A1)", ":(0106402D55B2)", true},    // one register, other data
        {":(0106402D55A1)", ":(0106412D55A1)", false},   // another register
        {":(010440280002)", ":(0106402D55A1)", false},   // read and write
        {"/01#GetKelzData(34028)\n", "/01#GetKelzData(34128)\n", true},
        {"/01#GetKelzData(34028)\n", "/01#SetKelzData(34028,1)\n", false},
        {"/01#GetKelzData(34028)\n", ":(010440280002)", false},
    };
    // The spaces only make the field edges readable in the table, so they are removed before the
    // call.
    auto squeeze = [](std::string text) {
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        return text;
    };
    // Each pair is checked both ways, since a clash must not depend on order.
    for (const auto& c : cases) {
        EXPECT_EQ(kqr.answers_clash(squeeze(c.a), squeeze(c.b)), c.clash) << c.a << " " << c.b;
        EXPECT_EQ(kqr.answers_clash(squeeze(c.b), squeeze(c.a)), c.clash) << c.b << " " << c.a;
    }
    // Reads of one and two registers owed: the probe reads three, of segment 00.
    auto probe =
        kqr.probe_line(":(010440280002)\r\n", {":(010440280002)\r\n", ":(010400020001)\r\n"});
    ASSERT_TRUE(probe);
    EXPECT_EQ(*probe, ":(010400000003)\r\n");
    // A text read and a binary read share one answer order key.
    EXPECT_EQ(kqr.answer_order_key("/01#GetKelzData(34028)\n"),
              kqr.answer_order_key(":(010440280002)"));
}

TEST_F(KqrDriver, ArgumentChecksRaiseValueErrorsWithTheirTexts) {
    struct Case {
        const char* operation;
        Args args;
        const char* text;
    };
    // Each row names an operation, arguments it must refuse, and text the ValueError must contain.
    const Case cases[] = {
        {"GetActualTemp", {"7"}, "Unknown channel = 7. Should be an integer between 1 to 6"},
        {"GetActualTemp", {"x"}, "Unknown channel = x. Should be an integer between 1 to 6"},
        {"SetTargetTemp",
         {"9", "1", "1"},
         "Unknown channel = 9. Should be an integer between 0 to 6"},
        {"SetTargetTemp", {"1", "400", "1"}, "Temperature = 400 °C out of range"},
        {"SetTargetTemp",
         {"1", "20", "70"},
         "Invalid ramp-rate = 70. Should be a value between 0.001 to 65 °C/s."},
        {"SetTargetTemp", {"1", "abc", "1"}, "One or more parameters are invalid"},
        {"SetAutoOffTimer", {"1", "-1"}, "Timeout = -1 * 0.1s out of range"},
        {"SetAutoOffTimer", {"1", "70000"}, "Timeout = 70000 * 0.1s out of range"},
        {"ExecuteThermalProfile",
         {"17", "1"},
         "Unknown profile = 17. Should be an integer between 1 to 16"},
        {"TPGetStatus", {"0"}, "Unknown profile = 0. Should be an integer between 1 to 16."},
        {"ExecuteThermalProfile",
         {"1", "256"},
         "Unknown action = 256. Should be an integer between 0 to 255"},
        {"TPSetName",
         {"1", std::string(31, 'n')},
         "too long. Max. length should be 30 characters."},
        {"TPSetStepData",
         {"1", "0", "-400", "0", "1", "1"},
         "Temperature 0 = -400 °C out of range"},
        {"TPSetStepData", {"1", "0", "0", "400", "1", "1"}, "Temperature 1 = 400 °C out of range"},
        {"TPSetStepData",
         {"1", "27", "0", "0", "1", "1"},
         "Step number = 27 out of bounds. Should be a value between 0 to 26"},
        {"TPSetHCTemp", {"1", "70000"}, "out of range"},
        {"TPSetRepeat", {"1", "0", "300", "1"}, "out of range"},
        {"ControlFan", {"4", "10"}, "Unknown Fan number = 4. Should be either 1,2 or 3"},
        {"PIDGetParams", {"1", "4"}, "Unknown param id = 4. Should be either 1,2 or 3"},
        {"modbus_write_single_reg", {"01", "40", "2D", "12345"}, "Invalid data = 12345"},
        {"modbus_read", {"01", "100", "00", "1"}, "Invalid segment = 100"},
        {"modbus_read", {"01", "00", "00", "70000"}, "Invalid register count = 70000"},
    };
    // An operation that returns instead of throwing is a failure, and its last argument is
    // reported.
    for (const auto& c : cases) {
        try {
            call(c.operation, c.args);
            ADD_FAILURE() << c.operation << " accepted " << c.args.back();
        } catch (const ValueError& error) {
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos)
                << c.operation << ": " << error.what();
        }
    }
    // Every check happens before sending, so after all these rows the line has seen no frames.
    EXPECT_TRUE(line->written.empty()) << "a rejected request must send nothing";
}

TEST_F(KqrDriver, TextCommandRepliesParseByCommand) {
    // A GetKelzData reply with code 0x0000 succeeds and gives its last value. A SetKelzData reply
    // with a nonzero code fails and keeps the code as retval.
    auto get = kqr->parse_reply_("@01#GetKelzData(30010,0x0000,25.5)\r\n");
    EXPECT_TRUE(get.status);
    EXPECT_EQ(get.access_id, "01");
    EXPECT_EQ(get.retval, "25.5");
    auto set = kqr->parse_reply_("@01#SetKelzData(30010,0x0103)");
    EXPECT_FALSE(set.status);
    EXPECT_EQ(set.retval, "0x0103");
    // Other commands return all their values as an array.
    auto other = kqr->parse_reply_("@01#GetFWVersion(0x0000,1.2.3)");
    EXPECT_TRUE(other.status);
    EXPECT_EQ(other.retval, Json::array({"0x0000", "1.2.3"}));
    // Too few values, or no "@id#" prefix, makes the parse fail.
    EXPECT_FALSE(kqr->parse_reply_("@01#GetKelzData(1)").status);  // too few values
    EXPECT_FALSE(kqr->parse_reply_("GetKelzData(1,2,3)").status);
    // The text request goes out, but this device answers only frames, so the call fails.
    EXPECT_EQ(run_blocking(kqr->GetData("30010")).status, false);  // nothing answers text here
    EXPECT_EQ(line->written.back(), "/01#GetKelzData(30010)\n");
}

TEST(KqrArgs, FanRoundingIsHalfToEven) {
    // The PWM is divided by 10, rounded half to even (15 gives 2, 25 gives 2, 35 gives 4) and
    // capped to 0..10, so 150 gives 10 and -7 gives 0.
    const std::pair<long long, int> cases[] = {{5, 0},  {15, 2},   {25, 2},   {35, 4},   {44, 4},
                                               {46, 5}, {100, 10}, {104, 10}, {150, 10}, {-7, 0}};
    for (auto [pwm, value] : cases) EXPECT_EQ(kqr_args::fan_register_value(pwm), value) << pwm;
}

}  // namespace
}  // namespace kelm
