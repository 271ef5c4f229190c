#pragma once

// The syringe pump (DLQ): plain lines command "(" arguments ")", numbered
// objects read and written as text, scripts that move the plunger and answer
// when the move is done.

#include <map>
#include <string>

#include "sim/modules/module_line.h"

namespace kqr::sim::modules {

class PumpModule : public ModuleLine {
  public:
    PumpModule(Bus& bus, std::uint32_t seed);

    std::string describe() const override { return "DLQ syringe pump"; }

    // State, for tests.
    const std::string& object(int number) { return objects_[number]; }
    double content_ul() const { return content_ul_; }
    bool homed() const { return objects_.at(kHomeStatus) == "1"; }
    const std::string& running_script() const { return script_; }
    std::string version = "1.2.3";

    static constexpr int kHomeStatus = 1056;

  protected:
    void command(const std::string& line) override;

  private:
    void run_script(const std::string& name, const std::vector<std::string>& args);
    // Starts a plunger move of volume_ul at speed mm/s; the answer leaves when it ends.
    void move(const std::string& name, double volume_ul, double speed);
    std::string set_object(const std::string& object, const std::string& value);
    double syringe_ul();

    std::map<int, std::string> objects_;
    double content_ul_ = 0.0;  // liquid and air in the active syringe
    std::string script_;       // the script that runs, empty when none
    double script_end_ = 0.0;
};

}  // namespace kqr::sim::modules
