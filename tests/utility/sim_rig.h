#pragma once

// The main window against simulated controllers in-process: buses behind
// device names, one clock that runs every bus, a scripted user.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "link/link.h"
#include "sim/bus.h"
#include "utility/app/main_window.h"
#include "utility/app/ports.h"
#include "utility/app/ui_services.h"

namespace kqr::test {

// Sleeping runs the simulated time of every bus.
class BusesClock : public Clock {
  public:
    void add(sim::Bus& bus) { buses_.push_back(&bus); }
    void sleep_ms(int ms) override {
        for (sim::Bus* bus : buses_) bus->advance_ms(ms);
        now_ += ms;
    }
    std::uint64_t now_ms() override { return now_; }

  private:
    std::vector<sim::Bus*> buses_;
    std::uint64_t now_ = 0;
};

class SimRig {
  public:
    // names[i] is COM i+1; a name that is not given a bus does not exist.
    explicit SimRig(std::vector<std::string> names)
        : router_([this](const std::string& name) -> SerialPort* {
              auto at = ports_.find(name);
              return at == ports_.end() ? nullptr : at->second.get();
          }),
          link_(router_, clock_),
          list_(std::move(names)) {}

    // A bus behind a device name, with one controller of the given node.
    sim::Controller& add_controller(const std::string& name, std::uint8_t node) {
        auto& bus = bus_for(name);
        sim::ControllerConfig config;
        config.node = node;
        config.uuid[5] = node;
        config.noise = false;
        return bus.add(config);
    }

    sim::Bus& bus_for(const std::string& name) {
        auto& bus = buses_[name];
        if (!bus) {
            bus = std::make_unique<sim::Bus>();
            clock_.add(*bus);
            ports_[name] = std::make_unique<sim::InProcessPort>(*bus);
        }
        return *bus;
    }

    MainWindow& window() {
        if (!window_) window_ = std::make_unique<MainWindow>(link_, list_, ui_);
        return *window_;
    }

    // Runs the window's timer n times, advancing the simulated time with it.
    void ticks(int n) {
        for (int i = 0; i < n; ++i) {
            clock_.sleep_ms(MainWindow::kTimerMs);
            window().tick();
        }
    }
    void polls(int n) { ticks(n * MainWindow::kTicksPerPoll); }

    Link& link() { return link_; }
    ScriptedUi& ui() { return ui_; }
    BusesClock& clock() { return clock_; }

  private:
    BusesClock clock_;
    std::map<std::string, std::unique_ptr<sim::Bus>> buses_;
    std::map<std::string, std::unique_ptr<sim::InProcessPort>> ports_;
    RoutingPort router_;
    Link link_;
    FixedPortList list_;
    ScriptedUi ui_;
    std::unique_ptr<MainWindow> window_;
};

}  // namespace kqr::test
