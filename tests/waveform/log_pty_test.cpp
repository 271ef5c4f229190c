// The real path: kqr_tool log samples the kqr_sim program through a
// pseudo-terminal, is stopped as a bench script would stop it, and loses
// nothing; kqr_tool stability then reads the file it wrote.

#include <gtest/gtest.h>

#include <QProcess>
#include <filesystem>
#include <fstream>
#include <string>

#include "sim_program.h"

namespace kqr {
namespace {

namespace fs = std::filesystem;

std::string result(const std::string& out, const std::string& name) {
    const std::size_t at = out.find(name + ": ");
    if (at == std::string::npos) return "";
    const std::size_t begin = at + name.size() + 2;
    return out.substr(begin, out.find('\n', begin) - begin);
}

long line_count(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    long n = 0;
    while (std::getline(in, line)) ++n;
    return n;
}

TEST(LogPty, AStoppedRunKeepsEverySampleItTook) {
    SimProgram sim;
    ASSERT_FALSE(sim.path().empty());
    const fs::path folder = fs::temp_directory_path() / "kqr_log_pty";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path out = folder / "run.csv";

    QProcess tool;
    tool.start(KQR_TOOL_PROGRAM, {"--port", QString::fromStdString(sim.path()), "log", "--seconds",
                                  "600", "--out", QString::fromStdString(out.string())});
    ASSERT_TRUE(tool.waitForStarted(5000));
    QProcess::execute("sleep", {"3"});
    tool.terminate();  // SIGTERM, as a script or systemd stops a run
    ASSERT_TRUE(tool.waitForFinished(10000));
    const std::string text = tool.readAllStandardOutput().toStdString();
    EXPECT_EQ(tool.exitCode(), 0) << tool.readAllStandardError().toStdString();
    const long samples = std::stol("0" + result(text, "samples"));
    EXPECT_GE(samples, 4) << text;
    EXPECT_EQ(line_count(out), samples + 1) << "header and every sample";
    EXPECT_EQ(line_count(folder / "Summary_run.csv"), 3) << "header and the band lines";

    QProcess stability;
    stability.start(KQR_TOOL_PROGRAM,
                    {"stability", QString::fromStdString(out.string()), "--channel", "CH 1"});
    ASSERT_TRUE(stability.waitForFinished(10000));
    const std::string figures = stability.readAllStandardOutput().toStdString();
    EXPECT_EQ(stability.exitCode(), 0) << stability.readAllStandardError().toStdString();
    EXPECT_EQ(result(figures, "samples"), std::to_string(samples));
    EXPECT_NEAR(std::stod("0" + result(figures, "mean")), 25.0, 5.0) << figures;
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kqr
