// kqr_tool log and stability against the in-process simulator.

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "utility/tool/tool.h"
#include "waveform_rig.h"

namespace kqr::test {
namespace {

// Exit code and the two captured streams of one run_tool call; tests print err beside a failed
// code check, so the tool's own message explains the failure.
struct ToolRun {
    int code;
    std::string out;
    std::string err;
};

// The simulator's clock that sends the process one signal once it reads
// raise_at_ms or later, as a user or a service manager would mid-run.
class SignallingClock : public Clock {
  public:
    // Wraps the simulator clock of the same bus, so sleeping advances bus time and now_ms reads
    // it. Both calls run check, so the signal goes out at the first clock use at or after
    // raise_at_ms, not exactly at it.
    explicit SignallingClock(sim::Bus& bus) : clock_(bus) {}
    // Cleared back to 0 when it is raised, which lets a test see afterwards that the signal really
    // went out.
    int signal = 0;  // 0: none
    std::uint64_t raise_at_ms = 0;

    void sleep_ms(int ms) override {
        clock_.sleep_ms(ms);
        check();
    }
    std::uint64_t now_ms() override {
        check();
        return clock_.now_ms();
    }

  private:
    // std::exchange clears signal before the raise, so the signal is sent once even though the
    // tool keeps calling the clock afterwards.
    void check() {
        if (signal == 0 || clock_.now_ms() < raise_at_ms) return;
        std::raise(std::exchange(signal, 0));
    }
    sim::SimClock clock_;
};

// The port and the clock take bus by reference in their initialisers, so bus must stay the first
// member. One rig keeps its bus, clock and folder across several run calls, so simulated time and
// files carry over between them.
struct ToolRig {
    sim::Bus bus;
    sim::InProcessPort port{bus};
    SignallingClock clock{bus};
    TestFolder folder;

    // One controller with the default configuration, reached by the tests as controller(0).
    ToolRig() { bus.add(sim::ControllerConfig{}); }

