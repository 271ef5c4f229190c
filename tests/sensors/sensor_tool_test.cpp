// kqr_tool sensor: the NTC fit from a seven-point table, and one type moved
// between the in-process simulated controller and a ".SEN" file.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "link/register_map.h"
#include "sim/bus.h"
#include "utility/models/sensor_math.h"
#include "utility/tool/tool.h"

namespace kqr::tool {
namespace {

namespace fs = std::filesystem;

// Holds the exit status of one tool run and the text it wrote to its output and error streams.
struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// One simulated controller on an in-process bus. Members are built in declaration order, so the
// controller, port and clock all refer to the bus built first. The folder is named after the
// running test so tests never share files. The destructor passes an error_code, so cleanup cannot
// throw.
struct ToolRig {
    sim::Bus bus;
    sim::Controller& controller = bus.add(sim::ControllerConfig{});
    sim::InProcessPort port{bus};
    sim::SimClock clock{bus};
    fs::path folder = fs::temp_directory_path() /
                      ("kqr_sensor_tool_" +
                       std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));

    ToolRig() { fs::create_directories(folder); }
    ~ToolRig() {
        std::error_code ec;
        fs::remove_all(folder, ec);
    }

    // Runs the tool inside this process with the rig's port and clock, capturing both streams in
    // strings instead of starting a child process.
    ToolRun run(const std::vector<std::string>& argv) {
        std::ostringstream out, err;
        Environment env{&port, &clock, &out, &err};
        const int code = run_tool(argv, env);
        return {code, out.str(), err.str()};
    }
    // Parameter k of a type is a float in two 16-bit registers, starting 16 registers into the
    // type's block. For k = 1 that is offset + 18. Ten significant digits let tests compare values
    // as text.
    std::string parameter_text(int type, int k) {
        const reg::Address a = reg::analog_sensor_type(type);
        std::ostringstream text;
        text.precision(10);
        text << controller.reg_f32(a.segment, a.offset + 16 + 2 * k);
        return text.str();
    }
};

// Adding a newline in front lets the first line match. Requiring one after keeps "p1: 32654" from
// matching a longer number. A last line without a trailing newline never matches.
bool has_line(const std::string& out, const std::string& line) {
    return ("\n" + out).find("\n" + line + "\n") != std::string::npos;
}

// A seven-point table of temperature and resistance pairs. p1 and p2 are expected to repeat the 0
// °C and 40 °C resistances.
TEST(SensorTool, FitPrintsTheTwelveParametersAndTheWorstDifference) {
    ToolRig rig;
    const ToolRun run = rig.run({"sensor", "fit", "-40", "332094", "-20", "97070", "0", "32654",
                                 "25", "10000", "40", "5326", "70", "1752", "100", "680.3"});
    ASSERT_EQ(run.code, 0) << run.err;
    EXPECT_TRUE(has_line(run.out, "p0: 3"));
    EXPECT_TRUE(has_line(run.out, "p1: 32654"));
    EXPECT_TRUE(has_line(run.out, "p2: 5326"));
    EXPECT_NE(run.out.find("p11: "), std::string::npos);
    const std::size_t at = run.out.find("worst_difference_c: ");
    ASSERT_NE(at, std::string::npos);
    // Adding 20 skips the 20 characters of "worst_difference_c: ".
    EXPECT_LT(std::stod(run.out.substr(at + 20)), 0.02);
    // Fitting touches no controller, so the error stream stays empty.
    EXPECT_TRUE(run.err.empty()) << "no controller was needed: " << run.err;
}

// Covers three outcomes. A table with seven equal resistances has no solution and exits 1. A short
// table, a word where a number belongs, or an unknown subcommand is a usage error and exits 2.
TEST(SensorTool, FitRefusesATableWithoutSolutionAndBadWords) {
    ToolRig rig;
    const ToolRun flat = rig.run({"sensor", "fit", "-40", "1", "-20", "1", "0", "1", "25", "1",
                                  "40", "1", "70", "1", "100", "1"});
    EXPECT_EQ(flat.code, 1);
    EXPECT_NE(flat.err.find("Points 1 to 3 give no Steinhart-Hart solution"), std::string::npos)
        << flat.err;
    EXPECT_EQ(flat.out.find("p3"), std::string::npos) << "no NaN coefficients printed";

    const ToolRun short_table = rig.run({"sensor", "fit", "0", "1000"});
    EXPECT_EQ(short_table.code, 2);
    const ToolRun word = rig.run({"sensor", "fit", "-40", "x", "-20", "1", "0", "1", "25", "1",
                                  "40", "1", "70", "1", "100", "1"});
    EXPECT_EQ(word.code, 2);
    // "x" sits in the first resistance slot, which the error message calls R1.
    EXPECT_NE(word.err.find("R1 takes a number"), std::string::npos) << word.err;
    EXPECT_EQ(rig.run({"sensor", "bake"}).code, 2);
}

TEST(SensorTool, ExportThenImportMovesAType) {
    ToolRig rig;
    const std::string file = (rig.folder / "NTC 10K B3435.SEN").string();
    const ToolRun out = rig.run({"sensor", "export", "4", file});
    ASSERT_EQ(out.code, 0) << out.err;
    EXPECT_TRUE(has_line(out.out, "name: NTC 10K B3435"));
    EXPECT_NE(out.err.find("Type 4: Sensor NTC 10K B3435  stored at"), std::string::npos);
    ASSERT_TRUE(fs::exists(file));

    // Exporting over an existing file fails with exit 1 unless --yes is given. The following line
    // shows --yes succeeding.
    const ToolRun again = rig.run({"sensor", "export", "1", file});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("give --yes to overwrite"), std::string::npos) << again.err;
    EXPECT_EQ(rig.run({"--yes", "sensor", "export", "4", file}).code, 0);

