#pragma once

// The shell of a page or dialog under test: a link (the in-process
// simulator's or a pty's), a scripted user, a log folder, and nothing of the
// main window.

#include <cstdint>
#include <string>
#include <utility>

#include "link/link.h"
#include "utility/pages/shell.h"

namespace kqr::test {

class TestShell : public Shell {
  public:
    TestShell(Link& link, UiServices& ui, std::string log_folder = "")
        : link_(link), ui_(ui), log_folder_(std::move(log_folder)) {}
    // Any rig with a link and a scripted user.
    template <typename Rig>
    explicit TestShell(Rig& rig, std::string log_folder = "")
        : TestShell(rig.link, rig.ui, std::move(log_folder)) {}

    Link& link() override { return link_; }
    UiServices& ui() override { return ui_; }
    std::uint8_t active_node() const override { return link_.active_node(); }
    void set_active_node(std::uint8_t node) override { link_.set_active_node(node); }
    bool pause_polling() const override { return false; }
    void set_pause_polling(bool) override {}
    void show_progress(int, int) override {}
    std::string log_folder() const override { return log_folder_; }
    void connect_port() override {}
    void disconnect_port() override {}
    void load_pages() override {}

  private:
    Link& link_;
    UiServices& ui_;
    std::string log_folder_;
};

}  // namespace kqr::test
