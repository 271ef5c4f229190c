// kqr_tool fit-tec and fit-sample on settings and logs they cannot fit: ranges
// that hold nothing to search, fits that find nothing better than their start,
// and logs with numbers a float cannot hold. Each is refused with its reason,
// never a crash or a start value reported as a model.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "log_writer.h"
#include "utility/operations/models/sample_model_operations.h"
#include "utility/operations/models/tec_model_operations.h"
#include "utility/operations/ui_services.h"
#include "utility/tool/tool.h"

namespace kqr {
namespace {

using test::ChannelSample;
using test::LogWriter;

struct ToolRun {
    int code;
    std::string out, err;
};

// The fits read files only: no port is opened.
ToolRun run(const std::vector<std::string>& argv) {
    std::ostringstream out, err;
    tool::Environment env{nullptr, nullptr, &out, &err};
    const int code = tool::run_tool(argv, env);
    return {code, out.str(), err.str()};
}

std::string folder() {
    const auto dir = std::filesystem::temp_directory_path() / "kqr_fit_refusal";
    std::filesystem::create_directories(dir);
    return dir.string() + "/";
}

// A one-channel TEC log; `damage` replaces the plate of record `at` when set.
std::string tec_log(const std::string& name, const std::string& damage = "", int at = 60) {
    LogWriter w(folder() + name, 1, 0x01);
    const auto samples = test::tec_samples(test::TecTruth{}, 120, 0.5, 22.5f);
    for (int k = 0; k < 120; ++k) {
        if (k == at && !damage.empty()) {
            // Header is line 1: record k is line k + 2.
            w.raw("x01," + std::to_string(k) + "," + std::to_string(k * 0.5) +
                  ",1,2,0,0,3,4,1,-5," + damage + ",25,0,1,-5,25");
            continue;
        }
        w.line(k * 0.5, {samples[static_cast<std::size_t>(k)]});
    }
    w.write();
    return w.path();
}

std::string sample_log(const std::string& name, const std::string& damage = "", int at = 60) {
    LogWriter w(folder() + name, 1, 0x01);
    const auto samples = test::sample_samples(test::SampleTruth{}, 120, 0.5);
    for (int k = 0; k < 120; ++k) {
        if (k == at && !damage.empty()) {
            w.raw("x01," + std::to_string(k) + "," + std::to_string(k * 0.5) + ",30,30,0,0," +
                  damage + ",26,1,0,30,30,0,0,0,25");
            continue;
        }
        w.line(k * 0.5, {samples[static_cast<std::size_t>(k)]});
    }
    w.write();
    return w.path();
}

TEST(FitRefusal, RangesWithNothingToSearchAreUsageErrorsNamingTheRange) {
    const std::string tec = tec_log("ranges_tec.csv");
    const std::string sample = sample_log("ranges_sample.csv");
    struct Case {
        std::vector<std::string> argv;
        std::string says;
    } cases[] = {
        {{"fit-tec", tec, "--p1", "5:1"}, "P1 range 5:1 is reversed"},
        {{"fit-tec", tec, "--p4", "2:0.5"}, "P4 range 2:0.5 is reversed"},
        {{"fit-tec", tec, "--delay", "3:1"}, "Delay range 3:1 is reversed"},
        {{"fit-tec", tec, "--delay", "0:0"}, "Delay range 0:0 holds no delay but 0"},
        {{"fit-tec", tec, "--p2", "0:1e39"}, "P2 range 0:1e+39 is beyond"},
        {{"fit-sample", sample, "--r1", "10:5"}, "R1 range 10:5 is reversed"},
        {{"fit-sample", sample, "--c2", "1:0.5"}, "C2 range 1:0.5 is reversed"},
        {{"fit-sample", sample, "--delay", "2:-2"}, "Delay range 2:-2 is reversed"},
        {{"fit-sample", sample, "--r5", "-1e40:10"}, "R5 range -1e+40:10 is beyond"},
    };
    for (const Case& c : cases) {
        const ToolRun r = run(c.argv);
        EXPECT_EQ(r.code, 2) << c.says << "\n" << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << c.says;
    }
    // A single value is a fixed parameter, not an empty range.
    const ToolRun fixed = run({"fit-tec", tec, "--delay", "1.05:1.05", "--p1", "1.2:1.2"});
    EXPECT_EQ(fixed.code, 0) << fixed.err;
    EXPECT_NE(fixed.out.find("p1: 1.2\n"), std::string::npos) << fixed.out;
}

// The dialogs' operations refuse the same ranges before a fit starts.
TEST(FitRefusal, TheDialogsOperationsRefuseTheRangesToo) {
    std::ostringstream said;
    UnattendedUi ui(said);
    TecModelActions tec(ui, [] { return std::string(); });
    ASSERT_TRUE(tec.load(tec_log("dialog_tec.csv")));
    tec.values.fit.delay_min = 0;
    tec.values.fit.delay_max = 0;
    models::FitObserver go;
    EXPECT_FALSE(tec.calculate(go));
    EXPECT_FALSE(tec.has_result());
    EXPECT_EQ(tec.values.status, "Delay range 0:0 holds no delay but 0");

    SampleModelActions sample(ui, [] { return std::string(); });
    ASSERT_TRUE(sample.open_log(sample_log("dialog_sample.csv")));
    sample.values.fit.minimum[2] = 900;
    sample.values.fit.maximum[2] = 800;
    EXPECT_FALSE(sample.calculate(go));
    EXPECT_FALSE(sample.has_result());
    EXPECT_EQ(sample.values.status,
              "R3 range 900:800 is reversed: the minimum is above the maximum");
    EXPECT_EQ(ui.messages().back(), sample.values.status);
}

// A plate of 1.5 mg (a slip of units) leaves every set's error above the
// start: the start values are not a model.
TEST(FitRefusal, AFitThatBeatsNothingSaysNoModelFound) {
    const ToolRun tec = run(
        {"fit-tec", tec_log("slip_tec.csv"), "--delay", "1.05:1.05", "--plate-weight", "0.0015"});
    EXPECT_EQ(tec.code, 1) << tec.out;
    EXPECT_NE(tec.err.find("kqr_tool: no model found"), std::string::npos) << tec.err;
    EXPECT_EQ(tec.out.find("p1:"), std::string::npos) << tec.out;

    // Every range a single value: the only set is the start itself.
    const ToolRun sample =
        run({"fit-sample", sample_log("fixed_sample.csv"), "--r1", "40:40", "--r2", "2000:2000",
             "--r3", "800:800", "--r4", "60:60", "--r5", "1500:1500", "--c2", "0.5:0.5"});
    EXPECT_EQ(sample.code, 1) << sample.out;
    EXPECT_NE(sample.err.find("kqr_tool: no model found"), std::string::npos) << sample.err;
}

TEST(FitRefusal, ALogWithANumberBeyondFloatIsRefusedNamingItsLine) {
    struct Case {
        std::string command, log;
    } cases[] = {
        {"fit-tec", tec_log("huge_tec.csv", "1e39", 40)},
        {"fit-tec", tec_log("negative_tec.csv", "-4e38", 70)},
        {"fit-sample", sample_log("huge_sample.csv", "1e39", 40)},
        {"fit-sample", sample_log("overflow_sample.csv", "1e400", 70)},
    };
    for (const Case& c : cases) {
        const ToolRun r = run({"--json", c.command, c.log});
        const std::string line = c.log.find("huge") != std::string::npos ? "42" : "72";
        EXPECT_EQ(r.code, 1) << c.log << "\n" << r.out;
        EXPECT_NE(r.err.find("Line " + line + " of the log holds a number too large"),
                  std::string::npos)
            << c.log << "\n"
            << r.err;
        EXPECT_EQ(r.out.find("nan"), std::string::npos) << r.out;
    }
    // The largest float itself is a number the fits can take.
    EXPECT_EQ(run({"fit-sample", sample_log("edge_sample.csv", "3.4e38", 40)}).err.find("Line "),
              std::string::npos);
}

}  // namespace
}  // namespace kqr
