// The real path: kqr_tool log samples the kqr_sim program through a
// pseudo-terminal, is stopped as a bench script would stop it, and loses
// nothing; kqr_tool stability then reads the file it wrote.

#include <gtest/gtest.h>

#include <signal.h>

#include <QProcess>
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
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

// The comma-separated fields of a log line, without their padding.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    std::istringstream in(line);
    while (std::getline(in, field, ',')) {
        const auto first = field.find_first_not_of(" \r");
        const auto last = field.find_last_not_of(" \r");
        fields.push_back(first == std::string::npos ? "" : field.substr(first, last - first + 1));
    }
    return fields;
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

// Answers later than a read waits (100 ms), or junk before the lines: every
// sample's values stay in their columns. Idle at 25 C, each channel and the group
// average read about 25, the group's uniformity a few tenths at most; an answer
// handed to the wrong read would put a temperature in the uniformity column or a
// uniformity in a temperature column.
TEST(LogPty, ValuesStayInTheirColumnsOnASlowOrNoisyLine) {
    for (const char* fault : {"slow=1000", "garbage=0.3"}) {
        SimProgram sim({"--quiet", "--node", "1", "--speed", "10", "--fault", fault});
        ASSERT_FALSE(sim.path().empty());
        const fs::path folder = fs::temp_directory_path() / "kqr_log_pty_columns";
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path out = folder / "run.csv";
        const ToolProcess run =
            run_tool_program({"--port", QString::fromStdString(sim.path()), "log", "--seconds", "8",
                              "--out", QString::fromStdString(out.string())},
                             60000);
        ASSERT_EQ(run.code, 0) << fault << ": " << run.err;
        const std::vector<std::string> lines = lines_of(out);
        ASSERT_GE(lines.size(), 3u) << fault;
        const std::vector<std::string> head = fields_of(lines[0]);
        const auto column = [&](const std::string& name) {
            return std::find(head.begin(), head.end(), name) - head.begin();
        };
        const long uniformity = column("Group_uniformity"), average = column("Group_AVG");
        ASSERT_LT(uniformity, static_cast<long>(head.size()));
        for (std::size_t i = 1; i < lines.size(); ++i) {
            const std::vector<std::string> f = fields_of(lines[i]);
            ASSERT_GT(f.size(), static_cast<std::size_t>(uniformity)) << lines[i];
            for (long c = 1; c <= 6; ++c)
                EXPECT_NEAR(std::stod(f[c]), 25.0, 1.0)
                    << fault << ": CH " << c << " in " << lines[i];
            EXPECT_NEAR(std::stod(f[average]), 25.0, 1.0) << fault << ": " << lines[i];
            EXPECT_LT(std::stod(f[uniformity]), 1.0) << fault << ": " << lines[i];
        }
        fs::remove_all(folder);
    }
}

}  // namespace
}  // namespace kqr
