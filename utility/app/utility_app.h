#pragma once

#include <optional>
#include <string>

#include <QStringList>

#include "utility/app/start_view.h"

namespace kqr {

// The application: creates the one link on the Qt serial port and the system
// clock, runs the main window modally and ends when it closes.
class UtilityApp {
  public:
    struct Options {
        std::string com;                   // pre-fills the COM field (a device path or a number)
        bool connect = false;              // presses Connect once the window is up
        std::string screenshot;            // non-empty: a scripted run that saves a picture of the
                                           // window there, then ends (for checks without a person)
        std::string info;                  // --help or --version: print this and end with 0
        std::optional<PageName> page;      // the page in front (else the dialog's own page)
        std::optional<DialogName> dialog;  // opened over the page once the window is up
        bool password_stdin = false;       // the factory password is the first line of stdin
    };

    // Exit codes of a scripted run.
    static constexpr int kWorked = 0;
    static constexpr int kFailed = 1;
    static constexpr int kUsage = 2;

    // "KQR_utility [--com PATH] [--connect] [--page NAME] [--dialog NAME] [--password-stdin]
    // [--screenshot FILE]"; error gets the message when the line is wrong.
    static bool parse(const QStringList& arguments, Options& options, std::string& error);

    // The window's exit code, or for a scripted run kWorked when the picture
    // (of the dialog when one was asked for) was written, a requested connection was made and no
    // warning or error was shown (their texts go to stderr), else kFailed.
    int run(const Options& options);
};

}  // namespace kqr
