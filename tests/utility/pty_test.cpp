// The real path: the main window on the Qt serial port and the wall clock,
// talking to the simulator program over a pseudo-terminal.
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>

#include "link/link.h"
#include "tests/utility/sim_program.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/app/ui_services.h"
#include "utility/app/utility_dlg.h"

namespace kqr {
namespace {

TEST(OverPty, ConnectsThroughADevicePathAndShowsLiveValues) {
    SimProgram sim({"--quiet", "--node", "1", "--no-noise"});
    ASSERT_FALSE(sim.path().empty());

    QtSerialPort port;
    SystemClock clock;
    Link link(port, clock);
    HostPortList ports;
    ports.add_extra(sim.path());
    ScriptedUi ui;
    CUtilityDlg window(link, ports, ui);
    window.com_selector().setEditText(QString::fromStdString(sim.path()));
    window.connect_clicked();
    ASSERT_TRUE(window.connected()) << (ui.messages.empty() ? "" : ui.messages[0].text);
    EXPECT_TRUE(ui.messages.empty());
    EXPECT_EQ(window.active_node(), 1);

    for (int i = 0; i < CUtilityDlg::kTicksPerPoll; ++i) window.tick();
    EXPECT_EQ(window.analog_line(0).text().left(3), "A1 ");
    EXPECT_TRUE(window.channel_line(5, 0).text().startsWith("T  "));
    EXPECT_TRUE(window.psu_line().text().endsWith(" V"));
    EXPECT_EQ(window.connection_lamp(), Lamp::Green);

    window.connect_clicked();
    EXPECT_FALSE(window.connected());
    EXPECT_EQ(window.status_line().text(), "COM Port is closed");
}

}  // namespace
}  // namespace kqr
