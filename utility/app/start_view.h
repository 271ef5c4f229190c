#pragma once

// The pages and dialogs the window can be opened on from the command line
// (--page NAME, --dialog NAME), by the names the user types.

#include <optional>
#include <string>
#include <string_view>

namespace kqr {

class MainWindow;

// The pages, nested ones included, in the order of the page bars.
enum class PageName { Operation, Waveform, System, Analog, Digital, Fan, Tec, Autotune, Advanced };

enum class DialogName {
    ProfileEditor,
    AnalogDatabase,
    DigitalDatabase,
    FactoryTools,
    Stability,
    TecModel,
    SampleModel,
    Tcoef,
    HardwareStatus,
};

std::optional<PageName> page_named(std::string_view name);
std::optional<DialogName> dialog_named(std::string_view name);
// "operation, waveform, ...": the valid names, for the help and usage errors.
std::string page_names();
std::string dialog_names();

// The page whose button opens the dialog.
PageName home_page(DialogName dialog);

// Brings the page to the front, and the nested page set's with it.
void show_page(MainWindow& window, PageName page);
// Runs the dialog modally over the window, through the same step as its
// button (the factory tools ask for the factory login first).
void open_dialog(MainWindow& window, DialogName dialog);

}  // namespace kqr
