#pragma once

// The control channel: changes a running simulator from outside, one command a
// line ("ambient 40 600", "analog 3 open", "fault slow=80 on", "snapshot" ...),
// each answered by one line, "ok" (with values for "snapshot") or "error: ...".
// ControlChannel carries out the commands (tests call it in-process);
// ControlServer (sim/control_server.h) serves it on a local socket and on a
// terminal's standard input (kqr_sim --control PATH). The commands are listed
// in docs/sim.md and by "help".

#include <functional>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace kqr::sim {

// Switches a fault of FaultConfig on or off by its --fault name ("silence", "garbage",
// "split", "slow", "exception", "wrong-count", and the one-request faults "drop-nth"
// (value N) and "late-nth" (value N, value2 the delay in ms, default 1000); value < 0
// takes the fault's default. False for any other name ("disappear" belongs to the bus).
bool set_fault(FaultConfig& faults, const std::string& name, double value, bool on,
               double value2 = -1.0);

// The words of "fault NAME[=VALUE] on|off" after "fault" (value -1 when not given).
struct FaultSwitch {
    std::string name;
    double value = -1.0;
    double value2 = -1.0;  // after a colon: "late-nth=N:MS"
    bool on = false;
};
// The usage error, or empty when args hold a switch.
std::string read_fault_switch(const std::vector<std::string>& args, FaultSwitch& out);
// "disappear" on: the port vanishes now (back value ms later, if given); off:
// it is back now. False for a fault of another name.
bool switch_port_fault(Bus& bus, const FaultSwitch& fault);
// A command line's words; an empty line gives none.
std::vector<std::string> command_words(const std::string& line);

class ControlChannel {
  public:
    explicit ControlChannel(Bus& bus) : bus_(bus) {}

    // One command line. "@N command" addresses the controller with node N; without
    // it the command goes to the first controller.
    std::string execute(const std::string& line);
    // Usage of every command, one a line ("help" on the channel answers the names).
    static std::string help();

  private:
    Bus& bus_;
};

}  // namespace kqr::sim
