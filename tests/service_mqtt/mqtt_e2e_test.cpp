// kelm_manager on a real mosquitto broker: status and last will, modules, push
// lines, requests and replies with their ids, and a broker that goes away.

#include <gtest/gtest.h>

#include <regex>

#include "mqtt_harness.h"

namespace kelm::e2e {
namespace {

// Compares scans regardless of the number after "Connected+": "Connected+12" becomes "Connected".
std::string without_scan_counter(const std::string& scan) {
    return std::regex_replace(scan, std::regex("Connected\\+[0-9]+"), "Connected");
}

// Each test gets a folder named by pid and test name and its own broker there; simulators and the
// service are started by the test itself.
class MqttBridge : public ::testing::Test {
  protected:
    // The mosquitto library is initialised once, before any Watcher creates a client.
    static void SetUpTestSuite() { ::mosquitto_lib_init(); }
    void SetUp() override {
        if (!fs::exists(kMosquitto)) GTEST_SKIP() << "mosquitto is not installed (scripts/setup)";
        dir = fs::temp_directory_path() /
              ("kelm_mqtt_" + std::to_string(::getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what a failed earlier run with the same name kept.
        fs::remove_all(dir);
        ports_file = dir / "ports";
        broker = std::make_unique<Broker>(dir / "broker");
        ASSERT_TRUE(broker->ready()) << read_file(dir / "broker" / "broker.err");
    }
    // The service goes first, while its controllers and broker still exist; the folder is kept
    // when the test failed so its logs can be read.
    void TearDown() override {
        service.reset();
        simulators.clear();
        broker.reset();
        if (!HasFailure()) fs::remove_all(dir);
    }
    // Starts `controllers` simulators as nodes 1, 2, …, named sim0, sim1, …; because map::emplace
    // keeps an existing key, a caller's own KELM_MQTT_URL overrides the broker's plain URL.
    void start_service(int controllers, std::map<std::string, std::string> extra = {}) {
        std::vector<std::string> paths;
        for (int i = 0; i < controllers; ++i) {
            simulators.push_back(
                std::make_unique<Simulator>(dir, i + 1, "sim" + std::to_string(i)));
            paths.push_back(simulators.back()->path());
        }
        extra.emplace("KELM_MQTT_URL", broker->url());
        extra.emplace("KELM_HOST_ID", "bench7");
        extra.emplace("KELM_SERIAL_PORTS_FILE", ports_file.string());
        // A folder per start: a log of an earlier run would look ready.
        service =
            std::make_unique<Service>(dir / ("service" + std::to_string(starts_++)),
                                      Service::PortsText{Service::controller_ports(paths)}, extra);
        ASSERT_TRUE(service->ready()) << service->log();
    }

    fs::path dir;
    fs::path ports_file;  // further ports, listed while the service runs
    std::unique_ptr<Broker> broker;
    std::vector<std::unique_ptr<Simulator>> simulators;
    std::unique_ptr<Service> service;

  private:
    // Counts starts so each one gets a new service folder.
    int starts_ = 0;
};

TEST_F(MqttBridge, StatusModulesRequestsAndPushLines) {
    start_service(2);
    Watcher watcher(broker->port());
    ASSERT_TRUE(watcher.connected());
    // Retained: a watcher that comes later still sees them.
    auto status = watcher.wait_topic("kelm/bench7/status", "online");
    ASSERT_TRUE(status);
    EXPECT_TRUE(status->retained);
    Client tcp(service->port());
    auto scan = tcp.request("ScanForDevices()");
    ASSERT_TRUE(scan);
    ASSERT_NE(scan->find("KXR-02"), std::string::npos) << *scan;
    // The modules message must list the same modules as the TCP scan, apart from its counter.
    auto modules = watcher.wait([&](const Message& m) {
        return m.topic == "kelm/bench7/modules" &&
               without_scan_counter(m.payload) == without_scan_counter(*scan);
    });
    ASSERT_TRUE(modules) << "no modules message equal to " << *scan;

    // The text before the first space is the request's id and is copied to the front of the reply;
    // a request without one gets a reply without one.
    struct Case {
        std::string payload;
        std::string reply;
    } cases[] = {
        {"42 KXR-01:GetFWVersion()", "42 KXR-01:GetFWVersion(E00,0426)"},
        {"KXR-02:GetFWVersion()", "KXR-02:GetFWVersion(E00,0426)"},
        {"u-1 KXR-01:NoSuchFunction()", "u-1 KXR-01:NoSuchFunction(E04)"},
        {"u-2 GetMWVersion()", "u-2 GetMWVersion(v0.8.9)"},
        {"u-3 KXR-09:GetFWVersion()", "u-3 KXR-09:GetFWVersion(E08)"},
        {"u-6 KXR-01:0:GetFWVersion()", "u-6 KXR-01:GetFWVersion(E03)"},  // its own limit
        {"u-7 KXR-01:GetFWVersion(1)", "u-7 KXR-01:GetFWVersion(E06)"},
        {"u-4 KXR-01:modbus_write_single_reg(01,46,17,0003)",
         "u-4 KXR-01:modbus_write_single_reg(E00,170300)"},
        {"u-5 KXR-02:modbus_write_single_reg(02,46,17,0007)",
         "u-5 KXR-02:modbus_write_single_reg(E00,170700)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Only messages kept from this point on count, so a reply from an earlier case cannot
        // match.
        std::size_t from = watcher.count();
        watcher.publish("kelm/bench7/request", c.payload);
        // On failure every reply seen so far is printed.
        EXPECT_TRUE(watcher.wait_topic("kelm/bench7/reply", c.reply, from)) << "replies: " << [&] {
            std::string text;
            for (const auto& m : watcher.all())
                if (m.topic == "kelm/bench7/reply") text += m.payload + "; ";
            return text;
        }();
    }
    // Many at once: each reply carries its own request's id and value.
    std::size_t from = watcher.count();
    // Even i go to KXR-01, odd i to KXR-02, reading the registers set to 0003 and 0007 above; e.g.
    // i = 3 sends "r3 KXR-02:modbus_read(02,46,17,1,short10)" and expects "r3
    // KXR-02:modbus_read(E00,7)".
    for (int i = 0; i < 30; ++i)
        watcher.publish("kelm/bench7/request", "r" + std::to_string(i) + " KXR-0" +
                                                   std::to_string(1 + i % 2) + ":modbus_read(0" +
                                                   std::to_string(1 + i % 2) + ",46,17,1,short10)");
    for (int i = 0; i < 30; ++i) {
        std::string id = "r" + std::to_string(i) + " ";
        std::string expected = id + "KXR-0" + std::to_string(1 + i % 2) +
                               (i % 2 ? ":modbus_read(E00,7)" : ":modbus_read(E00,3)");
        EXPECT_TRUE(watcher.wait_topic("kelm/bench7/reply", expected, from)) << expected;
    }

    // Push lines: channel 1's data every 100 ms, to TCP clients and the bus alike.
    EXPECT_EQ(tcp.request("KXR-01:modbus_write_single_reg(01,30,18,0001)"),
              "KXR-01:modbus_write_single_reg(E00,180100)");
    EXPECT_EQ(tcp.request("KXR-01:modbus_write_single_reg(01,0F,2E,0001)"),
              "KXR-01:modbus_write_single_reg(E00,2E0100)");
    // A push line must reach the TCP client within 3 s as well as the bus.
    auto pushed_tcp = tcp.read_line(3000ms);
    ASSERT_TRUE(pushed_tcp);
    auto pushed = watcher.wait([](const Message& m) {
        return m.topic == "kelm/bench7/KXR-01/push" && m.payload.rfind(":(x", 0) == 0;
    });
    ASSERT_TRUE(pushed);
    EXPECT_FALSE(pushed->retained);
    // The register set to 0001 above is written back to 0000.
    EXPECT_EQ(tcp.request("KXR-01:modbus_write_single_reg(01,0F,2E,0000)"),
              "KXR-01:modbus_write_single_reg(E00,2E0000)");

    // A module plugged in is told without anyone asking for a scan.
    std::size_t before_plug = watcher.count();
    Simulator third(dir, 3, "third");
    // The third controller is announced by appending its path and a USB description to the ports
    // file the service reads while it runs; the wait allows 15 s.
    std::ofstream(ports_file, std::ios::app) << third.path() << "=USB VID:PID=0483:5740 SER=HOT3\n";
    auto changed = watcher.wait(
        [](const Message& m) {
            return m.topic == "kelm/bench7/modules" &&
                   m.payload.find("\"KXR-03\"") != std::string::npos;
        },
        before_plug, 15000ms);
    ASSERT_TRUE(changed) << tcp.request("ScanForDevices()").value_or("");
    // Kept by the broker: a watcher that comes later is given the new list.
    Watcher later(broker->port(), "kelm/bench7/modules");
    auto kept = later.wait([](const Message& m) { return m.retained; });
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->payload, changed->payload);
}

// With one request running and three waiting, 12 requests sent at once must each get exactly one
// reply, at least four succeeding and the rest refused with E08.
TEST_F(MqttBridge, RequestsBeyondTheBoundsAreAnsweredNotLost) {
    // One running, three waiting; the controller takes 300 ms a line.
    simulators.push_back(std::make_unique<Simulator>(
        dir, 1, "slow", std::vector<std::string>{"--fault", "slow=300"}));
    service = std::make_unique<Service>(
        dir / "service", Service::PortsText{Service::controller_ports({simulators[0]->path()})},
        std::map<std::string, std::string>{{"KELM_MQTT_URL", broker->url()},
                                           {"KELM_HOST_ID", "bench7"},
                                           {"KELM_CLIENT_REQUESTS_MAX", "1"},
                                           {"KELM_CLIENT_QUEUE_MAX", "3"}});
    ASSERT_TRUE(service->ready());
    Watcher watcher(broker->port(), "kelm/bench7/#");
    ASSERT_TRUE(watcher.wait_topic("kelm/bench7/status", "online"));
    const int sent = 12;
    for (int i = 0; i < sent; ++i)
        watcher.publish("kelm/bench7/request", "b" + std::to_string(i) + " KXR-01:GetFWVersion()");
    // Every request has exactly one reply: its result, or E08 when the wait was full.
    auto replies = [&] {
        // Groups replies by id, the text before the first space, keeping the rest of each line.
        std::map<std::string, std::vector<std::string>> by_id;
        for (const auto& m : watcher.all())
            if (m.topic == "kelm/bench7/reply")
                by_id[m.payload.substr(0, m.payload.find(' '))].push_back(
                    m.payload.substr(m.payload.find(' ') + 1));
        return by_id;
    };
    // Waits until all 12 ids have replied.
    ASSERT_TRUE(
        wait_for([&] { return replies().size() == static_cast<std::size_t>(sent); }, 15000ms));
    std::this_thread::sleep_for(500ms);  // a second reply would come by now
    int done = 0, refused = 0;
    for (const auto& [id, lines] : replies()) {
        ASSERT_EQ(lines.size(), 1u) << id;
        if (lines[0] == "KXR-01:GetFWVersion(E00,0426)")
            ++done;
        else if (lines[0] == "KXR-01:GetFWVersion(E08)")
            ++refused;
        else
            ADD_FAILURE() << id << " " << lines[0];
    }
    // The first request and the three queued must succeed; at least one of the other eight is
    // refused.
    EXPECT_GE(done, 4);  // the one running and the three waiting
    EXPECT_GE(refused, 1);
    EXPECT_EQ(done + refused, sent);
}

// A SIGTERM exits with 0 and publishes "offline"; a SIGKILL leaves the broker to publish the
// retained will.
TEST_F(MqttBridge, CleanStopSaysOfflineAndAKilledServiceLeavesItsWill) {
    start_service(1);
    Watcher watcher(broker->port(), "kelm/bench7/status");
    ASSERT_TRUE(watcher.wait_topic("kelm/bench7/status", "online"));
    std::size_t from = watcher.count();
    service->process().signal(SIGTERM);
    EXPECT_EQ(service->process().wait(5000ms), 0);
    EXPECT_TRUE(watcher.wait_topic("kelm/bench7/status", "offline", from));

    from = watcher.count();
    // A second service with no controllers, in a new folder, replaces the one that exited.
    start_service(0);
    ASSERT_TRUE(watcher.wait_topic("kelm/bench7/status", "online", from));
    from = watcher.count();
    service->process().kill_and_wait(SIGKILL);
    auto will = watcher.wait_topic("kelm/bench7/status", "offline", from);
    ASSERT_TRUE(will);
    // Retained: a watcher that comes later sees the service gone.
    Watcher later(broker->port(), "kelm/bench7/status");
    auto seen = later.wait_topic("kelm/bench7/status", "offline");
    ASSERT_TRUE(seen);
    EXPECT_TRUE(seen->retained);
}

TEST_F(MqttBridge, ABrokerThatGoesAwayHoldsNothingAndIsFoundAgain) {
    start_service(1);
    {
        Watcher watcher(broker->port());
        ASSERT_TRUE(watcher.wait_topic("kelm/bench7/status", "online"));
    }
    // The broker process ends but its port is kept, so start() brings it back on the same address.
    broker->stop();
    // TCP clients are served meanwhile, without waiting on the broker.
    Client tcp(service->port());
    // Twenty requests about 100 ms apart, each answered within 2 s, while the service cannot reach
    // the broker.
    for (int i = 0; i < 20; ++i) {
        auto started = std::chrono::steady_clock::now();
        ASSERT_EQ(tcp.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E00,0426)");
        EXPECT_LT(std::chrono::steady_clock::now() - started, 2000ms);
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(service->log().find("trying again"), std::string::npos) << service->log();
    broker->start();
    ASSERT_TRUE(broker->ready());
    // A new watcher is needed: the earlier one's broker was stopped.
    Watcher watcher(broker->port());
    // Backoff is at most 4 s by now; the new broker is told "online" again.
    ASSERT_TRUE(watcher.wait_topic("kelm/bench7/status", "online", 0, 15000ms));
    std::size_t from = watcher.count();
    watcher.publish("kelm/bench7/request", "again KXR-01:GetFWVersion()");
    EXPECT_TRUE(
        watcher.wait_topic("kelm/bench7/reply", "again KXR-01:GetFWVersion(E00,0426)", from));
}

TEST_F(MqttBridge, OverTlsTheBrokersCertificateIsChecked) {
    const fs::path certs = dir / "certs";
    ASSERT_TRUE(make_certificates(certs));
    ASSERT_TRUE(make_certificates(dir / "other", "other"));  // a CA that signed nothing here
    broker = std::make_unique<Broker>(
        dir / "tls", "allow_anonymous true\ncafile " + (certs / "ca.crt").string() + "\ncertfile " +
                         (certs / "server.crt").string() + "\nkeyfile " +
                         (certs / "server.key").string() + "\n");
    ASSERT_TRUE(broker->ready());
    // The host is localhost because the certificate's name is checked; the broker listens on
    // 127.0.0.1.
    const std::string url = "mqtts://localhost:" + std::to_string(broker->port());
    // Signed by another CA: refused, said so, and TCP clients are served.
    start_service(
        1, {{"KELM_MQTT_URL", url}, {"KELM_MQTT_CA", (dir / "other" / "other.crt").string()}});
    EXPECT_TRUE(
        wait_for([&] { return service->log().find("not reached") != std::string::npos; }, 8000ms))
        << service->log();
    EXPECT_EQ(service->log().find("MQTT connected"), std::string::npos);
    Client tcp(service->port());
    EXPECT_EQ(tcp.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E00,0426)");

    // Its own CA, and the host name looked up: connected, and serving.
    service.reset();
    simulators.clear();
    start_service(1, {{"KELM_MQTT_URL", url}, {"KELM_MQTT_CA", (certs / "ca.crt").string()}});
    // The watcher trusts the same CA and connects by name.
    Watcher watcher(broker->port(), "kelm/#", (certs / "ca.crt").string());
    ASSERT_TRUE(watcher.wait_topic("kelm/bench7/status", "online")) << service->log();
    std::size_t from = watcher.count();
    watcher.publish("kelm/bench7/request", "t1 KXR-01:GetFWVersion()");
    EXPECT_TRUE(watcher.wait_topic("kelm/bench7/reply", "t1 KXR-01:GetFWVersion(E00,0426)", from));
}

TEST_F(MqttBridge, APasswordFromItsFileIsUsedAndNeverLogged) {
    const std::string password = "Pa55-word-never-logged";
    fs::create_directories(dir);
    const fs::path passwords = dir / "broker_passwords";
    // Creates the broker's password file with user lab and this password.
    ASSERT_EQ(std::system(("mosquitto_passwd -c -b " + passwords.string() + " lab " + password +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    broker = std::make_unique<Broker>(
        dir / "locked", "allow_anonymous false\npassword_file " + passwords.string() + "\n");
    ASSERT_TRUE(broker->ready());
    const fs::path password_file = dir / "password";
    // The service reads the password from this file, never from its environment.
    std::ofstream(password_file) << password << "\n";
    start_service(1,
                  {{"KELM_MQTT_USER", "lab"}, {"KELM_MQTT_PASSWORD_FILE", password_file.string()}});
    EXPECT_TRUE(wait_for([&] { return service->log().find("MQTT connected") != std::string::npos; },
                         8000ms))
        << service->log();
    // Neither the service's log nor its console output may contain the password.
    EXPECT_EQ(service->log().find(password), std::string::npos);
    EXPECT_EQ(service->console().find(password), std::string::npos);

    // A wrong password is refused and said so; TCP clients are still served.
    std::ofstream(password_file) << "wrong\n";
    service.reset();
    simulators.clear();
    start_service(1,
                  {{"KELM_MQTT_USER", "lab"}, {"KELM_MQTT_PASSWORD_FILE", password_file.string()}});
    EXPECT_TRUE(
        wait_for([&] { return service->log().find("refused") != std::string::npos; }, 8000ms))
        << service->log();
    Client tcp(service->port());
    EXPECT_EQ(tcp.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E00,0426)");
}

}  // namespace
}  // namespace kelm::e2e