    // Each call gets fresh streams, so out and err hold only this run's text, while the port and
    // the clock are shared between runs.
    ToolRun run(const std::vector<std::string>& argv) {
        std::ostringstream out, err;
        tool::Environment env{&port, &clock, &out, &err};
        const int code = tool::run_tool(argv, env);
        return {code, out.str(), err.str()};
    }
};

// The value of a `name: value` result line.
std::string result(const std::string& out, const std::string& name) {
    // The first match is taken. Example: out "samples: 130\nwaveform_file: x\n" with name
    // "samples" gives at 0, begin 9 and the text "130"; a name that is not there gives an empty
    // string.
    const std::size_t at = out.find(name + ": ");
    if (at == std::string::npos) return "";
    const std::size_t begin = at + name.size() + 2;
    // Without a trailing newline, find gives npos and substr takes the rest of the text.
    return out.substr(begin, out.find('\n', begin) - begin);
}

// At two samples a second, 65 s give 130 samples: a header and 130 lines in the log, and in the
// summary a header plus two band lines for the 120-sample block and two for the 10 left over.
TEST(LogCommand, LogsLikeThePageAndLosesNothingAtTheEnd) {
    ToolRig rig;
    const std::string out = rig.folder.path() + "run.csv";
    const ToolRun r = rig.run({"log", "--seconds", "65", "--out", out});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(result(r.out, "samples"), "130");
    EXPECT_EQ(result(r.out, "waveform_file"), out);
    const std::vector<std::string> lines = file_lines(out);
    ASSERT_EQ(lines.size(), 131u) << "every sample, the last partial block included";
    // Only the first 36 characters are compared: the six channel names and the start of the next
    // column.
    EXPECT_EQ(lines[0].substr(0, 36), "Time,CH 1,CH 2,CH 3,CH 4,CH 5,CH 6,T");
    const std::vector<std::string> summary = file_lines(rig.folder.path() + "Summary_run.csv");
    EXPECT_EQ(summary.size(), 5u) << "header, one whole block and the partial one";

    // Without --yes an existing output is refused with code 1 before anything is written, so the
    // 131 lines stay.
    const ToolRun again = rig.run({"log", "--seconds", "5", "--out", out});
    EXPECT_EQ(again.code, 1);
    EXPECT_NE(again.err.find("exists; give --yes to replace it"), std::string::npos) << again.err;
    EXPECT_EQ(file_lines(out).size(), 131u) << "the earlier log is untouched";
    // --yes goes before the command; 5 s give 10 samples and the header, 11 lines.
    const ToolRun replace = rig.run({"--yes", "log", "--seconds", "5", "--out", out});
    EXPECT_EQ(replace.code, 0) << replace.err;
    EXPECT_EQ(file_lines(out).size(), 11u);
}

TEST(LogCommand, AControllerThatStopsAnsweringEndsTheRunWithAnError) {
    ToolRig rig;
    // Silenced before the run, so not even the first sample is answered and the message counts 0.
    rig.bus.controller(0).faults().silence = true;
    const std::string out = rig.folder.path() + "run.csv";
    const ToolRun r = rig.run({"log", "--seconds", "20", "--out", out});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("stopped answering after 0 samples"), std::string::npos) << r.err;
}

// Seconds of the day of a line start "HH:MM:SS,".
long line_seconds(const std::string& line) {
    return std::stol(line.substr(0, 2)) * 3600 + std::stol(line.substr(3, 2)) * 60 +
           std::stol(line.substr(6, 2));
}

TEST(LogCommand, ASlowLinkLogsForTheTimeAskedNotForTheSamplesOfIt) {
    ToolRig rig;
    // Every answer 80 ms late: a sample of about ten reads takes longer than
    // the 500 ms between samples.
    rig.bus.controller(0).faults().slow_ms = 80;
    const std::string out = rig.folder.path() + "run.csv";
    const long asked = 20;
    // Read on the rig's clock, the same simulated time the tool sleeps on; signal is 0 here, so
    // the check does nothing.
    const std::uint64_t begin = rig.clock.now_ms();
    const ToolRun r = rig.run({"log", "--seconds", std::to_string(asked), "--out", out});
    // Simulated seconds the run took, late answers included.
    const double ran = static_cast<double>(rig.clock.now_ms() - begin) / 1000;
    ASSERT_EQ(r.code, 0) << r.err;
    // No tick begins after the time asked; the one in hand may take two samples.
    EXPECT_GE(ran, asked);
    EXPECT_LE(ran, asked + 4.0);

    const std::vector<std::string> lines = file_lines(out);
    ASSERT_GE(lines.size(), 3u);
    // lines[1] is the first sample, since lines[0] is the header.
    long span = line_seconds(lines.back()) - line_seconds(lines[1]);
    if (span < 0) span += 24 * 3600;  // the run crossed midnight
    // Stamps are whole seconds, so the span matches the time asked only to within a few seconds.
    EXPECT_GE(span, asked - 3) << "the samples cover the time asked";
    EXPECT_LE(span, asked + 3);
    // The reported count must equal the data lines, so every sample taken was written.
    EXPECT_EQ(result(r.out, "samples"), std::to_string(lines.size() - 1));
}

TEST(LogCommand, ASignalEndsTheRunWithEverySampleWritten) {
    // Each signal gets its own rig, so time, files and counts start over. The test process
    // outlives each raise only if the signal is handled during the run, because the default action
    // of all three ends the process.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        ToolRig rig;
        // After 70 s: one whole block of 120 samples and a part of the next.
        rig.clock.raise_at_ms = rig.clock.now_ms() + 70000;
        rig.clock.signal = signal;
        const std::string out = rig.folder.path() + "run.csv";
        const ToolRun r = rig.run({"log", "--seconds", "600", "--out", out});
        ASSERT_EQ(r.code, 0) << "signal " << signal << ": " << r.err;
        EXPECT_EQ(rig.clock.signal, 0) << "signal " << signal << " was sent";
        // The "0" prefix turns a missing samples line into 0 instead of an exception from stol.
        const long samples = std::stol("0" + result(r.out, "samples"));
        // 70 s at two samples a second is 140; the margin allows for the tick in progress when the
        // signal arrives.
        EXPECT_NEAR(samples, 140, 2) << "signal " << signal;
        const std::string text = file_text(out);
        const std::vector<std::string> lines = file_lines(out);
        EXPECT_EQ(static_cast<long>(lines.size()), samples + 1) << "signal " << signal;
        // The file ends in CR LF, so the run did not stop partway through a line.
        EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << "the last line is whole";
        // A data line is the time and 27 values, each followed by a comma, so 28 commas mark a
        // full line.
        EXPECT_EQ(std::count(lines.back().begin(), lines.back().end(), ','), 28);
        EXPECT_EQ(file_lines(rig.folder.path() + "Summary_run.csv").size(), 5u)
            << "signal " << signal << ": header, the whole block's bands and the last part's";
    }
}

