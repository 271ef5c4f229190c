// Pictures of the main window connected to the simulator and of the hardware
// status dialog, written to the build folder for a person to look at.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QPixmap>

#include "sim_rig.h"
#include "utility/app/hardware_status_dialog.h"

namespace kqr::test {
namespace {

QString picture_path(const char* name) {
    QDir().mkpath(KQR_SCREENSHOT_DIR);
    return QString(KQR_SCREENSHOT_DIR) + "/" + name;
}

// Distinct colours in the picture: a blank or single-colour grab fails.
int colours(const QImage& image) {
    QSet<QRgb> seen;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) seen.insert(image.pixel(x, y));
    return seen.size();
}

TEST(Screenshot, MainWindowConnectedAndHardwareStatus) {
    SimRig rig({"/dev/sim1"});
    sim::Controller& controller = rig.add_controller("/dev/sim1", 1);
    controller.attach_analog(6, {sim::AnalogAttachment::Kind::Open, 0});
    MainWindow& w = rig.window();
    w.com_selector().setEditText("1");
    w.connect_clicked();
    rig.polls(3);
    w.show();
    QApplication::processEvents();

    const QImage main_window = w.grab().toImage();
    ASSERT_FALSE(main_window.isNull());
    EXPECT_GT(colours(main_window), 20);
    const QString main_path = picture_path("main_window.png");
    ASSERT_TRUE(main_window.save(main_path));

    controller.inject_driver_fault(4);
    HardwareStatusDialog dialog(w, &w);
    dialog.show();
    QApplication::processEvents();
    const QImage status = dialog.grab().toImage();
    EXPECT_GT(colours(status), 5);
    ASSERT_TRUE(status.save(picture_path("hardware_status.png")));
    std::printf("pictures: %s and hardware_status.png\n", main_path.toUtf8().constData());
}

}  // namespace
}  // namespace kqr::test
