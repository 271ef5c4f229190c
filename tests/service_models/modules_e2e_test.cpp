// kelm_manager with module_sim on ptys: a ZOK bus and a pump are discovered,
// driven and upgraded through the client protocol.

#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace kelm::e2e {
namespace {

// A module_sim program; its first output line is the pty path.
struct ModuleSim {
    ModuleSim(const fs::path& dir, const std::string& name, std::vector<std::string> args)
        : out(dir / (name + ".out")),
          process((args.insert(args.begin(), {MODULE_SIM_PATH, "--quiet"}), args), {}, out) {
        wait_for([&] { return read_file(out).find('\n') != std::string::npos; });
        std::string text = read_file(out);
        path = text.substr(0, text.find('\n'));
    }
    fs::path out;
    Process process;
    std::string path;
};

struct Rig {
    fs::path dir = fs::temp_directory_path() / ("modules_e2e_" + std::to_string(::getpid()));
    Rig() { fs::create_directories(dir); }
    ~Rig() {
        std::error_code ignored;
        if (!getenv("KELM_KEEP")) fs::remove_all(dir, ignored);
    }
    std::string image(const std::string& tag, const std::string& version) {
        auto path = dir / (version + ".bin");
        std::ofstream(path, std::ios::binary)
            << "HDR-IMG" << version << "HDR-ZCAFEBABE-" << tag << "--"
            << "FWV:" << version << std::string(600, 'Z');
        return path.string();
    }
};

TEST(ModulesEndToEnd, ZokBusAndPumpAreDiscoveredDrivenAndUpgraded) {
    Rig rig;
    ModuleSim zok(rig.dir, "zok", {"--model", "ZOK"});
    ModuleSim pump(rig.dir, "pump", {"--model", "DLQ"});
    ModuleSim hxr(rig.dir, "hxr",
                  {"--model", "HXR", "--node", "7", "--link", (rig.dir / "hxr").string(),
                   "--reenumerate-ms", "300"});
    Service service(
        rig.dir / "home",
        Service::PortsText{zok.path + "=USB VID:PID=B001:1182 SER=ZOK1;" + pump.path +
                           "=USB VID:PID=0A71:0300 SER=PUMP1;" + (rig.dir / "hxr").string() +
                           "=USB VID:PID=B001:1182 SER=HXR1"});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    auto scan = client.request("ScanForDevices()").value_or("");
    EXPECT_NE(scan.find("\"KXR-05\": {\"device\": \"ZOK\""), std::string::npos) << scan;
    EXPECT_NE(scan.find("\"KXR-07\": {\"device\": \"HXR-100\""), std::string::npos) << scan;
    EXPECT_EQ(scan.find("\"KXR-01\""), std::string::npos) << scan;  // submodules are hidden
    // The pump's counter id (2) is taken by the filter wheel: it gets the next free one.
    EXPECT_NE(scan.find("\"device\": \"DLQ\""), std::string::npos) << scan;
    const std::string log = service.log();
    EXPECT_NE(log.find("KXR-05 [USB VID:PID=B001:1182 SER=ZOK1] connected with USB."),
              std::string::npos);
    EXPECT_NE(log.find("KXR-04 connected as submodule with RS-485 bus."), std::string::npos);
    std::string pump_id = scan.substr(scan.find("\"device\": \"DLQ\"") - 10, 6);
    ASSERT_EQ(pump_id.rfind("KXR-", 0), 0u) << scan;

    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        // The flow waits for every board of the instrument to answer its Home.
        {"KXR-05:Init()", "KXR-05:Init(E00,05,0x0000,01,0x0000,02,0x0000,03,0x0000,04,0x0000)"},
        {"KXR-05:Init(1)", "KXR-05:Init(E06)"},
        {"KXR-05:ZMove(MT0,MOVE_ABS,50,10,NOW)", "KXR-05:ZMove(E00,MT0,0x0000)"},
        {"KXR-05:LED(Blue,On,100)", "KXR-05:LED(E00,CH3,0x0000)"},
        {"KXR-05:LED(Green,On,100)", "KXR-05:LED(E08)"},
        {"KXR-05:Lens(2,720)", "KXR-05:Lens(E00,2,0x0000)"},
        {"KXR-07:GetFWVersion()", "KXR-07:GetFWVersion(E00,0x0000,HA1.02)"},
        {pump_id + ":SetVolume(4,20)", pump_id + ":SetVolume(E00,None,0x0000)"},
        {pump_id + ":GetVolume(4)", pump_id + ":GetVolume(E00,20,0x0000)"},
        {pump_id + ":SetMode(5)", pump_id + ":SetMode(E07)"},
        {pump_id + ":Aspirate(1,3)", pump_id + ":Aspirate(E08,None,0x0101)"},  // not homed
        {pump_id + ":Homing()", pump_id + ":Homing(E00,None,0x0000)"},
        {pump_id + ":PreAspirate()", pump_id + ":PreAspirate(E00,None,0x0000)"},
        {pump_id + ":FWUpdate(/tmp/x.bin)", pump_id + ":FWUpdate(E04)"},
    };
    for (const auto& c : cases) EXPECT_EQ(client.request(c.request, 5000ms), c.reply) << c.request;