// Each bad output must be refused with code 1 and a one-line message, with no request sent to the
// controller.
TEST(LogCommand, AnOutputThatCannotBeWrittenFailsBeforeTheRun) {
    ToolRig rig;
    struct Case {
        std::string out;
        const char* says;
    };
    const Case cases[] = {
        {rig.folder.path() + "missing/run.csv", "does not exist"},
        {rig.folder.path() + "missing/deeper/run.csv", "does not exist"},
        {rig.folder.path(), "cannot write"},  // a folder, not a file
    };
    // --yes takes the refusal to replace an existing path out of the way, so the folder case
    // reaches the write check.
    for (const Case& c : cases) {
        const ToolRun r = rig.run({"--yes", "log", "--seconds", "600", "--out", c.out});
        EXPECT_EQ(r.code, 1) << c.out;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
        // All cases share one bus, so a count of 0 after each case shows that none of them sent
        // anything.
        EXPECT_EQ(rig.bus.lines_received(), 0u) << "nothing was sent: " << c.out;
    }
    // Refusing the deeper path must not have created missing/ on the way.
    EXPECT_FALSE(std::filesystem::exists(rig.folder.path() + "missing"));
}

void write_file(const std::string& path, const std::string& text) {
    // Binary mode keeps the "\r\n" endings byte for byte on every platform.
    std::ofstream(path, std::ios::binary) << text;
}

