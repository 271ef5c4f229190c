// The main window's connection workflow and dashboard against simulated controllers.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTabWidget>

#include "link/register_map.h"
#include "sim_rig.h"
#include "utility/pages/maintenance/advanced_page.h"
#include "utility/pages/settings/configuration_page.h"
#include "utility/pages/settings/system_page.h"

namespace kqr::test {
namespace {

// Converts a label's text to std::string so comparisons with string literals print readable values
// when they fail.
std::string text(const QLabel& label) {
    return label.text().toStdString();
}

// Collects the selector's entries in list order.
std::vector<std::string> com_entries(MainWindow& w) {
    std::vector<std::string> entries;
    for (int i = 0; i < w.com_selector().count(); ++i)
        entries.push_back(w.com_selector().itemText(i).toStdString());
    return entries;
}

// The closed state: disconnected, button offering Connect, selector editable, poll timer stopped,
// and every lamp, including each channel lamp, grey.
void expect_closed(MainWindow& w) {
    EXPECT_FALSE(w.connected());
    EXPECT_EQ(w.connect_button().text(), "Connect");
    EXPECT_TRUE(w.com_selector().isEnabled());
    EXPECT_FALSE(w.timer_running());
    EXPECT_EQ(w.connection_lamp(), Lamp::Grey);
    for (Lamp lamp : w.dashboard().values().channel_lamp) EXPECT_EQ(lamp, Lamp::Grey);
}

// The connected state requires only a lamp that is not grey, because the first poll may not have
// run yet.
void expect_connected(MainWindow& w) {
    EXPECT_TRUE(w.connected());
    EXPECT_EQ(w.connect_button().text(), "Disconnect");
    EXPECT_FALSE(w.com_selector().isEnabled());
    EXPECT_TRUE(w.timer_running());
    EXPECT_NE(w.connection_lamp(), Lamp::Grey);
}

// Sets the edit text, not the selected entry; connect_clicked reads this text.
void set_com(MainWindow& w, const char* text) {
    w.com_selector().setEditText(text);
}

TEST(PageSet, CaptionsOrderAndFrontPages) {
    // A rig with no ports at all, so only the window's default state is seen.
    SimRig rig({});
    MainWindow& w = rig.window();
    EXPECT_EQ(w.windowTitle(), "KQR utility V4.26");
    const char* main_tabs[] = {"     Operation     ", "Wave form", "     Configuration     ",
                               "Advanced"};
    ASSERT_EQ(w.pages().count(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(w.pages().tabText(i), main_tabs[i]);
    EXPECT_EQ(w.pages().currentIndex(), 0);

    QTabWidget& nested = w.configuration().tabs();
    const char* nested_tabs[] = {"       System       ",      "    Analog Temperature Sensor    ",
                                 "    Digital Sensor    ",    "         FAN              ",
                                 "          TEC            ", "       Auto Tuning       "};
    ASSERT_EQ(nested.count(), 6);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(nested.tabText(i), nested_tabs[i]);
    EXPECT_EQ(nested.currentIndex(), 0);
    expect_closed(w);
    // With no scan run, the selector shows its default text "10".
    EXPECT_EQ(w.com_selector().currentText(), "10");
    EXPECT_EQ(text(w.status_line()), "COM Port is closed");
}

TEST(Connect, OpensTheNamedPortLoadsThePagesAndDisconnectsOnTheSecondPress) {
    // The first port has nothing behind it; the text "2" reaches /dev/sim2, where the controller
    // sits.
    SimRig rig({"/dev/none1", "/dev/sim2"});
    rig.add_controller("/dev/sim2", 1);
    MainWindow& w = rig.window();
    set_com(w, "2");
    w.connect_clicked();

    expect_connected(w);
    EXPECT_TRUE(rig.ui().messages.empty());
    EXPECT_EQ(text(w.status_line()), "");
    EXPECT_EQ(w.values().connected_com, 2);
    EXPECT_TRUE(w.values().node_scan_done);
    EXPECT_EQ(w.active_node(), 1);  // the node scan adopts the first node that answers
    EXPECT_EQ(w.active_node_field().text(), "1");
    // The node table holds the broadcast row plus the one node that answered.
    EXPECT_EQ(w.advanced().node_table().size(), 2u);
    EXPECT_EQ(w.progress_bar().value(), w.progress_bar().maximum());
    EXPECT_EQ(w.com_selector().count(), 0);  // opened directly, no scan

    // The connection lamp is updated only by a poll.
    rig.polls(1);
    EXPECT_EQ(w.connection_lamp(), Lamp::Green);

    w.connect_clicked();
    expect_closed(w);
    EXPECT_EQ(text(w.status_line()), "COM Port is closed");
    EXPECT_EQ(w.progress_bar().value(), 0);
    // The poll does nothing while closed.
    const int frames = rig.link().frame_write_position();
    w.dashboard().poll();
    EXPECT_EQ(rig.link().frame_write_position(), frames);
}

TEST(Connect, SharedBusListsEveryNodeAndAdoptsTheFirstFound) {
    SimRig rig({"/dev/sim1"});
    rig.add_controller("/dev/sim1", 5);
    // A second controller on the same bus at node 2, with one uuid byte changed so that its row
    // can be told apart.
    sim::ControllerConfig second;
    second.node = 2;
    second.uuid[5] = 2;
    rig.bus_for("/dev/sim1").add(second);
    MainWindow& w = rig.window();
    set_com(w, "1");
    w.connect_clicked();

    const auto& nodes = w.advanced().node_table();
    // Three rows: broadcast first, then the nodes in the order they were added (5 before 2), not
    // sorted by number.
    ASSERT_EQ(nodes.size(), 3u);
    EXPECT_EQ(nodes[0].node, 0);  // broadcast
    EXPECT_EQ(nodes[1].node, 5);
    EXPECT_EQ(nodes[2].node, 2);
    EXPECT_EQ(nodes[2].uuid[5], 2);
    EXPECT_EQ(w.active_node(), 5);
    EXPECT_FALSE(w.pause_polling());

    // Once the scan is done, reconnecting keeps the node.
    w.connect_clicked();
    // The second press reconnects; node_scan_done is still set, so there is no rescan, and both
    // the node and the advanced page's selected row stay as they were.
    w.connect_clicked();
    EXPECT_EQ(w.active_node(), 5);
    EXPECT_EQ(w.advanced().selected(), 1);
}

TEST(ComScan, ListsEveryPortWhereABroadcastIsAnswered) {
    // Five ports: two with controllers, /dev/empty5 with a bus but no controller, and two with
    // nothing at all.
    SimRig rig({"/dev/none1", "/dev/simA", "/dev/none3", "/dev/simB", "/dev/empty5"});
    sim::Controller& first = rig.add_controller("/dev/simA", 1);
    rig.add_controller("/dev/simB", 7);
    rig.bus_for("/dev/empty5");  // a port with nothing behind it
    MainWindow& w = rig.window();
    // Node 7 is set before scanning to show that the scan resets the active node to 0 and clears
    // node_scan_done.
    w.set_active_node(7);
    w.scan_com_ports();

    // Only the answering ports are listed, by their position: 2 and 4.
    EXPECT_EQ(com_entries(w), (std::vector<std::string>{"2", "4"}));
    EXPECT_EQ(w.values().first_port_found, 2);
    EXPECT_EQ(w.com_selector().currentText(), "2");
    EXPECT_EQ(w.active_node(), 0);
    EXPECT_FALSE(w.values().node_scan_done);
    EXPECT_FALSE(w.connected());

    // Opening the list runs the same scan.
    first.faults().silence = true;
    // Opening the popup runs the scan again; with the first controller silenced, only port 4
    // answers.
    w.com_selector().showPopup();
    w.com_selector().hidePopup();
    EXPECT_EQ(com_entries(w), (std::vector<std::string>{"4"}));
}

TEST(ComScan, NoControllerGivesXAndConnectReportsIt) {
    SimRig rig({"/dev/none1", "/dev/empty2"});
    rig.bus_for("/dev/empty2");
    MainWindow& w = rig.window();
    // The text "0" names no port, and the scan finds nothing that answers, so the list gets the
    // single entry "X" and connect records one error box.
    set_com(w, "0");
    w.connect_clicked();

    EXPECT_EQ(com_entries(w), (std::vector<std::string>{"X"}));
    ASSERT_EQ(rig.ui().messages.size(), 1u);
    EXPECT_EQ(rig.ui().messages[0].text,
              "No device is connected or it is controlled by another application now");
    EXPECT_EQ(rig.ui().messages[0].caption, "ERROR");
    EXPECT_EQ(rig.ui().messages[0].icon, MessageIcon::Error);
    expect_closed(w);
}

TEST(Connect, TextsThatNameNoOpenablePortFallBackToTheFirstPortFound) {
    // Each text either names no port, names a port with no controller ("1"), or is not a port
    // name; every one falls back to port 3, found by the scan, with no message. A fresh rig for
    // each text keeps the runs apart.
    for (const char* com : {"0", "X", "", "9", "1", "/dev/missing", "abc"}) {
        SimRig rig({"/dev/none1", "/dev/none2", "/dev/sim3"});
        rig.add_controller("/dev/sim3", 2);
        MainWindow& w = rig.window();
        set_com(w, com);
        w.connect_clicked();
        expect_connected(w);
        EXPECT_EQ(w.values().connected_com, 3) << com;
        EXPECT_EQ(w.com_selector().currentText(), "3") << com;
        EXPECT_EQ(w.active_node(), 2) << com;
        EXPECT_TRUE(rig.ui().messages.empty()) << com;
    }
}

TEST(Connect, DefaultTextOpensComTenAndADevicePathOpensDirectly) {
    std::vector<std::string> names;
    for (int n = 1; n <= 10; ++n) names.push_back("/dev/port" + std::to_string(n));
    {
        // The default text "10" opens port 10 directly, even though port 4 also has a controller,
        // so no scan fills the selector.
        SimRig rig(names);
        rig.add_controller("/dev/port10", 1);
        rig.add_controller("/dev/port4", 1);
        MainWindow& w = rig.window();
        w.connect_clicked();
        expect_connected(w);
        EXPECT_EQ(w.values().connected_com, 10);
        EXPECT_EQ(w.com_selector().count(), 0);
    }
    {
        SimRig rig(names);
        rig.add_controller("/dev/port4", 1);
        MainWindow& w = rig.window();
        // A device path is opened as given: connected_com still reports 4, and the selector keeps
        // the path as its text.
        set_com(w, "/dev/port4");
        w.connect_clicked();
        expect_connected(w);
        EXPECT_EQ(w.values().connected_com, 4);
        EXPECT_EQ(w.com_selector().currentText(), "/dev/port4");
    }
}

TEST(Connect, SilentActiveNodeWarnsKeepsPollingAndTheDashboardRescans) {
    SimRig rig({"/dev/sim1"});
    rig.add_controller("/dev/sim1", 3);
    MainWindow& w = rig.window();
    set_com(w, "1");
    // Node 9 does not exist; the only controller answers as node 3.
    w.set_active_node(9);
    w.connect_clicked();

    ASSERT_EQ(rig.ui().messages.size(), 1u);
    EXPECT_EQ(rig.ui().messages[0].text,
              "Device no response, please make sure NODE ID and serial port number are correct");
    EXPECT_EQ(rig.ui().messages[0].caption, "Warning");
    EXPECT_EQ(rig.ui().messages[0].icon, MessageIcon::Warning);
    expect_connected(w);
    EXPECT_FALSE(w.values().node_scan_done);  // pages not loaded
    // The pages were not loaded, so the progress bar stays at zero.
    EXPECT_EQ(w.progress_bar().value(), 0);

    // The probe is answered, node 9 stays silent: the 11th failure rescans.
    for (int i = 1; i <= Dashboard::kFailureLimit; ++i) {
        rig.polls(1);
        EXPECT_EQ(w.dashboard().block_failures(), i);
        EXPECT_EQ(w.active_node(), 9);
    }
    // One failure past the limit rescans the nodes, adopts node 3 and resets the count; the analog
    // lines stay empty until the following poll fills them.
    rig.polls(1);
    EXPECT_EQ(w.dashboard().block_failures(), 0);
    EXPECT_EQ(w.active_node(), 3);
    EXPECT_TRUE(w.connected());
    EXPECT_TRUE(text(w.analog_line(0)).empty());
    rig.polls(1);
    EXPECT_EQ(text(w.analog_line(0)).substr(0, 3), "A1 ");
    EXPECT_EQ(rig.ui().messages.size(), 1u);  // the poll shows no message
}

TEST(Dashboard, LostContactDisconnectsAfterTheEleventhUnansweredProbe) {
    SimRig rig({"/dev/sim1"});
    sim::Controller& controller = rig.add_controller("/dev/sim1", 1);
    MainWindow& w = rig.window();
    set_com(w, "1");
    w.connect_clicked();
    // A first poll fills the channel lines so that their content can be checked after contact is
    // lost.
    rig.polls(1);
    const std::string shown = text(w.channel_line(0, 0));
    ASSERT_FALSE(shown.empty());

    // A silenced controller answers nothing, so every probe from here on fails.
    controller.faults().silence = true;
    // Up to kFailureLimit unanswered probes leave the port open, with probe_failures counting each
    // one.
    for (int i = 1; i <= Dashboard::kFailureLimit; ++i) {
        rig.polls(1);
        EXPECT_TRUE(w.connected()) << i;
        EXPECT_EQ(w.dashboard().probe_failures(), i);
    }
    EXPECT_EQ(text(w.channel_line(0, 0)), shown);  // last content kept
    // The next unanswered probe closes the port quietly: closed state and no message box.
    rig.polls(1);
    expect_closed(w);
    EXPECT_EQ(text(w.status_line()), "COM Port is closed");
    EXPECT_TRUE(rig.ui().messages.empty());
}

class Connected : public testing::Test {
  protected:
    // Fixture with one controller at node 1 behind port "1", connected before each test; the
    // connection is checked but the test body still runs if it fails.
    Connected() : rig({"/dev/sim1"}), controller(rig.add_controller("/dev/sim1", 1)) {
        set_com(rig.window(), "1");
        rig.window().connect_clicked();
        EXPECT_TRUE(rig.window().connected());
    }
    MainWindow& w() { return rig.window(); }

    SimRig rig;
    sim::Controller& controller;
};

TEST_F(Connected, NormalOpenShortedAndAbsentSensors) {
    // Inputs are counted from 0 here, so input 1 is shown on line A2 and input 2 on A3.
    controller.attach_analog(1, {sim::AnalogAttachment::Kind::Open, 0});
    controller.attach_analog(2, {sim::AnalogAttachment::Kind::Short, 0});
    // An input without a sensor type reads as not available.
    controller.set_reg(reg::kSegAnalogInputs,
                       3 * reg::kAnalogInputRecordRegisters + reg::analog_input::kType,
                       reg::analog_input::kNotInstalled);
    rig.polls(1);

    // A working input shows "A1 " followed by the padded number in sensor_text's form.
    const QRegularExpression number("^A1 [ -]*\\d+\\.\\d{4} C$");
    EXPECT_TRUE(number.match(w().analog_line(0).text()).hasMatch()) << text(w().analog_line(0));
    EXPECT_EQ(text(w().analog_line(1)), "A2 OPEN");
    EXPECT_EQ(text(w().analog_line(2)), "A3 SHORT");
    EXPECT_EQ(text(w().analog_line(3)), "A4 N.A");

    const float a1 = controller.reg_f32(reg::kSegSensorTemperatures, 0);
    // After the three-character prefix, the nine characters of the number must match the
    // register's float within 0.05.
    EXPECT_NEAR(w().analog_line(0).text().mid(3, 9).toDouble(), a1, 0.05);

    // Channel panels and the four value lines have their formats.
    const QRegularExpression t_line("^T  ( *-?\\d+\\.\\d{4} C|OPEN|SHORT|N\\.A)$");
    // Voltage and current lines carry three decimals after a sign or a space.
    const QRegularExpression v_line("^ [ +-]+\\d+\\.\\d{3} V$");
    const QRegularExpression i_line("^ [ +-]+\\d+\\.\\d{3} A$");
    const QRegularExpression hs_line("^HS ( *-?\\d+\\.\\d{4} C|OPEN|SHORT|N\\.A)$");
    for (int j = 0; j < 6; ++j) {
        EXPECT_TRUE(t_line.match(w().channel_line(j, 0).text()).hasMatch())
            << text(w().channel_line(j, 0));
        EXPECT_TRUE(v_line.match(w().channel_line(j, 1).text()).hasMatch())
            << text(w().channel_line(j, 1));
        EXPECT_TRUE(i_line.match(w().channel_line(j, 2).text()).hasMatch())
            << text(w().channel_line(j, 2));
        EXPECT_TRUE(hs_line.match(w().channel_line(j, 3).text()).hasMatch())
            << text(w().channel_line(j, 3));
    }
    // The PSU line is 11 characters: a nine-character number and then " V".
    EXPECT_EQ(w().psu_line().text().size(), 11);
    EXPECT_TRUE(w().psu_line().text().endsWith(" V"));
    EXPECT_NEAR(w().psu_line().text().left(9).toDouble(),
                controller.reg_f32(reg::kSegLive, reg::live::kSupplyVoltage), 0.01);
    EXPECT_TRUE(w().power_line().text().endsWith(" W"));
    EXPECT_TRUE(w().t_mcu_line().text().endsWith(" C"));
    // T_AMB is the ambient sensor that the System page loaded (an analog input here).
    const int ambient = controller.reg(reg::kSegSystem, reg::sys::kAmbientSensor);
    ASSERT_LT(ambient, reg::kAnalogInputs);
    EXPECT_EQ(w().t_amb_line().text(), w().analog_line(ambient).text().mid(3));
    EXPECT_TRUE(QRegularExpression("^1[HL] 2[HL] 3[HL] 4[HL] 5[HL] 6[HL]$")
                    .match(w().gpio_line().text())
                    .hasMatch());
}

TEST_F(Connected, AmbientSensorAboveNineIsReadOnItsOwn) {
    // Codes from kSensorCodeFirstDigital on name digital sensors; the System page must load again
    // for the window to use the new choice.
    controller.set_reg(reg::kSegSystem, reg::sys::kAmbientSensor, reg::kSensorCodeFirstDigital + 2);
    w().configuration().system().load();
    rig.polls(1);
    // Temperature slot 18 is the sensor this ambient code selects; its register value is formatted
    // by sensor_text with no prefix.
    const float d3 =
        controller.reg_f32(reg::kSegSensorTemperatures, reg::sensor_temperature_offset(18));
    EXPECT_EQ(text(w().t_amb_line()), sensor_text(d3));
}

// The colour in the middle of a lamp picture.
QColor lamp_colour(QLabel& lamp) {
    // The pixmap is turned into an image so one pixel's colour can be read.
    const QImage image = lamp.pixmap().toImage();
    return image.pixelColor(image.width() / 2, image.height() / 2);
}

TEST_F(Connected, GpioLevelsAndChannelLamps) {
    // 0x21 sets bits 0 and 5, so GPIO 1 and 6 read high.
    controller.set_reg(reg::kSegSystem, reg::sys::kGpioInputs, 0x21);
    // Channel 1 driven at 1 V, a driver fault on channel 4, the rest off.
    const float volts = 1.0f;
    // The float set point is written as two raw 16-bit words taken from its bytes in host order.
    controller.write_registers(reg::kSegChannel, reg::channel::kVoltageSetPoint,
                               reinterpret_cast<const std::uint16_t*>(&volts), 2);
    controller.write_registers(reg::kSegChannel, reg::channel::kMode, &reg::mode::kConstantVoltage,
                               1);
    controller.inject_driver_fault(3);
    rig.polls(2);
    EXPECT_EQ(text(w().gpio_line()), "1H 2L 3L 4L 5L 6H");

    const auto& lamps = w().dashboard().values().channel_lamp;
    // The lamps are compared with channel_lamp applied to the controller's own lamp word, so the
    // dashboard must decode that word by the same rule.
    const std::uint16_t word =
        controller.reg(reg::kChannelLamps.segment, reg::kChannelLamps.offset);
    for (int j = 0; j < 6; ++j) EXPECT_EQ(lamps[j], channel_lamp(word, j)) << j;
    EXPECT_TRUE(lamps[0] == Lamp::Blue || lamps[0] == Lamp::Green);
    EXPECT_EQ(lamps[1], Lamp::Grey);
    EXPECT_EQ(lamps[3], Lamp::Red);

    const QColor red = lamp_colour(w().channel_lamp_label(3));
    EXPECT_GT(red.red(), 150);
    EXPECT_LT(red.green(), 80);
    const QColor grey = lamp_colour(w().channel_lamp_label(1));
    // Grey is recognised by equal red and blue parts.
    EXPECT_EQ(grey.red(), grey.blue());
    const QColor on = lamp_colour(w().channel_lamp_label(0));
    // A lit lamp, blue or green, has that part well above red.
    EXPECT_GT(std::max(on.blue(), on.green()), on.red() + 80);
    // The fault also makes the connection lamp red.
    EXPECT_EQ(w().connection_lamp(), Lamp::Red);
    EXPECT_GT(lamp_colour(w().connection_lamp_label()).red(), 150);
}

TEST_F(Connected, StatusLampNeedsOnlyTheBitsOfEnabledChannels) {
    rig.polls(1);
    EXPECT_EQ(w().connection_lamp(), Lamp::Green);

    controller.inject_driver_fault(4);  // the driver of channels 4-6 reports a fault
    rig.polls(1);
    EXPECT_EQ(w().connection_lamp(), Lamp::Red);

    // Writing the clear-error word clears the injected fault, so the next poll brings the lamp
    // back to green.
    controller.write_registers(reg::kClearError.segment, reg::kClearError.offset,
                               &reg::kClearErrorWord, 1);
    rig.polls(1);
    EXPECT_EQ(w().connection_lamp(), Lamp::Green);

    // A board with channels 1-3 only has no working driver for 4-6: not expected.
    controller.set_reg(reg::kSegBoard, reg::board::kInstalledChannels, 0x07);
    rig.polls(1);
    const std::uint16_t status =
        controller.reg(reg::kSystemStatus.segment, reg::kSystemStatus.offset);
    // Precondition: status bit 9 is clear. With a board of 0x07, expected_status_mask leaves that
    // bit out, just as in the 0xFD07 case, so the lamp stays green.
    ASSERT_EQ(status & (1u << 9), 0u);
    EXPECT_EQ(w().connection_lamp(), Lamp::Green);
}

TEST_F(Connected, DigitalGroupRadiosChooseTheFourLinesShown) {
    rig.polls(1);
    EXPECT_EQ(text(w().digital_line(0)).substr(0, 3), "D1 ");
    EXPECT_EQ(text(w().digital_line(3)).substr(0, 3), "D4 ");
    // Group 2 selects D9 to D12 (9 + s), read from temperature slots 24 to 27.
    w().set_digital_group(2);
    EXPECT_EQ(text(w().digital_line(0)).substr(0, 3), "D1 ");  // changes at the next poll
    rig.polls(1);
    for (int s = 0; s < 4; ++s) {
        const std::string expected =
            digital_sensor_text(9 + s, controller.reg_f32(reg::kSegSensorTemperatures,
                                                          reg::sensor_temperature_offset(24 + s)));
        EXPECT_EQ(text(w().digital_line(s)), expected);
    }
    w().set_digital_group(3);
    rig.polls(1);
    // In group 3 the last line is D16.
    EXPECT_EQ(text(w().digital_line(3)).substr(0, 3), "D16");
}

TEST_F(Connected, PauseFlagAndCommandLogFreezeThePollButNotThePump) {
    rig.polls(1);
    // While paused, polls write no frames to the link.
    w().set_pause_polling(true);
    int frames = rig.link().frame_write_position();
    rig.polls(3);
    EXPECT_EQ(rig.link().frame_write_position(), frames);
    w().set_pause_polling(false);

    // Turning the command log on freezes the poll just as the pause flag does.
    rig.link().set_command_log(true, "");
    frames = rig.link().frame_write_position();
    rig.polls(3);
    EXPECT_EQ(rig.link().frame_write_position(), frames);
    rig.link().set_command_log(false, "");
    rig.polls(1);
    // Once the log is off, the next poll writes frames again.
    EXPECT_GT(rig.link().frame_write_position(), frames);
}

TEST_F(Connected, PushedLinesShowTheirCountAndTheLatestLine) {
    // Enabling channel-info pushes makes the controller send lines on its own; after five polls
    // some are waiting on the link.
    controller.write_registers(reg::kPushControl.segment, reg::kPushControl.offset,
                               &reg::push::kChannelInfo, 1);
    rig.polls(5);
    const int pending = rig.link().pending_push_count();
    ASSERT_GT(pending, 0);
    rig.polls(1);
    // The next poll takes them in: the count field is at least the number that was pending, and
    // the status line shows the latest line.
    EXPECT_GE(w().push_count_field().text().toInt(), pending);
    EXPECT_FALSE(text(w().status_line()).empty());
}

}  // namespace
}  // namespace kqr::test

namespace kqr::test {
namespace {

// A host that records what the poll asks of the main window.
class RecordingHost : public DashboardHost {
  public:
    // Fixed answers: never paused, digital group 0 and ambient sensor 0; the counters record each
    // callback the poll makes.
    bool pause_polling() const override { return false; }
    std::uint8_t active_node() const override { return node; }
    int digital_group() const override { return 0; }
    int ambient_sensor() const override { return 0; }
    void disconnect_port() override { ++disconnects; }
    void flush_push_log() override { ++flushes; }
    void rescan_nodes() override { ++rescans; }
    void show_fields() override {}

