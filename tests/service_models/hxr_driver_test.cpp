// The drivers of the node-addressed family against a ZOK bus and HXR boards:
// addressed lines, reply parsing and matching, bus enumeration and replies.

#include <gtest/gtest.h>

#include "ZarnixLib/GEQ.h"
#include "ZarnixLib/HXR.h"
#include "ZarnixLib/NAX.h"
#include "ZarnixLib/WIB.h"
#include "ZarnixLib/YOL.h"
#include "ZarnixLib/ZOK.h"
#include "bus_line.h"
#include "lua_flows.h"
#include "sim/modules/node_module.h"

namespace kelm::test {
namespace {

// Builds a driver of any model of the node-addressed family on the simulator's bus, with the given
// node id and a 300 ms exchange limit. The optional shared line goes to the constructor as it is;
// these tests leave it null.
template <class Driver>
std::shared_ptr<Driver> board(SimModule& sim, const char* node,
                              std::shared_ptr<SerialLine> shared = nullptr) {
    auto driver = std::make_shared<Driver>("/dev/sim-bus", sim.opener(), shared);
    driver->identity.node_id = node;
    driver->exchange_limit = std::chrono::milliseconds(300);
    return driver;
}

// An empty optional from call_blocking becomes a logic_error; errors thrown by the driver, such as
// TypeError, pass through unchanged.
ZarnixReturnStruct call(ZarnixSerialComm& driver, const std::string& op, Args args = {}) {
    auto record = driver.call_blocking(op, args);
    if (!record) throw std::logic_error("no record");
    return *record;
}

// Where the status stands depends on the command: first for GetFWVersion and Init, second (after
// the axis or channel) for Move and KQR_SET. If that place holds no hex status, as with 200 or
// V1.2, the line does not parse: no access id and None for the values. Parsed values are kept
// whole, status included.
TEST(HxrDriver, ParsesAddressedReplies) {
    SimModule sim("HXR");
    auto hxr = board<HXR>(sim, "05");
    const struct {
        const char* line;
        bool status;
        const char* access_id;
        const char* values;
    } cases[] = {
        {"@05#Move(MT0,0x0000)", true, "05", "MT0,0x0000"},
        {"@05#GetFWVersion(0x0000,V1.2)", true, "05", "0x0000,V1.2"},
        {"@05#Move(MT0,0x0106)", false, "05", "MT0,0x0106"},
        {"@01#KQR_SET(CH2,0x0000)", true, "01", "CH2,0x0000"},
        {"@02#Init(0x0083)", false, "02", "0x0083"},
        {"@05#Move()", false, "", "None"},         // no second value
        {"@05#Move(MT0,200)", false, "", "None"},  // garbled: no status text
        {"@05#GetFWVersion(V1.2,0x0000)", false, "", "None"},
        {"GetFWVersion(0x0000,1)", false, "", "None"},
        {"", false, "", "None"},
    };
    for (const auto& c : cases) {
        auto record = hxr->parse_reply(c.line);
        EXPECT_EQ(record.status, c.status) << c.line;
        EXPECT_EQ(record.access_id.value_or(""), c.access_id) << c.line;
        EXPECT_EQ(value_text(record.retval), c.values) << c.line;
    }
    // Parsed values follow the error code as they are. An unparsed record gives the code alone
    // ("Move(E08)"), unlike the pump driver, which writes None.
    EXPECT_EQ(hxr->format_reply("KXR-05", "Move", "E00", hxr->parse_reply("@05#Move(MT0,0x0000)")),
              "KXR-05:Move(E00,MT0,0x0000)");
    EXPECT_EQ(hxr->format_reply("KXR-05", "Move", "E08", hxr->parse_reply("@05#Move()")),
              "KXR-05:Move(E08)");
    // Matching: same command, from the addressed board.
    EXPECT_TRUE(hxr->reply_fits("/05#Move(MT0)\n", "@05#Move(MT0,0x0000)"));
    EXPECT_FALSE(hxr->reply_fits("/05#Move(MT0)\n", "@01#Move(MT0,0x0000)"));
    EXPECT_FALSE(hxr->reply_fits("/05#Move(MT0)\n", "@05#Home(MT0,0x0000)"));
    EXPECT_TRUE(hxr->reply_fits("/00#Home(0)\n", "@03#Home(0,0x0000)"));
    EXPECT_TRUE(hxr->reply_fits("/Home(0)\n", "@03#Home(0,0x0000)"));
}

// The board is at node 02 of a two-board bus, so every line carries /02#. Some operations are
// renamed on the wire (SetRamping to Set_MT_Ramping, GetStatus to MT_Status, SetData to
// SetKelzData), and Service drops an argument given as "None".
TEST(HxrDriver, OperationsSendTheirCommandsToTheirNode) {
    SimModule sim("HXR", {1, 2});
    auto hxr = board<HXR>(sim, "02");
    const struct {
        const char* op;
        Args args;
        const char* line;
    } cases[] = {
        {"GetFWVersion", {}, "/02#GetFWVersion()\n"},
        {"Home", {"MT1", "20", "NOW"}, "/02#Home(MT1,20,NOW)\n"},
        {"Move",
         {"MT1", "MOVE_ABS", "20", "20mm", "NOW", "0"},
         "/02#Move(MT1,MOVE_ABS,20,20mm,NOW,0)\n"},
        {"Wait", {"TIM2", "100"}, "/02#Wait(TIM2,100)\n"},
        {"SetRamping",
         {"MT1", "10", "20", "1.0", "0.5", "0.1"},
         "/02#Set_MT_Ramping(MT1,10,20,1.0,0.5,0.1)\n"},
        {"GetRamping", {"MT1"}, "/02#Get_MT_Ramping(MT1)\n"},
        {"GetStatus", {"MT1"}, "/02#MT_Status(MT1)\n"},
        {"SetData", {"30A18", "4"}, "/02#SetKelzData(30A18,4)\n"},
        {"GetData", {"30A18"}, "/02#GetKelzData(30A18)\n"},
        {"Service", {"CLEAN", "None"}, "/02#Service(CLEAN)\n"},
        {"Service", {"CLEAN", "3"}, "/02#Service(CLEAN,3)\n"},
        {"GetDeviceInfo", {}, "/02#GetDeviceInfo()\n"},
    };
    for (const auto& c : cases) {
        auto record = call(*hxr, c.op, c.args);
        EXPECT_EQ(sim.written.back(), c.line) << c.op;
        EXPECT_TRUE(record.status) << c.op << " " << value_text(record.retval);
        EXPECT_EQ(record.access_id, "02");
    }
    // GetRamping returns the axis, the status, then the five values set by the SetRamping case
    // above.
    auto ramping = call(*hxr, "GetRamping", {"MT1"});
    EXPECT_EQ(value_text(ramping.retval), "MT1,0x0000,10,20,1.0,0.5,0.1");
    // command_line is static; with no node it leaves out the node part entirely.
    EXPECT_EQ(HXR::command_line(std::nullopt, "GetFWVersion", {}), "/GetFWVersion()\n");
    EXPECT_THROW(call(*hxr, "Move", {"MT1"}), TypeError);
    // The plain HXR driver has no Init; the models built on it add their own.
    EXPECT_FALSE(hxr->has_operation("Init"));
}

// A board answers its identity queries and bootloader lines in order, so an
// identity query no owed line can take shows that an older one's answer is lost.
TEST(HxrDriver, InOrderLinesHaveTheNodeAsKeyAndAProbeNoOwedLineTakes) {
    SimModule sim("HXR", {2});
    auto hxr = board<HXR>(sim, "02");
    // answer_order_key gives the node for identity and bootloader lines, which a board answers in
    // order. It gives nothing for moves, broadcasts and lines without a node.
    EXPECT_EQ(hxr->answer_order_key("/02#GetFWVersion()\n"), "02");
    EXPECT_EQ(hxr->answer_order_key("/02#DownloadFirmwareV3(2,AB)\n"), "02");
    EXPECT_FALSE(hxr->answer_order_key("/02#Home(0)\n"));          // answers when the move ends
    EXPECT_FALSE(hxr->answer_order_key("/00#GetDeviceInfo()\n"));  // every board answers
    EXPECT_FALSE(hxr->answer_order_key("/GetFWVersion()\n"));
    const std::vector<std::string> version{"/02#GetFWVersion()\n"};
    // The probe is the other identity query for the same node, so it can never be taken by the
    // line it checks.
    EXPECT_EQ(hxr->probe_line(version[0], version), "/02#GetDeviceInfo()\n");
    const std::vector<std::string> info{"/02#GetDeviceInfo()\n"};
    EXPECT_EQ(hxr->probe_line(info[0], info), "/02#GetFWVersion()\n");
    const std::vector<std::string> both{"/00#GetDeviceInfo()\n", "/02#GetFWVersion()\n"};
    // Nothing is given when every possible probe could be taken by an owed line. Here the
    // broadcast GetDeviceInfo is owed and the version query itself is owed too; a non-identity
    // line gets no probe either.
    EXPECT_FALSE(hxr->probe_line(version[0], both));
    EXPECT_FALSE(hxr->probe_line("/02#Home(0)\n", {}));
}

TEST(HxrFamily, ModelsAddTheirOwnOperations) {
    SimModule sim("YOL", {7});
    auto yol = board<YOL>(sim, "07");
    // YOL's Change goes out as F with the same arguments.
    EXPECT_TRUE(call(*yol, "Change", {"3", "180"}).status);
    EXPECT_EQ(sim.written.back(), "/07#F(3,180)\n");
    EXPECT_TRUE(call(*yol, "Init").status);
    EXPECT_EQ(sim.written.back(), "/07#Init()\n");

    SimModule wib_sim("WIB", {3});
    auto wib = board<WIB>(wib_sim, "03");
    auto init = call(*wib, "Init");
    EXPECT_TRUE(init.status);
    EXPECT_EQ(wib->format_reply("KXR-03", "Init", "E00", init), "KXR-03:Init(E00,None,0x0000)");
    auto version = call(*wib, "GetFWVersion");
    // The WIB reply holds the values as the board sent them, which already include a status,
    // followed by the fw_error, so 0x0000 appears twice.
    EXPECT_EQ(wib->format_reply("KXR-03", "GetFWVersion", "E00", version),
              "KXR-03:GetFWVersion(E00,0x0000,WA1.01,0x0000)");
    // Each model gets its own simulated bus with one board at node 04.
    for (auto* name : {"GEQ", "NAX"}) {
        SimModule s(name, {4});
        std::shared_ptr<HXR> driver = std::string(name) == "GEQ"
                                          ? std::shared_ptr<HXR>(board<GEQ>(s, "04"))
                                          : std::shared_ptr<HXR>(board<NAX>(s, "04"));
        EXPECT_EQ(driver->get_module_name(), name);
        EXPECT_TRUE(call(*driver, "Init").status) << name;
        EXPECT_EQ(s.written.back(), "/04#Init()\n");
    }
}

// The ZOK sends each sub-board's commands to a fixed node: Z to 01, X to its own node 05, Filter
// to 02, Lens to 03 (with ",S" added) and LED to 04. The LED level is scaled per channel: Blue at
// 100 becomes 3.400 V on CH3, Red at 50 becomes 2.300 V on CH2, and Off sends 0.0. Init is a
// broadcast Home.
TEST(ZokDriver, SubBoardsGetTheirFixedNodes) {
    SimModule sim("ZOK");
    auto zok = board<ZOK>(sim, "05");
    const struct {
        const char* op;
        Args args;
        const char* line;
    } cases[] = {
        {"ZMove", {"MT0", "MOVE_ABS", "20", "10", "NOW"}, "/01#Move(MT0,MOVE_ABS,20,10,NOW)\n"},
        {"XMove", {"MT0", "MOVE_ABS", "20", "10", "NOW"}, "/05#Move(MT0,MOVE_ABS,20,10,NOW)\n"},
        {"ZLimit", {"MT0"}, "/01#Move_Limit(MT0)\n"},
        {"Filter", {"3", "360"}, "/02#F(3,360)\n"},
        {"Lens", {"2", "360"}, "/03#F(2,360,S)\n"},
        {"LED", {"Blue", "On", "100"}, "/04#KQR_SET(CH3,CV,3.400)\n"},
        {"LED", {"Red", "On", "50"}, "/04#KQR_SET(CH2,CV,2.300)\n"},
        {"LED", {"Red", "Off", "50"}, "/04#KQR_SET(CH2,CV,0.0)\n"},
        {"Init", {}, "/00#Home(0)\n"},
    };
    for (const auto& c : cases) {
        auto record = call(*zok, c.op, c.args);
        EXPECT_EQ(sim.written.back(), c.line) << c.op;
        EXPECT_TRUE(record.status) << c.op << " " << value_text(record.retval);
    }
    auto& nodes = static_cast<kqr::sim::modules::NodeModule&>(*sim.module);
    // Red On is followed by Red Off, so CH2 ends at 0.0 while CH3 keeps 3.4.
    EXPECT_DOUBLE_EQ(nodes.board("04")->led_volts["CH3"], 3.4);
    EXPECT_DOUBLE_EQ(nodes.board("04")->led_volts["CH2"], 0.0);
    sim.written.clear();
    // An unknown colour raises runtime_error and a non-numeric level raises ValueError; neither
    // sends a line.
    EXPECT_THROW(call(*zok, "LED", {"Green", "On", "10"}), std::runtime_error);
    EXPECT_THROW(call(*zok, "LED", {"Red", "On", "bright"}), ValueError);
    EXPECT_TRUE(sim.written.empty());
    // Without node id the sub-board commands go without node part.
    zok->identity.node_id.reset();
    call(*zok, "Filter", {"1", "360"});
    EXPECT_EQ(sim.written.back(), "/F(1,360)\n");
}

TEST(ZokDriver, ProbeEnumeratesTheBusInOrderOfAnswers) {
    SimModule sim("ZOK");
    // A driver at node 00 queries every board at once.
    auto probe = board<HXR>(sim, "00");
    auto records = run_blocking(probe->enumerate_bus(std::chrono::seconds(10), 1000));
    // Records come in the order of the answers: the main board 05 first, then the four sub-boards.
    ASSERT_EQ(records.size(), 5u);
    const char* ids[] = {"05", "01", "02", "03", "04"};
    for (std::size_t i = 0; i < records.size(); ++i) {
        EXPECT_TRUE(records[i].status);
        EXPECT_EQ(records[i].access_id, ids[i]);
    }
    // Field 1 is the reported model and field 5 the link, USB for the main board and RS485 for the
    // LED board.
    EXPECT_EQ(value_text(records[0].retval), "0x0000,ZOK-MAIN,ZOK-MB-A,5A4F4B000005,ZA3.01,USB");
    EXPECT_EQ(records[4].retval[1], "KQR-LED");
    EXPECT_EQ(records[4].retval[5], "RS485");
    // A silent bus gives no records, within the bound.
    sim.module->faults().silence = true;
    EXPECT_TRUE(run_blocking(probe->enumerate_bus(std::chrono::seconds(10), 1000)).empty());
}

// A bus that keeps talking ends the round at its line count or its time.
TEST(ZokDriver, EnumerationEndsAtItsBound) {
    const struct {
        std::chrono::milliseconds limit;
        std::size_t lines;
        std::size_t records;
    } cases[] = {{std::chrono::seconds(10), 2, 2}, {std::chrono::milliseconds(0), 1000, 0}};
    for (const auto& c : cases) {
        SimModule sim("ZOK");
        auto probe = board<HXR>(sim, "00");
        EXPECT_EQ(run_blocking(probe->enumerate_bus(c.limit, c.lines)).size(), c.records)
            << c.lines;
    }
}

// The ZOK's Init flow answers with every board of its node list; a board that
// never answers reads None and makes it E08 (in-process the further answers of
// the other boards are not collected, so the list names the first alone).
TEST(ZokFlows, InitNamesEveryBoardOfTheNodeList) {
    ::setenv("KELM_RESOURCE_DIR", service_resources().c_str(), 1);
    LuaFlowLoader flows;
    const struct {
        std::vector<std::string> node_list;
        std::string args;
        std::string reply;
    } cases[] = {
        {{"05"}, "", "KXR-05:Init(E00,05,0x0000)"},
        {{"05", "06"}, "", "KXR-05:Init(E08,05,0x0000,06,None)"},
        {{}, "", "KXR-05:Init(E00,05,0x0000)"},
        {{"05"}, "1", "KXR-05:Init(E06)"},
    };
    for (const auto& c : cases) {
        // The loop checks the reply of the Init flow for each node list.
        SimModule sim("ZOK");  // a bus of its own: no answer left from another case
        auto zok = board<ZOK>(sim, "05");
        zok->identity.iom_id = "KXR-05";
        zok->identity.node_list = c.node_list;
        EXPECT_EQ(request_reply(zok, "Init", c.args, &flows), c.reply) << c.node_list.size();
        // The broadcast Home goes out once when Init has no argument. With the argument "1" the
        // flow answers E06 and sends nothing.
        EXPECT_EQ(sim.count_sent("/00#Home(0)"), c.args.empty() ? 1 : 0);
    }
}

}  // namespace
}  // namespace kelm::test
