// kqr_tool autotune against the in-process simulated controller.

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "config_fixture.h"
#include "utility/tool/tool.h"

namespace kqr {
namespace {

namespace ch = reg::channel;

// Each test runs kqr_tool on the rig's port and simulated clock, so the tool talks to the
// in-process controller. out and err gather text across runs until they are cleared.
struct AutotuneCommand : testing::Test {
    test::Rig rig;
    std::ostringstream out, err;

    int run(std::vector<std::string> argv) {
        tool::Environment env{&rig.port, &rig.clock, &out, &err};
        return tool::run_tool(argv, env);
    }

    // The `name: value` lines of the output.
    std::map<std::string, std::string> results() const {
        std::map<std::string, std::string> map;
        std::istringstream lines(out.str());
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.find(": ");
            if (colon != std::string::npos) map[line.substr(0, colon)] = line.substr(colon + 2);
        }
        return map;
    }
};

TEST_F(AutotuneCommand, TunesTwoChannelsAndSavesThem) {
    // The chosen method is printed by name. Only the listed channels get result lines, so no ch2_
    // key appears.
    ASSERT_EQ(run({"autotune", "--channels", "1,3", "--method", "2", "--save"}), 0) << err.str();
    auto r = results();
    EXPECT_EQ(r["method"], "Standard (Middle)");
    EXPECT_EQ(r["saved"], "yes");
    EXPECT_EQ(r.count("ch2_kp"), 0u);
    for (int c : {0, 2}) {
        const std::string p = "ch" + std::to_string(c + 1) + "_";
        // The tool prints the bare status, where the page's cell reads " 5".
        EXPECT_EQ(r[p + "status"], "5");
        const double kp = std::stod(r[p + "kp"]), ku = std::stod(r[p + "ku"]);
        EXPECT_GT(ku, 0);
        // The printed values are text with limited digits, so the register comparison allows a
        // relative 0.1 percent.
        EXPECT_NEAR(rig.reg_f32(reg::kSegChannel + c, ch::kKp), kp, 1e-3 * kp);
        EXPECT_NEAR(rig.reg_f32(reg::kSegChannel + c, ch::kLastKu), ku, 1e-3 * ku);
        EXPECT_EQ(rig.stored(reg::kSegChannel + c, ch::kKp),
                  rig.reg(reg::kSegChannel + c, ch::kKp));
    }
    EXPECT_NE(err.str().find("New settings are stored to EEPROM."), std::string::npos);
    EXPECT_NE(err.str().find("Update CH1,CH3,"), std::string::npos);
    EXPECT_NE(err.str().find("Channel 1 "), std::string::npos) << "progress names the stage";
}

TEST_F(AutotuneCommand, WithoutSaveNothingIsStored) {
    const std::uint16_t kp_word = rig.reg(reg::kSegChannel, ch::kKp);
    // --json comes before the subcommand. Without --save the Kp register keeps the word it held
    // before the run.
    ASSERT_EQ(run({"--json", "autotune", "--channels", "1"}), 0) << err.str();
    EXPECT_EQ(rig.reg(reg::kSegChannel, ch::kKp), kp_word);
    EXPECT_EQ(out.str().front(), '{');
    EXPECT_NE(out.str().find("\"ch1_ku\":"), std::string::npos);
    EXPECT_NE(out.str().find("\"saved\":\"no\""), std::string::npos);
}

// Each call must be refused with exit code 2 and a usage line. The calls give no channels, a
// channel out of range, a channel that is not a number, method 5, and an unknown option.
TEST_F(AutotuneCommand, UsageErrors) {
    const std::vector<std::vector<std::string>> calls = {
        {"autotune"},
        {"autotune", "--channels", "7"},
        {"autotune", "--channels", "1,x"},
        {"autotune", "--channels", "1", "--method", "5"},
        {"autotune", "--channels", "1", "--fast"},
    };
    for (const auto& call : calls) {
        // err is cleared so each usage check sees only its own call.
        err.str("");
        EXPECT_EQ(run(call), 2) << call.back();
        EXPECT_NE(err.str().find("usage:"), std::string::npos) << err.str();
    }
    // Argument errors are caught before any request reaches the port.
    EXPECT_TRUE(rig.port.requests.empty());
}

TEST_F(AutotuneCommand, SilentControllerFailsWithItsMessage) {
    rig.controller.faults().silence = true;
    EXPECT_EQ(run({"autotune", "--channels", "1"}), 1);
    EXPECT_NE(err.str().find("Device no response, please make sure NODE ID is correct and device "
                             "is connected"),
              std::string::npos);
}

TEST_F(AutotuneCommand, ChannelThatCannotTuneIsAnErrorAndNothingIsSaved) {
    // CH2 controlled by D5, a port with no sensor: the controller ends its tuning with a failure.
    rig.controller.set_reg(reg::kSegChannel + 1, ch::kMainSensor, reg::kSensorCodeFirstDigital + 4);
    // The first register of digital record 4 marks D5 as not installed, so CH2's main sensor is
    // missing.
    rig.controller.set_reg(reg::kSegDigitalSensors, 4 * reg::kDigitalRecordRegisters,
                           reg::digital_sensor::kNotInstalled);
    const std::uint16_t kp_word = rig.reg(reg::kSegChannel, ch::kKp);
    // A channel that fails gives exit code 1. Even with --save, CH1's Kp is not written, though
    // its results are printed.
    EXPECT_EQ(run({"autotune", "--channels", "1,2", "--save"}), 1);
    EXPECT_NE(err.str().find("auto tune did not complete on CH2"), std::string::npos) << err.str();
    EXPECT_EQ(rig.reg(reg::kSegChannel, ch::kKp), kp_word);
    EXPECT_EQ(results()["ch1_status"], "5") << "results found before the failure are printed";
}

}  // namespace
}  // namespace kqr
