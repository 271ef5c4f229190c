// kqr_tool autotune on the real path: the kqr_sim program on a pty, the
// host's serial port and the wall clock (the simulator runs 100 times real
// time, so a run takes a few seconds).

#include <gtest/gtest.h>

#include <sstream>

#include "sim_program.h"
#include "utility/tool/tool.h"

namespace kqr {
namespace {

TEST(AutotunePty, TunesAChannelOfTheSimulatorProgram) {
    SimProgram sim({"--quiet", "--speed", "100"});
    ASSERT_FALSE(sim.path().empty());
    std::ostringstream out, err;
    tool::Environment env{nullptr, nullptr, &out, &err};
    ASSERT_EQ(tool::run_tool({"--port", sim.path(), "autotune", "--channels", "2"}, env), 0)
        << err.str();
    EXPECT_NE(out.str().find("ch2_status: 5\n"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("ch2_kp: "), std::string::npos);
    EXPECT_NE(err.str().find("100% Auto Tune Stopped."), std::string::npos) << err.str();
}

}  // namespace
}  // namespace kqr
