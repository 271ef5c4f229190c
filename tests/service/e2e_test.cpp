#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <regex>
#include <thread>

#include "e2e_harness.h"

namespace kelm::e2e {
namespace {

class TempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelm_e2e_XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override {
        if (!getenv("KELM_KEEP")) fs::remove_all(dir);
    }
    fs::path dir;
};

// Two controllers: node 1 (KXR-01) and one that answers as node 0 (KXR-02).
class TwoControllers : public TempFolder {
  protected:
    void SetUp() override {
        TempFolder::SetUp();
        node1 = std::make_unique<Simulator>(dir, 1, "node1");
        node0 = std::make_unique<Simulator>(dir, 0, "node0");
        service =
            std::make_unique<Service>(dir, std::vector<std::string>{node1->path(), node0->path()});
        ASSERT_TRUE(service->ready()) << service->console();
    }
    void TearDown() override {
        service.reset();
        node1.reset();
        node0.reset();
        TempFolder::TearDown();
    }
    std::unique_ptr<Simulator> node1, node0;
    std::unique_ptr<Service> service;
};

TEST_F(TempFolder, VersionArgumentPrintsAndStartsNothing) {
    for (const char* argument : {"-v", "--version"}) {
        Process version({KELM_MANAGER_PATH, argument}, {{"KELM_HOME", dir.string()}},
                        dir / "v.out");
        EXPECT_EQ(version.wait(), 0);
        EXPECT_EQ(read_file(dir / "v.out"), "Zarnix Module Manager v0.8.9\n");
        EXPECT_FALSE(fs::exists(dir / "Zarnix"));
    }
    // --help prints the usage; any other argument is a usage error; neither starts it.
    Process help({KELM_MANAGER_PATH, "--help"}, {{"KELM_HOME", dir.string()}}, dir / "h.out");
    EXPECT_EQ(help.wait(), 0);
    EXPECT_EQ(read_file(dir / "h.out").rfind("usage: kelm_manager [--help | --version]\n", 0), 0u);
    Process wrong({KELM_MANAGER_PATH, "--frob"}, {{"KELM_HOME", dir.string()}}, dir / "w.out");
    EXPECT_EQ(wrong.wait(), 2);
    EXPECT_FALSE(fs::exists(dir / "Zarnix"));
}

TEST_F(TempFolder, LogStartLinesAndStopSequence) {
    for (int signal_number : {SIGINT, SIGTERM}) {
        Service service(dir, std::vector<std::string>{});
        ASSERT_TRUE(service.ready());
        service.process().signal(signal_number);
        EXPECT_EQ(service.process().wait(), 0);
        std::string log = service.log();
        std::regex first(
            R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} kelm_manager: Zarnix Module Manager v0\.8\.9\n)"
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} kelm_manager: Log saved at )");
        EXPECT_TRUE(std::regex_search(log, first)) << log;
        EXPECT_NE(log.find("Log saved at " + service.log_file().string() + "\n"),
                  std::string::npos);
        std::string ending = signal_number == SIGINT ? "Zarnix Module Manager: User Shutdown"
                                                     : "Zarnix Module Manager: Program Exit";
        auto stop = log.find(ending);
        ASSERT_NE(stop, std::string::npos) << log;
        auto closing = log.find("Closing the serial port object ...", stop);
        auto cancelling = log.find("Received stop signal. Cancelling tasks ...", closing);
        auto exiting = log.find("Exiting now ...", cancelling);
        EXPECT_NE(exiting, std::string::npos) << log;
        EXPECT_NE(service.console().find("Serving on 127.0.0.1:"), std::string::npos);
        fs::remove_all(dir / "Zarnix");
    }
}

// A second instance ends at once with a line the user can act on, before it
// takes a port from the first one.
TEST_F(TempFolder, PortInUseIsOneLineOnStderrAndOpensNoModule) {
    int holder = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::listen(holder, 1);
    socklen_t length = sizeof address;
    ::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));
    SilentPort module;
    Process service({KELM_MANAGER_PATH},
                    {{"KELM_HOME", dir.string()},
                     {"KELM_PORT", port},
                     {"KELM_SERIAL_PORTS_ONLY", "1"},
                     {"KELM_SERIAL_PORTS", module.path() + "=USB VID:PID=0483:5740 SER=SIM"}},
                    dir / "out", dir / "err");
    EXPECT_EQ(service.wait(), 1);  // systemd restarts it on failure
    EXPECT_EQ(read_file(dir / "err"), "port " + port + " is in use\n");
    const std::string log = read_file(dir / "Zarnix" / "KXR" / "log.txt");
    EXPECT_EQ(log.find("Discovery started"), std::string::npos) << log;
    EXPECT_EQ(log.find("connected"), std::string::npos) << log;
    EXPECT_EQ(module.drain(), 0u) << "the module was asked something";
    ::close(holder);
}