    std::uint8_t node = 1;
    int disconnects = 0, flushes = 0, rescans = 0;
};

// A dashboard over an in-process port with one default-config controller, and no main window at
// all.
TEST(DashboardPoll, FlushesThePushLogEveryHundredPolls) {
    sim::Bus bus;
    bus.add(sim::ControllerConfig{});
    sim::InProcessPort port(bus);
    sim::SimClock clock(bus);
    Link link(port, clock);
    ASSERT_TRUE(port.open("sim"));
    RecordingHost host;
    Dashboard dashboard(link, host);
    // kFlushEveryPolls − 1 polls give no flush; the kFlushEveryPolls-th poll gives the first, and
    // one more full cycle gives the second.
    for (int i = 1; i < Dashboard::kFlushEveryPolls; ++i) dashboard.poll();
    EXPECT_EQ(host.flushes, 0);
    dashboard.poll();
    EXPECT_EQ(host.flushes, 1);
    for (int i = 0; i < Dashboard::kFlushEveryPolls; ++i) dashboard.poll();
    EXPECT_EQ(host.flushes, 2);
    // The controller answers throughout, so the poll never disconnects or rescans.
    EXPECT_EQ(host.disconnects + host.rescans, 0);
}

}  // namespace
}  // namespace kqr::test
