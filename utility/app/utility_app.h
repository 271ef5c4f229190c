#pragma once

#include <string>

#include <QStringList>

namespace kqr {

// The application: creates the one link on the Qt serial port and the system
// clock, runs the main window modally and ends when it closes.
class CUtilityApp {
  public:
    struct Options {
        std::string com;       // pre-fills the COM field (a device path or a number)
        bool connect = false;  // presses Connect once the window is up
    };

    // "KQR_utility [--com PATH] [--connect]"; error gets the message when the line is wrong.
    static bool parse(const QStringList& arguments, Options& options, std::string& error);

    int run(const Options& options);
};

}  // namespace kqr