TEST_F(TempFolder, ClientThatStopsReadingIsClosedAtTheQueueBound) {
    Service service(dir, Service::PortsText{}, {{"KELM_CLIENT_QUEUE_MAX", "20"}});
    ASSERT_TRUE(service.ready());
    Client greedy(service.port()), polite(service.port());
    // Replies of 60 KiB each: the socket buffers fill, then the queue.
    std::string request(60 * 1024, 'q');
    auto closed_logged = [&] {
        return service.log().find("does not read its replies") != std::string::npos;
    };
    for (int batch = 0; batch < 12 && !closed_logged(); ++batch)
        for (int i = 0; i < 50; ++i) greedy.send(request);
    EXPECT_TRUE(wait_for(closed_logged));
    EXPECT_TRUE(greedy.closed_by_peer(10000ms));
    EXPECT_EQ(polite.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
}

TEST_F(TempFolder, ScanWithNoModulesIsEmptyObject) {
    Service service(dir, std::vector<std::string>{});
    ASSERT_TRUE(service.ready());
    Client client(service.port());
    EXPECT_EQ(client.request("ScanForDevices()"), "{}");
    EXPECT_EQ(client.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E08)");
}

// A pty whose device keeps talking: a line every 2 ms, whatever it is sent.
class ChatteringPort {
  public:
    ChatteringPort() : silent_(), writer_([this] { talk(); }) {}
    ~ChatteringPort() {
        stop_ = true;
        writer_.join();
    }
    const std::string& path() const { return silent_.path(); }

  private:
    void talk() {
        const std::string line = "@01#Noise(0x0000,1,2,3)\r\n";
        char sink[4096];
        ::fcntl(silent_.master(), F_SETFL, O_NONBLOCK);
        while (!stop_) {
            while (::read(silent_.master(), sink, sizeof sink) > 0) {
            }
            // Refused while the buffer is full: nobody reads the port yet.
            [[maybe_unused]] auto written = ::write(silent_.master(), line.data(), line.size());
            std::this_thread::sleep_for(2ms);
        }
    }
    SilentPort silent_;
    std::atomic<bool> stop_{false};
    std::thread writer_;
};

// Discovery runs beside the listener: a port that never answers and a bus that
// keeps talking hold neither the clients nor the discovery of the ports after
// them, and the talking bus is given up at its bound.
TEST_F(TempFolder, SlowPortsHoldNeitherTheListenerNorOtherModules) {
    SilentPort silent;
    ChatteringPort chatter;
    Simulator controller(dir, 1, "node1");
    std::string ports = silent.path() + "=USB VID:PID=0483:5740 SER=SILENT;" + chatter.path() +
                        "=USB VID:PID=B001:1182 SER=CHATTER;" + controller.path() +
                        "=USB VID:PID=0483:5740 SER=SIM";
    Service service(dir, Service::PortsText{ports},
                    {{"KELM_EXCHANGE_TIMEOUT_MS", "3000"}, {"KELM_BUS_ENUMERATION_MS", "2000"}},
                    Service::Ready::listening);
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    EXPECT_EQ(client.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
    // Answered while discovery still waits for the silent port.
    EXPECT_EQ(client.request("ScanForDevices()"), "{}");
    EXPECT_EQ(service.log().find("SER=SILENT] connected without reply."), std::string::npos);
    ASSERT_TRUE(service.discovered(20000ms)) << service.log();
    const std::string log = service.log();
    EXPECT_NE(log.find("Device [USB VID:PID=0483:5740 SER=SILENT] connected without reply."),
              std::string::npos);
    EXPECT_NE(log.find("enumeration cut after"), std::string::npos);
    EXPECT_NE(log.find("Device [USB VID:PID=B001:1182 SER=CHATTER] connected without reply."),
              std::string::npos);
    EXPECT_EQ(
        client.request("KXR-01:GetFWVersion()").value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
        0u);
    auto scan = client.request("ScanForDevices()");
    EXPECT_EQ(std::count(scan->begin(), scan->end(), '+'), 1) << *scan;
}

TEST_F(TempFolder, DiscoveryPicksPortsByUsbIdsAndBoundsSilentModules) {
    Simulator controller(dir, 1, "node1");
    SilentPort silent;
    std::string ports = silent.path() + "=USB VID:PID=0483:5740 SER=SILENT;" +
                        "/dev/null=USB VID:PID=0483:1234 SER=OTHER;" +    // maker id, no model
                        "/dev/zero=USB VID:PID=1234:5740 SER=FOREIGN;" +  // model id, other maker
                        controller.path() + "=USB VID:PID=0483:5740 SER=SIM";
    Service service(dir, Service::PortsText{ports});
    ASSERT_TRUE(service.ready()) << service.console();  // the silent port costs bounded waits
    std::string log = service.log();
    EXPECT_NE(log.find("Device [USB VID:PID=0483:5740 SER=SILENT] connected without reply."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("SER=OTHER"), std::string::npos);
    EXPECT_EQ(log.find("SER=FOREIGN"), std::string::npos);
    EXPECT_NE(log.find("KXR-01 [USB VID:PID=0483:5740 SER=SIM] connected."), std::string::npos);
    Client client(service.port());
    auto scan = client.request("ScanForDevices()");
    EXPECT_EQ(std::count(scan->begin(), scan->end(), '+'), 1) << *scan;
    EXPECT_EQ(
        client.request("KXR-01:GetFWVersion()").value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
        0u);
}

TEST_F(TwoControllers, ScanListsModulesAndCountsScans) {
    Client first(service->port());
    auto scan = first.request("ScanForDevices()");
    ASSERT_TRUE(scan);
    std::regex shape(
        R"(^\{"KXR-01": \{"device": "[^"]+", "port": "pts", "hw_version": "[^"]+", "fw_version": "[0-9A-F]{4}", )"
        R"("uuid": "[0-9A-F]{12}", "status": "Connected\+1"\}, "KXR-02": \{"device": "[^"]+", "port": "pts", )"
        R"("hw_version": "[^"]+", "fw_version": "[0-9A-F]{4}", "uuid": "[0-9A-F]{12}", "status": "Connected\+1"\}\}$)");
    EXPECT_TRUE(std::regex_match(*scan, shape)) << *scan;
    auto second = first.request("ScanForDevices()");
    EXPECT_NE(second->find("\"status\": \"Connected+2\"}, \"KXR-02\""), std::string::npos)
        << *second;
    Client other(service->port());
    auto third = other.request("ScanForDevices()");
    EXPECT_EQ(std::count(third->begin(), third->end(), '+'), 2);
    EXPECT_NE(third->find("Connected+3"), std::string::npos);
    EXPECT_NE(service->log().find("KXR-01 [USB VID:PID=0483:5740 SER=SIM0] connected."),
              std::string::npos);
    EXPECT_NE(service->log().find("KXR-02 [USB VID:PID=0483:5740 SER=SIM1] connected."),
              std::string::npos);
}

TEST_F(TwoControllers, OneShotReadsWithEveryReturnType) {
    Client client(service->port());
    // A known value first: 25.0 as float32 in the voltage set point of channel 1.
    ASSERT_EQ(client.request("KXR-01:modbus_write_multiple_reg(01,40,26,2,0000c841)"),
              "KXR-01:modbus_write_multiple_reg(E00,260002)");
    const std::pair<const char*, const char*> cases[] = {
        {"01,40,26,2,float", "25.0"},      {"01,40,26,2", "0000C841"},
        {"01,40,26,2,string", "0000C841"}, {"01,40,27,1,short", "41C8"},
        {"01,40,27,1,word", "41C8"},       {"01,40,27,1,short10", "16840"},
        {"01,40,27,1,lbyte", "C8"},        {"01,40,27,1,lbyte10", "200"},
        {"01,40,27,1,ubyte", "41"},        {"01,40,27,1,ubyte10", "65"},
        {"01,40,26,2,2word", "000041C8"},  {"01,40,26,2,lint16", "0,16840"},
        {"01,40,26,2,uint", "1103626240"},
    };
    for (auto [args, value] : cases)
        EXPECT_EQ(client.request(std::string("KXR-01:modbus_read(") + args + ")"),
                  std::string("KXR-01:modbus_read(E00,") + value + ")")
            << args;
    // Data that is no text of its type is a failure, never a success.
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,40,26,2,hex)"), "KXR-01:modbus_read(E08,None)");
    auto name = client.request("KXR-01:GetBoardName()");
    EXPECT_TRUE(std::regex_match(*name, std::regex(R"(KXR-01:GetBoardName\(E00,[ -~]+\))")))
        << *name;
    auto temperature = client.request("kxr-01:GetActualTemp(1)");
    EXPECT_TRUE(
        std::regex_match(*temperature, std::regex(R"(KXR-01:GetActualTemp\(E00,-?\d+\.\d+\))")))
        << *temperature;
    // The controller that answers as node 0 is reached the same way.
    auto version = client.request("KXR-02:GetFWVersion()");
    EXPECT_TRUE(std::regex_match(*version, std::regex(R"(KXR-02:GetFWVersion\(E00,[0-9A-F]{4}\))")))
        << *version;
    auto text = client.request("KXR-01:GetData(30A18)");
    EXPECT_TRUE(std::regex_match(*text, std::regex(R"(KXR-01:GetData\(E00,-?\d+(\.\d+)?\))")))
        << *text;
}

TEST_F(TwoControllers, WritesReachTheController) {
    Client client(service->port());
    EXPECT_EQ(client.request("KXR-01:ControlFan(2,25)"), "KXR-01:ControlFan(E00,350200)");
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,46,35,1,short10)"),
              "KXR-01:modbus_read(E00,2)");
    EXPECT_EQ(client.request("KXR-01:modbus_write_single_reg(01,46,35,0007)"),
              "KXR-01:modbus_write_single_reg(E00,350700)");
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,46,35,1,short10)"),
              "KXR-01:modbus_read(E00,7)");
    EXPECT_EQ(client.request("KXR-01:SetData(30A18,1)").value_or("").rfind("KXR-01:SetData(E", 0),
              0u);
}

