// kqr_tool's channel commands (status, set, off, profile), the kqr_tool program
// against the kqr_sim program on a pty. What the controller holds afterwards is
// read back over the same pty and compared with the register map's words: mode
// codes 55A1 (voltage), 55B2 (temperature), 55C3 (profile), 55D4 (current), f32
// set points as two words low half first, the auto-off time in tenths plus one.

#include <gtest/gtest.h>

#include <QStringList>
#include <nlohmann/json.hpp>
#include <sstream>

#include "link/link.h"
#include "sim_program.h"
#include "utility/app/qt_serial_port.h"

namespace kqr {
namespace {

// A channel's registers 26..2F and its auto-off register (4B).
struct ChannelWords {
    // True only when both reads were answered; the words stay zero otherwise.
    bool answered = false;
    std::uint16_t r[10] = {};
    std::uint16_t auto_off = 0;
    // Indexed by register offset, so at(0x2D) is r[7]. The offset must lie within 0x26..0x2F.
    std::uint16_t at(int offset) const { return r[offset - 0x26]; }
};

ChannelWords read_channel(const std::string& device, int channel) {
    ChannelWords words;
    QtSerialPort port;
    if (!port.open(device)) return words;
    SystemClock clock;
    Link link(port, clock);
    // Channel n lives in segment 0x40 + n - 1, so CH 2 reads segment 0x41.
    const auto segment = static_cast<std::uint8_t>(0x40 + channel - 1);
    // The && skips the auto-off read when the first read got no answer.
    words.answered = link.modbus_read(1, segment, 0x26, 10, words.r) != 0 &&
                     link.modbus_read(1, segment, 0x4B, 1, &words.auto_off) != 0;
    port.close();
    return words;
}

TEST(ChannelCommandsPty, SetStatusOffAndProfilesWriteWhatTheMapSays) {
    SimProgram sim({"--quiet"});
    ASSERT_FALSE(sim.path().empty());
    const QString port = QString::fromStdString(sim.path());
    auto tool = [&](QStringList arguments) {
        // The two prepends run in reverse order, so the arguments begin "--port <path>".
        arguments.prepend(port);
        arguments.prepend("--port");
        return run_tool_program(arguments);
    };

    // An auto-off of 100 becomes 100 × 10 + 1 = 1001 in register 4B.
    ToolProcess run =
        tool({"set", "--channel", "2", "--temperature", "40", "--ramp", "2", "--auto-off", "100"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("ch2_mode: Constant Temperature\nch2_target: 40\nch2_ramp: 2\n"),
              std::string::npos)
        << run.out;
    ChannelWords ch2 = read_channel(sim.path(), 2);
    ASSERT_TRUE(ch2.answered);
    EXPECT_EQ(ch2.at(0x2D), 0x55B2);
    EXPECT_EQ(ch2.at(0x28), 0x0000);  // 40.0f = 42200000
    EXPECT_EQ(ch2.at(0x29), 0x4220);
    EXPECT_EQ(ch2.at(0x2A), 0x0000);  // 2.0f = 40000000
    EXPECT_EQ(ch2.at(0x2B), 0x4000);
    EXPECT_EQ(ch2.auto_off, 1001);

    // Another mode leaves the channel's other set points as they were.
    run = tool({"set", "--channel", "3", "--voltage", "1.5"});
    ASSERT_EQ(run.code, 0) << run.err;
    const ChannelWords ch3 = read_channel(sim.path(), 3);
    EXPECT_EQ(ch3.at(0x2D), 0x55A1);
    EXPECT_EQ(ch3.at(0x27), 0x3FC0);  // 1.5f = 3FC00000
    run = tool({"set", "--channel", "4", "--current", "0.5"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_EQ(read_channel(sim.path(), 4).at(0x2D), 0x55D4);
    // The current set point's high half is at 2F, as 0.5f's 3F00. Each read_channel opens the pty
    // anew.
    EXPECT_EQ(read_channel(sim.path(), 4).at(0x2F), 0x3F00);  // 0.5f = 3F000000

    // --watch 2: three objects a second apart, the channel heating towards 40 C.
    run = tool({"--json", "status", "--channel", "2", "--watch", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
    std::istringstream lines(run.out);
    std::vector<nlohmann::json> objects;
    // Each output line is parsed as its own JSON object; a line that is not JSON throws and fails
    // the test.
    for (std::string line; std::getline(lines, line);)
        objects.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(objects.size(), 3u) << run.out;
    for (const auto& object : objects) {
        EXPECT_EQ(object.at("ch2_mode"), "Constant Temperature");
        EXPECT_EQ(object.at("ch2_target"), 40);
        EXPECT_TRUE(object.at("ch2_temperature").is_number());
        EXPECT_TRUE(object.at("ch2_heatsink").is_number());
        // --channel 2 limits every object to ch2 keys.
        EXPECT_FALSE(object.contains("ch1_mode"));
    }
    EXPECT_GT(objects[2].at("ch2_temperature").get<double>(),
              objects[0].at("ch2_temperature").get<double>());

    run = tool({"off", "--channel", "2"});
    ASSERT_EQ(run.code, 0) << run.err;
    ch2 = read_channel(sim.path(), 2);
    // Off leaves the channel in voltage mode with a zero voltage set point in 26/27.
    EXPECT_EQ(ch2.at(0x2D), 0x55A1);
    EXPECT_EQ(ch2.at(0x26), 0x0000);
    EXPECT_EQ(ch2.at(0x27), 0x0000);

    run = tool({"profile", "start", "3", "--channels", "1,3"});
    ASSERT_EQ(run.code, 0) << run.err;
    for (int channel : {1, 3}) {
        const ChannelWords words = read_channel(sim.path(), channel);
        EXPECT_EQ(words.at(0x2D), 0x55C3) << channel;
        // Profile numbers are stored zero-based, so profile 3 reads as 2.
        EXPECT_EQ(words.at(0x2C), 2) << channel;  // profile 3
    }
    run = tool({"status"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("ch3_mode: Temperature Profile\nch3_target: 3\n"), std::string::npos)
        << run.out;
    // Without --channel, status reports channels up to CH 6.
    EXPECT_NE(run.out.find("ch6_mode: "), std::string::npos) << run.out;
    run = tool({"profile", "stop", "--channels", "1,3"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_NE(run.out.find("stopped: 3\n"), std::string::npos) << run.out;
}

// Usage errors print no results, exit 2, and write nothing.
TEST(ChannelCommandsPty, UsageErrorsWriteNothing) {
    SimProgram sim({"--quiet"});
    ASSERT_FALSE(sim.path().empty());
    const QString port = QString::fromStdString(sim.path());
    // Only channel 1 is read before and after, so only channel 1 is checked for writes.
    const ChannelWords before = read_channel(sim.path(), 1);
    ASSERT_TRUE(before.answered);
    const QStringList cases[] = {
        {"set", "--channel", "1"},
        {"set", "--channel", "7", "--voltage", "1"},
        {"set", "--channel", "1", "--voltage", "1", "--current", "1"},
        {"set", "--channel", "1", "--temperature", "1e39"},
        {"set", "--channel", "1", "--voltage", "1", "--ramp", "2"},
        {"set", "--channel", "1", "--voltage", "1", "--auto-off", "7000"},
        {"set", "--voltage", "1"},
        {"off"},
        {"status", "--watch", "0"},
        {"profile", "start", "17", "--channels", "1"},
        {"profile", "run", "--channels", "1"},
        {"profile", "stop"},
        {"--json", "set", "--channel", "1", "--voltage", "abc"},
    };
    // Taken by value so that the prepends leave the cases alone. The call text is built first, so
    // messages show the arguments without the port.
    for (QStringList arguments : cases) {
        const std::string call = arguments.join(' ').toStdString();
        arguments.prepend(port);
        arguments.prepend("--port");
        const ToolProcess run = run_tool_program(arguments);
        EXPECT_EQ(run.code, 2) << call << "\n" << run.err;
        EXPECT_EQ(run.out, "") << call;
    }
    const ChannelWords after = read_channel(sim.path(), 1);
    EXPECT_TRUE(std::equal(std::begin(before.r), std::end(before.r), std::begin(after.r)));
    EXPECT_EQ(after.auto_off, before.auto_off);
}

}  // namespace
}  // namespace kqr
