#pragma once

// What the pages ask of the user and of the desktop: message boxes, questions,
// file and folder choosers, and opening a file with another program. Pages talk
// to this interface only, so tests can script the user's answers.

#include <deque>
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

// Real dialogs, modal to the given parent window.
class QtUiServices : public UiServices {
  public:
    explicit QtUiServices(QWidget* parent = nullptr) : parent_(parent) {}
    void set_parent(QWidget* parent) { parent_ = parent; }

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
    QWidget* parent_;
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