TEST_F(TwoControllers, ErrorReplies) {
    Client client(service->port());
    const std::pair<const char*, const char*> cases[] = {
        {"KXR-01:Bogus()", "KXR-01:Bogus(E04)"},
        {"KXR-01:GetFWVersion", "KXR-01:GetFWVersion(E04)"},
        {"KXR-01:abc:GetFWVersion()", "KXR-01:None(E04)"},
        {"a:b:c:d()", "a:b:c:d()(E04)"},
        {"KXR-7F:GetFWVersion()", "KXR-7F:GetFWVersion(E08)"},
        {"KXR-01:GetActualTemp()", "KXR-01:GetActualTemp(E06)"},
        {"KXR-01:GetActualTemp(1,2)", "KXR-01:GetActualTemp(E06)"},
        {"KXR-01:SetTargetTemp(1,25)", "KXR-01:SetTargetTemp(E06)"},
        {"KXR-01:GetActualTemp(9)", "KXR-01:GetActualTemp(E07)"},
        {"KXR-01:modbus_write_single_reg(01,40,2D,12345)", "KXR-01:modbus_write_single_reg(E07)"},
        {"KXR-01:modbus_read(01,0A,18,99999)", "KXR-01:modbus_read(E07)"},
        {"KXR-01:FWUpdate(/tmp/a:b.bin)", "KXR-01:FWUpdate(E08,None,0x0083)"},  // no such image
        {"kxr-01:0:GetFWVersion()", "kxr-01:GetFWVersion(E03)"},
        {"KXR-01:,,1,:GetActualTemp()", "KXR-01:None(E04)"},
        // Echoed client text keeps a reply on one line, with nothing forged.
        {"KXR-7F\x0b:GetFWVersion()", "KXR-7F\\x0b:GetFWVersion(E08)"},
        {"KXR-01:0:Get\rKXR-02:GetFWVersion(E00,X)",
         "KXR-01:0:Get\\x0dKXR-02:GetFWVersion(E00,X)(E04)"},
        {"KXR-01:0:Get\rX()", "KXR-01:Get\\x0dX(E03)"},
        {"KXR-01:Bo\x1bgus()", "KXR-01:Bo\\x1bgus(E04)"},
        {"a\x01:b:c:d()", "a\\x01:b:c:d()(E04)"},
    };
    for (auto [request, reply] : cases) EXPECT_EQ(client.request(request), reply) << request;
    // Empty argument pieces are dropped: ",,1," is the single argument 1.
    EXPECT_EQ(client.request("KXR-01:GetActualTemp(,,1,)")
                  .value_or("")
                  .rfind("KXR-01:GetActualTemp(E00,", 0),
              0u);
}

TEST_F(TwoControllers, TwoClientsAtOnceEachGetTheirReplies) {
    Client a(service->port()), b(service->port());
    for (int i = 0; i < 20; ++i) {
        a.send("KXR-01:GetFWVersion()");
        b.send("KXR-02:GetUUID()");
    }
    for (int i = 0; i < 20; ++i) {
        auto ra = a.read_reply(), rb = b.read_reply();
        ASSERT_TRUE(ra && rb);
        EXPECT_EQ(ra->rfind("KXR-01:GetFWVersion(E00,", 0), 0u) << *ra;
        EXPECT_EQ(rb->rfind("KXR-02:GetUUID(E00,", 0), 0u) << *rb;
    }
}

TEST_F(TwoControllers, ConcurrentRegisterReadsEachGetTheirOwnAnswer) {
    // All register replies share the ":(" prefix: matching must keep the
    // module's order, oldest request first.
    Client setup(service->port());
    ASSERT_EQ(setup.request("KXR-01:modbus_write_single_reg(01,46,17,0003)"),
              "KXR-01:modbus_write_single_reg(E00,170300)");
    ASSERT_EQ(setup.request("KXR-01:modbus_write_single_reg(01,46,35,0007)"),
              "KXR-01:modbus_write_single_reg(E00,350700)");
    Client a(service->port()), b(service->port());
    for (int i = 0; i < 25; ++i) {
        a.send("KXR-01:modbus_read(01,46,17,1,short10)");
        b.send("KXR-01:modbus_read(01,46,35,1,short10)");
    }
    for (int i = 0; i < 25; ++i) {
        EXPECT_EQ(a.read_reply(), "KXR-01:modbus_read(E00,3)");
        EXPECT_EQ(b.read_reply(), "KXR-01:modbus_read(E00,7)");
    }
}

TEST_F(TwoControllers, PushLinesReachEveryOpenClient) {
    Client sender(service->port()), listener(service->port());
    EXPECT_EQ(sender.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
    EXPECT_EQ(listener.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
    {
        Client gone(service->port());
        gone.send("");
        EXPECT_TRUE(gone.closed_by_peer());
    }
    // Push every 100 ms, channel 1 data.
    EXPECT_EQ(sender.request("KXR-01:modbus_write_single_reg(01,30,18,0001)"),
              "KXR-01:modbus_write_single_reg(E00,180100)");
    EXPECT_EQ(sender.request("KXR-01:modbus_write_single_reg(01,0F,2E,0001)"),
              "KXR-01:modbus_write_single_reg(E00,2E0100)");
    for (Client* client : {&sender, &listener}) {
        auto line = client->read_line(3000ms);
        ASSERT_TRUE(line);
        EXPECT_EQ(line->rfind(":(x", 0), 0u) << *line;
    }
    EXPECT_EQ(sender.request("KXR-01:modbus_write_single_reg(01,0F,2E,0000)"),
              "KXR-01:modbus_write_single_reg(E00,2E0000)");
    EXPECT_TRUE(
        wait_for([&] { return service->log().find("Received empty from") != std::string::npos; }));
    // A push line is logged once, as the module's line, however many clients
    // it goes to. The second close is logged at once, with the lines before it.
    listener.send("");
    ASSERT_TRUE(wait_for([&] { return count_of(service->log(), "Received empty from") == 2; }));
    std::istringstream log(service->log());
    int module_lines = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find(":(x") == std::string::npos) continue;
        EXPECT_NE(line.find("(KXR-01) -> :(x"), std::string::npos) << line;
        ++module_lines;
    }
    EXPECT_GE(module_lines, 1);
}

TEST_F(TwoControllers, EmptyLineClosesOnlyThatClient) {
    Client leaving(service->port()), staying(service->port());
    leaving.send("");
    EXPECT_TRUE(leaving.closed_by_peer());
    EXPECT_EQ(staying.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
    EXPECT_TRUE(wait_for(
        [&] { return service->log().find("Closing connection 127.0.0.1:") != std::string::npos; }));
}

TEST_F(TwoControllers, SilentModuleTimesOutAndOthersKeepServing) {
    Client client(service->port());
    node1->process().signal(SIGSTOP);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client.request("kxr-01:1:GetFWVersion()", 4000ms), "kxr-01:GetFWVersion(E03)");
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 3500ms);
    EXPECT_EQ(
        client.request("KXR-02:GetFWVersion()").value_or("").rfind("KXR-02:GetFWVersion(E00,", 0),
        0u);
    node1->process().signal(SIGCONT);
}

