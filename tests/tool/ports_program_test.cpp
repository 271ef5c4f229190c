// kqr_tool ports as a program on whatever host runs the tests: there may be no
// serial port at all, or a few. Either way the listing and --port N agree.

#include <gtest/gtest.h>

#include <QStringList>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "sim_program.h"

namespace kqr {
namespace {

TEST(PortsProgram, ListsTheHostsPortsAsPortNumbersThem) {
    const ToolProcess run = run_tool_program({"ports"});
    ASSERT_EQ(run.code, 0) << run.err;
    const std::regex line_form(
        "([0-9]+): (/[^ ]+) by_id=([^ ]*) usb_id=([0-9a-fA-F]{4}:[0-9a-fA-F]{4})? serial=.* "
        "manufacturer=.* product=.*");
    std::vector<std::string> devices;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, line_form)) << line;
        EXPECT_EQ(m[1], std::to_string(devices.size() + 1)) << line;
        devices.push_back(m[2]);
    }
    EXPECT_EQ(run.err, devices.empty() ? "kqr_tool: no serial ports found\n" : "");

    const ToolProcess json = run_tool_program({"--json", "ports"});
    ASSERT_EQ(json.code, 0) << json.err;
    const nlohmann::json object = nlohmann::json::parse(json.out);
    ASSERT_EQ(object.size(), devices.size()) << json.out;
    for (std::size_t i = 0; i < devices.size(); ++i)
        EXPECT_EQ(object.at(std::to_string(i + 1)).at("device"), devices[i]);

    // --port counts the same list: one past its end is no port.
    const std::string past = std::to_string(devices.size() + 1);
    const ToolProcess beyond = run_tool_program({"--port", QString::fromStdString(past), "status"});
    EXPECT_EQ(beyond.code, 1);
    EXPECT_NE(beyond.err.find("there is no serial port number " + past + " (" +
                              std::to_string(devices.size()) + " found)"),
              std::string::npos)
        << beyond.err;

    const ToolProcess help = run_tool_program({"ports", "--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_EQ(help.out.rfind("usage: kqr_tool [global options] ports\n", 0), 0u) << help.out;
}

}  // namespace
}  // namespace kqr