    // Over RS-485 (the Z axis) and over USB (the HXR board re-enumerates twice).
    EXPECT_EQ(client.request("KXR-01:FWUpdate(" + rig.image("HB1", "HA1.04") + ")", 20000ms),
              "KXR-01:FWUpdate(E00,None,0x0000)");
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E00,0x0000,HA1.04)");
    EXPECT_EQ(client.request("KXR-07:FWUpdate(" + rig.image("HB1", "HA1.08") + ")", 20000ms),
              "KXR-07:FWUpdate(E00,None,0x0000)");
    EXPECT_EQ(client.request("KXR-07:GetFWVersion()"), "KXR-07:GetFWVersion(E00,0x0000,HA1.08)");
    // An image of another model: refused before any block.
    EXPECT_EQ(client.request("KXR-02:FWUpdate(" + rig.image("WB1", "WA1.09") + ")", 20000ms),
              "KXR-02:FWUpdate(E08,None,0x0083)");
    EXPECT_NE(service.log().find("<- /01#DownloadFirmwareV3(0,"), std::string::npos);
    EXPECT_NE(service.log().find("FWU: WB1 mismatched."), std::string::npos);
    EXPECT_EQ(service.log().find("<- /02#DownloadFirmwareV3"), std::string::npos);
}

}  // namespace
}  // namespace kelm::e2e

namespace kelm::e2e {
namespace {

TEST(ModulesEndToEnd, UnpluggedPumpAnswersAgainUnderItsIdWhenPluggedBack) {
    Rig rig;
    const std::string link = (rig.dir / "pump").string();
    ModuleSim pump(rig.dir, "pump",
                   {"--model", "DLQ", "--link", link, "--fault", "disappear=1500:2500"});
    Service service(rig.dir / "home",
                    Service::PortsText{link + "=USB VID:PID=0A71:0300 SER=PUMP7"});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E00,1.2.3,0x0000)");
    ASSERT_TRUE(
        wait_for([&] { return service.log().find("unplugged") != std::string::npos; }, 5000ms))
        << service.log();
    // While it is away, requests end E03 at once, one-shot and through the flow.
    auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E03)");
    EXPECT_EQ(client.request("KXR-01:PreAspirate()"), "KXR-01:PreAspirate(E03)");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 500ms);
    ASSERT_TRUE(
        wait_for([&] { return service.log().find("plugged back") != std::string::npos; }, 5000ms))
        << service.log();
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E00,1.2.3,0x0000)");
    EXPECT_EQ(client.request("KXR-01:SetSyringe(2)"), "KXR-01:SetSyringe(E00,None,0x0000)");
}

}  // namespace
}  // namespace kelm::e2e

