// kqr_tool's jobs that start something on the controller, interrupted by a
// signal while it runs: the real kqr_tool program against the kqr_sim program
// on a pty. The tool stops what it started, says so and exits 1; read back over
// the same pty afterwards, the controller is idle.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QProcess>
#include <filesystem>

#include "link/link.h"
#include "link/register_map.h"
#include "sim_program.h"
#include "utility/app/qt_serial_port.h"

namespace kqr {
namespace {

struct Interrupted {
    int code = -1;
    std::string err;
};

// Starts the tool, sends `signal` once it reports progress (the job is under
// way on the controller) and waits for its end.
Interrupted interrupt_tool(const QStringList& arguments, int signal) {
    QProcess tool;
    tool.setReadChannel(QProcess::StandardError);  // progress goes there
    tool.start(KQR_TOOL_PROGRAM, arguments);
    Interrupted result;
    if (!tool.waitForStarted(5000)) return result;
    QByteArray err;
    while (!err.contains("% ") && tool.waitForReadyRead(10000)) err += tool.readAllStandardError();
    if (!err.contains("% ")) {
        tool.kill();
        tool.waitForFinished(3000);
        result.err = err.toStdString();
        return result;
    }
    ::kill(static_cast<pid_t>(tool.processId()), signal);
    if (!tool.waitForFinished(10000)) {
        tool.kill();
        tool.waitForFinished(3000);
        return result;
    }
    result.code = tool.exitStatus() == QProcess::NormalExit ? tool.exitCode() : -2;
    result.err = (err + tool.readAllStandardError()).toStdString();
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

}  // namespace
}  // namespace kqr

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
