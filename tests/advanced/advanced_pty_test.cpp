// kqr_tool backup and restore over the real path: the Qt serial port against
// the kqr_sim program on a pty.

#include <gtest/gtest.h>

#include <sstream>

#include "advanced_fixture.h"
#include "sim_program.h"
#include "utility/pages/settings_backup.h"
#include "utility/tool/tool.h"

namespace kqr::test {
namespace {

int run_kqr_tool(const std::vector<std::string>& argv, std::string& err) {
    std::ostringstream out, errors;
    tool::Environment env{nullptr, nullptr, &out, &errors};
    const int code = tool::run_tool(argv, env);
    err = errors.str();
    return code;
}

TEST(AdvancedPty, BackupAndRestoreOverThePty) {
    SimProgram sim;
    ASSERT_FALSE(sim.path().empty());
    TempFolder folder("pty");
    const std::string file = folder.file("n1.KQR");
    std::string err;
    ASSERT_EQ(run_kqr_tool({"--port", sim.path(), "backup", file}, err), 0) << err;
    const auto bytes = read_bytes(file);
    ASSERT_EQ(bytes.size(), static_cast<std::size_t>(kSettingsFileBytes));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&bytes[17 * 256])),
              "KQR-6CH TEC Controller");

    ASSERT_EQ(run_kqr_tool({"--port", sim.path(), "--yes", "restore", file, "--no-backup"}, err), 0)
        << err;
    EXPECT_NE(err.find("system will restart now."), std::string::npos);
    // The controller answers again after its restart.
    ASSERT_EQ(run_kqr_tool({"--port", sim.path(), "scan"}, err), 0) << err;
}

}  // namespace
}  // namespace kqr::test
