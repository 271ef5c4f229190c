/*
 * Tests scan_json's layout, ordering and escaping, along with json_quote, port_field and
 * parse_port_list. The port list is read from both environment-style and file-style text.
 * list_sysfs_ports runs over a sysfs-shaped tree built in a temporary directory. Log rotation and
 * pruning also run in such a directory. The TempDir fixture creates a fresh directory in SetUp and
 * removes it with everything inside in TearDown, so each test works on its own tree.
 */
#include <gtest/gtest.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>

#include "logging.h"
#include "port_listing.h"
#include "scan_json.h"

namespace kelm {
namespace {

TEST(ScanJson, SeparatorsOrderAndEscapes) {
    // An empty entry list still gives a JSON object.
    EXPECT_EQ(scan_json({}), "{}");
    // The fields come out as id, device, port, hw_version, fw_version, uuid and status. These
    // entries exercise quotes, backslashes, newlines and non-ASCII text.
    std::vector<ScanEntry> entries = {
        {"KXR-01", "KQR-6CH", "ttyACM0", "SN\"1", "0123", "N.A.", "Connected+2"},
        {"KXR-02",
         "Temp\xc2\xb0"
         "C \xf0\x9f\x98\x80",
         "pts/3", "N.A.", "N.A.", "a\\b\n", "Connected+2"},
    };
    EXPECT_EQ(scan_json(entries),
              "{\"KXR-01\": {\"device\": \"KQR-6CH\", \"port\": \"ttyACM0\", \"hw_version\": "
              "\"SN\\\"1\", "
              "\"fw_version\": \"0123\", \"uuid\": \"N.A.\", \"status\": \"Connected+2\"}, "
              "\"KXR-02\": {\"device\": \"Temp\\u00b0C \\ud83d\\ude00\", \"port\": \"pts/3\", "
              "\"hw_version\": \"N.A.\", \"fw_version\": \"N.A.\", \"uuid\": \"a\\\\b\\n\", "
              "\"status\": \"Connected+2\"}}");
}

// A repeated id keeps the position of its first entry and takes the values of its last.
TEST(ScanJson, RepeatedIdKeepsFirstPlaceAndLastValues) {
    std::vector<ScanEntry> entries = {{"KXR-01", "A", "p", "h", "f", "u", "s"},
                                      {"KXR-02", "B", "p", "h", "f", "u", "s"},
                                      {"KXR-01", "C", "p", "h", "f", "u", "s"}};
    auto json = scan_json(entries);
    EXPECT_LT(json.find("KXR-01"), json.find("KXR-02"));
    EXPECT_NE(json.find("\"device\": \"C\""), std::string::npos);
    EXPECT_EQ(json.find("\"device\": \"A\""), std::string::npos);
}

TEST(ScanJson, InvalidUtf8BecomesReplacementCharacter) {
    EXPECT_EQ(json_quote("a\xff"
                         "b"),
              "\"a\\ufffdb\"");
    EXPECT_EQ(json_quote("\x01"), "\"\\u0001\"");
}

TEST(ScanJson, PortField) {
    // Direct children of /dev lose the prefix. Deeper ones give only the first component, so
    // /dev/pts/3 becomes pts. Paths outside /dev are kept whole.
    EXPECT_EQ(port_field("/dev/ttyACM0"), "ttyACM0");
    EXPECT_EQ(port_field("/dev/pts/3"), "pts");
    EXPECT_EQ(port_field("/tmp/sim0"), "/tmp/sim0");
}

TEST(PortListing, EnvironmentEntries) {
    // Entries are separated by ";" and empty ones are skipped. Each entry is path=hwid, and the
    // serial is taken from SER= inside the hwid.
    auto ports =
        parse_port_list("/dev/pts/3=USB VID:PID=0483:5740 SER=AB12;;/tmp/x=USB VID:PID=B001:1182");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].device, "/dev/pts/3");
    EXPECT_EQ(ports[0].hwid, "USB VID:PID=0483:5740 SER=AB12");
    EXPECT_EQ(ports[0].serial_number, "AB12");
    EXPECT_EQ(ports[1].device, "/tmp/x");
}

// A ports file: one entry a line, written by hand.
TEST(PortListing, LinesOfAFile) {
    // Newlines and ";" both separate entries. CR and surrounding spaces are trimmed. Lines without
    // "=" or with an empty path are skipped, which leaves three ports.
    auto ports = parse_port_list(
        "/dev/pts/3=USB VID:PID=0483:5740 SER=AB12\r\n\n  /tmp/y=USB VID:PID=0A71:0300  \n"
        "no equals sign\n=no path;/tmp/z=x");
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].serial_number, "AB12");
    EXPECT_EQ(ports[0].hwid, "USB VID:PID=0483:5740 SER=AB12");
    EXPECT_EQ(ports[1].device, "/tmp/y");
    EXPECT_EQ(ports[1].hwid, "USB VID:PID=0A71:0300");
    EXPECT_EQ(ports[2].device, "/tmp/z");
}

