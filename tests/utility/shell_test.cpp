// The application's command line, the window pump, keys on the main window and the UI services.
#include <gtest/gtest.h>

#include <optional>
#include <tuple>

#include <sstream>

#include <QAction>
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include "link/link.h"
#include "utility/app/main_window.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/app/ui_services.h"
#include "utility/app/utility_app.h"
#include "utility/pages/window_pump.h"

namespace kqr {
namespace {

TEST(CommandLine, ComOptionPrefillsTheField) {
    UtilityApp::Options options;
    std::string error;
    // "--com" takes the next argument as the device, and connecting at start stays off unless
    // "--connect" is given.
    ASSERT_TRUE(UtilityApp::parse({"KQR_utility", "--com", "/dev/pts/7"}, options, error));
    EXPECT_EQ(options.com, "/dev/pts/7");
    EXPECT_FALSE(options.connect);
    // Options may come before or after "-c", the short form of "--com", and the device may be a
    // bare number.
    ASSERT_TRUE(UtilityApp::parse({"KQR_utility", "--connect", "-c", "3"}, options, error));
    EXPECT_EQ(options.com, "3");
    EXPECT_TRUE(options.connect);
    // The same Options object, still holding "3", comes back with an empty device, so each parse
    // starts from defaults instead of merging with the last one.
    ASSERT_TRUE(UtilityApp::parse({"KQR_utility"}, options, error));
    EXPECT_EQ(options.com, "");
    // An unknown option fails with an error that names it; a stray word and a "--com" with no
    // value fail too.
    EXPECT_FALSE(UtilityApp::parse({"KQR_utility", "--bogus"}, options, error));
    EXPECT_NE(error.find("bogus"), std::string::npos);
    EXPECT_FALSE(UtilityApp::parse({"KQR_utility", "stray"}, options, error));
    EXPECT_FALSE(UtilityApp::parse({"KQR_utility", "--com"}, options, error));
}

TEST(CommandLine, HelpAndVersionAreInformationNotErrors) {
    UtilityApp::Options options;
    std::string error;
    // Help counts as success: the usage text goes to info rather than to the error, and it lists
    // "--screenshot" and "--com".
    ASSERT_TRUE(UtilityApp::parse({"KQR_utility", "--help"}, options, error));
    EXPECT_NE(options.info.find("--screenshot"), std::string::npos) << options.info;
    EXPECT_NE(options.info.find("--com"), std::string::npos);
    options = {};
    ASSERT_TRUE(UtilityApp::parse({"KQR_utility", "-v"}, options, error));
    // The short version flag gives one line with the program name and version.
    EXPECT_EQ(options.info, "KQR_utility 4.26\n");
    options = {};
    // An ordinary option leaves info empty, which tells the caller to start the program rather
    // than print and stop.
    ASSERT_TRUE(UtilityApp::parse({"KQR_utility", "--connect"}, options, error));
    EXPECT_EQ(options.info, "");
}

// --page and --dialog take the listed names only; any other is a usage error
// that names it and lists the valid ones.
TEST(CommandLine, PageAndDialogNames) {
    struct Accepted {
        QStringList arguments;
        std::optional<PageName> page;
        std::optional<DialogName> dialog;
    };
    // The first case, with no arguments, leaves both choices unset, and "--page=digital" shows
    // that the joined "=" form is accepted as well as a separate value.
    const Accepted accepted[] = {
        {{}, std::nullopt, std::nullopt},
        {{"--page", "autotune"}, PageName::Autotune, std::nullopt},
        {{"--page=digital"}, PageName::Digital, std::nullopt},
        {{"--dialog", "tcoef"}, std::nullopt, DialogName::Tcoef},
        {{"--dialog", "hardware-status"}, std::nullopt, DialogName::HardwareStatus},
        {{"--page", "tec", "--dialog", "analog-database"},
         PageName::Tec,
         DialogName::AnalogDatabase},
    };
    for (const Accepted& c : accepted) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        UtilityApp::Options options;
        std::string error;
        ASSERT_TRUE(UtilityApp::parse(QStringList{"KQR_utility"} + c.arguments, options, error))
            << error;
        EXPECT_EQ(options.page, c.page);
        EXPECT_EQ(options.dialog, c.dialog);
    }

