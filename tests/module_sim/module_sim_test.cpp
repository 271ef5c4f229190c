// The module stand-ins in-process: lines in, answers out, on the bus clock.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/bus.h"
#include "sim/modules/jnd.h"
#include "sim/modules/node_module.h"
#include "sim/modules/pump.h"

namespace kqr::sim::modules {
namespace {

// Bundles one bus with one simulated module that make_module builds on that bus, so bytes the host
// writes reach the module and its answers come back through host_read on the same bus clock.
struct Rig {
    Bus bus;
    std::unique_ptr<ModuleLine> module;

    // An empty nodes list is the default; the model name and the list go to make_module, and the
    // module keeps a reference into this rig's bus.
    explicit Rig(const std::string& model, std::vector<int> nodes = {}) {
        module = make_module({model, std::move(nodes), 1}, bus);
    }
    // Sends a line, runs the bus for ms and returns the lines that came back.
    std::vector<std::string> ask(const std::string& line, double ms = 0.0) {
        // Requests end in a bare newline, but run splits the replies on CR LF, so the two
        // directions use different line ends.
        const std::string wire = line + "\n";
        bus.host_write(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size());
        return run(ms);
    }
    // Advances the bus clock by ms first, so every timed answer due by then is already queued;
    // with 0 ms, only answers already queued come back.
    std::vector<std::string> run(double ms) {
        bus.advance_ms(ms);
        std::string text;
        std::uint8_t buffer[4096];
        // Reads in 4096-byte chunks until host_read returns 0, so a long burst such as a
        // five-board broadcast arrives whole.
        while (std::size_t n = bus.host_read(buffer, sizeof buffer))
            text.append(reinterpret_cast<char*>(buffer), n);
        std::vector<std::string> lines;
        // end gets its value in the loop condition; any text after the last CR LF is not returned.
        for (std::size_t start = 0, end; (end = text.find("\r\n", start)) != std::string::npos;
             start = end + 2)
            lines.push_back(text.substr(start, end - start));
        return lines;
    }
    // A count in place of a reply, such as "<0 lines>" or "<2 lines>", makes a failed EXPECT_EQ
    // show how many lines came back.
    std::string one(const std::string& line, double ms = 0.0) {
        auto lines = ask(line, ms);
        return lines.size() == 1 ? lines[0] : "<" + std::to_string(lines.size()) + " lines>";
    }
    // Unchecked downcasts: pump() is only valid on a "DLQ" rig and nodes() only on a node model
    // such as "HXR".
    PumpModule& pump() { return static_cast<PumpModule&>(*module); }
    NodeModule& nodes() { return static_cast<NodeModule&>(*module); }
};

// All rows run in order on one rig, so later rows see earlier writes: 508 set to 2 reads back 2
// and then refuses 3 with 0x0002, and writing 515 changes 1901 from 150.0 to 2000.0.
TEST(PumpSim, ObjectsAreReadAndWrittenWithTheirRules) {
    Rig rig("DLQ");
    const struct {
        const char* line;
        const char* reply;
    } cases[] = {
        {"GetFWVersion()", "GetFWVersion(0x0000,1.2.3)"},
        {"GetKelmData(503)", "GetKelmData(503,0x0000,1000)"},
        {"SetKelmData(508,2)", "SetKelmData(508,0x0000)"},
        {"GetKelmData(508)", "GetKelmData(508,0x0000,2)"},
        {"SetKelmData(508,3)", "SetKelmData(508,0x0002)"},
        {"SetKelmData(509,1.5)", "SetKelmData(509,0x0002)"},
        {"SetKelmData(1901,150.0)", "SetKelmData(1901,0x0000)"},
        {"GetKelmData(1901)", "GetKelmData(1901,0x0000,150.0)"},
        {"SetKelmData(515,1)", "SetKelmData(515,0x0000)"},
        {"GetKelmData(1901)", "GetKelmData(1901,0x0000,2000.0)"},
        {"SetKelmData(1056,1)", "SetKelmData(1056,0x0004)"},
        {"SetKelmData(516,abc)", "SetKelmData(516,0x0002)"},
        {"GetKelmData(999)", "GetKelmData(999,0x0001)"},
        {"Unknown()", "Unknown(0x0001)"},
    };
    // The streamed request names the failing row.
    for (const auto& c : cases) EXPECT_EQ(rig.one(c.line), c.reply) << c.line;
}

TEST(PumpSim, ScriptsMoveThePlungerAndAnswerWhenDone) {
    Rig rig("DLQ");
    // Before homing, a script is refused at once and nothing moves.
    EXPECT_EQ(rig.one("RunScript(Aspirate(3.0)"), "RunScript(Aspirate,0x0101)");  // not homed
    // Homing has not answered after 450 ms and answers within the next 100 ms.
    EXPECT_TRUE(rig.ask("RunScript(Homing()", 450).empty());
    EXPECT_EQ(rig.run(100), std::vector<std::string>{"RunScript(Homing,0x0000)"});
    EXPECT_EQ(rig.one("GetKelmData(1056)"), "GetKelmData(1056,0x0000,1)");
    // 100 uL of a 1000 uL syringe over a 60 mm stroke is 6 mm: 2 s at 3 mm/s.
    EXPECT_TRUE(rig.ask("RunScript(Aspirate(3.0)", 1950).empty());
    EXPECT_EQ(rig.run(100), std::vector<std::string>{"RunScript(Aspirate,0x0000)"});
    EXPECT_DOUBLE_EQ(rig.pump().content_ul(), 100.0);
    EXPECT_EQ(rig.one("SetKelmData(516,150)"), "SetKelmData(516,0x0000)");
    EXPECT_EQ(rig.one("RunScript(StepDispense(25.0)"), "RunScript(StepDispense,0x0103)");
    // An air cushion takes the volume of 516 at the maximum speed.
    EXPECT_EQ(rig.one("RunScript(PreAspirate())", 1000), "RunScript(PreAspirate,0x0000)");
    EXPECT_DOUBLE_EQ(rig.pump().content_ul(), 250.0);
    // BlowOut empties the syringe within 400 ms, whatever it held.
    EXPECT_EQ(rig.one("RunScript(BlowOut()", 400), "RunScript(BlowOut,0x0000)");
    EXPECT_DOUBLE_EQ(rig.pump().content_ul(), 0.0);
    // De-initialising asks for homing again.
    EXPECT_EQ(rig.one("SetKelmData(510,1)"), "SetKelmData(510,0x0000)");
    EXPECT_EQ(rig.one("GetKelmData(1056)"), "GetKelmData(1056,0x0000,0)");
}

TEST(PumpSim, StopScriptAbortsTheRunningScript) {
    Rig rig("DLQ");
    // Init runs for 600 ms first, so the Aspirate below is accepted rather than refused as not
    // homed.
    rig.ask("RunScript(Init()", 600);
    // Aspirate(0.2) is still running after 100 ms, which is what the busy and stop checks below
    // need.
    EXPECT_TRUE(rig.ask("RunScript(Aspirate(0.2)", 100).empty());
    EXPECT_EQ(rig.one("RunScript(Homing()"), "RunScript(Homing,0x0105)");  // busy
    // ResetMove is answered while the script runs.
    EXPECT_EQ(rig.one("ResetMove(0)"), "ResetMove(0x0000)");
    // The aborted script answers first with 0x0104, then StopScript answers; both come back from
    // one request.
    EXPECT_EQ(rig.ask("StopScript()"),
              (std::vector<std::string>{"RunScript(Aspirate,0x0104)", "StopScript(0x0000)"}));
    EXPECT_TRUE(rig.run(60000).empty());  // the aborted script's answer never comes
    // After the stop, a direct Home command still works and answers within 600 ms.
    EXPECT_EQ(rig.one("Home(0,3.0,NOW)", 600), "Home(0,0x0000)");
}

TEST(NodeSim, ZokBusAnswersTheBroadcastInNodeOrderWithItsLinkKinds) {
    // With no node list, the ZOK model brings up five boards: node 05 on USB and the others on
    // RS-485.
    Rig rig("ZOK");
    // Node 00 is the broadcast address: every board answers, node 05 first and node 04 last.
    auto lines = rig.ask("/00#GetDeviceInfo()");
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0], "@05#GetDeviceInfo(0x0000,ZOK-MAIN,ZOK-MB-A,5A4F4B000005,ZA3.01,USB)");
    EXPECT_EQ(lines[4], "@04#GetDeviceInfo(0x0000,KQR-LED,KQR-MB-A,4B5152000004,KA4.26,RS485)");
    for (std::size_t i = 1; i < lines.size(); ++i)
        EXPECT_NE(lines[i].find(",RS485)"), std::string::npos) << lines[i];
    EXPECT_EQ(rig.one("/02#GetFWVersion()"), "@02#GetFWVersion(0x0000,HA1.02)");
    // A line without a node number goes to the USB board, node 05.
    EXPECT_EQ(rig.one("/GetFWVersion()"), "@05#GetFWVersion(0x0000,ZA3.01)");  // no node: USB board
    // An address with no board gets no answer at all.
    EXPECT_TRUE(rig.ask("/09#GetFWVersion()").empty());
    // Wheel, lens and LED boards.
    EXPECT_EQ(rig.one("/02#F(4,360)", 600), "@02#F(4,0x0000)");
    EXPECT_EQ(rig.one("/03#F(2,360,S)", 200), "@03#F(2,0x0000)");
    // Node 01 refuses F with 0x0001, while nodes 02 and 03 accept it.
    EXPECT_EQ(rig.one("/01#F(2,360)"), "@01#F(2,0x0001)");
    EXPECT_EQ(rig.one("/04#KQR_SET(CH3,CV,3.400)"), "@04#KQR_SET(CH3,0x0000)");
    EXPECT_EQ(rig.one("/04#Get_TEC_Status(CH3)"),
              "@04#Get_TEC_Status(CH3,0x0000,55A1,25.000,3.400,0.034)");
    // The LED board takes CH3 but refuses CH7 with 0x0002.
    EXPECT_EQ(rig.one("/04#KQR_SET(CH7,CV,1.0)"), "@04#KQR_SET(CH7,0x0002)");
    // Init homes every board: each answers.
    EXPECT_EQ(rig.ask("/00#Init()", 600).size(), 5u);
}

