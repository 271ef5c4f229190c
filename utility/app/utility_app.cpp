#include "utility/app/utility_app.h"

#include <iostream>

#include <cstdio>
#include <memory>

#include <QApplication>
#include <QCommandLineParser>
#include <QPixmap>
#include <QTimer>

#include "kqr_version.h"
#include "link/link.h"
#include "utility/app/main_window.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/app/ui_services.h"

namespace kqr {

namespace {
// After Connect: long enough for a few dashboard polls to fill the window.
constexpr int kSettleMs = 2000;
// A scripted run that has not ended by then (a dialog nobody closes) is ended.
constexpr int kScriptLimitMs = 120000;
}  // namespace

bool UtilityApp::parse(const QStringList& arguments, Options& options, std::string& error) {
    QCommandLineParser parser;
    parser.setApplicationDescription("KQR utility: the desktop tool of the KQR TEC controller.");
    const QCommandLineOption help({"h", "help"}, "Show this help and exit.");
    parser.addOption(help);
    const QCommandLineOption version({"v", "version"}, "Show the version and exit.");
    parser.addOption(version);
    const QCommandLineOption com(
        {"c", "com"}, "Pre-fill the COM field with a serial device path or a number.", "PATH");
    parser.addOption(com);
    const QCommandLineOption connect("connect", "Connect as soon as the window is shown.");
    parser.addOption(connect);
    const QCommandLineOption screenshot(
        "screenshot",
        "Scripted run: save a picture of the window to FILE (after Connect has loaded the "
        "pages and a few polls ran), then quit. Messages go to stderr instead of boxes. Exit "
        "code 0 when the picture was written, the connection (with --connect) was made and no "
        "warning or error came up; 1 otherwise.",
        "FILE");
    parser.addOption(screenshot);
    // Read before any application object exists, which would name the program.
    const std::string usage =
        parser.helpText().replace("<executable_name>", "KQR_utility").toStdString();
    if (!parser.parse(arguments)) {
        error = parser.errorText().toStdString() + "\n" + usage;
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = "unexpected argument: " + parser.positionalArguments().first().toStdString();
        return false;
    }
    if (parser.isSet(help)) options.info = usage;
    if (parser.isSet(version)) options.info = std::string("KQR_utility ") + kToolsetVersion + "\n";
    options.com = parser.value(com).toStdString();
    options.connect = parser.isSet(connect);
    options.screenshot = parser.value(screenshot).toStdString();
    return true;
}

int UtilityApp::run(const Options& options) {
    QtSerialPort port;
    SystemClock clock;
    Link link(port, clock);
    HostPortList ports;
    const bool scripted = !options.screenshot.empty();
    // A scripted run has nobody to close a message box: its messages go to stderr.
    QtUiServices screen_ui;
    UnattendedUi stderr_ui(std::cerr);
    UiServices& ui = scripted ? static_cast<UiServices&>(stderr_ui) : screen_ui;

    MainWindow window(link, ports, ui);
    screen_ui.set_parent(&window);
    if (!options.com.empty()) {
        if (options.com[0] == '/') ports.add_extra(options.com);
        window.com_selector().setEditText(QString::fromStdString(options.com));
    }

    bool worked = true;
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "KQR_utility: %s\n", why.c_str());
        worked = false;
    };
    auto take_screenshot = [&] {
        if (options.connect && !window.connected()) fail("not connected");
        if (!window.grab().save(QString::fromStdString(options.screenshot)))
            fail("cannot write " + options.screenshot);
        window.close();
    };
    auto shoot_later = [&](int delay_ms) {
        QTimer::singleShot(delay_ms, &window, take_screenshot);
    };
    if (options.connect) {
        QTimer::singleShot(0, &window, [&] {
            window.connect_clicked();
            if (scripted) shoot_later(window.connected() ? kSettleMs : 0);
        });
    } else if (scripted) {
        shoot_later(kSettleMs);
    }
    if (scripted) {
        // Whatever still holds the run open (a page's own dialog) is closed.
        QTimer::singleShot(kScriptLimitMs, &window, [&] {
            fail("the scripted run did not end in time");
            QApplication::closeAllWindows();
            QCoreApplication::exit(kFailed);
        });
    }
    window.exec();
    link.port().close();
    if (stderr_ui.problems() > 0) worked = false;
    return worked ? kWorked : kFailed;
}

}  // namespace kqr
