#pragma once

// The main window's services for a dialog or page under test, over any link
// (the in-process simulator's or a pty's), and a picture of a window in the
// build folder.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <QApplication>
#include <QImage>
#include <QProgressBar>
#include <QSet>
#include <QWidget>

#include "link/link.h"
#include "utility/app/ui_services.h"
#include "utility/pages/shell.h"

namespace kqr::test {

class TestShell : public Shell {
  public:
    TestShell(Link& link, UiServices& ui, std::string log_folder)
        : link_(link), ui_(ui), log_folder_(std::move(log_folder)) {}
    Link& link() override { return link_; }
    UiServices& ui() override { return ui_; }
    std::uint8_t active_node() const override { return 1; }
    void set_active_node(std::uint8_t) override {}
    bool pause_polling() const override { return false; }
    void set_pause_polling(bool) override {}
    QProgressBar& progress_bar() override { return bar_; }
    std::string log_folder() const override { return log_folder_; }
    void connect_port() override {}
    void disconnect_port() override {}
    void load_pages() override {}

  private:
    Link& link_;
    UiServices& ui_;
    std::string log_folder_;
    QProgressBar bar_;
};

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
