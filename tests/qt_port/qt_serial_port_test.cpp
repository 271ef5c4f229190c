// The Qt serial port against a pseudo-terminal: the same path the utility takes
// to a real controller, with the test holding the far end.

#include <fcntl.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include "link/link.h"
#include "utility/app/qt_serial_port.h"

namespace kqr {
namespace {

// Opens a pseudo-terminal in raw mode, so bytes pass with no echo or CR/LF translation. On failure
// path_ stays empty, which each test checks first. Both ends stay open until the pair is
// destroyed.
class PtyPair {
  public:
    PtyPair() {
        char name[128];
        termios raw{};
        cfmakeraw(&raw);
        if (openpty(&master_, &slave_, name, &raw, nullptr) == 0) path_ = name;
    }
    ~PtyPair() {
        if (master_ >= 0) ::close(master_);
        if (slave_ >= 0) ::close(slave_);
    }
    const std::string& path() const { return path_; }
    int master() const { return master_; }

  private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

// Polls up to 200 times, sleeping 5 ms whenever a read yields nothing, and stops once want bytes
// have arrived. The result may be short, and the caller's comparison then shows it.
std::string read_master(int fd, std::size_t want) {
    std::string text;
    for (int i = 0; i < 200 && text.size() < want; ++i) {
        char buffer[256];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            text.append(buffer, static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
}

TEST(QtSerialPort, OpensAPtyAndMovesBytesBothWays) {
    PtyPair pty;
    ASSERT_FALSE(pty.path().empty());
    // Non-blocking, so read_master's reads return at once and its sleep paces the loop.
    fcntl(pty.master(), F_SETFL, O_NONBLOCK);
    QtSerialPort port;
    ASSERT_TRUE(port.open(pty.path())) << port.last_failure().reason;
    // A second open on an open port succeeds whatever the name.
    EXPECT_TRUE(port.open("/dev/does-not-matter")) << "an open port stays open";

    std::uint8_t buffer[500];
    EXPECT_EQ(port.read(buffer, sizeof buffer), 0) << "nothing arrived, returns at once";

    const std::string request = ":(010400020001)\r\n";
    EXPECT_EQ(port.write(reinterpret_cast<const std::uint8_t*>(request.data()),
                         static_cast<int>(request.size())),
              static_cast<int>(request.size()));
    EXPECT_EQ(read_master(pty.master(), request.size()), request);

    const std::string answer = ":(0104022103)\r\n";
    ASSERT_EQ(::write(pty.master(), answer.data(), answer.size()),
              static_cast<ssize_t>(answer.size()));
    std::string got;
    // Up to 100 reads, 2 ms apart, gather the answer, which may arrive in pieces.
    for (int i = 0; i < 100 && got.size() < answer.size(); ++i) {
        const int n = port.read(buffer, sizeof buffer);
        got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
        if (n == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_EQ(got, answer);

    port.close();
    EXPECT_FALSE(port.is_open());
    // After close, read and write move nothing and return 0.
    EXPECT_EQ(port.read(buffer, sizeof buffer), 0);
    EXPECT_EQ(port.write(buffer, 1), 0);
}

TEST(QtSerialPort, RefusesAMissingDeviceWithAReason) {
    QtSerialPort port;
    EXPECT_FALSE(port.open("/dev/kqr-no-such-port"));
    EXPECT_FALSE(port.is_open());
    EXPECT_FALSE(port.last_failure().reason.empty());
    EXPECT_EQ(port.last_failure().device, "/dev/kqr-no-such-port");
}

// A transaction over the pty, answered by a thread that plays the controller.
TEST(QtSerialPort, LinkReadOverPty) {
    PtyPair pty;
    ASSERT_FALSE(pty.path().empty());
    QtSerialPort port;
    ASSERT_TRUE(port.open(pty.path()));
    SystemClock clock;
    Link link(port, clock);

    // The request is 17 bytes. The thread answers only that exact frame, so any other request gets
    // no reply.
    std::thread controller([fd = pty.master()] {
        const std::string request = read_master(fd, 17);
        if (request == ":(010400020001)\r\n") {
            const std::string answer = ":(0104022103)\r\n";
            (void)!::write(fd, answer.data(), answer.size());
        }
    });
    std::uint16_t version = 0;
    EXPECT_EQ(link.modbus_read(1, 0x00, 0x02, 1, &version), 1);
    // The answer's data bytes 21 03 come back as 0x0321, first byte low.
    EXPECT_EQ(version, 0x0321);
    controller.join();
}

}  // namespace
}  // namespace kqr

#include <QCoreApplication>

// QSerialPort wants an application object on the thread that uses it.
int main(int argc, char** argv) {
    // The application object lives for the whole run, so every test's port finds it.
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