TEST(NodeSim, MotorsMoveInTimeAndReportTheirState) {
    Rig rig("HXR");
    // The 20 mm absolute move has not answered at 1900 ms and answers within the next 200 ms.
    EXPECT_TRUE(rig.ask("/01#Move(MT0,MOVE_ABS,10,20mm,NOW,0)", 1900).empty());
    EXPECT_EQ(rig.run(200), std::vector<std::string>{"@01#Move(MT0,0x0000)"});
    // NOWACK answers at once; the following status shows 25.000, which is 20 plus the relative 5.
    EXPECT_EQ(rig.one("/01#Move(MT0,MOVE_REL,10,5,NOWACK,0)"), "@01#Move(MT0,0x0000)");
    EXPECT_EQ(rig.one("/01#MT_Status(MT0)"), "@01#MT_Status(MT0,0x0000,25.000,0,1)");
    EXPECT_EQ(rig.one("/01#Wait(MT0,0)", 600), "@01#Wait(MT0,0x0000)");
    // A target of 500 is refused with 0x0106, and the unknown motor MT3 with 0x0002.
    EXPECT_EQ(rig.one("/01#Move(MT0,MOVE_ABS,10,500,NOW,0)"), "@01#Move(MT0,0x0106)");
    EXPECT_EQ(rig.one("/01#Move(MT3,MOVE_ABS,10,5,NOW,0)"), "@01#Move(MT3,0x0002)");
    EXPECT_EQ(rig.one("/01#Set_MT_Ramping(MT1,50,60,1.2,0.8,0.2)"),
              "@01#Set_MT_Ramping(MT1,0x0000)");
    EXPECT_EQ(rig.one("/01#Get_MT_Ramping(MT1)"),
              "@01#Get_MT_Ramping(MT1,0x0000,50,60,1.2,0.8,0.2)");
    EXPECT_EQ(rig.one("/01#SetKelzData(30A18,2.5)"), "@01#SetKelzData(30A18,0x0000)");
    EXPECT_EQ(rig.one("/01#GetKelzData(30A18)"), "@01#GetKelzData(30A18,0x0000,2.5)");
    EXPECT_EQ(rig.one("/01#Service(RESET)"), "@01#Service(RESET,0x0000)");
    // Wait on TIM3 with 250 has not answered at 200 ms and answers by 300 ms.
    EXPECT_TRUE(rig.ask("/01#Wait(TIM3,250)", 200).empty());
    EXPECT_EQ(rig.run(100), std::vector<std::string>{"@01#Wait(TIM3,0x0000)"});
}

