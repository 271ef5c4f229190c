/*
 * Implements the desktop side of the UI services: modal message and question boxes, file and
 * folder choosers, and opening a file in another program. Outside Windows, open_with looks up the
 * preferred application by reading mimeapps.list files and then mimeinfo.cache through a small
 * key-file reader. It turns that entry's Exec value into an argument list with the file put in,
 * and starts it through the launcher. When a step finds nothing, it falls back to the launcher's
 * default opener. The launcher is a pair of functions that tests can replace, and every dialog is
 * parented to parent_, which may be null.
 */
#include "utility/app/ui_services.h"

#include <ostream>

#include <QDesktopServices>
#include <QFile>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QStringList>
#include <QTextStream>
#include <QUrl>

#include "utility/pages/controls.h"

namespace kqr {

namespace {

// None, and any value outside the listed cases, falls through to NoIcon.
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

// True only when exec reports the `yes` button; any other result, including closing the box,
// counts as a refusal.
bool ask(QWidget* parent, const std::string& text, const std::string& caption,
         QMessageBox::StandardButtons buttons, QMessageBox::StandardButton yes) {
    QMessageBox box(QMessageBox::Question, qstring(caption), qstring(text), buttons, parent);
    return box.exec() == yes;
}

// The Qt file dialogs give an empty path when cancelled, so an empty path becomes nullopt.
std::optional<std::string> chosen(const QString& path) {
    if (path.isEmpty()) return std::nullopt;
    return path.toStdString();
}

// The value of a key in one group of a freedesktop.org key file; empty when absent.
QString key_file_value(const QString& path, const QString& group, const QString& key) {
    // A file that is missing or cannot be read gives the same empty result as a missing key.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) return {};
    QTextStream in(&file);
    bool in_group = false;
    while (!in.atEnd()) {
        const QString line = in.readLine().trimmed();
        // Only the exact "[group]" header turns in_group on, and the next header turns it off, so
        // a key in another group is never returned.
        if (line.startsWith('[')) {
            in_group = line == '[' + group + ']';
        } else if (in_group && !line.startsWith('#')) {
            // equals > 0 skips lines that start with '='. The first match wins:
            // "text/plain=a.desktop;b.desktop;" under the group gives "a.desktop;b.desktop;".
            const qsizetype equals = line.indexOf('=');
            if (equals > 0 && line.left(equals).trimmed() == key)
                return line.mid(equals + 1).trimmed();
        }
    }
    return {};
}

// Where a desktop file id is installed ("" when nowhere, or hidden).
QString desktop_file(const QString& id) {
    // The first directory that holds the file decides: a Hidden=true entry there gives "" even if
    // a later directory has the same id.
    for (const QString& dir :
         QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        const QString path = dir + '/' + id;
        if (!QFile::exists(path)) continue;
        if (key_file_value(path, "Desktop Entry", "Hidden") == "true") return {};
        return path;
    }
    return {};
}

// The first installed application among the ids of a "a.desktop;b.desktop;" list.
QString first_installed(const QString& ids) {
    // Empty parts are dropped, so a trailing ';' is harmless, and each id is trimmed before
    // lookup.
    for (const QString& id : ids.split(';', Qt::SkipEmptyParts)) {
        const QString path = desktop_file(id.trimmed());
        if (!path.isEmpty()) return path;
    }
    return {};
}

// The mimeapps.list files in the order they take precedence: per folder the
// lists of the current desktop first.
QStringList mimeapps_lists() {
    // XDG_CURRENT_DESKTOP "KDE:Plasma" gives "kde" and "plasma", so each folder yields
    // kde-mimeapps.list, plasma-mimeapps.list, then mimeapps.list. Config folders come before
    // application folders.
    const QStringList desktops =
        qEnvironmentVariable("XDG_CURRENT_DESKTOP").toLower().split(':', Qt::SkipEmptyParts);
    QStringList folders = QStandardPaths::standardLocations(QStandardPaths::GenericConfigLocation);
    folders += QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation);
    QStringList lists;
    for (const QString& folder : folders) {
        for (const QString& desktop : desktops) lists << folder + '/' + desktop + "-mimeapps.list";
        lists << folder + "/mimeapps.list";
    }
    return lists;
}

// A key file value with its escapes (\s \n \t \r \\) resolved; other
// backslashes stay for the command line's quoting.
std::string key_file_unescape(const std::string& value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        // kind is the letter's index in "sntr\\", and it picks the character at the same index in
        // " \n\t\r\\". For example, "a\sb" becomes "a b". A trailing lone backslash or an unlisted
        // escape such as \" is copied unchanged.
        const std::size_t kind = value[i] == '\\' && i + 1 < value.size()
                                     ? std::string("sntr\\").find(value[i + 1])
                                     : std::string::npos;
        if (kind == std::string::npos) {
            out += value[i];
            continue;
        }
        out += " \n\t\r\\"[kind];
        ++i;
    }
    return out;
}