TEST(StabilityCommand, FiguresOfAWaveformFile) {
    ToolRig rig;
    const std::string path = rig.folder.path() + "wave.csv";
    std::string text = "Time,CH 1,CH 2,CH 3,CH 4,CH 5,CH 6,A1,A2,A3,A4,A5,A6,A7,Ambient,V(1)\r\n";
    for (int i = 0; i < 200; ++i)  // 80 old samples at 50 fall outside the last minute
        text += "10:00:00," +
                std::string(i < 80  ? " 50.0000,"
                            : i % 2 ? " 22.0000,"
                                    : " 20.0000,") +
                "  1.0000,  1.0000,  1.0000,  1.0000,  1.0000,  5.0000,  5.0000,  5.0000,  5.0000,"
                "  5.0000,  5.0000,  5.0000, 25.0000,  0.1000,\r\n";
    text += "10:01:40, 20.00";  // cut short by a crash
    write_file(path, text);
    // --minutes 1 is 120 samples at 500 ms. Every line has the same stamp, so the window can only
    // come from counting samples back from the newest, which leaves out the 80 samples at 50. "CH
    // 1_T" is reported as the column "CH 1".
    const ToolRun r = rig.run({"stability", path, "--channel", "CH 1_T", "--minutes", "1"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(result(r.out, "channel"), "CH 1");
    EXPECT_EQ(result(r.out, "samples"), "120");
    // The 120 values alternate 20 and 22, starting with 20 at i = 80. That gives mean 21,
    // population deviation 1 and stability 3, three times the deviation.
    EXPECT_EQ(std::stod(result(r.out, "mean")), 21.0);
    EXPECT_EQ(std::stod(result(r.out, "standard_deviation")), 1.0);
    EXPECT_EQ(std::stod(result(r.out, "stability")), 3.0);
    EXPECT_EQ(std::stod(result(r.out, "ambient_average")), 25.0);
    // Only the short last line is skipped; the header is not counted.
    EXPECT_EQ(result(r.out, "skipped_lines"), "1");
}

TEST(StabilityCommand, TheAmbientAverageOfSeventyTwoHoursLiesWithinItsRange) {
    ToolRig rig;
    const std::string path = rig.folder.path() + "long.csv";
    // 72 × 3600 × 2 = 518400 samples.
    const int samples = 72 * 3600 * 2;  // the logging period is 500 ms
    std::string text = "Time,CH 1,Ambient\r\n";
    text.reserve(static_cast<std::size_t>(samples) * 28);
    static const char* const kAmbient[] = {" 25.3600,", " 25.3700,", " 25.3800,"};
    for (int i = 0; i < samples; ++i) {
        char time[16];
        // Example: i = 7321 gives hour 7321/7200 = 1, minute 7321/120 % 60 = 1 and second 7321/2 %
        // 60 = 0, so "01:01:00,"; hours wrap past 24.
        std::snprintf(time, sizeof time, "%02d:%02d:%02d,", i / 7200 % 24, i / 120 % 60,
                      i / 2 % 60);
        text += time;
        text += " 30.0000,";
        text += kAmbient[i % 3];
        text += "\r\n";
    }
    write_file(path, text);
    // 4320 minutes is 72 hours, so every sample falls in the window.
    const ToolRun r = rig.run({"stability", path, "--channel", "CH 1", "--minutes", "4320"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(result(r.out, "samples"), std::to_string(samples));
    const double average = std::stod(result(r.out, "ambient_average"));
    EXPECT_GE(average, 25.36);
    EXPECT_LE(average, 25.38);
    // The three ambient values repeat evenly, so the exact average is 25.37. The range checks
    // catch a sum that drifted outside the values' own range.
    EXPECT_NEAR(average, 25.37, 1e-4);
}

TEST(StabilityCommand, ASourceFollowsItsColumnAcrossANewHeader) {
    ToolRig rig;
    const std::string path = rig.folder.path() + "wave.csv";
    // A1 is the third column here and the fourth after the second header, which swaps it with
    // T_MCU.
    std::string text = "Time,CH 1,A1,T_MCU,Ambient\r\n";
    for (int i = 0; i < 10; ++i) text += "10:00:00, 1.0, 30.0, 99.0, 25.0,\r\n";
    text += "Time,CH 1,T_MCU,A1,Ambient\r\n";
    for (int i = 0; i < 10; ++i) text += "10:00:05, 1.0, 99.0, 32.0, 25.0,\r\n";
    write_file(path, text);
    // --json goes before the command, and the figures come out as "name":value pairs.
    const ToolRun r = rig.run({"--json", "stability", path, "--channel", "A1"});
    ASSERT_EQ(r.code, 0) << r.err;
    // Following the column gives (10 × 30 + 10 × 32) / 20 = 31; keeping the first column index
    // would pick up 99 in the last ten lines.
    EXPECT_NE(r.out.find("\"mean\":31"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"samples\":20"), std::string::npos) << r.out;
}

// Usage mistakes give code 2; a file that cannot be opened, is not a waveform CSV or has no
// samples of the channel gives code 1.
TEST(StabilityCommand, WrongCallsAndFiles) {
    ToolRig rig;
    const std::string good = rig.folder.path() + "wave.csv";
    // One header and one sample, enough that the usage cases fail only on their arguments.
    write_file(good, "Time,CH 1,Ambient\r\n10:00:00, 1.0, 25.0,\r\n");
    const std::string plain = rig.folder.path() + "notes.txt";
    write_file(plain, "hello\n");
    struct Case {
        std::vector<std::string> argv;
        int code;
        const char* says;
    };
    const Case cases[] = {
        {{"stability", good}, 2, "--channel"},
        {{"stability", "--channel", "CH 1"}, 2, "one FILE"},
        {{"stability", good, "--channel", "CH 1", "--minutes", "0"}, 2, "--minutes"},
        {{"stability", rig.folder.path() + "none.csv", "--channel", "CH 1"}, 1, "cannot open"},
        {{"stability", plain, "--channel", "CH 1"}, 1, "not a waveform CSV"},
        {{"stability", good, "--channel", "CH 9"}, 1, "no samples of \"CH 9\""},
        {{"log", "--seconds", "5"}, 2, "--out"},
        {{"log", "--seconds", "0", "--out", good}, 2, "--seconds"},
    };
    for (const Case& c : cases) {
        const ToolRun r = rig.run(c.argv);
        EXPECT_EQ(r.code, c.code) << c.argv[0] << " " << c.says << ": " << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace kqr::test