// A 300-byte image whose data names its version.
std::vector<std::string> image_blocks() {
    // 300 filler bytes, with the version text at offset 10, become two blocks of uppercase hex,
    // two digits per byte: 256 bytes, then the last 44.
    std::string data(300, '\x5A');
    data.replace(10, 10, "FWV:HA1.07");
    const char* hex = "0123456789ABCDEF";
    std::vector<std::string> blocks;
    for (std::size_t at = 0; at < data.size(); at += 256) {
        std::string line;
        for (std::size_t i = at; i < std::min(data.size(), at + 256); ++i) {
            // A comma after every 16 bytes (32 hex digits), but never at the start of a block.
            if ((i - at) % 16 == 0 && i != at) line += ",";
            // The cast to unsigned char keeps the shift non-negative for a byte with its high bit
            // set; the low nibble below needs no cast because & 15 already lies in 0 to 15.
            line += hex[static_cast<unsigned char>(data[i]) >> 4];
            line += hex[data[i] & 15];
        }
        blocks.push_back(line);
    }
    return blocks;
}

TEST(NodeSim, BootloaderOnUsbReenumeratesAndInstallsTheImage) {
    Rig rig("HXR", {1, 2});
    // A block sent before PrepareForDownloadv3 is refused with 0x0081.
    EXPECT_EQ(rig.one("/01#DownloadFirmwareV3(0,00)"), "@01#DownloadFirmwareV3(0,0x0081)");
    // The generation counts each time the port comes back, so it shows how many times the USB
    // board re-enumerated.
    const auto generation = rig.bus.port_generation();
    EXPECT_EQ(rig.one("/01#PrepareForDownloadv3()"), "@01#PrepareForDownloadv3(0x0070)");
    // The port is gone after 100 ms and present again by 500 ms, one generation later.
    rig.run(100);
    EXPECT_FALSE(rig.bus.port_present());
    rig.run(400);
    EXPECT_TRUE(rig.bus.port_present());
    EXPECT_EQ(rig.bus.port_generation(), generation + 1);
    // While the board is in its bootloader, the version reads HB1.00 and motor commands are
    // refused with 0x0083.
    EXPECT_EQ(rig.one("/01#GetFWVersion()"), "@01#GetFWVersion(0x0000,HB1.00)");
    EXPECT_EQ(rig.one("/01#Move(MT0,MOVE_ABS,10,1,NOW,0)"), "@01#Move(MT0,0x0083)");
    // Block 1 before block 0 is refused with 0x0082.
    EXPECT_EQ(rig.one("/01#DownloadFirmwareV3(1,00)"), "@01#DownloadFirmwareV3(1,0x0082)");
    auto blocks = image_blocks();
    // Each block is answered within 5 ms.
    EXPECT_EQ(rig.one("/01#DownloadFirmwareV3(0," + blocks[0] + ")", 5),
              "@01#DownloadFirmwareV3(0,0x0000)");
    EXPECT_EQ(rig.one("/01#DownloadFirmwareV3(1," + blocks[1] + ")", 5),
              "@01#DownloadFirmwareV3(1,0x0000)");
    EXPECT_EQ(rig.one("/01#DownloadComplete()"), "@01#DownloadComplete(0x0070)");
    // After DownloadComplete the board re-enumerates a second time and reports the version carried
    // in the image data, and all 300 bytes are installed.
    rig.run(600);
    EXPECT_EQ(rig.bus.port_generation(), generation + 2);
    EXPECT_EQ(rig.one("/01#GetFWVersion()"), "@01#GetFWVersion(0x0000,HA1.07)");
    EXPECT_EQ(rig.nodes().board("01")->installed.size(), 300u);
    // The board on RS-485 restarts without the port going away.
    EXPECT_EQ(rig.one("/02#PrepareForDownloadv3()", 100), "@02#PrepareForDownloadv3(0x0071)");
    EXPECT_TRUE(rig.bus.port_present());
    EXPECT_EQ(rig.one("/02#DownloadFirmwareV3(0,0A0B)", 5), "@02#DownloadFirmwareV3(0,0x0000)");
    EXPECT_EQ(rig.one("/02#DownloadComplete()"), "@02#DownloadComplete(0x0071)");
    EXPECT_EQ(rig.one("/02#GetFWVersion()"), "@02#GetFWVersion(0x0000,HA1.03)");
}

