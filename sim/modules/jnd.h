#pragma once

// The motion controller (JND): plain lines, three motors, objects, a stored
// project and the switch to its bootloader.

#include <map>
#include <string>

#include "sim/modules/module_line.h"

namespace kqr::sim::modules {

class JndModule : public ModuleLine {
  public:
    JndModule(Bus& bus, std::uint32_t seed) : ModuleLine(bus, seed) {}

    std::string describe() const override { return "JND motion controller"; }

    double position(int motor) const { return positions_.at(motor); }
    bool has_project() const { return project_; }
    bool in_bootloader() const { return bootloader_; }
    std::string version = "J1.0.4";

  protected:
    void command(const std::string& line) override;

  private:
    // Motor index of "MT0".."MT2", or -1.
    static int motor_index(const std::string& text);

    std::map<int, double> positions_{{0, 0.0}, {1, 0.0}, {2, 0.0}};
    std::map<std::string, std::string> objects_;
    bool project_ = true;
    bool bootloader_ = false;
};

}  // namespace kqr::sim::modules
