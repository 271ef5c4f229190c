/*
 * Implements two UiServices that never wait for a person. ScriptedUi records every message,
 * question and open request in its public vectors and answers from queues a test fills beforehand,
 * while UnattendedUi prints each call as a "program: caption: text" line and answers every
 * question with its fixed yes flag and every chooser with the paths queued for it. Both take
 * queued answers from the front, so they are used in the order the page asks.
 */
#include "utility/operations/ui_services.h"

#include <ostream>

namespace kqr {

void ScriptedUi::message(const std::string& text, const std::string& caption, MessageIcon icon) {
    messages.push_back({text, caption, icon});
}

// The question is recorded before answering, so it is kept even when the queue is empty and No is
// returned.
bool ScriptedUi::answer(const std::string& text, const std::string& caption) {
    questions.push_back({text, caption});
    if (answers.empty()) return false;
    const bool yes = answers.front();
    answers.pop_front();
    return yes;
}

bool ScriptedUi::ask_yes_no(const std::string& text, const std::string& caption) {
    return answer(text, caption);
}

bool ScriptedUi::ask_ok_cancel(const std::string& text, const std::string& caption) {
    return answer(text, caption);
}

// An entry queued as nullopt cancels one dialog, while an empty queue cancels this and every later
// dialog.
std::optional<std::string> ScriptedUi::choice() {
    if (choices.empty()) return std::nullopt;
    auto next = choices.front();
    choices.pop_front();
    return next;
}

std::optional<std::string> ScriptedUi::open_file_name(const std::string&, const std::string&,
                                                      const std::string&) {
    return choice();
}

std::optional<std::string> ScriptedUi::save_file_name(const std::string&, const std::string&,
                                                      const std::string&) {
    return choice();
}

std::optional<std::string> ScriptedUi::choose_folder(const std::string&, const std::string&) {
    return choice();
}

bool ScriptedUi::open_with(const std::string& path, Viewer viewer) {
    opened.push_back({path, viewer});
    return open_succeeds;
}

void UnattendedUi::line(const std::string& caption, const std::string& text) {
    // An empty caption is left out, so the line reads "program: text" with no empty field.
    out_ << program_ << ": " << (caption.empty() ? "" : caption + ": ") << text << std::endl;
}

void UnattendedUi::message(const std::string& text, const std::string& caption, MessageIcon icon) {
    // Only warnings and errors count toward problems(); information messages are still kept and
    // printed.
    if (icon == MessageIcon::Warning || icon == MessageIcon::Error) ++problems_;
    messages_.push_back(text);
    line(caption, text);
}

bool UnattendedUi::ask_yes_no(const std::string& text, const std::string& caption) {
    line(caption, text + (yes_ ? " -> Yes" : " -> No"));
    return yes_;
}

bool UnattendedUi::ask_ok_cancel(const std::string& text, const std::string& caption) {
    line(caption, text + (yes_ ? " -> OK" : " -> Cancel"));
    return yes_;
}

std::optional<std::string> UnattendedUi::next_choice(const std::string& caption, const char* what) {
    if (choices_.empty()) {
        line(caption, std::string("cancelled (nobody to choose a ") + what + ")");
        return std::nullopt;
    }
    std::string path = std::move(choices_.front());
    choices_.pop_front();
    return path;
}

std::optional<std::string> UnattendedUi::open_file_name(const std::string& caption,
                                                        const std::string&, const std::string&) {
    return next_choice(caption, "file");
}

std::optional<std::string> UnattendedUi::save_file_name(const std::string& caption,
                                                        const std::string&, const std::string&) {
    return next_choice(caption, "file");
}

std::optional<std::string> UnattendedUi::choose_folder(const std::string& caption,
                                                       const std::string&) {
    return next_choice(caption, "folder");
}

// Returns true without opening anything, so the caller goes on as if a viewer had started.
bool UnattendedUi::open_with(const std::string& path, Viewer) {
    line("Open", path + " (not opened: nobody to look at it)");
    return true;
}

std::vector<std::string> ScriptedUi::message_texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.text);
    return texts;
}

}  // namespace kqr