TEST_F(TwoControllers, VanishedPortEndsRequestsWithFailures) {
    Client client(service->port());
    client.send("KXR-01:2:GetFWVersion()");
    node1->process().kill_and_wait(SIGKILL);  // pty gone, maybe mid-request
    auto first = client.read_reply(4000ms);
    ASSERT_TRUE(first);
    EXPECT_TRUE(
        std::regex_match(*first, std::regex(R"(KXR-01:GetFWVersion\((E03|E08,None|E00,\w+)\))")))
        << *first;
    // The module is unplugged: E03 at once, not a wait for the limit.
    EXPECT_EQ(client.request("KXR-01:1:GetFWVersion()", 4000ms), "KXR-01:GetFWVersion(E03)");
    EXPECT_TRUE(wait_for(
        [&] { return service->log().find("Module RX KQR problem - ") != std::string::npos; }));
    EXPECT_EQ(
        client.request("KXR-02:GetFWVersion()").value_or("").rfind("KXR-02:GetFWVersion(E00,", 0),
        0u);
    auto scan = client.request("ScanForDevices()");
    EXPECT_NE(scan->find("\"KXR-01\""), std::string::npos);  // stays registered
}

TEST_F(TwoControllers, LongAndInvalidLines) {
    Client client(service->port());
    std::string longest(64 * 1024, 'x');
    EXPECT_EQ(client.request(longest), longest + "(E04)");

    Client too_long(service->port());
    too_long.send("KXR-01:GetFWVersion()");
    too_long.send(std::string(64 * 1024 + 10, 'y'));
    auto reply = too_long.read_reply();
    EXPECT_EQ(reply.value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
              0u);  // started before: answered
    EXPECT_TRUE(too_long.closed_by_peer());

    Client invalid(service->port());
    invalid.send("KXR-02:GetFWVersion()");
    invalid.send_raw("KXR-01:GetFWVersion(\xff\xfe)\n");
    invalid.send("GetMWVersion()");
    EXPECT_EQ(invalid.read_reply().value_or("").rfind("KXR-02:GetFWVersion(E00,", 0), 0u);
    EXPECT_TRUE(invalid.closed_by_peer());  // nothing after the invalid line was read

    EXPECT_EQ(client.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
}

// Every answer of the controller leaves 1.2 s late; the exchange bound is 3 s.
class SlowController : public TempFolder {
  protected:
    void SetUp() override {
        TempFolder::SetUp();
        sim = std::make_unique<Simulator>(dir, 1, "slow",
                                          std::vector<std::string>{"--fault", "slow=1200"});
        service = std::make_unique<Service>(
            dir, Service::PortsText{Service::controller_ports({sim->path()})},
            std::map<std::string, std::string>{{"KELM_EXCHANGE_TIMEOUT_MS", "3000"}});
        ASSERT_TRUE(service->ready()) << service->console();
    }
    void TearDown() override {
        service.reset();
        sim.reset();
        TempFolder::TearDown();
    }
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Service> service;
};

TEST_F(SlowController, LateAnswerOfACutRequestNeverGoesToTheNextOne) {
    Client a(service->port()), b(service->port());
    EXPECT_EQ(a.request("KXR-01:1:GetTargetRamp(1)", 3000ms), "KXR-01:GetTargetRamp(E03)");
    // The ramp's answer arrives while these wait: it is dropped, not handed on.
    EXPECT_EQ(b.request("KXR-01:GetTargetTemp(1)", 5000ms), "KXR-01:GetTargetTemp(E00,25.0)");
    EXPECT_EQ(b.request("KXR-01:GetFWVersion()", 5000ms), "KXR-01:GetFWVersion(E00,0426)");
    // Several cut at once: each late answer is dropped in its turn.
    for (int i = 0; i < 3; ++i) a.send("KXR-01:1:GetTargetRamp(1)");
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a.read_reply(3000ms), "KXR-01:GetTargetRamp(E03)");
    EXPECT_EQ(b.request("KXR-01:GetTargetTemp(1)", 5000ms), "KXR-01:GetTargetTemp(E00,25.0)");
    EXPECT_NE(service->log().find("answer of a cut request dropped"), std::string::npos);
}

TEST_F(TwoControllers, RequestsOfAClosedClientAreCancelled) {
    {
        Client gone(service->port());
        std::string batch;
        for (int i = 0; i < 3000; ++i) batch += "KXR-01:GetFWVersion()\n";
        gone.send_raw(batch);
        EXPECT_TRUE(gone.read_reply());
    }  // closed with 1,000 requests in flight (the bound) and more unread
    Client other(service->port());
    // Behind 2 s of abandoned reads (and more unread) this would end E03.
    auto reply = other.request("KXR-01:2:GetFWVersion()", 4000ms);
    EXPECT_EQ(reply.value_or("").rfind("KXR-01:GetFWVersion(E00,", 0), 0u) << reply.value_or("");
}

TEST_F(TempFolder, RequestsInFlightPerClientAreBoundedAndNoneIsLost) {
    Simulator sim(dir, 1, "node1");
    Service service(dir, Service::PortsText{Service::controller_ports({sim.path()})},
                    {{"KELM_CLIENT_REQUESTS_MAX", "20"}});
    ASSERT_TRUE(service.ready());
    Client client(service.port());
    std::string batch;
    for (int i = 0; i < 300; ++i) batch += "KXR-01:GetFWVersion()\n";
    client.send_raw(batch);
    int replies = 0;
    while (auto line = client.read_reply(3000ms))
        replies += line->rfind("KXR-01:GetFWVersion(E00,", 0) == 0;
    EXPECT_EQ(replies, 300);
    // Read and answered lines in log order: never more than the bound open.
    EXPECT_TRUE(
        wait_for([&] { return service.log().find("returned with status") != std::string::npos; }));
    std::this_thread::sleep_for(1200ms);  // the log reaches the file within a second
    std::istringstream log(service.log());
    int open = 0, most = 0;
    for (std::string line; std::getline(log, line);) {
        if (line.find("=-> KXR-01:") != std::string::npos) most = std::max(most, ++open);
        if (line.find("GetFWVersion returned with status") != std::string::npos) --open;
    }
    EXPECT_LE(most, 20);
    EXPECT_GT(most, 1);
}

TEST_F(TwoControllers, OtherModuleIsServedWhileThousandsWait) {
    std::vector<std::unique_ptr<Client>> flood;
    std::string batch;
    for (int i = 0; i < 1000; ++i) batch += "KXR-01:GetFWVersion()\n";
    for (int c = 0; c < 10; ++c) {
        flood.push_back(std::make_unique<Client>(service->port()));
        flood.back()->send_raw(batch);
    }
    Client other(service->port());
    for (int i = 0; i < 5; ++i) {
        auto reply = other.request("KXR-02:2:GetFWVersion()", 3000ms);
        EXPECT_EQ(reply.value_or("").rfind("KXR-02:GetFWVersion(E00,", 0), 0u)
            << reply.value_or("");
    }
}

TEST_F(TwoControllers, ClientLinesAreLoggedEscaped) {
    Client client(service->port());
    EXPECT_EQ(client.request("KXR-01:Bo\x1b[2Jgus(\x01)"), "KXR-01:Bo\\x1b[2Jgus(E04)");
    EXPECT_TRUE(
        wait_for([&] { return service->log().find("Bo\\x1b[2Jgus") != std::string::npos; }));
    std::string log = service->log();
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\x01'), std::string::npos);
    EXPECT_EQ(service->console().find('\x1b'), std::string::npos);
}

