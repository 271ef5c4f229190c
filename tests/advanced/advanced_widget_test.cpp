// The Advanced page and the Factory Tools dialog in the main window against
// in-process controllers: a firmware update through the page's own tick with
// the main window's reconnections, and screenshots for a person to look at.

#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTabWidget>

#include "advanced_fixture.h"
#include "sim/controller.h"
#include "sim_rig.h"
#include "utility/pages/maintenance/advanced_page.h"
#include "utility/pages/maintenance/factory_tools_dialog.h"

namespace kqr::test {
namespace {

// Shows the widget, grabs it and saves the PNG under SCREENSHOT_FOLDER; a failed save ends the
// test through the ASSERT.
void save_screenshot(QWidget& widget, const char* name) {
    widget.show();
    const QString path = QString(SCREENSHOT_FOLDER) + "/" + name;
    ASSERT_TRUE(widget.grab().save(path)) << path.toStdString();
}

// Looks up a child by its object name and records a failure naming it when none is found.
template <typename T>
T& child(QWidget& parent, const char* name) {
    T* found = parent.findChild<T*>(name);
    EXPECT_NE(found, nullptr) << name;
    return *found;
}

// rig is declared first because controller and w are initialised from it; the constructor adds
// node 5 without noise, selects port "1" and connects as a user would.
struct WindowRig {
    SimRig rig{{"/dev/sim1"}};
    sim::Controller& controller = rig.add_controller("/dev/sim1", 1);
    MainWindow& w = rig.window();

    WindowRig() {
        sim::ControllerConfig five;
        five.node = 5;
        five.uuid[5] = 5;
        five.noise = false;
        rig.bus_for("/dev/sim1").add(five);
        w.com_selector().setEditText("1");
        w.connect_clicked();
    }
};

TEST(AdvancedPage, ShowsNodesAndBoardAfterConnect) {
    WindowRig r;
    AdvancedPage& page = r.w.advanced();
    // The broadcast entry plus nodes 1 and 5; after connect node 1 is selected and the password
    // field stays hidden.
    EXPECT_EQ(child<QComboBox>(page, "node_list").count(), 3);
    EXPECT_EQ(child<QComboBox>(page, "node_list").currentText(),
              "  1  Node ID:  1   UUID:4B5152000001");
    EXPECT_EQ(child<QLineEdit>(page, "board_name").text(), "KQR-6CH TEC Controller");
    EXPECT_FALSE(child<QLineEdit>(page, "password").isVisibleTo(&page));

    // Choosing node 5 shows its board; the reveal code in the firmware field
    // and "Read ADC" show the factory login.
    QComboBox& list = child<QComboBox>(page, "node_list");
    list.setCurrentIndex(2);
    // setCurrentIndex does not emit activated, which Qt fires only on a user's choice, so the test
    // emits it itself to run the page's handler.
    emit list.activated(2);
    EXPECT_EQ(child<QLineEdit>(page, "uuid").text(), "4B5152000005");
    child<QLineEdit>(page, "firmware_path").setText(QString::fromStdString(reveal_code()));
    child<QPushButton>(page, "read_adc").click();
    EXPECT_TRUE(child<QLineEdit>(page, "password").isVisibleTo(&page));
    EXPECT_TRUE(child<QCheckBox>(page, "input_1").text().startsWith("A1 "));
    r.w.pages().setCurrentWidget(&page);
    save_screenshot(r.w, "advanced_page.png");
}

// Clicking Update turns the button into Stop and starts the page's timer; the loop advances the
// simulated clock one tick period at a time, calls the main window's tick every sixth pass and
// gives up after 1000 ticks.
TEST(AdvancedPage, FirmwareUpdateThroughThePageAndTheMainWindow) {
    WindowRig r;
    AdvancedPage& page = r.w.advanced();
    TempFolder folder("page_update");
    write_bytes(folder.file("new.ECB"), firmware_file(firmware_body(3000, 0x0520)));
    child<QLineEdit>(page, "firmware_path").setText(QString::fromStdString(folder.file("new.ECB")));
    QPushButton& update = child<QPushButton>(page, "update");
    update.click();
    EXPECT_EQ(update.text(), "Stop");
    EXPECT_TRUE(page.firmware_timer_running());
    int ticks = 0;
    while (page.firmware().running() && ticks < 1000) {
        r.rig.clock().sleep_ms(kFirmwareTickMs);
        page.firmware_tick();
        if (ticks % 6 == 0) r.w.tick();  // the main window's timer keeps running
        ++ticks;
    }
    EXPECT_EQ(page.firmware().outcome(), UpdateOutcome::Completed);
    EXPECT_EQ(r.rig.ui().message_texts().back(), "Firmware Update completed!");
    EXPECT_EQ(r.controller.firmware_version(), 0x0520);
    EXPECT_EQ(update.text(), "Update");
    EXPECT_FALSE(page.firmware_timer_running());
    // After the update the main window is connected again, polling has resumed, node 1 is still
    // active and the version label reads the new firmware.
    EXPECT_TRUE(r.w.connected());
    EXPECT_FALSE(r.w.pause_polling());
    EXPECT_EQ(r.w.active_node(), 1);
    EXPECT_EQ(child<QLabel>(page, "application_version").text(), "Application Ver: 0520");
}

// The ASSERT confirms the update is still running after up to sixty ticks, so the second click
// lands mid-update; stopping resets the button text, the timer, the progress bar and the polling
// pause.
TEST(AdvancedPage, StopDuringTheUpdate) {
    WindowRig r;
    AdvancedPage& page = r.w.advanced();
    TempFolder folder("page_stop");
    write_bytes(folder.file("new.ECB"), firmware_file(firmware_body(3000, 0x0520)));
    child<QLineEdit>(page, "firmware_path").setText(QString::fromStdString(folder.file("new.ECB")));
    QPushButton& update = child<QPushButton>(page, "update");
    update.click();
    for (int i = 0; i < 60 && page.firmware().running(); ++i) {
        r.rig.clock().sleep_ms(kFirmwareTickMs);
        page.firmware_tick();
    }
    ASSERT_TRUE(page.firmware().running());
    update.click();
    EXPECT_EQ(update.text(), "Update");
    EXPECT_FALSE(page.firmware_timer_running());
    EXPECT_EQ(child<QProgressBar>(page, "firmware_progress").value(), 0);
    EXPECT_FALSE(r.w.pause_polling());
}

// The block list offers 48 entries; activating entry 17 shows segment 49, and Read returns 0x0426,
// the same value the scan shows as the application version.
TEST(FactoryTools, DialogShowsTheBoardAndAnEepromBlock) {
    WindowRig r;
    FactoryToolsDialog dialog(r.w, r.w.advanced().host(), &r.w);
    EXPECT_EQ(dialog.windowTitle(), "    Factory Tools");
    EXPECT_EQ(child<QLineEdit>(dialog, "board_name").text(), "KQR-6CH TEC Controller");
    QComboBox& blocks = child<QComboBox>(dialog, "eeprom_choice");
    EXPECT_EQ(blocks.count(), 48);
    blocks.setCurrentIndex(17);
    emit blocks.activated(17);
    EXPECT_EQ(child<QLineEdit>(dialog, "segment").text(), "49");
    child<QPushButton>(dialog, "read").click();
    EXPECT_EQ(child<QLineEdit>(dialog, "read_result").text(), "0x0426");
    save_screenshot(dialog, "factory_tools.png");
}

}  // namespace
}  // namespace kqr::test
