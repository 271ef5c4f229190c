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
