#pragma once

// The main window's services for a dialog or page under test, over any link
// (the in-process simulator's or a pty's), and a picture of a window in the
// build folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <QApplication>
#include <QImage>
#include <QSet>
#include <QWidget>

#include "link/link.h"
#include "tests/shared/test_shell.h"
#include "utility/app/ui_services.h"

namespace kqr::test {

// A picture of the window in the build folder; a blank grab fails.
inline void picture(QWidget& window, const char* name) {
    window.show();
    QApplication::processEvents();
    const QImage image = window.grab().toImage();
    QSet<QRgb> colours;
    for (int y = 0; y < image.height(); y += 3)
        for (int x = 0; x < image.width(); x += 3) colours.insert(image.pixel(x, y));
    EXPECT_GT(colours.size(), 10) << name;
    const std::string path = std::string(SCREENSHOT_FOLDER) + "/" + name;
    ASSERT_TRUE(image.save(QString::fromStdString(path))) << path;
    std::printf("picture: %s\n", path.c_str());
}

}  // namespace kqr::test
