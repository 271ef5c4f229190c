#include "utility/app/ui_services.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>
#include <QUrl>

namespace kqr {

namespace {

QString q(const std::string& text) {
    return QString::fromStdString(text);
}

QMessageBox::Icon qt_icon(MessageIcon icon) {
    switch (icon) {
        case MessageIcon::Information:
            return QMessageBox::Information;
        case MessageIcon::Warning:
            return QMessageBox::Warning;
        case MessageIcon::Error:
            return QMessageBox::Critical;
        case MessageIcon::None:
            break;
    }
    return QMessageBox::NoIcon;
}

bool ask(QWidget* parent, const std::string& text, const std::string& caption,
         QMessageBox::StandardButtons buttons, QMessageBox::StandardButton yes) {
    QMessageBox box(QMessageBox::Question, q(caption), q(text), buttons, parent);
    return box.exec() == yes;
}

std::optional<std::string> chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

}  // namespace

std::string qt_file_filter(const std::string& filter) {
    const QStringList parts = q(filter).split('|', Qt::SkipEmptyParts);
    QStringList entries;
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        entries << parts[i] + " (" + patterns + ")";
    }
    if (parts.size() % 2 == 1) entries << parts.back();
    return entries.join(";;").toStdString();
}

void QtUiServices::message(const std::string& text, const std::string& caption, MessageIcon icon) {
    QMessageBox box(qt_icon(icon), q(caption), q(text), QMessageBox::Ok, parent_);
    box.exec();
}

bool QtUiServices::ask_yes_no(const std::string& text, const std::string& caption) {
    return ask(parent_, text, caption, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
}

bool QtUiServices::ask_ok_cancel(const std::string& text, const std::string& caption) {
    return ask(parent_, text, caption, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
}

std::optional<std::string> QtUiServices::open_file_name(const std::string& caption,
                                                        const std::string& initial,
                                                        const std::string& filter) {
    return chosen(
        QFileDialog::getOpenFileName(parent_, q(caption), q(initial), q(qt_file_filter(filter))));
}

std::optional<std::string> QtUiServices::save_file_name(const std::string& caption,
                                                        const std::string& initial,
                                                        const std::string& filter) {
    return chosen(
        QFileDialog::getSaveFileName(parent_, q(caption), q(initial), q(qt_file_filter(filter))));
}

std::optional<std::string> QtUiServices::choose_folder(const std::string& caption,
                                                       const std::string& initial) {
    return chosen(QFileDialog::getExistingDirectory(parent_, q(caption), q(initial)));
}

bool QtUiServices::open_with(const std::string& path, Viewer) {
    // The desktop picks the program by file type (xdg-open on Linux, with the
    // path as one argument, never through a shell).
    return QDesktopServices::openUrl(QUrl::fromLocalFile(q(path)));
}

void ScriptedUi::message(const std::string& text, const std::string& caption, MessageIcon icon) {
    messages.push_back({text, caption, icon});
}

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

std::vector<std::string> ScriptedUi::message_texts() const {
    std::vector<std::string> texts;
    for (const auto& m : messages) texts.push_back(m.text);
    return texts;
}

}  // namespace kqr