// Two controllers with the installed flows, or a folder of test flows.
class Flows : public TempFolder {
  protected:
    // node1_options: further kqr_sim options of node 1 (e.g. its EEPROM file).
    void start(const std::string& resources, const std::vector<std::string>& node1_options = {}) {
        node1 = std::make_unique<Simulator>(dir, 1, "node1", node1_options);
        if (!node2) node2 = std::make_unique<Simulator>(dir, 2, "node2");
        service = std::make_unique<Service>(
            dir, Service::PortsText{Service::controller_ports({node1->path(), node2->path()})},
            std::map<std::string, std::string>{{"KELM_RESOURCE_DIR", resources}});
        ASSERT_TRUE(service->ready()) << service->console();
    }
    // Node 1's simulator ends and starts again (a power cycle), with the service.
    void restart_node1(const std::vector<std::string>& node1_options) {
        const fs::path log = service->log_file();
        service.reset();
        node1.reset();
        fs::remove(log);  // the next service is ready when its own "Serving on" shows
        start(KELM_FLOWS_DIR, node1_options);
    }
    void write_flow(const std::string& text) {
        fs::create_directories(dir / "res" / "Flows");
        std::ofstream(dir / "res" / "Flows" / "kqr_flows.lua") << text;
    }
    void TearDown() override {
        service.reset();
        node1.reset();
        node2.reset();
        TempFolder::TearDown();
    }
    std::unique_ptr<Simulator> node1, node2;
    std::unique_ptr<Service> service;
};

// Nothing unfit reaches the controller, and nothing it holds leaves as more
// than one reply line.
TEST_F(Flows, ArgumentsAndValuesStayInsideTheirLines) {
    start(KELM_FLOWS_DIR);
    Client client(service->port());
    // Finite numbers beyond float32 (they would be stored as inf), and control
    // characters that would end or split the device's command line.
    const std::pair<const char*, const char*> refused[] = {
        {"KXR-01:SetTargetVoltage(1,1e39)", "KXR-01:SetTargetVoltage(E07)"},
        {"KXR-01:SetTargetCurrent(1,-4e38)", "KXR-01:SetTargetCurrent(E07)"},
        {"KXR-01:PIDSetParams(1,1,1e39)", "KXR-01:PIDSetParams(E07)"},
        {"KXR-01:SetData(34026,1e39)", "KXR-01:SetData(E07)"},
        {"KXR-01:SetData(34026,5\rRunScript(BlowOut()", "KXR-01:SetData(E07)"},
        {"KXR-01:GetData(3402\x01"
         "6)",
         "KXR-01:GetData(E07)"},
    };
    for (const auto& [request, reply] : refused) EXPECT_EQ(client.request(request), reply);
    client.send_raw(std::string("KXR-01:SetData(34026,5\0X)\n", 26));
    EXPECT_EQ(client.read_reply(), "KXR-01:SetData(E07)");
    EXPECT_EQ(service->log().find("SetKelzData(34026,5"), std::string::npos);  // never sent
    auto volts = client.request("KXR-01:GetTargetVoltage(1)");
    ASSERT_TRUE(volts);
    EXPECT_EQ(volts->rfind("KXR-01:GetTargetVoltage(E00,", 0), 0u) << *volts;
    EXPECT_EQ(volts->find("inf"), std::string::npos) << *volts;

    // A profile name that holds a line end and a reply of its own.
    const std::string name = "A\nKXR-02:GetFWVersion(E00,FORG)";
    std::string hex;
    for (std::size_t i = 0; i < 32; ++i) {
        char byte[3];
        std::snprintf(byte, sizeof byte, "%02x",
                      i < name.size() ? static_cast<unsigned char>(name[i]) : 0);
        hex += byte;
    }
    ASSERT_EQ(client.request("KXR-01:modbus_write_multiple_reg(01,20,00,16," + hex + ")"),
              "KXR-01:modbus_write_multiple_reg(E00,000010)");
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,20,00,16,hex)"),
              "KXR-01:modbus_read(E00,A\\x0aKXR-02:GetFWVersion(E00,FORG))");
    EXPECT_EQ(client.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");  // no forged line between

    // None fields keep their place through the flow (a nil would drop them).
    EXPECT_EQ(client.request("KXR-01:TPGetStatus(1)"),
              "KXR-01:TPGetStatus(E00,{\"Active\":false,\"Cycle\":null,\"Step\":null,"
              "\"TM0\":null,\"TM1\":null,\"Time\":null})");
}

TEST_F(Flows, OperationsChangeTheController) {
    start(KELM_FLOWS_DIR);
    Client client(service->port());
    EXPECT_EQ(client.request("KXR-01:TPSetStepData(1,0,-10.5,20,0.5,1.3)")
                  .value_or("")
                  .rfind("KXR-01:TPSetStepData(E00,", 0),
              0u);
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,20,11,1,short)"),
              "KXR-01:modbus_read(E00,FBE6)");
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,20,62,1,short10)"),
              "KXR-01:modbus_read(E00,2)");
    EXPECT_EQ(client.request("KXR-01:SetDataMonitoring(0,250)")
                  .value_or("")
                  .rfind("KXR-01:SetDataMonitoring(E00,", 0),
              0u);
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,30,18,1,short10)"),
              "KXR-01:modbus_read(E00,2)");
    EXPECT_EQ(client.request("KXR-01:GetThermalProfile(2)")
                  .value_or("")
                  .rfind("KXR-01:GetThermalProfile(E00,", 0),
              0u);
    // The driver's argument checks: count E06, value E07.
    EXPECT_EQ(client.request("KXR-01:SetTargetTemp(1,25)"), "KXR-01:SetTargetTemp(E06)");
    EXPECT_EQ(client.request("KXR-01:SetTargetTemp(1,400,1)"), "KXR-01:SetTargetTemp(E07)");
    EXPECT_NE(service->log().find("Temperature = 400 °C out of range"), std::string::npos);
}

