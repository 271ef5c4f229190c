#include <gtest/gtest.h>

#include <sys/un.h>

#include <cstdio>
#include <regex>

#include "e2e_harness.h"

namespace kelm::e2e {
namespace {

// The service started with a ports file in a folder of its own.
class PortsFile : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelm_hotplug_XXXXXX";
        dir = mkdtemp(pattern);
        ports = dir / "ports";
    }
    void TearDown() override {
        if (!getenv("KELM_KEEP")) fs::remove_all(dir);
    }
    // The whole file at once, as an editor saves it.
    void write_ports(const std::string& text) {
        std::ofstream(dir / "ports.new") << text;
        fs::rename(dir / "ports.new", ports);
    }
    static std::string controller(const std::string& path, const std::string& serial) {
        return path + "=USB VID:PID=0483:5740 SER=" + serial + "\n";
    }
    std::string scan(Client& client) { return client.request("ScanForDevices()").value_or(""); }

    fs::path dir;
    fs::path ports;
};

TEST_F(PortsFile, ModulesAreFoundAsTheirPortsAreListedAndSilentPortsAreAskedOnce) {
    Service service(dir, Service::PortsText{}, {{"KELM_SERIAL_PORTS_FILE", ports.string()}});
    ASSERT_TRUE(service.ready()) << service.console();
    Client client(service.port());
    EXPECT_EQ(scan(client), "{}");
    const std::string missing = "Ports file " + ports.string() + ": No such file or directory";
    EXPECT_TRUE(wait_for([&] { return count_of(service.log(), missing) == 1; })) << service.log();

    // Plugged in: listed in the file while the service runs.
    Simulator first(dir, 1, "first");
    std::ofstream(ports, std::ios::app) << controller(first.path(), "HOT1");
    const auto plugged = std::chrono::steady_clock::now();
    ASSERT_TRUE(
        wait_for([&] { return scan(client).find("\"KXR-01\"") != std::string::npos; }, 15000ms))
        << service.log();
    std::printf("module served %lld ms after its port was listed\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - plugged)
                                           .count()));
    EXPECT_EQ(
        client.request("KXR-01:GetFWVersion()").value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
        0u);

    // A port nobody answers on is asked once, not at every look.
    SilentPort silent;
    std::ofstream(ports, std::ios::app) << controller(silent.path(), "SILENT");
    const std::string no_reply = "SER=SILENT] connected without reply.";
    ASSERT_TRUE(wait_for([&] { return count_of(service.log(), no_reply) == 1; }, 15000ms))
        << service.log();
    EXPECT_GT(silent.drain(), 0u);
    std::this_thread::sleep_for(3500ms);  // about three looks; fewer on a loaded machine
    EXPECT_EQ(silent.drain(), 0u);
    EXPECT_EQ(count_of(service.log(), no_reply), 1u);
    EXPECT_EQ(count_of(service.log(), missing), 1u);  // logged when it changed, not every look
    EXPECT_EQ(count_of(service.log(), "Ports file " + ports.string() + " is read."), 1u);

    // Both entries taken out; the look that finds the second controller saw them gone.
    Simulator second(dir, 2, "second");
    write_ports(controller(second.path(), "HOT2"));
    ASSERT_TRUE(
        wait_for([&] { return scan(client).find("\"KXR-02\"") != std::string::npos; }, 15000ms))
        << service.log();
    // Back again: the silent port is asked again, the registered module is not
    // registered a second time.
    write_ports(controller(second.path(), "HOT2") + controller(first.path(), "HOT1") +
                controller(silent.path(), "SILENT"));
    ASSERT_TRUE(wait_for([&] { return count_of(service.log(), no_reply) == 2; }, 15000ms))
        << service.log();
    EXPECT_GT(silent.drain(), 0u);
    const std::string log = service.log();
    EXPECT_EQ(count_of(log, "KXR-01 [USB VID:PID=0483:5740 SER=HOT1] connected."), 1u) << log;
    EXPECT_EQ(count_of(log, "KXR-02 [USB VID:PID=0483:5740 SER=HOT2] connected."), 1u) << log;
    EXPECT_EQ(count_of(log, "Discovery ended: 0 modules registered."), 1u) << log;
    const std::string listed = scan(client);
    EXPECT_EQ(count_of(listed, "\"KXR-"), 2u) << listed;
    EXPECT_EQ(
        client.request("KXR-01:GetFWVersion()").value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
        0u);
}