class TempDir : public ::testing::Test {
  protected:
    // mkdtemp fills in the XXXXXX of the local array. dir copies the result before the array goes
    // out of scope.
    void SetUp() override {
        char pattern[] = "/tmp/kelm_test_XXXXXX";
        dir = mkdtemp(pattern);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    void write(const std::filesystem::path& file, const std::string& text) {
        // Parent directories are created first, so nested sysfs files can be written with one
        // call.
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << text;
    }
    std::filesystem::path dir;
};

using SysfsListing = TempDir;

TEST_F(SysfsListing, UsbIdsComeFromTheParentDevice) {
    // The USB ids sit on the device directory, while ttyACM0's device link points at its interface
    // child. The listing must climb to the parent for the ids and take LOCATION from the interface
    // name.
    auto usb = dir / "devices" / "usb1" / "1-1";
    write(usb / "idVendor", "0483\n");
    write(usb / "idProduct", "5740\n");
    write(usb / "serial", "206F3A\n");
    std::filesystem::create_directories(usb / "1-1:1.0" / "tty");
    std::filesystem::create_directories(dir / "class" / "tty" / "ttyACM0");
    std::filesystem::create_directory_symlink(usb / "1-1:1.0",
                                              dir / "class" / "tty" / "ttyACM0" / "device");
    // A tty entry without a device link is not listed.
    std::filesystem::create_directories(dir / "class" / "tty" / "tty1");  // no device: skipped
    auto ports = list_sysfs_ports(dir.string());
    ASSERT_EQ(ports.size(), 1u);
    EXPECT_EQ(ports[0].device, "/dev/ttyACM0");
    EXPECT_EQ(ports[0].hwid, "USB VID:PID=0483:5740 SER=206F3A LOCATION=1-1:1.0");
    EXPECT_EQ(ports[0].serial_number, "206F3A");
}

using RotatedLogs = TempDir;

TEST_F(RotatedLogs, FileFromAnEarlierDayTurnsOverAtTheFirstLine) {
    auto file = dir / "log.txt";
    write(file, "old line\n");
    // The file's modification time is set two days back. The rotated name is built from that local
    // date.
    auto two_days_ago = std::chrono::system_clock::now() - std::chrono::hours(48);
    std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(two_days_ago));
    std::time_t then = std::chrono::system_clock::to_time_t(two_days_ago);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", std::localtime(&then));

    // The first line logged after setup moves the old file aside and starts a new log.txt.
    setup_logging(file.string(), false);
    unit_logger("kelm_manager")->info("first line of today");
    unit_logger("kelm_manager")->flush();
    // Other tests log through the default logger: give them one back.
    spdlog::drop_all();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>(
        "test", std::make_shared<spdlog::sinks::stderr_sink_mt>()));

    std::ifstream rotated(dir / (std::string("log.txt.") + date));
    std::string old;
    std::getline(rotated, old);
    EXPECT_EQ(old, "old line");
    std::ifstream current(file);
    std::string line;
    std::getline(current, line);
    // A line must have the form: timestamp with milliseconds after a comma, unit name, colon,
    // message.
    EXPECT_TRUE(std::regex_match(
        line,
        std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} kelm_manager: first line of today)")))
        << line;
}

TEST_F(RotatedLogs, SevenNewestAreKept) {
    // There are nine dated rotations. Pruning to 7 removes the two oldest by name and leaves the
    // current file and a non-date suffix alone.
    for (int day = 1; day <= 9; ++day)
        write(dir / ("log.txt.2024-01-0" + std::to_string(day)), "x");
    write(dir / "log.txt", "current");
    write(dir / "log.txt.old", "not ours");
    prune_rotated_logs((dir / "log.txt").string(), 7);
    EXPECT_FALSE(std::filesystem::exists(dir / "log.txt.2024-01-01"));
    EXPECT_FALSE(std::filesystem::exists(dir / "log.txt.2024-01-02"));
    EXPECT_TRUE(std::filesystem::exists(dir / "log.txt.2024-01-03"));
    EXPECT_TRUE(std::filesystem::exists(dir / "log.txt.2024-01-09"));
    EXPECT_TRUE(std::filesystem::exists(dir / "log.txt"));
    EXPECT_TRUE(std::filesystem::exists(dir / "log.txt.old"));
}

}  // namespace
}  // namespace kelm