namespace kelm::e2e {
namespace {

// The air-cushion flows read the air volume, make it the volume the script
// moves and draw it in: what they drew in is what a dispense can give back.
TEST(ModulesEndToEnd, PumpAirCushionFlowsDrawTheAirVolumesIn) {
    Rig rig;
    ModuleSim pump(rig.dir, "pump", {"--model", "DLQ"});
    Service service(rig.dir / "home",
                    Service::PortsText{pump.path + "=USB VID:PID=0A71:0300 SER=PUMP1"});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    const struct {
        std::string request;
        std::string reply;
    } steps[] = {
        {"KXR-01:PreAspirate()", "KXR-01:PreAspirate(E08,None,0x0101)"},  // not homed
        {"KXR-01:Homing()", "KXR-01:Homing(E00,None,0x0000)"},
        {"KXR-01:SetVolume(2,30)", "KXR-01:SetVolume(E00,None,0x0000)"},    // upper air
        {"KXR-01:SetVolume(3,12.5)", "KXR-01:SetVolume(E00,None,0x0000)"},  // lower air
        {"KXR-01:PreAspirate()", "KXR-01:PreAspirate(E00,None,0x0000)"},
        {"KXR-01:GetVolume(4)", "KXR-01:GetVolume(E00,30,0x0000)"},
        {"KXR-01:PostAspirate()", "KXR-01:PostAspirate(E00,None,0x0000)"},
        {"KXR-01:GetVolume(4)", "KXR-01:GetVolume(E00,12.5,0x0000)"},
        // 42.5 uL in the syringe: a 43 uL dispense is refused, 42.5 uL empties it.
        {"KXR-01:SetVolume(4,43)", "KXR-01:SetVolume(E00,None,0x0000)"},
        {"KXR-01:Dispense(7,0)", "KXR-01:Dispense(E08,None,0x0103)"},
        {"KXR-01:SetVolume(4,42.5)", "KXR-01:SetVolume(E00,None,0x0000)"},
        {"KXR-01:Dispense(7,0)", "KXR-01:Dispense(E00,None,0x0000)"},
        // Argument errors, with the driver's texts in the log.
        {"KXR-01:PreAspirate(1)", "KXR-01:PreAspirate(E06)"},
        {"KXR-01:PostAspirate(1,2)", "KXR-01:PostAspirate(E06)"},
        {"KXR-01:SetVolume(2,0)", "KXR-01:SetVolume(E00,None,0x0000)"},
        {"KXR-01:PreAspirate()", "KXR-01:PreAspirate(E07)"},
        {"KXR-01:GetVolume(4)", "KXR-01:GetVolume(E00,42.5,0x0000)"},  // nothing stored
    };
    for (const auto& step : steps)
        EXPECT_EQ(client.request(step.request, 5000ms), step.reply) << step.request;
    const std::string log = service.log();
    EXPECT_NE(log.find("Upper Air volume cannot be negative or zero"), std::string::npos);
    EXPECT_NE(log.find("PreAspirate() takes 0 arguments but 1 were given"), std::string::npos);
    EXPECT_TRUE(wait_for(
        [&] { return service.log().find("<- RunScript(PostAspirate())") != std::string::npos; }));
}

}  // namespace
}  // namespace kelm::e2e

namespace kelm::e2e {
namespace {

// An HXR board at node 01 and a ZOK whose Z axis is node 01 too: the two
// KXR-01 entries are on different ports, and each port keeps its own tasks.
TEST(ModulesEndToEnd, ModulesWithOneIdOnTwoPortsKeepTheirOwnPorts) {
    Rig rig;
    ModuleSim hxr(rig.dir, "hxr", {"--model", "HXR", "--node", "1"});
    ModuleSim zok(rig.dir, "zok", {"--model", "ZOK"});
    Service service(rig.dir / "home",
                    Service::PortsText{hxr.path + "=USB VID:PID=B001:1182 SER=HXR1;" + zok.path +
                                       "=USB VID:PID=B001:1182 SER=ZOK1"});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    for (int round = 0; round < 3; ++round) {
        // Requests reach the first KXR-01 registered: the HXR board.
        EXPECT_EQ(client.request("KXR-01:GetFWVersion()"),
                  "KXR-01:GetFWVersion(E00,0x0000,HA1.02)");
        EXPECT_EQ(client.request("KXR-05:GetFWVersion()"),
                  "KXR-05:GetFWVersion(E00,0x0000,ZA3.01)");
    }
}

}  // namespace
}  // namespace kelm::e2e

