// KQR_utility as a program: the command line and scripted runs, which must
// always end with an exit code that says whether they worked.
#include <gtest/gtest.h>

#include <QImage>
#include <QProcess>
#include <QTemporaryDir>

#include "tests/utility/sim_program.h"

namespace kqr {
namespace {

// The outcome of one run: ended is false if it did not finish in time, and exit_code stays -1 when
// it was killed or crashed.
struct ProgramRun {
    bool ended = false;
    int exit_code = -1;
    std::string out;
    std::string err;
};

// Runs the program; a run that has not ended after the limit is killed.
ProgramRun run_utility(
    const QStringList& arguments, int limit_ms = 30000,
    const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
    const QByteArray& input = {}) {
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(KQR_UTILITY_PROGRAM, arguments);
    // Closing the write channel after the input gives the program end of input, so a run that
    // reads standard input does not wait for more.
    process.write(input);
    process.closeWriteChannel();
    ProgramRun run;
    // Five seconds to start, then limit_ms to finish; if either wait fails, the run counts as not
    // ended.
    run.ended = process.waitForStarted(5000) && process.waitForFinished(limit_ms);
    if (!run.ended) {
        // The killed process is waited for briefly so that it is reaped before the QProcess goes
        // out of scope.
        process.kill();
        process.waitForFinished(3000);
    }
    // A crash yields -1 instead of whatever exitCode reports.
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    return run;
}

TEST(Program, HelpPrintsTheUsageAndEndsWithZero) {
    const ProgramRun help = run_utility({"--help"});
    ASSERT_TRUE(help.ended);
    EXPECT_EQ(help.exit_code, 0);
    for (const char* option : {"--com", "--connect", "--screenshot"})
        EXPECT_NE(help.out.find(option), std::string::npos) << option << "\n" << help.out;

    const ProgramRun wrong = run_utility({"--bogus"});
    // An unknown option ends with 2 and names the option on standard error.
    EXPECT_EQ(wrong.exit_code, 2);
    EXPECT_NE(wrong.err.find("bogus"), std::string::npos) << wrong.err;
}

// Without a display (no DISPLAY, no offscreen platform) the window cannot be
// made, but --help and --version need none.
TEST(Program, HelpAndVersionNeedNoDisplay) {
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    // Removing the display variables leaves the program with no window system, so only options
    // that need none can succeed.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) bare.remove(name);
    const ProgramRun help = run_utility({"--help"}, 30000, bare);
    ASSERT_TRUE(help.ended);
    EXPECT_EQ(help.exit_code, 0) << help.err;
    // rfind with position 0 returns 0 only when the output starts with the usage line.
    EXPECT_EQ(help.out.rfind("Usage: KQR_utility [options]", 0), 0u) << help.out;
    const ProgramRun version = run_utility({"--version"}, 30000, bare);
    EXPECT_EQ(version.exit_code, 0) << version.err;
    EXPECT_EQ(version.out, "KQR_utility 4.26\n");
}

TEST(Program, AScriptedRunWhoseConnectionFailsEndsWithOne) {
    QTemporaryDir dir;
    const QString picture = dir.filePath("failed.png");
    const ProgramRun run =
        run_utility({"--com", "/dev/kqr-no-such-port", "--connect", "--screenshot", picture});
    ASSERT_TRUE(run.ended) << "no message box may hold a scripted run open";
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_NE(run.err.find("ERROR: No device is connected or it is controlled by another "
                           "application now"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("/dev/kqr-no-such-port: No such file or directory"), std::string::npos)
        << run.err;
    // The screenshot is written even though the connection failed.
    EXPECT_FALSE(QImage(picture).isNull()) << "the window is still pictured";
}

TEST(Program, AScriptedRunAgainstTheSimulatorConnectsAndWritesThePicture) {
    // The simulator runs as its own program with node 1; its path is the device the utility
    // connects to.
    SimProgram sim({"--quiet", "--node", "1", "--no-noise"});
    ASSERT_FALSE(sim.path().empty());
    QTemporaryDir dir;
    const QString picture = dir.filePath("connected.png");
    const ProgramRun run = run_utility(
        {"--com", QString::fromStdString(sim.path()), "--connect", "--screenshot", picture});
    ASSERT_TRUE(run.ended);
    EXPECT_EQ(run.exit_code, 0) << run.err;
    const QImage image(picture);
    ASSERT_FALSE(image.isNull());
    EXPECT_GT(image.width(), 800);

    // A screenshot path in a folder that does not exist ends the run with 1 and "cannot write".
    const ProgramRun unwritable =
        run_utility({"--com", QString::fromStdString(sim.path()), "--connect", "--screenshot",
                     dir.filePath("no/such/folder/x.png")});
    ASSERT_TRUE(unwritable.ended);
    EXPECT_EQ(unwritable.exit_code, 1);
    EXPECT_NE(unwritable.err.find("cannot write"), std::string::npos) << unwritable.err;
}

TEST(Program, AnUnknownPageOrDialogIsAUsageErrorListingTheNames) {
    const ProgramRun page = run_utility({"--page", "settings"});
    ASSERT_TRUE(page.ended);
    EXPECT_EQ(page.exit_code, 2);
    // The unknown name appears in quotes, together with valid names such as autotune.
    EXPECT_NE(page.err.find("\"settings\""), std::string::npos) << page.err;
    EXPECT_NE(page.err.find("autotune"), std::string::npos) << page.err;
    const ProgramRun dialog = run_utility({"--dialog", "about"});
    EXPECT_EQ(dialog.exit_code, 2);
    EXPECT_NE(dialog.err.find("hardware-status"), std::string::npos) << dialog.err;
}

// A scripted run pictures the dialog; the factory tools open only after the
// factory login, with the password read from standard input.
TEST(Program, AScriptedRunPicturesTheFactoryToolsBehindTheLogin) {
    SimProgram sim({"--quiet", "--node", "1", "--no-noise"});
    ASSERT_FALSE(sim.path().empty());
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The environment carries the expected password, and standard input carries the attempted one.
    environment.insert("KQR_FACTORY_PASSWORD", "bench-7431");
    QTemporaryDir dir;
    auto arguments = [&](const QString& picture) {
        return QStringList{"--com",         QString::fromStdString(sim.path()),
                           "--connect",     "--dialog",
                           "factory-tools", "--password-stdin",
                           "--screenshot",  dir.filePath(picture)};
    };
    const ProgramRun opened =
        run_utility(arguments("factory.png"), 30000, environment, "bench-7431\n");
    ASSERT_TRUE(opened.ended);
    EXPECT_EQ(opened.exit_code, 0) << opened.err;
    EXPECT_FALSE(QImage(dir.filePath("factory.png")).isNull());
    // The password must not appear on standard error.
    EXPECT_EQ(opened.err.find("bench-7431"), std::string::npos) << "the password is never shown";

    // A wrong password ends with 1; standard error holds the login prompt and the note that the
    // dialog did not open.
    const ProgramRun refused = run_utility(arguments("refused.png"), 30000, environment, "guess\n");
    ASSERT_TRUE(refused.ended);
    EXPECT_EQ(refused.exit_code, 1);
    EXPECT_NE(refused.err.find("Login to do factory program, please input password"),
              std::string::npos)
        << refused.err;
    EXPECT_NE(refused.err.find("the dialog did not open"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace kqr
