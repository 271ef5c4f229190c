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
#include "utility/app/start_view.h"
#include "utility/app/ui_services.h"
#include "utility/pages/maintenance/advanced_page.h"

namespace kqr {

namespace {
// After Connect: long enough for a few dashboard polls to fill the window.
constexpr int kSettleMs = 2000;
// A scripted run that has not ended by then (a dialog nobody closes) is ended.
constexpr int kScriptLimitMs = 120000;

// The name of --page or --dialog; a wrong one is a usage error that lists the valid names.
template <typename Name>
bool take_name(const QCommandLineParser& parser, const QCommandLineOption& option,
               std::optional<Name> (*named)(std::string_view), const std::string& valid,
               std::optional<Name>& name, std::string& error) {
    if (!parser.isSet(option)) return true;
    const std::string text = parser.value(option).toStdString();
    name = named(text);
    if (!name) {
        error = "unknown " + option.names().first().toStdString() + " \"" + text +
                "\"; the valid names are: " + valid;
    }
    return name.has_value();
}

PageName start_page(const UtilityApp::Options& options) {
    if (options.page) return *options.page;
    return options.dialog ? home_page(*options.dialog) : PageName::Operation;
}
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
    const QCommandLineOption page(
        "page", QString::fromStdString("Open on the page NAME: " + page_names() + "."), "NAME");
    parser.addOption(page);
    const QCommandLineOption dialog(
        "dialog",
        QString::fromStdString(
            "Open the dialog NAME over its page (or over --page) once the window is "
            "up: " +
            dialog_names() + "."),
        "NAME");
    parser.addOption(dialog);
    const QCommandLineOption password_stdin(
        "password-stdin",
        "Read the factory password from the first line of standard input (factory-tools asks "
        "for the factory login).");
    parser.addOption(password_stdin);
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
    options.password_stdin = parser.isSet(password_stdin);
    return take_name(parser, page, page_named, page_names(), options.page, error) &&
           take_name(parser, dialog, dialog_named, dialog_names(), options.dialog, error);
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
    if (options.password_stdin) {
        // Read, never echoed or logged: it only fills the Advanced page's password field.
        std::string password;
        std::getline(std::cin, password);
        if (!password.empty() && password.back() == '\r') password.pop_back();
        window.advanced().actions().values.password = password;
        window.advanced().show_values();
    }

    bool worked = true;
    auto fail = [&](const std::string& why) {
        std::fprintf(stderr, "KQR_utility: %s\n", why.c_str());
        worked = false;
    };
    auto take_screenshot = [&] {
        if (options.connect && !window.connected()) fail("not connected");
        // With --dialog the picture is of the dialog, running modally over the window.
        QWidget* shown = &window;
        if (options.dialog) {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal == nullptr || modal == &window)
                fail("the dialog did not open");
            else
                shown = modal;
        }
        if (!shown->grab().save(QString::fromStdString(options.screenshot)))
            fail("cannot write " + options.screenshot);
        if (shown != &window) shown->close();
        window.close();
    };
    auto shoot_later = [&](int delay_ms) {
        QTimer::singleShot(delay_ms, &window, take_screenshot);
    };
    // Connect, bring the page to the front, then open the dialog: it runs modally
    // until it is closed (in a scripted run by the picture).
    QTimer::singleShot(0, &window, [&] {
        if (options.connect) window.connect_clicked();
        if (options.connect && !window.connected()) {
            if (scripted) shoot_later(0);
            return;
        }
        show_page(window, start_page(options));
        if (scripted) shoot_later(kSettleMs);
        if (options.dialog) open_dialog(window, *options.dialog);
    });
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