namespace kelm::e2e {
namespace {

std::string module_id(const std::string& scan, const std::string& device) {
    auto at = scan.find("\"device\": \"" + device + "\"");
    return at == std::string::npos || at < 10 ? std::string() : scan.substr(at - 10, 6);
}

// A move answers when it ends: far past the exchange bound (here 0.5 s, and
// 0.3 s of late window) it still reaches its request, which waits as long as
// its client allows. A request cut by its own limit leaves its answer to nobody.
TEST(ModulesEndToEnd, MovesAnswerPastTheExchangeBoundWithinTheClientsLimit) {
    Rig rig;
    ModuleSim zok(rig.dir, "zok", {"--model", "ZOK"});
    ModuleSim pump(rig.dir, "pump", {"--model", "DLQ"});
    Service service(rig.dir / "home",
                    Service::PortsText{zok.path + "=USB VID:PID=B001:1182 SER=ZOK1;" + pump.path +
                                       "=USB VID:PID=0A71:0300 SER=PUMP1"},
                    {{"KELM_EXCHANGE_TIMEOUT_MS", "500"}, {"KELM_LATE_ANSWER_MS", "300"}});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    const std::string scan = client.request("ScanForDevices()").value_or("");
    const std::string pump_id = module_id(scan, "DLQ");
    ASSERT_EQ(pump_id.rfind("KXR-", 0), 0u) << scan;
    auto timed = [&](const std::string& request, double& seconds) {
        auto start = std::chrono::steady_clock::now();
        auto reply = client.request(request, 10000ms).value_or("(none)");
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return reply;
    };
    double seconds = 0;
    ASSERT_EQ(client.request(pump_id + ":Homing()", 5000ms), pump_id + ":Homing(E00,None,0x0000)");
    // 100 uL of a 1000 uL syringe on a 60 mm stroke at 3 mm/s: 2 s.
    EXPECT_EQ(timed(pump_id + ":Aspirate(8,3)", seconds), pump_id + ":Aspirate(E00,None,0x0000)");
    EXPECT_GT(seconds, 1.5);
    EXPECT_EQ(timed("KXR-05:ZMove(MT0,MOVE_ABS,10,20,NOW)", seconds),
              "KXR-05:ZMove(E00,MT0,0x0000)");  // 20 mm at 10 mm/s
    EXPECT_GT(seconds, 1.5);

    EXPECT_EQ(timed(pump_id + ":1:Aspirate(8,3)", seconds), pump_id + ":Aspirate(E03)");
    EXPECT_LT(seconds, 1.8);
    EXPECT_EQ(client.request(pump_id + ":GetVolume(4)"), pump_id + ":GetVolume(E00,100,0x0000)");
    // Sent once the cut move has answered; its own answer comes 2 s later.
    EXPECT_EQ(timed(pump_id + ":Aspirate(8,3)", seconds), pump_id + ":Aspirate(E00,None,0x0000)");
    EXPECT_GT(seconds, 1.8);
}

}  // namespace
}  // namespace kelm::e2e

namespace kelm::e2e {
namespace {

// Noise before a pump's reply leaves its fields where they are: the value and
// status are read as sent, never a value shown as the status.
TEST(ModulesEndToEnd, NoiseBeforeAPumpReplyKeepsItsFields) {
    Rig rig;
    ModuleSim pump(rig.dir, "pump", {"--model", "DLQ", "--fault", "garbage=0.5"});
    Service service(rig.dir / "home",
                    Service::PortsText{pump.path + "=USB VID:PID=0A71:0300 SER=PUMP1"});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    const std::string scan = client.request("ScanForDevices()").value_or("");
    const std::string id = module_id(scan, "DLQ");
    ASSERT_EQ(id.rfind("KXR-", 0), 0u) << scan;
    for (int i = 0; i < 40; ++i)
        EXPECT_EQ(client.request(id + ":GetVolume(4)"), id + ":GetVolume(E00,100,0x0000)") << i;
    auto noisy_replies = [&] {  // the log is written in blocks: looked at until it shows
        std::istringstream log(service.log());
        int noisy = 0;
        for (std::string line; std::getline(log, line);) {
            auto at = line.find(" RX: ");
            noisy += at != std::string::npos && at + 5 < line.size() && !std::isalpha(line[at + 5]);
        }
        return noisy > 5;
    };
    EXPECT_TRUE(wait_for(noisy_replies)) << "too little noise was sent to show anything";
}

}  // namespace
}  // namespace kelm::e2e
