// The Wave form page inside the main window: sampling beside the dashboard
// poll on one link, files in the Operation page's log folder.

#include <gtest/gtest.h>

#include <QApplication>
#include <QPushButton>
#include <QTabWidget>
#include <filesystem>

#include "sim_rig.h"
#include "test_folder.h"
#include "utility/pages/logging/waveform_page.h"
#include "utility/pages/operation/operation_page.h"

namespace kqr::test {
namespace {

// One simulated port carries both the dashboard poll and the page. Each loop pass runs one poll's
// worth of ticks and then one page tick, so the 20 samples are taken between polls on the same
// link.
TEST(WaveformInMainWindow, LogsBesideTheDashboardIntoTheLogFolder) {
    SimRig rig({"/dev/sim1"});
    rig.add_controller("/dev/sim1", 1);
    TestFolder folder;
    MainWindow& w = rig.window();
    w.operation().set_log_folder(folder.path());
    w.com_selector().setEditText("1");
    w.connect_clicked();
    ASSERT_TRUE(w.connected());
    w.pages().setCurrentIndex(1);
    w.show();
    QApplication::processEvents();

    WaveformPage& page = w.waveform();
    page.findChild<QPushButton*>("start")->click();
    for (int i = 0; i < 20; ++i) {
        rig.ticks(MainWindow::kTicksPerPoll);  // one dashboard poll
        page.tick();
    }
    EXPECT_EQ(page.actions().history().count(), 20);
    EXPECT_EQ(w.connection_lamp(), Lamp::Green) << "the poll still runs";
    // Record 19 is the newest of the 20; the simulated channel temperature sits within a degree of
    // 25.
    const float t1 = page.actions().history().record(19)[waveform::kTemperature];
    EXPECT_NEAR(t1, 25.0f, 1.0f);

    // Stop, then flush, so both files are on disk before the folder is listed; only the two files
    // with these prefixes may be there.
    page.stop();
    page.actions().writer().flush();
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("Waveform_", 0) == 0 || name.rfind("Summary_Waveform_", 0) == 0)
            << name;
        ++files;
    }
    EXPECT_EQ(files, 2);
    ASSERT_TRUE(w.grab().save(QString(SCREENSHOT_FOLDER) + "/waveform_in_main_window.png"));
}

}  // namespace
}  // namespace kqr::test
