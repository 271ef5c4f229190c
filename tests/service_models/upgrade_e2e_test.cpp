// kelm_manager with its stand-ins on ptys, through the client protocol: the
// controller's firmware update on kqr_sim, a board that goes silent in the
// middle of a download, and the JND motion controller.

#include <gtest/gtest.h>

#include "e2e_harness.h"

namespace kelm::e2e {
namespace {

struct Rig {
    fs::path dir = fs::temp_directory_path() / ("upgrade_e2e_" + std::to_string(::getpid()));
    Rig() { fs::create_directories(dir); }
    ~Rig() {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
    // An image with its header; data holds the version as each stand-in reads
    // it from an image ("FWV:" and six characters; "KQRV" and 16 bits, LE).
    std::string image(const std::string& name, const std::string& tag, const std::string& data) {
        auto path = dir / name;
        std::ofstream(path, std::ios::binary)
            << "HDR-IMGXA9.99HDR-ZCAFEBABE-" << tag << "--" << data << std::string(700, 'Z');
        return path.string();
    }
    SimProgram module_sim(const std::string& name, std::vector<std::string> args) {
        args.insert(args.begin(), {MODULE_SIM_PATH, "--quiet"});
        return SimProgram(dir, name, args);
    }
};

TEST(UpgradeEndToEnd, ControllerIsUpdatedThroughItsBootloaderAndAnswersWithTheNewVersion) {
    Rig rig;
    Simulator controller(rig.dir, 6, "kqr");
    Service service(rig.dir / "home", std::vector<std::string>{controller.path()});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    EXPECT_EQ(client.request("KXR-06:GetFWVersion()"), "KXR-06:GetFWVersion(E00,0426)");

    // An image for another bootloader: refused before any block.
    EXPECT_EQ(
        client.request("KXR-06:FWUpdate(" + rig.image("h.bin", "HB1", "FWV:HA1.09") + ")", 20000ms),
        "KXR-06:FWUpdate(E08,None,0x0083)");
    EXPECT_NE(service.log().find("FWU: HB1 mismatched."), std::string::npos);
    EXPECT_EQ(service.log().find("DownloadFirmwareV3"), std::string::npos);
    // The refusal left the controller in its bootloader: the next update
    // starts there, without a second switch.
    EXPECT_EQ(client.request("KXR-06:FWUpdate(" +
                                 rig.image("k.bin", "KB1", std::string("KQRV\x31\x04", 6)) + ")",
                             30000ms),
              "KXR-06:FWUpdate(E00,None,0x0000)");
    const std::string log = service.log();
    EXPECT_NE(log.find("FWU: CURRENTLY AT BOOT MODE."), std::string::npos);
    EXPECT_NE(log.find("FWU: DownloadComplete() OK with USB."), std::string::npos);
    EXPECT_NE(log.find("FWU: Download done."), std::string::npos);
    EXPECT_NE(log.find("<- /06#DownloadFirmwareV3(2,"), std::string::npos);  // 706 bytes
    EXPECT_EQ(log.find("<- /06#DownloadFirmwareV3(3,"), std::string::npos);
    EXPECT_EQ(client.request("KXR-06:GetFWVersion()"), "KXR-06:GetFWVersion(E00,0431)");
    EXPECT_EQ(client.request("KXR-06:GetActualTemp(1)")
                  .value_or("")
                  .rfind("KXR-06:GetActualTemp(E00,", 0),
              0u);
}

TEST(UpgradeEndToEnd, BoardSilentMidDownloadFailsAndIsUpdatedAfterItsRestart) {
    Rig rig;
    auto bus = rig.module_sim(
        "hxr", {"--model", "HXR", "--node", "1", "--node", "2", "--fault", "hang-at=2:1500"});
    auto pump = rig.module_sim("pump", {"--model", "DLQ"});
    Service service(rig.dir / "home",
                    Service::PortsText{bus.path() + "=USB VID:PID=B001:1182 SER=HXR1;" +
                                       pump.path() + "=USB VID:PID=0A71:0300 SER=PUMP1"});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    Client other(service.port());
    const std::string image = rig.image("a.bin", "HB1", "FWV:HA1.07" + std::string(1000, 'Q'));

    client.send("KXR-02:FWUpdate(" + image + ")");
    // While the board is silent, the service serves the pump on its own port.
    ASSERT_TRUE(wait_for(
        [&] { return service.log().find("<- /02#DownloadFirmwareV3(2,") != std::string::npos; }));
    EXPECT_EQ(other.request("KXR-03:GetFWVersion()"), "KXR-03:GetFWVersion(E00,1.2.3,0x0000)");
    EXPECT_EQ(client.read_reply(10000ms), "KXR-02:FWUpdate(E08,None,0x0083)");
    EXPECT_NE(service.log().find("FWU: Download FW Block=[2] NG."), std::string::npos);
    EXPECT_EQ(service.log().find("<- /02#DownloadFirmwareV3(3,"), std::string::npos);

    // Restarted, the board waits in its bootloader; the update starts there.
    ASSERT_TRUE(wait_for(
        [&] {
            return client.request("KXR-02:GetFWVersion()") ==
                   "KXR-02:GetFWVersion(E00,0x0000,HB1.00)";
        },
        5000ms));
    EXPECT_EQ(client.request("KXR-02:FWUpdate(" + image + ")", 20000ms),
              "KXR-02:FWUpdate(E00,None,0x0000)");
    EXPECT_EQ(client.request("KXR-02:GetFWVersion()"), "KXR-02:GetFWVersion(E00,0x0000,HA1.07)");
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E00,0x0000,HA1.02)");
}

TEST(UpgradeEndToEnd, JndIsDiscoveredAndItsOperationsReplyWithValueAndStatus) {
    Rig rig;
    auto jnd = rig.module_sim("jnd", {"--model", "JND"});
    Service service(rig.dir / "home",
                    Service::PortsText{jnd.path() + "=USB VID:PID=0A71:0500 SER=JND1"});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    const auto scan = client.request("ScanForDevices()").value_or("");
    EXPECT_NE(scan.find("\"KXR-01\": {\"device\": \"JND\""), std::string::npos) << scan;
    EXPECT_NE(scan.find("\"fw_version\": \"J1.0.4\""), std::string::npos) << scan;
    EXPECT_NE(service.log().find("KXR-01 [USB VID:PID=0A71:0500 SER=JND1] connected."),
              std::string::npos);

    const struct {
        std::string request;
        std::string reply;
    } cases[] = {
        {"KXR-01:GetFWVersion()", "KXR-01:GetFWVersion(E00,J1.0.4,0x0000)"},
        {"KXR-01:SetData(700,12.5)", "KXR-01:SetData(E00,None,0x0000)"},
        {"KXR-01:GetData(700)", "KXR-01:GetData(E00,12.5,0x0000)"},
        {"KXR-01:Move(MT1,MOVE_ABS,50,10,NOW)", "KXR-01:Move(E00,None,0x0000)"},
        {"KXR-01:Home(MT1,20,NOWACK)", "KXR-01:Home(E00,None,0x0000)"},
        {"KXR-01:Move(MT7,MOVE_ABS,50,10,NOW)", "KXR-01:Move(E08,None,0x0002)"},
        {"KXR-01:Move(MT1,10)", "KXR-01:Move(E06)"},
        {"KXR-01:DeleteProject()", "KXR-01:DeleteProject(E00,None,0x0000)"},
        {"KXR-01:FWUpdate(/tmp/x.bin)", "KXR-01:FWUpdate(E04)"},
        {"KXR-01:PrepareForDownload()", "KXR-01:PrepareForDownload(E00,None,0x0000)"},
        // In its bootloader it serves only the version query.
        {"KXR-01:GetData(700)", "KXR-01:GetData(E08,None,None)"},
        {"KXR-01:Home(MT1,20,NOW)", "KXR-01:Home(E08,None,0x0083)"},
    };
    for (const auto& c : cases) EXPECT_EQ(client.request(c.request, 5000ms), c.reply) << c.request;
}

}  // namespace
}  // namespace kelm::e2e