TEST(NodeSim, BootloaderThatHangsComesBackEmptyInItsBootloader) {
    Rig rig("HXR", {1, 2});
    // The board hangs for 1000 ms at block 1.
    rig.module->faults().hang_at_block = 1;
    rig.module->faults().hang_ms = 1000;
    rig.ask("/02#PrepareForDownloadv3()");
    EXPECT_EQ(rig.one("/02#DownloadFirmwareV3(0,0A0B)", 5), "@02#DownloadFirmwareV3(0,0x0000)");
    // During the hang no answer comes, not to the block and not to GetFWVersion: 900 ms in all.
    EXPECT_TRUE(rig.ask("/02#DownloadFirmwareV3(1,0A0B)", 500).empty());
    EXPECT_TRUE(rig.ask("/02#GetFWVersion()", 400).empty());
    // By 1100 ms the board is back in its bootloader, HB1.00, with no blocks kept, so
    // DownloadComplete is refused.
    rig.run(200);
    EXPECT_EQ(rig.one("/02#GetFWVersion()"), "@02#GetFWVersion(0x0000,HB1.00)");
    EXPECT_EQ(rig.one("/02#DownloadComplete()"), "@02#DownloadComplete(0x0082)");  // nothing kept
}

TEST(ModuleSimFaults, SilenceSlowAndGarbage) {
    Rig rig("JND");
    rig.module->faults().silence = true;
    // Silence: no answer even after 100 ms.
    EXPECT_TRUE(rig.ask("GetFWVersion()", 100).empty());
    rig.module->faults().silence = false;
    rig.module->faults().slow_ms = 80;
    // With an 80 ms delay, nothing has come at 70 ms and the answer has come by 90 ms.
    EXPECT_TRUE(rig.ask("GetFWVersion()", 70).empty());
    EXPECT_EQ(rig.run(20), std::vector<std::string>{"GetFWVersion(0x0000,J1.0.4)"});
    rig.module->faults().slow_ms = 0;
    // With garbage at 1.0, extra bytes come before the real answer; the check cuts the line at its
    // first 'G'.
    rig.module->faults().garbage = 1.0;
    auto line = rig.one("GetFWVersion()");
    EXPECT_GT(line.size(), std::string("GetFWVersion(0x0000,J1.0.4)").size());
    EXPECT_EQ(line.substr(line.find('G')), "GetFWVersion(0x0000,J1.0.4)");
}

