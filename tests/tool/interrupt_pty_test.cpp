// kqr_tool's jobs that start something on the controller, interrupted by a
// signal while it runs: the real kqr_tool program against the kqr_sim program
// on a pty. The tool stops what it started, says so and exits 1; read back over
// the same pty afterwards, the controller is idle. A status watch, which
// starts nothing, ends with the rounds it printed.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "link/link.h"
#include "link/register_map.h"
#include "sim_program.h"
#include "utility/app/qt_serial_port.h"

namespace kqr {
namespace {

struct Interrupted {
    int code = -1;
    std::string out, err;
};

// Starts the tool, sends `signal` once what it printed on `channel` says
// `marker` (by default any progress: the job is under way on the controller)
// and waits for its end.
Interrupted interrupt_tool(const QStringList& arguments, int signal,
                           const QByteArray& marker = "% ",
                           QProcess::ProcessChannel channel = QProcess::StandardError) {
    QProcess tool;
    tool.setReadChannel(channel);
    tool.start(KQR_TOOL_PROGRAM, arguments);
    Interrupted result;
    if (!tool.waitForStarted(5000)) return result;
    QByteArray seen;
    while (!seen.contains(marker) && tool.waitForReadyRead(10000)) seen += tool.readAll();
    if (!seen.contains(marker)) {
        tool.kill();
        tool.waitForFinished(3000);
        result.err = seen.toStdString();
        return result;
    }
    ::kill(static_cast<pid_t>(tool.processId()), signal);
    if (!tool.waitForFinished(60000)) {
        tool.kill();
        tool.waitForFinished(3000);
        return result;
    }
    result.code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
    const bool on_err = channel == QProcess::StandardError;
    result.out = ((on_err ? QByteArray() : seen) + tool.readAllStandardOutput()).toStdString();
    result.err = ((on_err ? seen : QByteArray()) + tool.readAllStandardError()).toStdString();
    return result;
}

// What the controller is doing, read over the pty once the tool has let go.
struct ControllerState {
    bool answered = false;
    std::uint16_t tune_command = 0xFFFF;  // 0F:20
    std::uint16_t push_control = 0xFFFF;  // 0F:2E
    int pushed_lines = -1;                // push lines that came within a second
};

ControllerState read_state(const std::string& device) {
    ControllerState state;
    QtSerialPort port;
    if (!port.open(device)) return state;
    SystemClock clock;
    Link link(port, clock);
    state.answered = link.modbus_read(1, reg::kAutoTuneCommand.segment,
                                      reg::kAutoTuneCommand.offset, 1, &state.tune_command) != 0 &&
                     link.modbus_read(1, reg::kPushControl.segment, reg::kPushControl.offset, 1,
                                      &state.push_control) != 0;
    // Lines already on their way when the tool stopped are not counted.
    for (int ms = 0; ms < 300; ms += 50) {
        clock.sleep_ms(50);
        link.pump_receive();
    }
    const int before = link.pending_push_count();
    for (int ms = 0; ms < 1000; ms += 50) {
        clock.sleep_ms(50);
        link.pump_receive();
    }
    state.pushed_lines = link.pending_push_count() - before;
    port.close();
    return state;
}

TEST(InterruptPty, AJobStoppedBySignalLeavesTheControllerIdle) {
    SimProgram sim({"--quiet"});
    ASSERT_FALSE(sim.path().empty());
    const QString port = QString::fromStdString(sim.path());
    const std::string log =
        (std::filesystem::temp_directory_path() / "kqr_interrupted_push.csv").string();
    struct Case {
        QStringList arguments;
        int signal;
        std::string says;
    } cases[] = {
        {{"--port", port, "autotune", "--channels", "2,5"},
         SIGINT,
         "kqr_tool: SIGINT: auto tune stopped on CH2 CH5"},
        {{"--port", port, "autotune", "--channels", "1"},
         SIGHUP,
         "kqr_tool: SIGHUP: auto tune stopped on CH1"},
        {{"--port", port, "--yes", "push-log", "--items", "ch1,ch3", "--seconds", "600", "--out",
          QString::fromStdString(log)},
         SIGTERM,
         "kqr_tool: SIGTERM: push data logging stopped; the lines so far are in " + log},
        {{"--port", port, "--yes", "push-log", "--items", "ch2", "--seconds", "600", "--out",
          QString::fromStdString(log)},
         SIGINT,
         "kqr_tool: SIGINT: push data logging stopped"},
    };
    for (const Case& c : cases) {
        const std::string job = c.arguments.join(' ').toStdString();
        const Interrupted run = interrupt_tool(c.arguments, c.signal);
        EXPECT_EQ(run.code, 1) << job << "\n" << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << job << "\n" << run.err;
        const ControllerState state = read_state(sim.path());
        ASSERT_TRUE(state.answered) << job;
        EXPECT_EQ(state.tune_command, 0) << job;
        EXPECT_EQ(state.push_control, 0) << job;
        EXPECT_EQ(state.pushed_lines, 0) << job;
    }
    // The push log keeps what came before the signal.
    EXPECT_GT(std::filesystem::file_size(log), 0u);
}

// status --watch only reads, so a signal ends it after the round in hand:
// the rounds so far printed whole, exit 0, as log ends.
TEST(InterruptPty, ASignalEndsAStatusWatchWithTheRoundsSoFar) {
    SimProgram sim({"--quiet"});
    ASSERT_FALSE(sim.path().empty());
    const QString port = QString::fromStdString(sim.path());
    struct Case {
        QStringList arguments;
        int signal;
        QByteArray second_round;  // on stdout once the second round is printed
    } cases[] = {
        {{"--port", port, "--json", "status", "--watch", "30"}, SIGINT, "}\n{"},
        {{"--port", port, "status", "--channel", "3", "--watch", "30"}, SIGTERM, "\nch3_mode: "},
    };
    for (const Case& c : cases) {
        const std::string job = c.arguments.join(' ').toStdString();
        QElapsedTimer timer;
        timer.start();
        const Interrupted run =
            interrupt_tool(c.arguments, c.signal, c.second_round, QProcess::StandardOutput);
        // Far short of the 30 s asked, however loaded the machine.
        EXPECT_LT(timer.elapsed(), 20000) << job;
        EXPECT_EQ(run.code, 0) << job << "\n" << run.err;
        EXPECT_EQ(run.err, "") << job;
        std::istringstream lines(run.out);
        int rounds = 0;
        for (std::string line; std::getline(lines, line);) {
            if (c.arguments.contains("--json")) {
                const nlohmann::json object = nlohmann::json::parse(line);
                EXPECT_TRUE(object.contains("ch1_mode") && object.contains("ch6_heatsink")) << line;
                ++rounds;
            } else {
                rounds += line.rfind("ch3_heatsink: ", 0) == 0;
                EXPECT_EQ(line.rfind("ch3_", 0), 0u) << line;
            }
        }
        EXPECT_GE(rounds, 2) << job << "\n" << run.out;
        EXPECT_EQ(run.out.back(), '\n') << job;
        const ControllerState state = read_state(sim.path());
        ASSERT_TRUE(state.answered) << job;
        EXPECT_EQ(state.tune_command, 0) << job;
        EXPECT_EQ(state.push_control, 0) << job;
    }
}

std::vector<char> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_file(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<long>(bytes.size()));
}

// Block 3's first byte (the first profile) as the controller holds it.
int profile_byte(const std::string& device) {
    QtSerialPort port;
    if (!port.open(device)) return -1;
    SystemClock clock;
    Link link(port, clock);
    std::uint8_t block[256] = {};
    const bool read = link.transfer_eeprom_block(block, BlockCommand::Load, 3) != 0;
    port.close();
    return read ? block[0] : -1;
}

// Writes that must not stop halfway (EEPROM blocks, flash pages) end first when
// a signal comes; before the first of them, the signal stops the job.
TEST(InterruptPty, ASignalWaitsForTheEndOfWritesThatMustNotStopHalfway) {
    SimProgram sim({"--quiet"});
    ASSERT_FALSE(sim.path().empty());
    const QString port = QString::fromStdString(sim.path());
    const auto folder = std::filesystem::temp_directory_path() / "kqr_interrupted_writes";
    std::filesystem::create_directories(folder);
    const std::string original = (folder / "original.KQR").string(),
                      changed = (folder / "changed.KQR").string(),
                      backup = (folder / "backup.KQR").string(),
                      image = (folder / "new.ECB").string();
    std::filesystem::remove(original);
    std::filesystem::remove(backup);
    ASSERT_EQ(run_tool_program({"--port", port, "backup", QString::fromStdString(original)}).code,
              0);
    std::vector<char> bytes = read_file(original);
    ASSERT_EQ(bytes.size(), 12544u);  // 49 blocks of 256 bytes
    const int before = static_cast<unsigned char>(bytes[3 * 256]);
    ASSERT_EQ(profile_byte(sim.path()), before);
    bytes[3 * 256] = static_cast<char>(before ^ 0xFF);
    write_file(changed, bytes);

    // Caught while the blocks are written: the restore ends, then the tool stops.
    Interrupted run = interrupt_tool(
        {"--port", port, "--yes", "restore", QString::fromStdString(changed), "--no-backup"},
        SIGINT, "writing and checking");
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("kqr_tool: SIGINT caught: the restore ends first"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kqr_tool: SIGINT: the settings were restored in full before stopping"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("restored: " + changed), std::string::npos) << run.out;
    EXPECT_EQ(profile_byte(sim.path()), before ^ 0xFF);

    // Caught during the backup: the backup is kept, nothing is written.
    run = interrupt_tool({"--port", port, "--yes", "restore", QString::fromStdString(original),
                          "--backup", QString::fromStdString(backup)},
                         SIGTERM, "backing up");
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("kqr_tool: SIGTERM: stopped before writing; nothing was written"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(backup).size(), 12544u);
    EXPECT_EQ(profile_byte(sim.path()), before ^ 0xFF);

    // Caught while the pages are flashed: the new application runs, then the tool stops.
    std::vector<char> body(5000);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + 3);
    const char tag[] = {'K', 'Q', 'R', 'V', 0x10, 0x05};  // the simulator's version mark
    std::copy(std::begin(tag), std::end(tag), body.begin() + 64);
    std::vector<char> file = {'8', '\t'};
    file.resize(32, 'h');
    file.insert(file.end(), body.begin(), body.end());
    write_file(image, file);
    run = interrupt_tool({"--port", port, "update", QString::fromStdString(image)}, SIGHUP,
                         "programming");
    EXPECT_EQ(run.code, 1) << run.err;
    EXPECT_NE(run.err.find("kqr_tool: SIGHUP caught: the update ends first"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kqr_tool: SIGHUP: the update was finished before stopping"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("version: 0510"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace kqr

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
