#pragma once

// The control channel of module_sim: the faults of a running module switched
// from outside ("fault slow=80 on", "fault disappear=500 on", ...), with the
// words and answers of the controller's control channel (sim/control_channel.h),
// which also serves it on a local socket.

#include <string>

#include "sim/bus.h"
#include "sim/modules/module_line.h"

namespace kqr::sim::modules {

// Switches a fault of ModuleFaults by its --fault name ("silence", "garbage",
// "slow", "hang-at"); value < 0 takes the fault's default. False for another name.
bool set_module_fault(ModuleFaults& faults, const std::string& name, double value, bool on);

class ModuleControl {
  public:
    ModuleControl(Bus& bus, ModuleLine& module) : bus_(bus), module_(module) {}

    // One command line, answered "ok", "ok " + names (help) or "error: " + why.
    std::string execute(const std::string& line);
    static std::string help();

  private:
    Bus& bus_;
    ModuleLine& module_;
};

}  // namespace kqr::sim::modules
