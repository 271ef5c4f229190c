#include "utility/app/utility_app.h"

#include <cstdio>

#include <QCommandLineParser>
#include <QPixmap>
#include <QTimer>

#include "link/link.h"
#include "utility/app/ports.h"
#include "utility/app/qt_serial_port.h"
#include "utility/app/ui_services.h"
#include "utility/app/utility_dlg.h"

namespace kqr {

namespace {
// Long enough for Connect, the page loaders and a few dashboard polls.
constexpr int kScreenshotDelayMs = 4000;
}  // namespace

bool CUtilityApp::parse(const QStringList& arguments, Options& options, std::string& error) {
    QCommandLineParser parser;
    parser.setApplicationDescription("KQR utility: the desktop tool of the KQR TEC controller.");
    parser.addHelpOption();
    const QCommandLineOption com(
        {"c", "com"}, "Pre-fill the COM field with a serial device path or a number.", "PATH");
    parser.addOption(com);
    const QCommandLineOption connect("connect", "Connect as soon as the window is shown.");
    parser.addOption(connect);
    const QCommandLineOption screenshot(
        "screenshot", "Save a picture of the window to FILE after a few seconds, then quit.",
        "FILE");
    parser.addOption(screenshot);
    if (!parser.parse(arguments)) {
        error = parser.errorText().toStdString();
        return false;
    }
    if (parser.isSet("help")) {
        error = parser.helpText().toStdString();
        return false;
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = "unexpected argument: " + parser.positionalArguments().first().toStdString();
        return false;
    }
    options.com = parser.value(com).toStdString();
    options.connect = parser.isSet(connect);
    options.screenshot = parser.value(screenshot).toStdString();
    return true;
}

int CUtilityApp::run(const Options& options) {
    QtSerialPort port;
    SystemClock clock;
    Link link(port, clock);
    HostPortList ports;
    QtUiServices ui;

    CUtilityDlg window(link, ports, ui);
    ui.set_parent(&window);
    if (!options.com.empty()) {
        if (options.com[0] == '/') ports.add_extra(options.com);
        window.com_selector().setEditText(QString::fromStdString(options.com));
    }
    if (options.connect) QTimer::singleShot(0, &window, [&window] { window.connect_clicked(); });
    int result = 0;
    if (!options.screenshot.empty()) {
        QTimer::singleShot(kScreenshotDelayMs, &window, [&] {
            const QString path = QString::fromStdString(options.screenshot);
            if (!window.grab().save(path)) {
                std::fprintf(stderr, "KQR_utility: cannot write %s\n", options.screenshot.c_str());
                result = 1;
            }
            window.close();
        });
    }
    window.exec();
    link.port().close();
    return result;
}

}  // namespace kqr