    // The error must contain these lists word for word and in this order.
    const std::string pages =
        "operation, waveform, system, analog, digital, fan, tec, autotune, advanced";
    const std::string dialogs =
        "profile-editor, analog-database, digital-database, factory-tools, stability, tec-model, "
        "sample-model, tcoef, hardware-status";
    // Names are case sensitive, a dialog name is not a page name, and an empty or spaced name is
    // refused; the error quotes the refused name, so an empty one appears as "".
    const std::tuple<QStringList, std::string, std::string> refused[] = {
        {{"--page", "Operation"}, "\"Operation\"", pages},
        {{"--page", "profile-editor"}, "\"profile-editor\"", pages},
        {{"--page", ""}, "\"\"", pages},
        {{"--dialog", "advanced"}, "\"advanced\"", dialogs},
        {{"--page", "fan", "--dialog", "tec model"}, "\"tec model\"", dialogs},
    };
    for (const auto& [arguments, wrong, valid] : refused) {
        SCOPED_TRACE(arguments.join(' ').toStdString());
        UtilityApp::Options options;
        std::string error;
        EXPECT_FALSE(UtilityApp::parse(QStringList{"KQR_utility"} + arguments, options, error));
        EXPECT_NE(error.find(wrong), std::string::npos) << error;
        EXPECT_NE(error.find(valid), std::string::npos) << error;
    }
    UtilityApp::Options options;
    std::string error;
    // "--dialog" with no value following is also a usage error.
    EXPECT_FALSE(UtilityApp::parse({"KQR_utility", "--dialog"}, options, error));
}

TEST(WindowPump, CloseRequestedDuringALongLoopWaitsForTheLoopToEnd) {
    QWidget window;
    window.show();
    // The close request is queued to run during the pump's dispatch, which stands for a close
    // arriving while a long loop is running.
    QTimer::singleShot(0, &window, [&window] { window.close(); });
    int stop = 0;
    // Up to 20 rounds of pumping; the pump returns 1 once it has seen the close request.
    for (int i = 0; i < 20 && stop == 0; ++i) stop = pump_window_messages();
    EXPECT_EQ(stop, 1);
    // The pump reports the close instead of carrying it out, so the loop can end first.
    EXPECT_TRUE(window.isVisible());  // held back while the loop ran

    QElapsedTimer waited;
    waited.start();
    // Once ordinary event processing runs again, the held-back close goes through; the wait is
    // capped at 2000 ms so the test cannot hang.
    while (window.isVisible() && waited.elapsed() < 2000) {
        QApplication::processEvents();
        QThread::msleep(2);
    }
    EXPECT_FALSE(window.isVisible());
}

TEST(WindowPump, OrdinaryEventsAreDispatched) {
    bool ran = false;
    QTimer::singleShot(0, qApp, [&ran] { ran = true; });
    // With no close request the pump returns 0, yet the queued timer still runs during the call.
    EXPECT_EQ(pump_window_messages(), 0);
    EXPECT_TRUE(ran);
}

// A port that never opens.
class NoPort : public SerialPort {
  public:
    // Every open fails, so windows built on this port stay disconnected and touch no device.
    bool open(const std::string&) override { return false; }
    void close() override {}
    bool is_open() const override { return false; }
    int read(std::uint8_t*, int) override { return 0; }
    int write(const std::uint8_t*, int) override { return 0; }
};

TEST(MainWindow, EnterAndEscapeDoNotCloseIt) {
    NoPort port;
    SystemClock clock;
    Link link(port, clock);
    FixedPortList ports({});
    ScriptedUi ui;
    MainWindow window(link, ports, ui);
    window.show();
    // Each key is sent straight to the window and the events are run before checking that it is
    // still shown.
    for (int key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape}) {
        QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier);
        QApplication::sendEvent(&window, &press);
        QApplication::processEvents();
        EXPECT_TRUE(window.isVisible()) << key;
    }
    // A result of 0 means none of the three keys set a result on the window.
    EXPECT_EQ(window.result(), 0);
}

// Closes the modal window that opens next and gives its title and text.
struct ModalCatcher {
    QString title, text;
    void arm() {
        // Armed before the call that opens the modal window: the zero-delay timer fires inside
        // that window's own event loop. If no modal window is active at that moment, it does
        // nothing and both fields stay empty.
        QTimer::singleShot(0, qApp, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr) return;
            title = modal->windowTitle();
            // Only a message box has text here; for any other modal window only the title is kept.
            if (auto* box = qobject_cast<QMessageBox*>(modal)) text = box->text();
            modal->close();
        });
    }
};

