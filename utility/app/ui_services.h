#pragma once

// The desktop side of the UI services: real dialogs and opening files with
// the desktop's programs.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "utility/operations/ui_services.h"

class QWidget;

namespace kqr {

// How files are handed to other programs. The real one starts programs
// detached with an argument list (never through a shell); tests record.
struct DesktopLauncher {
    // Starts the program with these arguments; false when it could not be started.
    std::function<bool(const std::string& program, const std::vector<std::string>& arguments)>
        start;
    // Opens the file with the desktop's default program for its type.
    std::function<bool(const std::string& path)> open_default;
};
DesktopLauncher system_launcher();

// The desktop entry file (".desktop") of the application the desktop prefers
// for a MIME type, following the freedesktop.org lists (mimeapps.list, then
// mimeinfo.cache); "" when there is none.
std::string desktop_application_for(const std::string& mime_type);
// The Exec value of a desktop entry as a command for one file: program first,
// then its arguments, with the file in place of %f/%F/%u/%U (appended when
// the value has none of them). Empty when the value cannot be read.
std::vector<std::string> desktop_exec_arguments(const std::string& exec, const std::string& path);

// Real dialogs, modal to the given parent window.
class QtUiServices : public UiServices {
  public:
    explicit QtUiServices(QWidget* parent = nullptr) : parent_(parent) {}
    void set_parent(QWidget* parent) { parent_ = parent; }
    void set_launcher(DesktopLauncher launcher) { launcher_ = std::move(launcher); }

    void message(const std::string& text, const std::string& caption, MessageIcon icon) override;
    bool ask_yes_no(const std::string& text, const std::string& caption) override;
    bool ask_ok_cancel(const std::string& text, const std::string& caption) override;
    std::optional<std::string> open_file_name(const std::string& caption,
                                              const std::string& initial,
                                              const std::string& filter) override;
    std::optional<std::string> save_file_name(const std::string& caption,
                                              const std::string& initial,
                                              const std::string& filter) override;
    std::optional<std::string> choose_folder(const std::string& caption,
                                             const std::string& initial) override;
    // The desktop's text editor (text/plain) or spreadsheet (text/csv),
    // else its default program for the file.
    bool open_with(const std::string& path, Viewer viewer) override;

  private:
    QWidget* parent_;
    DesktopLauncher launcher_ = system_launcher();
};

// "Name(*.A,*.B)|*.A;*.B|Other|*.C" to Qt's "Name(*.A,*.B) (*.A *.B);;Other (*.C)".
std::string qt_file_filter(const std::string& filter);

}  // namespace kqr
