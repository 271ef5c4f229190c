// The real path: the main window on the Qt serial port and the wall clock,
// talking to the simulator program over a pseudo-terminal.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPushButton>
#include <QSerialPort>

#include "link/link.h"
#include "tests/utility/sim_program.h"
#include "utility/app/main_window.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/app/ui_services.h"

namespace kqr {
namespace {

// Node 1 with noise off; the path is the first line the simulator prints, and it is empty when the
// program did not start or print within its wait.
TEST(OverPty, ConnectsThroughADevicePathAndShowsLiveValues) {
    SimProgram sim({"--quiet", "--node", "1", "--no-noise"});
    ASSERT_FALSE(sim.path().empty());

    QtSerialPort port;
    SystemClock clock;
    Link link(port, clock);
    HostPortList ports;
    // The pty is not a listed host port, so it is added as an extra entry before the window reads
    // the list.
    ports.add_extra(sim.path());
    ScriptedUi ui;
    MainWindow window(link, ports, ui);
    window.com_selector().setEditText(QString::fromStdString(sim.path()));
    window.connect_clicked();
    // On failure the first message shown to the user is printed, so the reason for the refused
    // open is visible in the test output.
    ASSERT_TRUE(window.connected()) << (ui.messages.empty() ? "" : ui.messages[0].text);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(window.active_node(), 1);

    // The value lines are filled only by a poll, and one poll takes exactly this many ticks of the
    // window timer.
    for (int i = 0; i < MainWindow::kTicksPerPoll; ++i) window.tick();
    // Only the fixed label prefixes and the volt suffix are checked, because the numbers come from
    // the running simulator.
    EXPECT_EQ(window.analog_line(0).text().left(3), "A1 ");
    EXPECT_TRUE(window.channel_line(5, 0).text().startsWith("T  "));
    EXPECT_TRUE(window.psu_line().text().endsWith(" V"));
    EXPECT_EQ(window.connection_lamp(), Lamp::Green);

    // A second click on the same button closes the open connection.
    window.connect_clicked();
    EXPECT_FALSE(window.connected());
    EXPECT_EQ(window.status_line().text(), "COM Port is closed");
}

// Connect with a typed device that does not open: the message keeps its words
// and adds the system's reason; the typed path stays for correction.
TEST(OverPty, APortThatDoesNotOpenIsNamedWithTheSystemsReason) {
    constexpr const char* kNoDevice =
        "No device is connected or it is controlled by another application now";
    SimProgram sim({"--quiet", "--node", "1", "--no-noise"});
    ASSERT_FALSE(sim.path().empty());
    // Holding the pty open here makes the window's later open of the same path fail as a port in
    // use.
    QSerialPort holder(QString::fromStdString(sim.path()));  // another program has the port
    ASSERT_TRUE(holder.open(QIODevice::ReadWrite)) << holder.errorString().toStdString();

    QtSerialPort port;
    SystemClock clock;
    Link link(port, clock);
    // An empty port list, so each device reaches the window only through the typed text.
    FixedPortList ports({});
    ScriptedUi ui;
    MainWindow window(link, ports, ui);
    struct Case {
        std::string device;
        std::string reason;
    };
    // One case each: a path that does not exist, a file that is not a serial port, and a port held
    // by the other program.
    const Case cases[] = {{"/dev/kqr-no-such-port", "No such file or directory"},
                          {"/dev/null", "not a serial port (Inappropriate ioctl for device)"},
                          {sim.path(), "the port is in use by another program"}};
    for (const Case& c : cases) {
        ui.messages.clear();
        window.com_selector().setEditText(QString::fromStdString(c.device));
        window.connect_clicked();
        EXPECT_FALSE(window.connected()) << c.device;
        ASSERT_EQ(ui.messages.size(), 1u) << c.device;
        EXPECT_EQ(ui.messages[0].caption, "ERROR");
        const std::string& text = ui.messages[0].text;
        // For "/dev/null" the text must start with the fixed sentence, a blank line and
        // "/dev/null: ", and the rest must be exactly that case's reason.
        const std::string head = std::string(kNoDevice) + "\n\n" + c.device + ": ";
        EXPECT_EQ(text.rfind(head, 0), 0u) << text;
        EXPECT_GT(text.size(), head.size()) << "a reason follows";
        if (!c.reason.empty()) {
            EXPECT_EQ(text.substr(head.size()), c.reason);
        }
        // A failed connect leaves the typed device in the selector so it can be corrected.
        EXPECT_EQ(window.com_selector().currentText().toStdString(), c.device)
            << "the typed path is not replaced by X";
    }
}

}  // namespace
}  // namespace kqr