// A second controller that answers as the same node is refused, not listed
// under an id requests could never reach.
TEST_F(PortsFile, ModuleWithAnIdAlreadyServedIsNotRegistered) {
    Simulator first(dir, 1, "first"), twin(dir, 1, "twin");
    write_ports(controller(first.path(), "A"));
    Service service(dir, Service::PortsText{}, {{"KELM_SERIAL_PORTS_FILE", ports.string()}});
    ASSERT_TRUE(service.ready()) << service.console();
    write_ports(controller(first.path(), "A") + controller(twin.path(), "B"));
    const std::string refused = "Device [USB VID:PID=0483:5740 SER=B] answers as KXR-01";
    ASSERT_TRUE(wait_for([&] { return service.log().find(refused) != std::string::npos; }, 15000ms))
        << service.log();
    Client client(service.port());
    const std::string listed = scan(client);
    EXPECT_EQ(count_of(listed, "\"KXR-"), 1u) << listed;
    EXPECT_EQ(
        client.request("KXR-01:GetFWVersion()").value_or("").rfind("KXR-01:GetFWVersion(E00,", 0),
        0u);
}

// systemd's side of Type=notify: a datagram socket the test binds itself.
class NotifySocket {
  public:
    // A path, or an abstract name when it starts with '@'.
    explicit NotifySocket(const std::string& name) : name_(name) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        name.copy(address.sun_path, sizeof address.sun_path - 1);
        if (name[0] == '@') address.sun_path[0] = '\0';
        const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~NotifySocket() { ::close(fd_); }
    bool bound() const { return bound_; }
    const std::string& name() const { return name_; }
    // The next message, empty when none came within the limit.
    std::string receive(std::chrono::milliseconds limit) {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return {};
        char message[1024];
        ssize_t n = ::recv(fd_, message, sizeof message, 0);
        return n > 0 ? std::string(message, static_cast<std::size_t>(n)) : std::string();
    }

  private:
    std::string name_;
    int fd_ = -1;
    bool bound_ = false;
};

TEST_F(PortsFile, ReadinessIsToldOnceThePortAcceptsAndStoppingAtTheEnd) {
    const std::string abstract = "@kelm_notify_" + std::to_string(::getpid());
    for (const std::string& name : {(dir / "notify").string(), abstract}) {
        SCOPED_TRACE(name);
        NotifySocket manager(name);
        ASSERT_TRUE(manager.bound());
        const unsigned short port = free_port();
        Process service({KELM_MANAGER_PATH},
                        {{"KELM_HOME", dir.string()},
                         {"KELM_PORT", std::to_string(port)},
                         {"KELM_SERIAL_PORTS_ONLY", "1"},
                         {"NOTIFY_SOCKET", name}},
                        dir / "out");
        const std::string ready = manager.receive(10000ms);
        // Told only once clients can connect.
        Client client(port);
        EXPECT_TRUE(client.connected());
        EXPECT_TRUE(std::regex_search(ready, std::regex("(^|\n)READY=1(\n|$)"))) << ready;
        EXPECT_NE(ready.find("STATUS=Serving on 127.0.0.1:" + std::to_string(port)),
                  std::string::npos)
            << ready;
        service.signal(SIGTERM);
        EXPECT_EQ(manager.receive(10000ms), "STOPPING=1");
        EXPECT_EQ(service.wait(), 0);
    }
}

}  // namespace
}  // namespace kelm::e2e