// Removes the backslash escapes of a quoted Exec argument (\", \`, \$, \\).
bool unquote(const std::string& exec, std::size_t& i, std::string& argument) {
    // On entry i is at the opening quote. On a true return i is at the closing quote, and the
    // caller steps past it. A backslash copies whatever character follows it.
    for (++i; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '"') return true;
        if (c == '\\' && i + 1 < exec.size()) {
            argument += exec[++i];
            continue;
        }
        argument += c;
    }
    return false;  // no closing quote
}

// Expands the field codes of one unquoted Exec argument; false when the
// argument was only a code that stands for nothing here (%i, %c, %k, ...).
bool expand_field_codes(std::string& argument, const std::string& path, bool& file_given) {
    std::string out;
    for (std::size_t i = 0; i < argument.size(); ++i) {
        // A '%' as the last character is kept literally.
        if (argument[i] != '%' || i + 1 == argument.size()) {
            out += argument[i];
            continue;
        }
        // A code other than %%, f, F, u or U is dropped while the rest of the argument stays, so
        // "a%kb" becomes "ab".
        const char code = argument[++i];
        if (code == '%') {
            out += '%';
        } else if (code == 'f' || code == 'F' || code == 'u' || code == 'U') {
            out += path;
            file_given = true;
        }
    }
    // Only a non-empty argument that expands to nothing, such as "%i" alone, is discarded.
    const bool keep = !out.empty() || argument.empty();
    argument = out;
    return keep;
}

}  // namespace

// start hands the arguments to QProcess::startDetached as a list. open_default passes a local-file
// URL to QDesktopServices.
DesktopLauncher system_launcher() {
    return {[](const std::string& program, const std::vector<std::string>& arguments) {
                QStringList list;
                for (const std::string& a : arguments) list << qstring(a);
                return QProcess::startDetached(qstring(program), list);
            },
            [](const std::string& path) {
                return QDesktopServices::openUrl(QUrl::fromLocalFile(qstring(path)));
            }};
}

std::string desktop_application_for(const std::string& mime_type) {
    const QString mime = qstring(mime_type);
    const QStringList lists = mimeapps_lists();
    // Every list is searched for "Default Applications" before any is searched for "Added
    // Associations". Within a group, the order from mimeapps_lists decides. The result is the full
    // path of the desktop file.
    for (const char* group : {"Default Applications", "Added Associations"})
        for (const QString& list : lists) {
            const QString path = first_installed(key_file_value(list, group, mime));
            if (!path.isEmpty()) return path.toStdString();
        }
    // When no list names an installed application, each applications folder's mimeinfo.cache is
    // tried in turn.
    for (const QString& dir :
         QStandardPaths::standardLocations(QStandardPaths::ApplicationsLocation)) {
        const QString path =
            first_installed(key_file_value(dir + "/mimeinfo.cache", "MIME Cache", mime));
        if (!path.isEmpty()) return path.toStdString();
    }
    return "";
}