TEST(MainWindow, AboutEntryAndHardwareStatusOpenTheirModalWindows) {
    NoPort port;
    SystemClock clock;
    Link link(port, clock);
    FixedPortList ports({});
    ScriptedUi ui;
    MainWindow window(link, ports, ui);
    window.show();

    bool listed = false;
    for (QAction* action : window.findChildren<QAction*>())
        listed |= action->text() == "&About KQR_utility...";
    EXPECT_TRUE(listed);

    ModalCatcher about;
    about.arm();
    window.show_about();
    // The expected texts contain two spaces each, and they must match exactly.
    EXPECT_EQ(about.text, "KQR  utility, Version 4.26");

    ModalCatcher status;
    status.arm();
    window.open_hardware_status();
    EXPECT_EQ(status.title, "Hardware  status");
}

TEST(MainWindow, ScrollBarsAppearWhenTheWindowIsSmallerThanItsLayout) {
    NoPort port;
    SystemClock clock;
    Link link(port, clock);
    FixedPortList ports({});
    ScriptedUi ui;
    MainWindow window(link, ports, ui);
    // 500 by 400 is smaller than the window's layout, so both bars get a positive range.
    window.resize(500, 400);
    window.show();
    QApplication::processEvents();
    auto* scroll = window.findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    QScrollBar* h = scroll->horizontalScrollBar();
    QScrollBar* v = scroll->verticalScrollBar();
    EXPECT_GT(h->maximum(), 0);
    EXPECT_GT(v->maximum(), 0);
    // Steps scale with the range: a maximum of 350 gives a single step of 3 and a page step of 35;
    // the max with 1 keeps a step for ranges under 100 or under 10.
    EXPECT_EQ(h->singleStep(), std::max(1, h->maximum() / 100));
    EXPECT_EQ(v->pageStep(), std::max(1, v->maximum() / 10));
}

TEST(UiServices, FiltersBecomeQtFilters) {
    // Each "description|patterns" pair becomes "description (patterns)", semicolons between
    // patterns become spaces, and several pairs are joined by ";;".
    EXPECT_EQ(qt_file_filter("Object Model File(*.CSV,*.OMF)|*.CSV;*.OMF"),
              "Object Model File(*.CSV,*.OMF) (*.CSV *.OMF)");
    EXPECT_EQ(qt_file_filter("TP(*.TP)|*.TP|All|*.*"), "TP(*.TP) (*.TP);;All (*.*)");
}

TEST(UiServices, ScriptedUserAnswersInOrderThenSaysNo) {
    ScriptedUi ui;
    ui.answers = {true, false};
    // Answers and choices are queued separately and are used up in order, one per call of each
    // kind.
    ui.choices = {std::string("/tmp/a.csv"), std::nullopt};
    EXPECT_TRUE(ui.ask_yes_no("Sure?", "Warning"));
    EXPECT_FALSE(ui.ask_ok_cancel("Go?", "CHECK"));
    // With both queued answers used, further questions get No; all three questions are still
    // recorded, including the OK/Cancel one.
    EXPECT_FALSE(ui.ask_yes_no("Again?", "Warning"));
    EXPECT_EQ(ui.questions.size(), 3u);
    EXPECT_EQ(ui.questions[1].caption, "CHECK");
    EXPECT_EQ(ui.open_file_name("Open", "", ""), std::optional<std::string>("/tmp/a.csv"));
    EXPECT_EQ(ui.save_file_name("Save", "", ""), std::nullopt);
    // The save call took the queued nullopt and the queue is now empty, so the folder choice also
    // gets nullopt.
    EXPECT_EQ(ui.choose_folder("Folder", ""), std::nullopt);
    ui.message("done", "info", MessageIcon::Information);
    EXPECT_EQ(ui.message_texts(), std::vector<std::string>{"done"});
    EXPECT_TRUE(ui.open_with("/tmp/a.csv", Viewer::Spreadsheet));
    ASSERT_EQ(ui.opened.size(), 1u);
    EXPECT_EQ(ui.opened[0].viewer, Viewer::Spreadsheet);
}