    const ToolRun in = rig.run({"sensor", "import", file, "18"});
    ASSERT_EQ(in.code, 0) << in.err;
    EXPECT_TRUE(has_line(in.out, "type: 18"));
    EXPECT_TRUE(has_line(in.out, "name: NTC 10K B3435"));
    EXPECT_NE(in.err.find("Update 18 :NTC 10K B3435."), std::string::npos);
    // Register type indices start at 0, so type 18 is index 17. Parameter 1 of the imported type
    // must equal that of type 4, at index 3.
    EXPECT_EQ(rig.parameter_text(17, 0), "3");
    EXPECT_EQ(rig.parameter_text(17, 1), rig.parameter_text(3, 1));
}

// A file holding only "no" is refused with exit 1, with the page's warning as the only error line.
// The same file aimed at type 19 is a usage error instead, exit 2.
TEST(SensorTool, ImportRefusalsAndASilentController) {
    ToolRig rig;
    const std::string bad = (rig.folder / "bad.SEN").string();
    { std::ofstream(bad) << "no"; }
    const ToolRun refused = rig.run({"sensor", "import", bad, "3"});
    EXPECT_EQ(refused.code, 1);
    // The page's warning is the one error line, not repeated.
    EXPECT_EQ(refused.err, "kqr_tool: Warning: This is invalid sensor data file.\n");
    EXPECT_EQ(rig.run({"sensor", "import", bad, "19"}).code, 2);

    // With the controller silenced, export fails with exit 1 and no file is created.
    rig.controller.faults().silence = true;
    const ToolRun silent = rig.run({"sensor", "export", "1", (rig.folder / "x.SEN").string()});
    EXPECT_EQ(silent.code, 1);
    EXPECT_NE(silent.err.find("the controller did not answer"), std::string::npos);
    EXPECT_FALSE(fs::exists(rig.folder / "x.SEN"));
}

}  // namespace
}  // namespace kqr::tool
