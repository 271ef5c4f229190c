// --page and --dialog: every name brings its own page to the front and opens
// its own dialog over the window.
#include <gtest/gtest.h>

#include <typeinfo>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabWidget>
#include <QTimer>

#include "sim_rig.h"
#include "utility/app/hardware_status_dialog.h"
#include "utility/app/start_view.h"
#include "utility/operations/maintenance/advanced_operations.h"
#include "utility/pages/logging/stability_dialog.h"
#include "utility/pages/logging/waveform_page.h"
#include "utility/pages/maintenance/advanced_page.h"
#include "utility/pages/maintenance/factory_tools_dialog.h"
#include "utility/pages/models/sample_model_dialog.h"
#include "utility/pages/models/tcoef_dialog.h"
#include "utility/pages/models/tec_model_dialog.h"
#include "utility/pages/operation/operation_page.h"
#include "utility/pages/operation/profile_editor_dialog.h"
#include "utility/pages/sensors/analog_sensor_database_dialog.h"
#include "utility/pages/sensors/analog_sensor_page.h"
#include "utility/pages/sensors/digital_sensor_database_dialog.h"
#include "utility/pages/sensors/digital_sensor_page.h"
#include "utility/pages/settings/auto_tuning_page.h"
#include "utility/pages/settings/configuration_page.h"
#include "utility/pages/settings/fan_page.h"
#include "utility/pages/settings/system_page.h"
#include "utility/pages/settings/tec_page.h"

namespace kqr::test {
namespace {

class StartView : public ::testing::Test {
  protected:
    StartView() : rig_({"/dev/sim1"}) {
        rig_.add_controller("/dev/sim1", 1);
        rig_.window().com_selector().setEditText("1");
        rig_.window().connect_clicked();
    }

    // The page in front, inside the nested page set when that is in front.
    QWidget* front_page() {
        MainWindow& w = rig_.window();
        QWidget* front = w.pages().currentWidget();
        if (front == &w.configuration()) front = w.configuration().tabs().currentWidget();
        return front;
    }

    // The type of the widget that ran modally while the dialog was open (closed
    // again at once; the dialog itself is gone when this returns); null when none opened.
    const std::type_info* modal_of(const char* name) {
        const auto dialog = dialog_named(name);
        EXPECT_TRUE(dialog.has_value()) << name;
        if (!dialog) return nullptr;
        // Watched from a timer: a dialog may let window messages run while it
        // loads, before it runs modally.
        const std::type_info* seen = nullptr;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget()) {
                seen = &typeid(*modal);
                EXPECT_NE(modal->windowTitle(), "");
                modal->close();
            }
        });
        watch.start(20);
        open_dialog(rig_.window(), *dialog);
        watch.stop();
        return seen;
    }

    SimRig rig_;
};

TEST_F(StartView, EveryPageNameBringsItsPageToTheFront) {
    MainWindow& w = rig_.window();
    ConfigurationPage& c = w.configuration();
    // The operation and system pages are in front at the start: they come last.
    const std::pair<const char*, QWidget*> cases[] = {
        {"advanced", &w.advanced()},      {"analog", &c.analog_sensor()},
        {"digital", &c.digital_sensor()}, {"fan", &c.fan()},
        {"waveform", &w.waveform()},      {"tec", &c.tec()},
        {"autotune", &c.auto_tuning()},   {"system", &c.system()},
        {"operation", &w.operation()},
    };
    for (const auto& [name, page] : cases) {
        SCOPED_TRACE(name);
        const auto named = page_named(name);
        ASSERT_TRUE(named.has_value());
        show_page(w, *named);
        EXPECT_EQ(front_page(), page);
    }
}

// At the window's own size every page fits: the window needs no scroll bar
// and no page gets less height than its layout asks for (a squeezed page
// collapses its boxes and clips its captions).
TEST_F(StartView, EveryPageFitsTheWindowAtItsDefaultSize) {
    MainWindow& w = rig_.window();
    w.show();
    for (const char* name : {"operation", "waveform", "system", "analog", "digital", "fan", "tec",
                             "autotune", "advanced"}) {
        SCOPED_TRACE(name);
        show_page(w, *page_named(name));
        QApplication::processEvents();
        QWidget* page = front_page();
        EXPECT_FALSE(w.scroll_area().verticalScrollBar()->isVisible());
        EXPECT_FALSE(w.scroll_area().horizontalScrollBar()->isVisible());
        EXPECT_GE(page->height(), page->sizeHint().height());
        EXPECT_GE(page->width(), page->sizeHint().width());
    }
}

TEST_F(StartView, EveryDialogNameOpensItsDialogOverTheWindow) {
    MainWindow& w = rig_.window();
    // The factory tools open after the factory login, as from the button.
    w.advanced().actions().values.password = factory_password();
    w.advanced().show_values();
    const std::pair<const char*, const std::type_info*> cases[] = {
        {"profile-editor", &typeid(ProfileEditorDialog)},
        {"analog-database", &typeid(AnalogSensorDatabaseDialog)},
        {"digital-database", &typeid(DigitalSensorDatabaseDialog)},
        {"factory-tools", &typeid(FactoryToolsDialog)},
        {"stability", &typeid(StabilityDialog)},
        {"tec-model", &typeid(TecModelDialog)},
        {"sample-model", &typeid(SampleModelDialog)},
        {"tcoef", &typeid(TcoefDialog)},
        {"hardware-status", &typeid(HardwareStatusDialog)},
    };
    for (const auto& [name, expected] : cases) {
        SCOPED_TRACE(name);
        const std::type_info* modal = modal_of(name);
        ASSERT_NE(modal, nullptr);
        EXPECT_TRUE(*modal == *expected) << modal->name();
    }
    EXPECT_EQ(rig_.ui().messages.size(), 0u);
}

// The command line reaches the factory tools only through the factory login.
TEST_F(StartView, FactoryToolsWithoutThePasswordStayClosed) {
    rig_.window().advanced().actions().values.password = "not the password";
    rig_.window().advanced().show_values();
    EXPECT_EQ(modal_of("factory-tools"), nullptr);
    ASSERT_EQ(rig_.ui().messages.size(), 1u);
    EXPECT_EQ(rig_.ui().messages[0].text, "Login to do factory program, please input password");
}

TEST(StartViewNames, EachDialogOpensOverThePageOfItsButton) {
    const std::pair<const char*, PageName> cases[] = {
        {"profile-editor", PageName::Operation}, {"analog-database", PageName::Analog},
        {"digital-database", PageName::Digital}, {"factory-tools", PageName::Advanced},
        {"stability", PageName::Waveform},       {"tec-model", PageName::Advanced},
        {"sample-model", PageName::Advanced},    {"tcoef", PageName::Advanced},
    };
    for (const auto& [name, page] : cases) EXPECT_EQ(home_page(*dialog_named(name)), page) << name;
}

}  // namespace
}  // namespace kqr::test