TEST(JndSim, CommandsAndBootloaderSwitch) {
    Rig rig("JND");
    auto& jnd = static_cast<JndModule&>(*rig.module);
    // The move to 30 at speed 10 is answered within 3100 ms, and the position then reads exactly
    // 30.0.
    EXPECT_EQ(rig.one("Move(MT1,MOVE_ABS,10,30,NOW)", 3100), "Move(MT1,0x0000)");
    EXPECT_DOUBLE_EQ(jnd.position(1), 30.0);
    EXPECT_EQ(rig.one("Home(MT1,10,NOWACK)"), "Home(MT1,0x0000)");
    // MT9 is refused with 0x0002.
    EXPECT_EQ(rig.one("Move(MT9,MOVE_ABS,10,30,NOW)"), "Move(MT9,0x0002)");
    EXPECT_EQ(rig.one("SetKelmData(7,42)"), "SetKelmData(7,0x0000)");
    EXPECT_EQ(rig.one("GetKelmData(7)"), "GetKelmData(7,0x0000,42)");
    EXPECT_EQ(rig.one("DeleteProject()"), "DeleteProject(0x0000)");
    EXPECT_FALSE(jnd.has_project());
    // After PrepareForDownloadv2, the module is in its bootloader: GetKelmData answers only
    // 0x0083, with no object number in the reply.
    EXPECT_EQ(rig.one("PrepareForDownloadv2()"), "PrepareForDownloadv2(0x0000)");
    EXPECT_EQ(rig.one("GetKelmData(7)"), "GetKelmData(0x0083)");
}

}  // namespace
}  // namespace kqr::sim::modules
