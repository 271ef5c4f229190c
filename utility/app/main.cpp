#include <cstdio>

#include <QApplication>

#include "kqr_version.h"
#include "utility/app/utility_app.h"

int main(int argc, char** argv) {
    // The line is read before the application object, which wants a display:
    // --help and --version answer anywhere.
    QStringList arguments;
    for (int i = 0; i < argc; ++i) arguments << QString::fromLocal8Bit(argv[i]);
    kqr::UtilityApp::Options options;
    std::string error;
    if (!kqr::UtilityApp::parse(arguments, options, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kqr::UtilityApp::kUsage;
    }
    if (!options.info.empty()) {
        std::fputs(options.info.c_str(), stdout);
        return kqr::UtilityApp::kWorked;
    }
    QApplication application(argc, argv);
    QApplication::setApplicationName("KQR_utility");
    QApplication::setApplicationVersion(kToolsetVersion);
    return kqr::UtilityApp().run(options);
}