// SetTargetTemp on channel 0 writes set point, ramp and mode of exactly the
// channels of the group mask 30:1F and leaves the others as they were.
TEST_F(Flows, GroupSetPointWritesTheChannelsOfTheMask) {
    start(KELM_FLOWS_DIR);
    Client client(service->port());
    struct Case {
        const char* mask;    // 30:1F, high byte first
        unsigned bits;       // bit c-1: channel c
        const char* answer;  // the group operation's value
    };
    const Case cases[] = {
        {"0000", 0x00, "0000"}, {"0005", 0x05, "2DB255"}, {"003F", 0x3F, "2DB255"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        // Every channel off at 20 C with ramp 1 before the group write.
        for (int ch = 1; ch <= 6; ++ch) {
            const std::string n = std::to_string(ch), seg = "4" + std::to_string(ch - 1);
            ASSERT_EQ(client.request("KXR-01:SetTargetTemp(" + n + ",20,1)"),
                      "KXR-01:SetTargetTemp(E00,2DB255)");
            ASSERT_EQ(client.request("KXR-01:modbus_write_single_reg(01," + seg + ",2D,0000)"),
                      "KXR-01:modbus_write_single_reg(E00,2D0000)");
        }
        ASSERT_EQ(
            client.request(std::string("KXR-01:modbus_write_single_reg(01,30,1F,") + c.mask + ")"),
            "KXR-01:modbus_write_single_reg(E00,1F" + std::string(c.mask + 2) +
                std::string(c.mask, 2) + ")");
        EXPECT_EQ(client.request("KXR-01:SetTargetTemp(0,31.5,2)"),
                  std::string("KXR-01:SetTargetTemp(E00,") + c.answer + ")");
        for (int ch = 1; ch <= 6; ++ch) {
            const bool in_group = (c.bits >> (ch - 1)) & 1u;
            const std::string n = std::to_string(ch), seg = "4" + std::to_string(ch - 1);
            SCOPED_TRACE(ch);
            EXPECT_EQ(client.request("KXR-01:GetTargetTemp(" + n + ")"),
                      "KXR-01:GetTargetTemp(E00," + std::string(in_group ? "31.5" : "20.0") + ")");
            EXPECT_EQ(client.request("KXR-01:GetTargetRamp(" + n + ")"),
                      "KXR-01:GetTargetRamp(E00," + std::string(in_group ? "2.0" : "1.0") + ")");
            EXPECT_EQ(client.request("KXR-01:modbus_read(01," + seg + ",2D,1,short)"),
                      "KXR-01:modbus_read(E00," + std::string(in_group ? "55B2" : "0000") + ")");
        }
    }
}

// A segment saved with AccessEEPROM is what the controller holds after a
// power cycle; a change made after the save is not.
TEST_F(Flows, EepromSaveSurvivesTheControllersRestart) {
    const std::vector<std::string> eeprom = {"--eeprom", (dir / "node1.eeprom").string()};
    // Kp of channel 1 (40:08) through the flow.
    auto set_kp = [](Client& client, const std::string& value) {
        return client.request("KXR-01:PIDSetParams(1,1," + value + ")")
                   .value_or("")
                   .rfind("KXR-01:PIDSetParams(E00,", 0) == 0;
    };
    start(KELM_FLOWS_DIR, eeprom);
    {
        Client client(service->port());
        ASSERT_TRUE(set_kp(client, "12.5"));
        // Segment 0x40 (64) is channel 1's: its page is saved.
        EXPECT_EQ(client.request("KXR-01:AccessEEPROM(2,64)"), "KXR-01:AccessEEPROM(E00,2B40BB)");
        ASSERT_TRUE(set_kp(client, "7"));
        EXPECT_EQ(client.request("KXR-01:PIDGetParams(1,1)"), "KXR-01:PIDGetParams(E00,7.0)");
    }
    restart_node1(eeprom);
    Client client(service->port());
    EXPECT_EQ(client.request("KXR-01:PIDGetParams(1,1)"), "KXR-01:PIDGetParams(E00,12.5)");
    // Loading the page back (mode 1) undoes a change in RAM as well.
    ASSERT_TRUE(set_kp(client, "3"));
    EXPECT_EQ(client.request("KXR-01:AccessEEPROM(1,64)"), "KXR-01:AccessEEPROM(E00,2B40AA)");
    EXPECT_EQ(client.request("KXR-01:PIDGetParams(1,1)"), "KXR-01:PIDGetParams(E00,12.5)");
}

TEST_F(Flows, ResetWaitsWithoutHoldingTheService) {
    start(KELM_FLOWS_DIR);
    Client resetting(service->port()), other(service->port());
    resetting.send("KXR-01:Reset()");
    std::this_thread::sleep_for(300ms);
    // The restart takes about 5 s: a held service would miss these 3 s limits
    // (1 s was too short on a loaded machine).
    for (int i = 0; i < 5; ++i) {
        auto reply = other.request("KXR-02:GetFWVersion()", 3000ms);
        EXPECT_EQ(reply.value_or("").rfind("KXR-02:GetFWVersion(E00,", 0), 0u)
            << reply.value_or("");
    }
    EXPECT_EQ(resetting.read_reply(8000ms), "KXR-01:Reset(E00,True)");
    // The port is open again after the restart.
    std::optional<std::string> version;
    for (int i = 0; i < 4 && version.value_or("").find("(E00,") == std::string::npos; ++i)
        version = resetting.request("KXR-01:GetFWVersion()", 3000ms);
    EXPECT_EQ(version.value_or("").rfind("KXR-01:GetFWVersion(E00,", 0), 0u)
        << version.value_or("");
}

// The controller's port goes away while it restarts after Reset and comes
// back later: the module answers again under its id, without a restart of the
// service.
TEST_F(Flows, ResetWhosePortIsAwayComesBackWhenThePortReturns) {
    const std::string link = (dir / "kqr-link").string();
    const std::vector<std::string> linked = {"--link", link};
    node1 = std::make_unique<Simulator>(dir, 1, "node1", linked);
    service = std::make_unique<Service>(
        dir, Service::PortsText{link + "=USB VID:PID=0483:5740 SER=RESET1"},
        std::map<std::string, std::string>{{"KELM_RESOURCE_DIR", KELM_FLOWS_DIR}});
    ASSERT_TRUE(service->ready()) << service->console();
    Client client(service->port());
    client.send("KXR-01:Reset()");
    ASSERT_TRUE(wait_for([&] {
        return service->log().find("Serial port closed") != std::string::npos;
    })) << service->log();
    node1->process().kill_and_wait(SIGKILL);
    fs::remove(link);  // a killed simulator leaves it, and its pty's number is free for others
    // Its port is away: E03, as for every request until it is back.
    EXPECT_EQ(client.read_reply(10000ms), "KXR-01:Reset(E03)");
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E03)");
    node1 = std::make_unique<Simulator>(dir, 1, "node1", linked);
    ASSERT_TRUE(
        wait_for([&] { return service->log().find("plugged back") != std::string::npos; }, 5000ms))
        << service->log();
    EXPECT_EQ(
        client.request("KXR-01:GetFWVersion()").value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
        0u);
}

// The service learns of edits from the folder's notices, read by its event
// loop: an edit made before a request is sent is seen by that request, every
// time, also when the edit keeps the file's size and comes within the same
// second.
TEST_F(Flows, EveryEditIsSeenByTheNextRequest) {
    write_flow("KQRFlows = {}\nfunction KQRFlows.new() return KQRFlows end\n");
    start((dir / "res").string());
    Client client(service->port());
    for (int edit = 10; edit < 60; ++edit) {
        const std::string value = "v" + std::to_string(edit);
        write_flow(
            "KQRFlows = {}\nfunction KQRFlows.new() return KQRFlows end\n"
            "function KQRFlows.Value() return \"E00\", \"" +
            value + "\" end\n");
        ASSERT_EQ(client.request("KXR-01:Value()"), "KXR-01:Value(E00," + value + ")");
        // One-shot requests in between keep being answered by the driver.
        if (edit % 10 == 0)
            EXPECT_EQ(client.request("KXR-01:GetFWVersion()")
                          .value_or("")
                          .rfind("KXR-01:GetFWVersion(E00,", 0),
                      0u);
    }
}

