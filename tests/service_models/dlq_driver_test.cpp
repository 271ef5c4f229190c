// The pump and JND drivers against their stand-ins: the lines they send,
// their argument checks, reply parsing and reply lines.

#include <gtest/gtest.h>

#include "ZarnixLib/DLQ.h"
#include "ZarnixLib/JND.h"
#include "bus_line.h"
#include "lua_flows.h"
#include "sim/modules/pump.h"

namespace kelm::test {
namespace {

struct PumpRig {
    SimModule sim{"DLQ"};
    std::shared_ptr<DLQ> pump;
    PumpRig() {
        pump = std::make_shared<DLQ>("/dev/sim-pump", sim.opener());
        pump->exchange_limit = std::chrono::milliseconds(300);
    }
    // Unwraps the optional record from call_blocking. An empty optional becomes a logic_error, so
    // the test fails loudly instead of dereferencing nothing. Argument errors such as ValueError
    // and TypeError pass through to the caller.
    ZarnixReturnStruct call(const std::string& name, Args args = {}) {
        auto record = pump->call_blocking(name, args);
        if (!record) throw std::logic_error("no record");
        return *record;
    }
    // Downcasts to PumpModule. This relies on the "DLQ" name given to SimModule having made a pump
    // module; any other model would make the cast invalid.
    kqr::sim::modules::PumpModule& model() {
        return static_cast<kqr::sim::modules::PumpModule&>(*sim.module);
    }
};

// Whole values keep a trailing ".0" (3 gives "3.0") and very small or large values switch to an
// exponent with a sign and two digits. So 0.0001 stays plain but 1e-05 does not, and 1e16 becomes
// "1e+16". Digits are the shortest that round-trip, so 123456789012345.6 keeps all of them.
TEST(DecimalText, ShortestRoundTripWithPointOrExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{3, "3.0"},          {0.2, "0.2"},       {150, "150.0"},
                 {1e-05, "1e-05"},    {0.0001, "0.0001"}, {1e16, "1e+16"},
                 {1.5e16, "1.5e+16"}, {-2.5, "-2.5"},     {123456789012345.6, "123456789012345.6"}};
    for (const auto& c : cases) EXPECT_EQ(decimal_text(c.value), c.text) << c.value;
}

// The cases run in order on one pump, so each Get reads what the Set before it wrote. SetAccel id
// 2 goes to object 1901, SetSpeed id 3 to 1904, SetVolume id 4 to 516 and id 6 to 504. Accel and
// speed values are written in decimal form ("150" becomes "150.0"); volumes stay as given.
// Aspirate profile 0 sends 0.2 whatever its second argument, profile 8 sends the given 7.0, and
// Dispense profile 5 sends 15.0 and ignores its second argument.
TEST(DlqDriver, OperationsSendTheirLinesAndReadTheirResults) {
    PumpRig rig;
    const struct {
        const char* op;
        Args args;
        const char* line;
        const char* value;  // "" when the reply has no result
    } cases[] = {
        {"GetFWVersion", {}, "GetFWVersion()\n", "1.2.3"},
        {"SetAccel", {"2", "150"}, "SetKelmData(1901,150.0)\n", ""},
        {"GetAccel", {"2"}, "GetKelmData(1901)\n", "150.0"},
        {"SetSpeed", {"3", "0.5"}, "SetKelmData(1904,0.5)\n", ""},
        {"GetSpeed", {"3"}, "GetKelmData(1904)\n", "0.5"},
        {"SetVolume", {"4", "20"}, "SetKelmData(516,20)\n", ""},
        {"SetVolume", {"6", "250"}, "SetKelmData(504,250)\n", ""},
        {"GetVolume", {"6"}, "GetKelmData(504)\n", "250"},
        {"SetSyringe", {"2"}, "SetKelmData(508,2)\n", ""},
        {"GetSyringe", {}, "GetKelmData(508)\n", "2"},
        {"SetMode", {"1"}, "SetKelmData(509,1)\n", ""},
        {"GetMode", {}, "GetKelmData(509)\n", "1"},
        {"SetDefault", {}, "SetKelmData(515,1)\n", ""},
        {"Homing", {}, "RunScript(Homing()\n", ""},
        {"GetHome", {}, "GetKelmData(1056)\n", "1"},
        {"Aspirate", {"0", "x"}, "RunScript(Aspirate(0.2)\n", ""},
        {"Aspirate", {"8", "7"}, "RunScript(Aspirate(7.0)\n", ""},
        {"Dispense", {"5", "not looked at"}, "RunScript(StepDispense(15.0)\n", ""},
        {"BlowOut", {}, "RunScript(BlowOut()\n", ""},
        {"ReplaceSyringe", {}, "Home(0,3.0,NOW)\n", ""},
        {"DeInit", {}, "SetKelmData(510,1)\n", ""},
    };
    // Only the last line written is compared, because an operation may send other lines before it.
    for (const auto& c : cases) {
        rig.sim.written.clear();
        auto record = rig.call(c.op, c.args);
        ASSERT_FALSE(rig.sim.written.empty()) << c.op;
        EXPECT_EQ(rig.sim.written.back(), c.line) << c.op;
        EXPECT_TRUE(record.status) << c.op << " " << record.fw_error.value_or("None");
        EXPECT_EQ(record.fw_error, "0x0000");
        EXPECT_EQ(value_text(record.retval), *c.value ? c.value : "None") << c.op;
    }
    // SetDefault ran after SetSpeed had set 1904 to 0.5, so the 1.0 read here shows that
    // SetDefault changed it back.
    EXPECT_EQ(rig.model().object(1904), "1.0");  // SetDefault restored it
}

// Every rejected argument raises ValueError with the exact text, before any line reaches the pump;
// the written log must stay empty. Ids are checked as text, so "1.5" is as unknown as "4".
TEST(DlqDriver, ArgumentChecksRaiseTheirTextsAndSendNothing) {
    PumpRig rig;
    const struct {
        const char* op;
        Args args;
        const char* text;
    } cases[] = {
        {"SetMode", {"2"}, "Unknown mode = 2. Should be either 0 or 1"},
        {"SetMode", {"x"}, "Unknown mode = x. Should be either 0 or 1"},
        {"SetSyringe", {"3"}, "Unknown id = 3. Should be either 1 or 2"},
        {"GetAccel", {"0"}, "Unknown id = 0. Should be either 1 or 2"},
        {"Init", {"5"}, "Unknown override_flag = 5. Should be either 0 or 1."},
        {"SetAccel", {"1", "fast"}, "One or more parameters are invalid"},
        {"SetAccel", {"3", "10"}, "Unknown id = 3. Should be either 1 or 2"},
        {"SetSpeed", {"4", "10"}, "Unknown id = 4. Should be either 1, 2 or 3"},
        {"SetSpeed", {"1", "?"}, "One or more parameters are invalid"},
        {"GetSpeed", {"1.5"}, "Unknown id = 1.5. Should be either 1, 2 or 3"},
        {"SetVolume", {"7", "1"}, "Unknown id = 7. Should be an integer from 1 to 6"},
        {"GetVolume", {"a"}, "Unknown id = a. Should be an integer from 1 to 6"},
        {"Aspirate", {"8", "fast"}, "One or more parameters are invalid"},
        {"Dispense", {"9", "1"}, "Unknown profile id = 9. Should be an integer from 0 to 8"},
    };
    for (const auto& c : cases) {
        rig.sim.written.clear();
        try {
            rig.call(c.op, c.args);
            ADD_FAILURE() << c.op << " accepted";
        } catch (const ValueError& error) {
            EXPECT_STREQ(error.what(), c.text) << c.op;
        }
        EXPECT_TRUE(rig.sim.written.empty()) << c.op;
    }
    // A wrong argument count raises TypeError, not ValueError: SetMode with none, GetFWVersion
    // with one.
    EXPECT_THROW(rig.call("SetMode", {}), TypeError);
    EXPECT_THROW(rig.call("GetFWVersion", {"1"}), TypeError);
    EXPECT_FALSE(rig.pump->is_one_shot("PreAspirate"));
    EXPECT_TRUE(rig.pump->is_one_shot("Init"));
}

// Init with override flag 1 writes object 512 before it starts the Init script.
TEST(DlqDriver, InitAbortAndAirCushions) {
    PumpRig rig;
    auto init = rig.call("Init", {"1"});
    EXPECT_TRUE(init.status);
    EXPECT_EQ(rig.sim.written,
              (std::vector<std::string>{"SetKelmData(512,1)\n", "RunScript(Init()\n"}));
    // The upper air (10 uL) goes to 516 before the script.
    rig.sim.written.clear();
    // PreAspirate first reads 506, then writes the 10 uL it read to 516 and only then runs the
    // script. That leaves 10 uL in the modelled syringe.
    EXPECT_TRUE(rig.call("PreAspirate").status);
    EXPECT_EQ(rig.sim.written,
              (std::vector<std::string>{"GetKelmData(506)\n", "SetKelmData(516,10)\n",
                                        "RunScript(PreAspirate())\n"}));
    EXPECT_DOUBLE_EQ(rig.model().content_ul(), 10.0);
    // Lower air may be zero; upper air may not, and nothing follows the read.
    EXPECT_TRUE(rig.call("SetVolume", {"3", "0"}).status);
    EXPECT_TRUE(rig.call("PostAspirate").status);
    // Setting id 2 to zero makes the next PreAspirate read 0 from 506, raise ValueError and send
    // nothing after the read.
    EXPECT_TRUE(rig.call("SetVolume", {"2", "0"}).status);
    rig.sim.written.clear();
    try {
        rig.call("PreAspirate");
        ADD_FAILURE() << "zero upper air accepted";
    } catch (const ValueError& error) {
        EXPECT_STREQ(error.what(), "Upper Air volume cannot be negative or zero");
    }
    EXPECT_EQ(rig.sim.written, std::vector<std::string>{"GetKelmData(506)\n"});
    // Abort: the move reset is sent, the stop line answers.
    rig.sim.written.clear();
    // Abort sends ResetMove(0) before StopScript(); the record comes from the StopScript answer.
    auto abort = rig.call("Abort");
    EXPECT_TRUE(abort.status);
    EXPECT_EQ(rig.sim.written, (std::vector<std::string>{"ResetMove(0)\n", "StopScript()\n"}));
    // A device failure keeps its status text.
    EXPECT_TRUE(rig.call("SetVolume", {"4", "500"}).status);
    // With 500 set at 516, Dispense profile 7 makes the device report 0x0103. The record still
    // comes back, with status false and the device's status text kept in fw_error.
    auto overflow = rig.call("Dispense", {"7", "0"});
    EXPECT_FALSE(overflow.status);
    EXPECT_EQ(overflow.fw_error, "0x0103");
}

// The status is taken from a fixed place: right after the command name, or after the object number
// for GetKelmData and SetKelmData. A hex text like 0x0000 must stand there or the line does not
// parse, and 0x00G0 is not hex. A Get without a result does not parse either, so its fw_error is
// None even though it carries 0x0001. A Set without a result keeps its status text.
TEST(DlqDriver, ParsesRepliesAndWritesTheValueAndStatusForm) {
    PumpRig rig;
    const struct {
        const char* line;
        bool status;
        const char* value;
        const char* fw_error;
    } cases[] = {
        {"GetFWVersion(0x0000,1.2.3)", true, "1.2.3", "0x0000"},
        {"GetKelmData(503,0x0000,1000)", true, "1000", "0x0000"},
        {"GetKelmData(999,0x0001)", false, "None", "None"},  // no result: does not parse
        {"SetKelmData(508,0x0002)", false, "None", "0x0002"},
        {"RunScript(Homing,0x0000)", true, "None", "0x0000"},
        {"garbage", false, "None", "None"},
        // Garbled: what stands where the status belongs is no status text.
        {"GetKelmData(505,200,0x0000)", false, "None", "None"},
        {"GetKelmData(505,0x00G0,200)", false, "None", "None"},
        {"RunScript(Homing,200)", false, "None", "None"},
        {"GetFWVersion(1.2.3,0x0000)", false, "None", "None"},
    };
    for (const auto& c : cases) {
        auto record = rig.pump->parse_reply(c.line);
        EXPECT_EQ(record.status, c.status) << c.line;
        EXPECT_EQ(value_text(record.retval), c.value) << c.line;
        EXPECT_EQ(record.fw_error.value_or("None"), c.fw_error) << c.line;
    }
    auto write = rig.call("SetSyringe", {"1"});
    // A write reply reads IOM id, function, error code, then None for the missing value and the
    // fw_error. A missing record reduces it to the code alone, as in E03.
    EXPECT_EQ(rig.pump->format_reply("KXR-02", "SetSyringe", "E00", write),
              "KXR-02:SetSyringe(E00,None,0x0000)");
    auto read = rig.call("GetVolume", {"1"});
    EXPECT_EQ(rig.pump->format_reply("KXR-02", "GetVolume", "E00", read),
              "KXR-02:GetVolume(E00,200,0x0000)");
    EXPECT_EQ(rig.pump->format_reply("KXR-02", "GetVolume", "E03", std::nullopt),
              "KXR-02:GetVolume(E03)");
    // Replies are matched by command, and objects by number.
    EXPECT_TRUE(rig.pump->reply_fits("RunScript(Homing()\n", "RunScript(Homing,0x0000)"));
    EXPECT_FALSE(rig.pump->reply_fits("RunScript(Homing()\n", "RunScript(BlowOut,0x0000)"));
    EXPECT_FALSE(rig.pump->reply_fits("GetKelmData(503)\n", "GetKelmData(504,0x0000,1)"));
}

TEST(DlqDriver, SilentPumpGivesATimedOutRecord) {
    PumpRig rig;
    // A silenced pump gives a record with timed_out set and status false, not an exception.
    rig.sim.module->faults().silence = true;
    auto record = rig.call("GetFWVersion");
    EXPECT_FALSE(record.status);
    EXPECT_TRUE(record.timed_out);
}

TEST(JndDriver, OperationsWaitForTheirAnswers) {
    SimModule sim("JND");
    auto jnd = std::make_shared<JND>("/dev/sim-jnd", sim.opener());
    auto call = [&](const std::string& op, Args args) { return *jnd->call_blocking(op, args); };
    auto version = call("GetFWVersion", {});
    EXPECT_TRUE(version.status);
    EXPECT_EQ(value_text(version.retval), "J1.0.4");
    auto move = call("Move", {"MT0", "MOVE_ABS", "10", "20", "NOW"});
    EXPECT_TRUE(move.status);
    EXPECT_EQ(sim.written.back(), "Move(MT0,MOVE_ABS,10,20,NOW)\n");
    EXPECT_EQ(jnd->format_reply("KXR-03", "Move", "E00", move), "KXR-03:Move(E00,None,0x0000)");
    EXPECT_TRUE(call("SetData", {"12", "7"}).status);
    auto data = call("GetData", {"12"});
    EXPECT_EQ(jnd->format_reply("KXR-03", "GetData", "E00", data), "KXR-03:GetData(E00,7,0x0000)");
    EXPECT_TRUE(call("DeleteProject", {}).status);
    EXPECT_EQ(sim.written.back(), "DeleteProject()\n");
    // PrepareForDownload goes out as PrepareForDownloadv2(). Afterwards the modelled device is in
    // its bootloader, so the next Home comes back with status false.
    EXPECT_TRUE(call("PrepareForDownload", {}).status);
    EXPECT_EQ(sim.written.back(), "PrepareForDownloadv2()\n");
    EXPECT_FALSE(call("Home", {"MT0", "10", "NOW"}).status);  // now in its bootloader
    // Noise before an answer leaves its fields in place.
    EXPECT_TRUE(jnd->reply_fits("GetKelmData(12)\n", "#$GetKelmData(12,0x0000,7)"));
    EXPECT_EQ(jnd->format_reply("KXR-03", "GetData", "E00",
                                jnd->parse_reply("~GetKelmData(12,0x0000,7)")),
              "KXR-03:GetData(E00,7,0x0000)");
    // A garbled answer has no status where the status belongs: no status text shown.
    for (const char* garbled : {"GetKelmData(12,7,0x0000)", "Move(MT0,200)"})
        EXPECT_EQ(jnd->format_reply("KXR-03", "GetData", "E08", jnd->parse_reply(garbled)),
                  "KXR-03:GetData(E08,None,None)")
            << garbled;
    // Home needs more than the axis alone, so this call raises TypeError.
    EXPECT_THROW(call("Home", {"MT0"}), TypeError);
}

// The pump's flow in-process: a pump that does not answer within the exchange
// bound makes an air cushion E03, as it makes a one-shot request.
TEST(DlqFlows, SilentPumpIsATimeout) {
    ::setenv("KELM_RESOURCE_DIR", service_resources().c_str(), 1);
    // The environment variable is set before the loader is built.
    LuaFlowLoader flows;
    PumpRig rig;
    rig.pump->identity.iom_id = "KXR-01";
    rig.sim.module->faults().silence = true;
    // With the flow loader the PreAspirate request runs through its flow. Without a loader GetMode
    // goes straight to the driver, and both time out into E03.
    EXPECT_EQ(request_reply(rig.pump, "PreAspirate", "", &flows), "KXR-01:PreAspirate(E03)");
    EXPECT_EQ(request_reply(rig.pump, "GetMode"), "KXR-01:GetMode(E03)");
}

}  // namespace
}  // namespace kelm::test