TEST(UiServices, DesktopEntryCommandsForOneFile) {
    const std::string f = "/home/lab/KQR_test/PUSH_data_1.CSV";
    struct Case {
        const char* exec;
        std::vector<std::string> command;
    };
    // The code letters U, f, F and u become the file, i, c and k are dropped, "%%" becomes "%",
    // and with no file code the file is appended. Quotes group words with a space, an unterminated
    // quote or an empty line gives no command, and the "edit\swith\sspaces" case splits into three
    // words.
    const Case cases[] = {
        {"gedit %U", {"gedit", f}},
        {"\"/opt/Lab Sheet/calc\" --calc %f", {"/opt/Lab Sheet/calc", "--calc", f}},
        {"libreoffice --calc", {"libreoffice", "--calc", f}},  // no file code: appended
        {"app %i %c %k --file=%f 100%%", {"app", "--file=" + f, "100%"}},
        // The key file's "\\" is one backslash, which then escapes "$" in quotes.
        {"sh -c \"printf \\\"%s\\\" \\\\$x\"", {"sh", "-c", "printf \"%s\" $x", f}},
        {"edit\\swith\\sspaces %F", {"edit", "with", "spaces", f}},
        {"  spaced   out  %u ", {"spaced", "out", f}},
        {"\"unterminated %f", {}},
        {"", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_exec_arguments(c.exec, f), c.command) << c.exec;
}

TEST(UiServices, UnattendedUserAnswersNoAndCountsProblems) {
    std::ostringstream out;
    // Questions are answered No and printed with their answer; a file or folder request with
    // nothing queued gets nullopt.
    UnattendedUi ui(out);
    ui.message("New settings are stored to EEPROM.", "info", MessageIcon::Information);
    EXPECT_FALSE(ui.ask_yes_no("Overwrite?", "Warning"));
    EXPECT_FALSE(ui.ask_ok_cancel("Go?", "CHECK"));
    EXPECT_EQ(ui.open_file_name("Open", "", ""), std::nullopt);
    EXPECT_EQ(ui.choose_folder("Folder", ""), std::nullopt);
    // Information messages and questions are not problems; messages with the Error or Warning icon
    // each add one.
    EXPECT_EQ(ui.problems(), 0);
    ui.message("No device is connected", "ERROR", MessageIcon::Error);
    ui.message("Device no response", "Warning", MessageIcon::Warning);
    EXPECT_EQ(ui.problems(), 2);
    // Each line has the form "program: caption: text", with " -> answer" added for a question; the
    // 93 characters are exactly the two lines, 54 and 39 characters long.
    EXPECT_EQ(out.str().substr(0, 93),
              "KQR_utility: info: New settings are stored to EEPROM.\n"
              "KQR_utility: Warning: Overwrite? -> No\n");
}

TEST(UiServices, UnattendedUserTakesQueuedFilesAndAnswersYesWhenTold) {
    std::ostringstream out;
    // The second argument replaces the line prefix and the third makes every question get Yes.
    UnattendedUi ui(out, "kqr_tool", true);
    ui.queue_choice("/tmp/a.KQR");
    ui.queue_choice("/tmp/b");
    EXPECT_EQ(ui.save_file_name("Save", "", ""), "/tmp/a.KQR");
    // Queued choices are taken in order by any file or folder request, whatever its kind; once the
    // queue is empty the next request gets nullopt.
    EXPECT_EQ(ui.choose_folder("Folder", ""), "/tmp/b");
    EXPECT_EQ(ui.open_file_name("Open", "", ""), std::nullopt);
    EXPECT_TRUE(ui.ask_yes_no("Overwrite?", "Warning"));
    EXPECT_NE(out.str().find("kqr_tool: Warning: Overwrite? -> Yes\n"), std::string::npos);
}

TEST(PortFailure, TheReasonAndWhatToDoAboutAccess) {
    // An empty failure gives empty text, so the caller adds nothing after its own message.
    EXPECT_EQ(open_failure_text({}), "") << "a port without a reason adds nothing";
    EXPECT_EQ(open_failure_text({"/dev/ttyUSB3", "No such file or directory", false, ""}),
              "/dev/ttyUSB3: No such file or directory");
    const std::string in_use =
        open_failure_text({"/dev/ttyACM0", "the port is in use by another program", false, ""});
    EXPECT_EQ(in_use, "/dev/ttyACM0: the port is in use by another program");

    struct Case {
        const char* group;
        const char* advised;
    };
    // The user's group is advised when it is "dialout" or "uucp"; any other group, including root
    // or none, gets "dialout" instead.
    for (const Case& c : {Case{"dialout", "dialout"}, Case{"uucp", "uucp"}, Case{"root", "dialout"},
                          Case{"", "dialout"}}) {
        const std::string text =
            open_failure_text({"/dev/ttyACM0", "Permission denied", true, c.group});
        EXPECT_EQ(text.rfind("/dev/ttyACM0: Permission denied\n", 0), 0u) << text;
        EXPECT_NE(text.find(std::string("the ") + c.advised + " group"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("usermod -aG ") + c.advised + " $USER"), std::string::npos);
        EXPECT_NE(text.find("udev rule"), std::string::npos);
    }
}

}  // namespace
}  // namespace kqr