TEST_F(Flows, ScriptFaultsAreAnsweredAndOthersKeepBeingServed) {
    write_flow(R"(
KQRFlows = {}
KQRFlows.__index = KQRFlows
function KQRFlows.new(timeout, driver) return setmetatable({driver = driver}, KQRFlows) end
function KQRFlows:Chain(ch)
    local ok, t = self.driver:call("GetTargetTemp", ch)
    local ok2, v = self.driver:call("GetFWVersion")
    return "E00", {t, v}
end
function KQRFlows:Raise() error("broken on purpose") end
function KQRFlows:Value() error(ValueError("no such thing")) end
function KQRFlows:Spin() while true do end end
function KQRFlows:Shell() return "E00", os.execute("true") end
function KQRFlows:Unknown() return "E99" end
function KQRFlows:Count() error(TypeError("two expected")) end
function KQRFlows:Quote() error("the module said TypeError, ValueError") end
function KQRFlows:Caught()
    local ok, e = pcall(error, ValueError("caught"))
    return "E00", {e.kind, e.code, tostring(e):sub(1, 12)}
end
)");
    start((dir / "res").string());
    Client client(service->port()), other(service->port());
    EXPECT_EQ(client.request("KXR-01:Chain(1)").value_or("").rfind("KXR-01:Chain(E00,", 0), 0u);
    // An error's status comes from the error object it raised, never from
    // what its text says.
    const std::pair<const char*, const char*> cases[] = {
        {"KXR-01:Raise()", "KXR-01:Raise(E08)"},
        {"KXR-01:Value()", "KXR-01:Value(E07)"},
        {"KXR-01:Count()", "KXR-01:Count(E06)"},
        {"KXR-01:Quote()", "KXR-01:Quote(E08)"},
        {"KXR-01:Caught()", "KXR-01:Caught(E00,ValueError,E07,ValueError: )"},
        {"KXR-01:Shell()", "KXR-01:Shell(E08)"},
        {"KXR-01:Unknown()", "KXR-01:Unknown(E08)"},
    };
    for (auto [request, reply] : cases) EXPECT_EQ(client.request(request), reply) << request;
    client.send("KXR-01:1:Spin()");
    EXPECT_EQ(client.read_reply(4000ms), "KXR-01:Spin(E03)");
    EXPECT_EQ(other.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
    EXPECT_TRUE(wait_for([&] {
        return service->log().find("kqr_flows.lua:10: broken on purpose") != std::string::npos;
    })) << service->log();
    // An error object's text says where the flow made it.
    for (const char* text : {"Flow Value failed: ValueError: ", "kqr_flows.lua:11: no such thing"})
        EXPECT_NE(service->log().find(text), std::string::npos) << text;
    EXPECT_NE(service->log().find("stack traceback"), std::string::npos);
    // The script is read anew for every request.
    write_flow(
        "KQRFlows = {}\nfunction KQRFlows.new() return KQRFlows end\n"
        "function KQRFlows.Chain() return \"E00\", \"edited\" end\n");
    EXPECT_EQ(client.request("KXR-01:Chain(1)"), "KXR-01:Chain(E00,edited)");
    write_flow("this is not Lua");
    EXPECT_EQ(client.request("KXR-01:Chain(1)"), "KXR-01:Chain(E08)");
    // A model whose flow does not load answers E08 to all its requests.
    EXPECT_EQ(other.request("KXR-02:GetFWVersion()"), "KXR-02:GetFWVersion(E08)");
    EXPECT_EQ(other.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
}

}  // namespace
}  // namespace kelm::e2e

namespace kelm::e2e {
namespace {

// A request on one client while another reads KXR-02 back to back: the reply,
// and how many replies the other client had before it.
struct Served {
    std::string reply;
    int others = 0;
    std::chrono::milliseconds longest{0};  // the other client's longest wait
};
Served while_another_reads(Client& client, Client& other, const std::string& request) {
    client.send(request);
    Served served;
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (auto reply = client.read_reply(1ms)) {
            served.reply = *reply;
            return served;
        }
        auto asked = std::chrono::steady_clock::now();
        if (other.request("KXR-02:GetFWVersion()", 20000ms)) ++served.others;
        served.longest =
            std::max(served.longest, std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now() - asked));
    }
    served.reply = "(none in 20 s)";
    return served;
}

const char* const kHostileFlows = R"(
KQRFlows = {}
KQRFlows.__index = KQRFlows
function KQRFlows.new(timeout, driver) return setmetatable({driver = driver}, KQRFlows) end
function KQRFlows:Spin() while true do end end
function KQRFlows:Catch() while true do pcall(function() while true do end end) end end
function KQRFlows:CatchOnce() pcall(function() while true do end end) return "E00", "late" end
function KQRFlows:Big() return "E00", #string.rep("x", 1e9) end
function KQRFlows:Mega() return "E00", #string.rep("x", 1e6) end
function KQRFlows:Tables() local t = {} for i = 1, 1e8 do t[i] = {i} end return "E00", #t end
function KQRFlows:Deep() local function f(n) return f(n + 1) + 1 end return "E00", f(1) end
function KQRFlows:Cycle() local t = {} t[1], t[2], t[3] = t, t, t return "E00", t end
function KQRFlows:Pattern() return "E00", string.find(("a"):rep(30), ("a*"):rep(16) .. "b") end
function KQRFlows:Patterns()
    while true do pcall(string.find, ("a"):rep(30), ("a*"):rep(16) .. "b") end
end
function KQRFlows:Nested()
    local function depth(n) if n == 0 then return 0 end return depth(n - 1) + 1 end
    local ok, err = pcall(function() local function f(n) return f(n + 1) + 1 end return f(1) end)
    return "E00", depth(5000) .. " " .. tostring(err):match("stack overflow")
end
function KQRFlows:Coroutine() coroutine.wrap(function() while true do end end)() end
function KQRFlows:Coroutines()
    coroutine.resume(coroutine.create(function() coroutine.wrap(function() while true do end end)() end))
end
-- A script's own yields, errors and driver calls inside coroutines, across many slices.
function KQRFlows:Generator()
    local gen = coroutine.wrap(function()
        local s = 0
        for i = 1, 4e6 do s = s + i if i % 2e6 == 0 then coroutine.yield(s) end end
        return "end"
    end)
    local co = coroutine.create(function(a) local b = coroutine.yield(a + 1) error("boom " .. b, 0) end)
    local _, first = coroutine.resume(co, 1)
    local ok, err = coroutine.resume(co, first)
    local _, version = self.driver:call("GetFWVersion")
    local inner = coroutine.wrap(function() return select(2, self.driver:call("GetFWVersion")) end)()
    return "E00", table.concat({gen(), gen(), gen(), first, tostring(ok), err,
                                tostring(version ~= nil and version == inner), coroutine.status(co)}, " ")
end
-- Lua code that C calls cannot pause.
function KQRFlows:Sort() table.sort({3, 2, 1}, function() while true do end end) end
function KQRFlows:BigSort()
    local t = {}
    for i = 1, 2e5 do t[i] = (i * 7919) % 200003 end
    for round = 1, 20 do table.sort(t, round % 2 == 0 and function(a, b) return a > b end or nil) end
    return "E00", t[1]
end
function KQRFlows:Sorted()
    local t = {5, 3, 9, 1, 7, 3}
    table.sort(t)
    local d = {"b", "c", "a"}
    table.sort(d, function(a, b) return a > b end)
    local ok, err = pcall(table.sort, {1, "x"})
    return "E00", table.concat(t, " ") .. " " .. table.concat(d) .. " " .. tostring(ok)
end
function KQRFlows:Replace() return "E00", string.gsub("abc", "%w", function() while true do end end) end
function KQRFlows:Text()
    local spin = setmetatable({}, {__tostring = function() while true do end end})
    pcall(tostring, spin)
    return "E00", "went on"
end
function KQRFlows:Fine() return "E00", "fine" end
)";

