#pragma once

#include <string>

#include <QStringList>

namespace kqr {

// The application: creates the one link on the Qt serial port and the system
// clock, runs the main window modally and ends when it closes.
class CUtilityApp {
  public:
    struct Options {
        std::string com;         // pre-fills the COM field (a device path or a number)
        bool connect = false;    // presses Connect once the window is up
        std::string screenshot;  // non-empty: save a picture of the window there after a few
                                 // seconds, then close (for checks without a person)
    };

    // "KQR_utility [--com PATH] [--connect] [--screenshot FILE]"; error gets the message when the
    // line is wrong.
    static bool parse(const QStringList& arguments, Options& options, std::string& error);

    int run(const Options& options);
};

}  // namespace kqr
