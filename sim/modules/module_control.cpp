/*
 * Runs text control commands against a running module and answers "ok" or "error: " with a reason.
 * "fault" parses a switch with read_fault_switch, offers it first to the bus's port faults and
 * then to the module's own faults. "reenumerate-ms" sets how long the port stays away on a
 * restart.
 */
#include "sim/modules/module_control.h"

#include <cstdlib>

#include "sim/control_channel.h"

namespace kqr::sim::modules {

namespace {

const char* kUsage =
    "fault NAME[=VALUE] on|off   silence, garbage[=P], slow[=MS], hang-at=BLOCK, or\n"
    "                            disappear[=DOWN_MS] (the port vanishes now; off: it is back)\n"
    "reenumerate-ms MS           how long the port is away when a board restarts on USB\n";

std::string error(const std::string& why) {
    return "error: " + why;
}

}  // namespace

bool set_module_fault(ModuleFaults& f, const std::string& name, double value, bool on) {
    // On with a negative value takes the fault's default, off always gives 0; e.g. "garbage on"
    // sets 0.2 and "garbage off" sets 0.
    auto level = [&](double fallback) { return on ? (value >= 0 ? value : fallback) : 0.0; };
    if (name == "silence")
        f.silence = on;
    else if (name == "garbage")
        f.garbage = level(0.2);
    else if (name == "slow")
        f.slow_ms = level(50.0);
    else if (name == "hang-at" && (value >= 0 || !on))
        f.hang_at_block = on ? static_cast<int>(value) : -1;
    else
        return false;
    return true;
}

std::string ModuleControl::help() {
    return kUsage;
}

std::string ModuleControl::execute(const std::string& line) {
    const auto words = command_words(line);
    if (words.empty()) return error("empty command");
    const std::vector<std::string> args(words.begin() + 1, words.end());
    // Answers the command names only; the usage text comes from help().
    if (words[0] == "help") return "ok fault reenumerate-ms";
    if (words[0] == "fault") {
        FaultSwitch f;
        if (auto why = read_fault_switch(args, f); !why.empty()) return error(why);
        // Short-circuit order: a name the bus takes as a port fault never reaches the module
        // faults.
        if (switch_port_fault(bus_, f) || set_module_fault(module_.faults(), f.name, f.value, f.on))
            return "ok";
        return error("unknown fault " + f.name);
    }
    if (words[0] == "reenumerate-ms") {
        char* end = nullptr;
        const double ms = args.size() == 1 ? std::strtod(args[0].c_str(), &end) : -1.0;
        // The whole argument must be numeric; !(ms >= 0) also rejects NaN, and end is read only
        // when there is exactly one argument.
        if (args.size() != 1 || *end != '\0' || !(ms >= 0))
            return error("usage: reenumerate-ms MS");
        module_.reenumerate_ms = ms;
        return "ok";
    }
    return error("unknown command " + words[0] + " (help lists them)");
}

}  // namespace kqr::sim::modules