// Whatever a flow does, the service keeps serving other clients, a limit is
// final, memory is capped, and no value without end is turned into text.
TEST_F(Flows, HostileFlowsNeitherHoldNorEndTheService) {
    write_flow(kHostileFlows);
    start((dir / "res").string());
    Client client(service->port()), other(service->port());
    const struct {
        const char* request;
        const char* reply;
        bool runs_on;  // until its limit: others must be served meanwhile
    } cases[] = {
        {"KXR-01:2:Spin()", "KXR-01:Spin(E03)", true},
        {"KXR-01:2:Catch()", "KXR-01:Catch(E03)", true},
        {"KXR-01:2:CatchOnce()", "KXR-01:CatchOnce(E03)", true},
        {"KXR-01:Big()", "KXR-01:Big(E08)", false},
        {"KXR-01:Mega()", "KXR-01:Mega(E00,1000000)", false},  // a block well within the cap
        {"KXR-01:20:Tables()", "KXR-01:Tables(E08)", false},
        {"KXR-01:Deep()", "KXR-01:Deep(E08)", false},
        {"KXR-01:Cycle()", "KXR-01:Cycle(E08)", false},
        {"KXR-01:Pattern()", "KXR-01:Pattern(E08)", false},  // backtracking in C is bounded
        {"KXR-01:2:Patterns()", "KXR-01:Patterns(E03)", true},
        // deep enough for any flow; past the bound an overflow as Lua's own
        {"KXR-01:Nested()", "KXR-01:Nested(E00,5000 stack overflow)", false},
        // a script's coroutines are sliced like the flow, and behave as Lua's
        {"KXR-01:2:Coroutine()", "KXR-01:Coroutine(E03)", true},
        {"KXR-01:2:Coroutines()", "KXR-01:Coroutines(E03)", true},
        // a sort is counted and paused like other flow code, its comparison too
        {"KXR-01:2:Sort()", "KXR-01:Sort(E03)", true},
        {"KXR-01:2:BigSort()", "KXR-01:BigSort(E03)", true},
        {"KXR-01:Sorted()", "KXR-01:Sorted(E00,1 3 3 5 7 9 cba false)", false},
        // ended short of their limit: nobody waits for it
        {"KXR-01:20:Replace()", "KXR-01:Replace(E08)", false},
        {"KXR-01:20:Text()", "KXR-01:Text(E08)", false},
        {"KXR-01:Generator()",
         "KXR-01:Generator(E00,2000001000000 8000002000000 end 2 false boom 2 true dead)", false},
    };
    for (const auto& c : cases) {
        auto served = while_another_reads(client, other, c.request);
        EXPECT_EQ(served.reply, c.reply) << c.request;
        if (c.runs_on) {
            EXPECT_GE(served.others, 3) << c.request << ": nobody else was served meanwhile";
            // Generous for a loaded machine; a flow that holds the loop takes seconds.
            EXPECT_LT(served.longest, 500ms) << c.request;
        }
    }
    EXPECT_EQ(client.request("KXR-01:Fine()"), "KXR-01:Fine(E00,fine)");
    // Each flow state stays under its cap (64 MiB), and gives it back.
    EXPECT_LT(service->process().status_kb("VmHWM"), 200 * 1024);
    EXPECT_TRUE(wait_for([&] { return service->process().status_kb("VmRSS") < 64 * 1024; }))
        << service->process().status_kb("VmRSS") << " kB";
}

// A metatable that raises on any member, and a loop at the top of the file:
// requests fail, the process stays, others are served.
TEST_F(Flows, HostileFlowFilesFailTheirRequestsOnly) {
    write_flow(R"(
KQRFlows = {}
function KQRFlows.new() return setmetatable({}, {__index = function(_, k) error("no " .. k) end}) end
)");
    start((dir / "res").string());
    Client client(service->port()), other(service->port());
    EXPECT_EQ(client.request("KXR-01:Anything()"), "KXR-01:Anything(E04)");
    EXPECT_EQ(
        client.request("KXR-01:GetFWVersion()").value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
        0u);
    write_flow("while true do end\n");
    auto served = while_another_reads(client, other, "KXR-01:GetFWVersion()");
    EXPECT_EQ(served.reply, "KXR-01:GetFWVersion(E08)");
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E08)");
    EXPECT_EQ(other.request("GetMWVersion()"), "GetMWVersion(v0.8.9)");
}

}  // namespace
}  // namespace kelm::e2e

namespace kelm::e2e {
namespace {

// An image that is no regular file, or longer than a flash, is refused at
// once with the request's one reply; the service is not held meanwhile.
TEST_F(TwoControllers, ImagesThatAreNoFirmwareFilesAreRefusedAtOnce) {
    const fs::path pipe = dir / "image.fifo", big = dir / "big.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(big, std::ios::binary) << std::string((1 << 20) + 33, 'Z');
    Client client(service->port());
    for (const std::string image : {pipe.string(), std::string("/dev/zero"), big.string()}) {
        auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(client.request("KXR-01:FWUpdate(" + image + ")", 3000ms),
                  "KXR-01:FWUpdate(E08,None,0x0083)")
            << image;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << image;
        EXPECT_EQ(client.request("GetMWVersion()"), "GetMWVersion(v0.8.9)") << image;
    }
    EXPECT_TRUE(wait_for([&] {
        return service->log().find("is not a regular file") != std::string::npos &&
               service->log().find("is larger than a module's flash") != std::string::npos;
    })) << service->log();
    // A limit that cuts an upgrade gives the request's one reply.
    const fs::path image = dir / "slow.bin";
    std::ofstream(image, std::ios::binary)
        << "HDR-IMGKA1.05HDR-ZCAFEBABE-KB1--KQRV" << std::string(512 * 1024 - 4, 'Z');
    EXPECT_EQ(client.request("KXR-01:1:FWUpdate(" + image.string() + ")", 5000ms),
              "KXR-01:FWUpdate(E03)");
    EXPECT_EQ(client.request("GetMWVersion()", 20000ms), "GetMWVersion(v0.8.9)");
    EXPECT_FALSE(client.read_reply(500ms)) << "a second reply to the upgrade";
}

// KELM_LOG_LEVEL drops what is below it; on the journal's stream each line
// carries its syslog priority, the log file keeps the plain lines.
TEST_F(TwoControllers, LogLevelAndJournalPriorities) {
    service.reset();
    const fs::path out = dir / "journal.out";
    std::ofstream(out).flush();
    struct stat stream {};
    ASSERT_EQ(::stat(out.c_str(), &stream), 0);
    const std::string journal = std::to_string(stream.st_dev) + ":" + std::to_string(stream.st_ino);
    fs::remove_all(dir / "Zarnix");
    {
        Process quiet({KELM_MANAGER_PATH},
                      {{"KELM_HOME", dir.string()},
                       {"KELM_PORT", "0"},
                       {"KELM_SERIAL_PORTS_ONLY", "1"},
                       {"KELM_SERIAL_PORTS", Service::controller_ports({node1->path()})},
                       {"KELM_LOG_LEVEL", "info"},
                       {"JOURNAL_STREAM", journal}},
                      out);
        const fs::path log_file = dir / "Zarnix" / "KXR" / "log.txt";
        ASSERT_TRUE(wait_for([&] {
            return read_file(log_file).find("connected.") != std::string::npos;
        })) << read_file(out);
        quiet.signal(SIGTERM);
        EXPECT_EQ(quiet.wait(), 0);
        const std::string console = read_file(out), log = read_file(log_file);
        // Identification exchanged lines with the controller: debug lines, all dropped.
        EXPECT_NE(console.find("<6>"), std::string::npos) << console;
        EXPECT_EQ(console.find("<7>"), std::string::npos) << console;
        std::istringstream lines(console);
        for (std::string line; std::getline(lines, line);)
            EXPECT_TRUE(std::regex_match(line, std::regex(R"(<[2-6]>\d{4}-.*)"))) << line;
        EXPECT_EQ(log.find('<'), std::string::npos) << log;
        EXPECT_NE(log.find("Zarnix Module Manager: Program Exit"), std::string::npos) << log;
    }
    // Not the journal's stream (another file): plain lines; a level that is no level stops it.
    Process debug({KELM_MANAGER_PATH},
                  {{"KELM_HOME", dir.string()},
                   {"KELM_PORT", "0"},
                   {"KELM_SERIAL_PORTS_ONLY", "1"},
                   {"KELM_LOG_LEVEL", "verbose"},
                   {"JOURNAL_STREAM", journal}},
                  dir / "other.out");
    EXPECT_EQ(debug.wait(), 1);
    EXPECT_EQ(read_file(dir / "other.out"), "");
}

}  // namespace
}  // namespace kelm::e2e
