#pragma once

// What the pages ask of the user and of the desktop: message boxes, questions,
// file and folder choosers, and opening a file with another program. Pages talk
// to this interface only, so tests can script the user's answers.

#include <cstdio>
#include <deque>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

class QWidget;

namespace kqr {

enum class MessageIcon { None, Information, Warning, Error };
enum class Viewer { Spreadsheet, TextEditor };

class UiServices {
  public:
    virtual ~UiServices() = default;

    virtual void message(const std::string& text, const std::string& caption, MessageIcon icon) = 0;
    // True for Yes / OK.
    virtual bool ask_yes_no(const std::string& text, const std::string& caption) = 0;
    virtual bool ask_ok_cancel(const std::string& text, const std::string& caption) = 0;

    // Filters are written "Name(*.A,*.B)|*.A;*.B" as the pages give them.
    // nullopt when the user cancels.
    virtual std::optional<std::string> open_file_name(const std::string& caption,
                                                      const std::string& initial,
                                                      const std::string& filter) = 0;
    virtual std::optional<std::string> save_file_name(const std::string& caption,
                                                      const std::string& initial,
                                                      const std::string& filter) = 0;
    virtual std::optional<std::string> choose_folder(const std::string& caption,
                                                     const std::string& initial) = 0;

    // Opens the file with the desktop's program for spreadsheets or text;
    // false when that could not be started.
    virtual bool open_with(const std::string& path, Viewer viewer) = 0;
};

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

// Nobody at the screen (a scripted run of the program, kqr_tool): messages are
// written as "program: caption: text" lines, questions are answered as told
// (No unless the caller said yes), choosers take the paths queued from the
// command line or are cancelled, and nothing is opened, so nothing ever waits
// for a person.
class UnattendedUi : public UiServices {
  public:
    explicit UnattendedUi(std::ostream& out, std::string program = "KQR_utility", bool yes = false)
        : out_(out), program_(std::move(program)), yes_(yes) {}

    // The answer of the next file or folder chooser.
    void queue_choice(std::string path) { choices_.push_back(std::move(path)); }
    // Texts of the messages shown so far, and how many were warnings or errors.
    const std::vector<std::string>& messages() const { return messages_; }
    int problems() const { return problems_; }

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
    bool open_with(const std::string& path, Viewer viewer) override;

  private:
    void line(const std::string& caption, const std::string& text);
    std::optional<std::string> next_choice(const std::string& caption, const char* what);

    std::ostream& out_;
    std::string program_;
    bool yes_;
    std::deque<std::string> choices_;
    std::vector<std::string> messages_;
    int problems_ = 0;
};

// "Name(*.A,*.B)|*.A;*.B|Other|*.C" to Qt's "Name(*.A,*.B) (*.A *.B);;Other (*.C)".
std::string qt_file_filter(const std::string& filter);

// A user who answers from a script and a desktop that only records: every
// message, question and open request is kept in order for the test to check.
class ScriptedUi : public UiServices {
  public:
    struct Message {
        std::string text;
        std::string caption;
        MessageIcon icon;
    };
    struct Question {
        std::string text;
        std::string caption;
    };
    struct Opened {
        std::string path;
        Viewer viewer;
    };

    std::vector<Message> messages;
    std::vector<Question> questions;
    std::vector<Opened> opened;
    std::deque<bool> answers;                        // questions take these; No when empty
    std::deque<std::optional<std::string>> choices;  // file and folder dialogs; cancel when empty
    bool open_succeeds = true;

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
    bool open_with(const std::string& path, Viewer viewer) override;

    // Texts of all messages, for compact checks.
    std::vector<std::string> message_texts() const;

  private:
    bool answer(const std::string& text, const std::string& caption);
    std::optional<std::string> choice();
};

}  // namespace kqr
