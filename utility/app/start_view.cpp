/*
 * Maps the text names of pages and dialogs to PageName and DialogName, lists those names as
 * comma-separated text, and shows them in a MainWindow. show_page selects the window's tab. The
 * six settings pages sit inside ConfigurationPage, so for those it selects both that page's inner
 * tab and the configuration tab. open_dialog calls the page or window method that opens each
 * dialog. kDialogs also records the page each dialog belongs to, which home_page returns.
 */
#include "utility/app/start_view.h"

#include <array>
#include <utility>

#include <QTabWidget>

#include "utility/app/main_window.h"
#include "utility/pages/logging/waveform_page.h"
#include "utility/pages/maintenance/advanced_page.h"
#include "utility/pages/models/model_tools.h"
#include "utility/pages/operation/operation_page.h"
#include "utility/pages/sensors/analog_sensor_page.h"
#include "utility/pages/sensors/digital_sensor_page.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/configuration_page.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/system_page.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr {

namespace {

// The size 9 must equal the count of entries. Names are lowercase and matched exactly, so
// "Operation" finds nothing.
constexpr std::array<std::pair<std::string_view, PageName>, 9> kPages{{
    {"operation", PageName::Operation},
    {"waveform", PageName::Waveform},
    {"system", PageName::System},
    {"analog", PageName::Analog},
    {"digital", PageName::Digital},
    {"fan", PageName::Fan},
    {"tec", PageName::Tec},
    {"autotune", PageName::Autotune},
    {"advanced", PageName::Advanced},
}};

// home is the page home_page returns for dialog.
struct DialogEntry {
    std::string_view name;
    DialogName dialog;
    PageName home;
};

// Hardware status is the window's own button, below the pages: the first page.
constexpr std::array<DialogEntry, 9> kDialogs{{
    {"profile-editor", DialogName::ProfileEditor, PageName::Operation},
    {"analog-database", DialogName::AnalogDatabase, PageName::Analog},
    {"digital-database", DialogName::DigitalDatabase, PageName::Digital},
    {"factory-tools", DialogName::FactoryTools, PageName::Advanced},
    {"stability", DialogName::Stability, PageName::Waveform},
    {"tec-model", DialogName::TecModel, PageName::Advanced},
    {"sample-model", DialogName::SampleModel, PageName::Advanced},
    {"tcoef", DialogName::Tcoef, PageName::Advanced},
    {"hardware-status", DialogName::HardwareStatus, PageName::Operation},
}};

// For {"fan", "tec"} this gives "fan, tec"; for no names it gives "". The auto parameter makes
// this a template over any range of string-like items.
std::string joined(auto names) {
    std::string text;
    for (std::string_view name : names) {
        if (!text.empty()) text += ", ";
        text += name;
    }
    return text;
}

// nullptr marks a page that is not inside ConfigurationPage, which makes show_page fall through to
// the top-level tabs.
QWidget* configuration_page(ConfigurationPage& pages, PageName page) {
    switch (page) {
        case PageName::System:
            return &pages.system();
        case PageName::Analog:
            return &pages.analog_sensor();
        case PageName::Digital:
            return &pages.digital_sensor();
        case PageName::Fan:
            return &pages.fan();
        case PageName::Tec:
            return &pages.tec();
        case PageName::Autotune:
            return &pages.auto_tuning();
        default:
            return nullptr;
    }
}

}  // namespace

// The first entry whose text matches wins; an unknown name gives std::nullopt.
std::optional<PageName> page_named(std::string_view name) {
    for (const auto& [text, page] : kPages)
        if (text == name) return page;
    return std::nullopt;
}

std::optional<DialogName> dialog_named(std::string_view name) {
    for (const DialogEntry& entry : kDialogs)
        if (entry.name == name) return entry.dialog;
    return std::nullopt;
}

std::string page_names() {
    // Sized from kPages, so a new entry in the table is listed with no change here.
    std::array<std::string_view, kPages.size()> names;
    for (std::size_t i = 0; i < kPages.size(); ++i) names[i] = kPages[i].first;
    return joined(names);
}

std::string dialog_names() {
    std::array<std::string_view, kDialogs.size()> names;
    for (std::size_t i = 0; i < kDialogs.size(); ++i) names[i] = kDialogs[i].name;
    return joined(names);
}

// A dialog not in kDialogs falls back to the Operation page.
PageName home_page(DialogName dialog) {
    for (const DialogEntry& entry : kDialogs)
        if (entry.dialog == dialog) return entry.home;
    return PageName::Operation;
}

void show_page(MainWindow& window, PageName page) {
    ConfigurationPage& configuration = window.configuration();
    if (QWidget* nested = configuration_page(configuration, page)) {
        configuration.tabs().setCurrentWidget(nested);
        window.pages().setCurrentWidget(&configuration);
        return;
    }
    // Operation and any other page without its own tab end on the operation page.
    switch (page) {
        case PageName::Waveform:
            window.pages().setCurrentWidget(&window.waveform());
            break;
        case PageName::Advanced:
            window.pages().setCurrentWidget(&window.advanced());
            break;
        default:
            window.pages().setCurrentWidget(&window.operation());
            break;
    }
}

// There is no default case, so a DialogName not listed here opens nothing.
void open_dialog(MainWindow& window, DialogName dialog) {
    switch (dialog) {
        case DialogName::ProfileEditor:
            window.operation().edit_profiles();
            break;
        case DialogName::AnalogDatabase:
            window.configuration().analog_sensor().edit_database();
            break;
        case DialogName::DigitalDatabase:
            window.configuration().digital_sensor().edit_database();
            break;
        case DialogName::FactoryTools:
            window.advanced().factory_login_clicked();
            break;
        case DialogName::Stability:
            window.waveform().open_analysis();
            break;
        case DialogName::TecModel:
            // open_tool takes an int, hence the cast of each ModelTool value.
            window.advanced().open_tool(static_cast<int>(ModelTool::TecModel));
            break;
        case DialogName::SampleModel:
            window.advanced().open_tool(static_cast<int>(ModelTool::SampleModel));
            break;
        case DialogName::Tcoef:
            window.advanced().open_tool(static_cast<int>(ModelTool::TemperatureCoefficient));
            break;
        case DialogName::HardwareStatus:
            window.open_hardware_status();
            break;
    }
}

}  // namespace kqr
