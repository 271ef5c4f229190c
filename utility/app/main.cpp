#include <cstdio>

#include <QApplication>

#include "utility/app/utility_app.h"

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setApplicationName("KQR_utility");
    QApplication::setApplicationVersion("4.26");

    kqr::CUtilityApp::Options options;
    std::string error;
    if (!kqr::CUtilityApp::parse(QApplication::arguments(), options, error)) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return kqr::CUtilityApp::kUsage;
    }
    if (!options.info.empty()) {
        std::fputs(options.info.c_str(), stdout);
        return kqr::CUtilityApp::kWorked;
    }
    return kqr::CUtilityApp().run(options);
}
