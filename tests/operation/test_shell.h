#pragma once

// A shell for one page under test: the simulator fixture's link, its scripted
// user (or another UI), and nothing of the main window.

#include <QProgressBar>

#include "sim_fixture.h"
#include "utility/pages/shell.h"

namespace kqr::test {

class TestShell : public Shell {
  public:
    explicit TestShell(SimController& sim, UiServices* ui = nullptr)
        : sim_(sim), ui_(ui != nullptr ? *ui : sim.ui) {}
    Link& link() override { return sim_.link; }
    UiServices& ui() override { return ui_; }
    std::uint8_t active_node() const override { return sim_.link.active_node(); }
    void set_active_node(std::uint8_t node) override { sim_.link.set_active_node(node); }
    bool pause_polling() const override { return false; }
    void set_pause_polling(bool) override {}
    QProgressBar& progress_bar() override { return progress_; }
    std::string log_folder() const override { return ""; }
    void connect_port() override {}
    void disconnect_port() override {}
    void load_pages() override {}

  private:
    SimController& sim_;
    UiServices& ui_;
    QProgressBar progress_;
};

}  // namespace kqr::test
