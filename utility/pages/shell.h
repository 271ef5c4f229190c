#pragma once

// What the main window offers every page: the one link, the user interface
// services, and the connection state the pages share. It lives with the pages
// so that they reach the window only through it and never include the window.

#include <cstdint>
#include <string>

namespace kqr {

class Link;
class UiServices;

class Shell {
  public:
    virtual ~Shell() = default;

    virtual Link& link() = 0;
    virtual UiServices& ui() = 0;

    // The node every page addresses; shown in the "Active Node" field.
    virtual std::uint8_t active_node() const = 0;
    virtual void set_active_node(std::uint8_t node) = 0;

    // Set while a long activity owns the link; the dashboard poll then stays away.
    virtual bool pause_polling() const = 0;
    virtual void set_pause_polling(bool on) = 0;

    // How far a page's long task has come (done of total steps), shown in the
    // window's one progress indicator.
    virtual void show_progress(int done, int total) = 0;

    // Folder for every file the pages write; ends with a separator.
    virtual std::string log_folder() const = 0;

    // The Connect button's steps and Disconnect, for pages that must reconnect.
    virtual void connect_port() = 0;
    virtual void disconnect_port() = 0;
    // The page loaders that run after Connect, in their fixed order.
    virtual void load_pages() = 0;

    // The Wave form page's "Stop" (run before a long activity takes over the link).
    virtual void stop_sampling() {}
    // The supply voltage (PSU_V) the dashboard showed last, V; 0 when none was shown.
    virtual double shown_supply_voltage() const { return 0.0; }
};

}  // namespace kqr