std::vector<std::string> desktop_exec_arguments(const std::string& exec_value,
                                                const std::string& path) {
    // The key file's own escapes first, then the command line's quoting.
    const std::string exec = key_file_unescape(exec_value);
    std::vector<std::string> arguments;
    bool file_given = false;
    std::size_t i = 0;
    // Runs of spaces separate arguments and never produce an empty one.
    while (i < exec.size()) {
        if (exec[i] == ' ') {
            ++i;
            continue;
        }
        std::string argument;
        // A quoted argument is kept as it is, without field-code expansion. A missing closing
        // quote makes the whole command empty.
        if (exec[i] == '"') {
            if (!unquote(exec, i, argument)) return {};
            ++i;
            arguments.push_back(argument);
            continue;
        }
        for (; i < exec.size() && exec[i] != ' '; ++i) argument += exec[i];
        if (expand_field_codes(argument, path, file_given)) arguments.push_back(argument);
    }
    // For example, an Exec value made only of spaces or only of dropped codes gives an empty
    // command.
    if (arguments.empty()) return {};
    // For example, "gedit %U" with "/tmp/a.csv" gives {"gedit", "/tmp/a.csv"}, and plain "xed"
    // gives {"xed", "/tmp/a.csv"}.
    if (!file_given) arguments.push_back(path);
    return arguments;
}

std::string qt_file_filter(const std::string& filter) {
    const QStringList parts = qstring(filter).split('|', Qt::SkipEmptyParts);
    QStringList entries;
    // Parts pair up as name then patterns, and semicolons in the patterns become spaces:
    // "Text|*.txt;*.log" gives "Text (*.txt *.log)". Because empty parts are skipped, an empty
    // field shifts the pairing.
    for (int i = 0; i + 1 < parts.size(); i += 2) {
        QString patterns = parts[i + 1];
        patterns.replace(';', ' ');
        entries << parts[i] + " (" + patterns + ")";
    }
    // An unpaired last part is passed through as its own entry.
    if (parts.size() % 2 == 1) entries << parts.back();
    return entries.join(";;").toStdString();
}

void QtUiServices::message(const std::string& text, const std::string& caption, MessageIcon icon) {
    // The box has only OK, and its result is ignored.
    QMessageBox box(qt_icon(icon), qstring(caption), qstring(text), QMessageBox::Ok, parent_);
    box.exec();
}

bool QtUiServices::ask_yes_no(const std::string& text, const std::string& caption) {
    return ask(parent_, text, caption, QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes);
}

bool QtUiServices::ask_ok_cancel(const std::string& text, const std::string& caption) {
    return ask(parent_, text, caption, QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok);
}

// The filter goes through qt_file_filter, and a cancelled dialog gives nullopt.
std::optional<std::string> QtUiServices::open_file_name(const std::string& caption,
                                                        const std::string& initial,
                                                        const std::string& filter) {
    return chosen(QFileDialog::getOpenFileName(parent_, qstring(caption), qstring(initial),
                                               qstring(qt_file_filter(filter))));
}

std::optional<std::string> QtUiServices::save_file_name(const std::string& caption,
                                                        const std::string& initial,
                                                        const std::string& filter) {
    return chosen(QFileDialog::getSaveFileName(parent_, qstring(caption), qstring(initial),
                                               qstring(qt_file_filter(filter))));
}

std::optional<std::string> QtUiServices::choose_folder(const std::string& caption,
                                                       const std::string& initial) {
    return chosen(QFileDialog::getExistingDirectory(parent_, qstring(caption), qstring(initial)));
}

// On Windows only the text editor has a program of its own; the CSV viewer goes straight to the
// default opener.
bool QtUiServices::open_with(const std::string& path, Viewer viewer) {
#ifdef _WIN32
    if (viewer == Viewer::TextEditor && launcher_.start("notepad.exe", {path})) return true;
#else
    // The program the desktop prefers for plain text or for CSV, so that a
    // .CSV file opens as text when "Notepad" is chosen.
    const char* type = viewer == Viewer::TextEditor ? "text/plain" : "text/csv";
    const std::string entry = desktop_application_for(type);
    if (!entry.empty()) {
        // Only the Exec key of the [Desktop Entry] group is read; Exec lines in other groups of
        // the entry are ignored.
        const std::string exec =
            key_file_value(qstring(entry), "Desktop Entry", "Exec").toStdString();
        std::vector<std::string> command = desktop_exec_arguments(exec, path);
        if (!command.empty()) {
            // The first element is the program and the rest are its arguments. A failed start
            // still falls back to open_default.
            const std::string program = command.front();
            command.erase(command.begin());
            if (launcher_.start(program, command)) return true;
        }
    }
#endif
    return launcher_.open_default(path);
}

}  // namespace kqr
