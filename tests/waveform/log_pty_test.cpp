// The real path: kqr_tool log samples the kqr_sim program through a
// pseudo-terminal, is stopped as a bench script would stop it, and loses
// nothing; kqr_tool stability then reads the file it wrote.

#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

// Seconds of the day of a line start "HH:MM:SS,".
long line_seconds(const std::string& line) {
    return std::stol(line.substr(0, 2)) * 3600 + std::stol(line.substr(3, 2)) * 60 +
           std::stol(line.substr(6, 2));
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A stop request (SIGTERM, as a script or systemd stops a run) and a closed
// terminal (SIGHUP) both end the run with a complete file and exit 0.
TEST(LogPty, AStoppedRunKeepsEverySampleItTook) {
    for (const int signal : {SIGTERM, SIGHUP}) {
        SCOPED_TRACE("signal " + std::to_string(signal));
        SimProgram sim;
        ASSERT_FALSE(sim.path().empty());
        const fs::path folder = fs::temp_directory_path() / "kqr_log_pty";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path out = folder / "run.csv";

        QProcess tool;
        tool.start(KQR_TOOL_PROGRAM,
                   {"--port", QString::fromStdString(sim.path()), "log", "--seconds", "600",
                    "--out", QString::fromStdString(out.string())});
        ASSERT_TRUE(tool.waitForStarted(5000));
        QProcess::execute("sleep", {"3"});
        ::kill(static_cast<pid_t>(tool.processId()), signal);
        ASSERT_TRUE(tool.waitForFinished(10000));
        const std::string text = tool.readAllStandardOutput().toStdString();
        EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit) << "the signal did not kill it";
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
        EXPECT_EQ(result(figures, "skipped_lines"), "0") << "no line was cut short";
        EXPECT_NEAR(std::stod("0" + result(figures, "mean")), 25.0, 5.0) << figures;
        fs::remove_all(folder);
    }
}

// Every answer 75 ms late: a sample of about ten reads takes longer than the
// 500 ms between samples, yet the run lasts the time asked.
TEST(LogPty, ARunOnASlowLinkLastsTheTimeAsked) {
    SimProgram sim({"--quiet", "--node", "1", "--fault", "slow=75"});
    ASSERT_FALSE(sim.path().empty());
    const fs::path folder = fs::temp_directory_path() / "kqr_log_pty_slow";
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path out = folder / "run.csv";
    const long asked = 6;
    const ToolProcess run =
        run_tool_program({"--port", QString::fromStdString(sim.path()), "log", "--seconds",
                          QString::number(asked), "--out", QString::fromStdString(out.string())},
                         60000);
    ASSERT_EQ(run.code, 0) << run.err;
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_GE(lines.size(), 3u);
    long span = line_seconds(lines.back()) - line_seconds(lines[1]);
    if (span < 0) span += 24 * 3600;  // the run crossed midnight
    // The first sample is stamped when it is in; the last tick may take two samples.
    EXPECT_GE(span, asked - 3);
    EXPECT_LE(span, asked + 3) << lines.size() - 1 << " samples";
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kqr
