// The real serial line over a pseudo-terminal: exclusive open, partial lines
// at the time limit, the asynchronous reader, and detect_port.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "ZarnixLib/KQR.h"
#include "ZarnixLib/driver_models.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;

class Pty : public ::testing::Test {
  protected:
    void SetUp() override {
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ::grantpt(master);
        ::unlockpt(master);
        path = ::ptsname(master);
    }
    void TearDown() override {
        if (master >= 0) ::close(master);
    }
    void device_writes(const std::string& text) {
        ASSERT_EQ(::write(master, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    std::string device_reads() {
        char buffer[256];
        ssize_t n = ::read(master, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
    boost::asio::io_context io;
    int master = -1;
    std::string path;
};

TEST_F(Pty, ReceiveGivesLinesAndPartialLinesAtTheLimit) {
    AsioSerialLine line(io.get_executor(), path);
    device_writes("first\r\nsec");
    EXPECT_EQ(line.receive(500ms), "first\r\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(line.receive(200ms), "sec");  // no line feed: what came, at the limit
    EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
    EXPECT_EQ(line.receive(50ms), "");
    EXPECT_EQ(line.write("héllo\n", 500ms), 7u);  // all encoded bytes count as sent
    EXPECT_EQ(device_reads(), "héllo\n");
}

TEST_F(Pty, SecondOpenOfAHeldPortFails) {
    AsioSerialLine first(io.get_executor(), path);
    EXPECT_THROW(AsioSerialLine(io.get_executor(), path), std::system_error);
    KQR driver(path, asio_serial_opener(io.get_executor()));
    EXPECT_FALSE(driver.connection());
    EXPECT_FALSE(driver.connected);
    EXPECT_FALSE(driver.transmit("x\n"));  // "Serial port is not open."
    driver.release_port();
    driver.release_port();  // twice is harmless
}

TEST_F(Pty, AsyncReaderAndBlockingReaderShareThePendingBytes) {
    auto line = std::make_shared<AsioSerialLine>(io.get_executor(), path);
    device_writes("one\ntwo\nthr");
    EXPECT_EQ(line->receive(200ms), "one\n");
    std::vector<std::string> lines;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            lines.push_back(co_await line->read_line());
            lines.push_back(co_await line->read_line());
        },
        boost::asio::detached);
    io.run_for(100ms);
    device_writes("ee\n");
    io.run_for(200ms);
    EXPECT_EQ(lines, (std::vector<std::string>{"two\n", "three\n"}));
}

TEST_F(Pty, AsyncReaderFailsWhenThePortGoesAway) {
    auto line = std::make_shared<AsioSerialLine>(io.get_executor(), path);
    std::string error;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            try {
                co_await line->read_line();
            } catch (const std::exception& e) {
                error = e.what();
            }
        },
        boost::asio::detached);
    io.run_for(50ms);
    ::close(master);
    master = -1;
    io.run_for(500ms);
    EXPECT_FALSE(error.empty());
}

TEST(DetectPort, LastMatchingPortWins) {
    KQR driver(std::string("/dev/none"), nullptr);  // no opener: stays closed
    driver.detect_port({{"/dev/ttyACM0", "USB VID:PID=0483:5740 SER=A", "A"},
                        {"/dev/ttyACM1", "USB VID:PID=0A71:0300 SER=B", "B"},
                        {"/dev/ttyACM2", "usb vid:pid=0483:5740 ser=c", "c"}});
    EXPECT_EQ(driver.identity.port, "/dev/ttyACM2");
    EXPECT_EQ(driver.identity.uuid, "c");
    driver.detect_port({{"/dev/ttyUSB0", "USB VID:PID=1234:5678", ""}});
    EXPECT_EQ(driver.identity.port, "/dev/ttyACM2");
}

// A port's model by its vendor and product id as a pair; a bus board's by the
// model it reports, the bus's own when none fits. The driver made answers
// with the model's name.
TEST(DriverModels, PortsAndBoardsGetTheirModels) {
    const struct {
        const char* hwid;
        const char* model;  // none: the port is not taken
    } ports[] = {
        {"USB VID:PID=0483:5740 SER=A LOCATION=1-1:1.0", "KQR"},
        {"usb vid:pid=0a71:0300", "DLQ"},
        {"USB VID:PID=0A71:0500 SER=J", "JND"},
        {"USB VID:PID=B001:1182 SER=Z", "HXR"},  // the probe of a bus, not one of its boards
        {"USB VID:PID=0483:0300", nullptr},      // a maker's id with another maker's product
        {"USB VID:PID=1234:5740", nullptr},
        {"n/a", nullptr},
    };
    for (const auto& c : ports) {
        const DriverModel* model = model_of_port(c.hwid);
        ASSERT_EQ(model != nullptr, c.model != nullptr) << c.hwid;
        if (!model) continue;
        EXPECT_EQ(model->model, c.model) << c.hwid;
        EXPECT_EQ(model->make("/dev/none", nullptr, nullptr)->get_module_name(), c.model);
    }
    EXPECT_TRUE(model_of_port("USB VID:PID=B001:1182")->bus);
    const struct {
        const char* reported;
        const char* model;
        bool composite;
    } boards[] = {{"ZOK-MAIN", "ZOK", true}, {"HXR-100", "HXR", false}, {"WIB-2", "WIB", false},
                  {"KQR-LED", "KQR", false}, {"DLQ", "HXR", false},     {"", "HXR", false}};
    for (const auto& c : boards) {
        EXPECT_EQ(model_of_board(c.reported).model, c.model) << c.reported;
        EXPECT_EQ(model_of_board(c.reported).composite, c.composite) << c.reported;
    }
}

}  // namespace
}  // namespace kelm
