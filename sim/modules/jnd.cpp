/*
 * Simulates the motion controller's plain-line commands: each line is parsed into a name and
 * arguments, then answered through answer(). Move and Home update a per-motor position and delay
 * the answer by the travel time. Objects are kept as strings, DeleteProject clears the flag read
 * by has_project(), and once PrepareForDownloadv2 sets bootloader mode only GetFWVersion still
 * gets a normal answer.
 */
#include "sim/modules/jnd.h"

#include <cmath>

namespace kqr::sim::modules {

int JndModule::motor_index(const std::string& text) {
    // Exactly three characters, "MT" and a digit 0 to 2; "MT3" and "MT10" both give -1.
    if (text.size() != 3 || text.compare(0, 2, "MT") != 0 || text[2] < '0' || text[2] > '2')
        return -1;
    return text[2] - '0';
}

void JndModule::command(const std::string& line) {
    PlainCommand c;
    // A line that is not a plain command gets no answer at all.
    if (!parse_plain(line, c)) return;
    const std::string& name = c.name;
    const auto& args = c.args;
    auto arg = [&](std::size_t i) { return c.arg(i); };
    const std::string ok = status::kOk;
    if (name == "GetFWVersion") return answer("GetFWVersion(" + ok + "," + version + ")");
    // Checked after GetFWVersion so the version stays readable in bootloader mode.
    if (bootloader_) return answer(name + "(" + status::kNotInApplication + ")");
    if (name == "Move" || name == "Home") {
        // Move(motor, mode, speed, distance, run mode); Home(motor, speed, run mode).
        const int motor = motor_index(arg(0));
        double speed = 0, distance = 0;
        const bool move = name == "Move";
        // Move reads speed from argument 2, Home from argument 1; requiring speed > 0 also keeps
        // the delay division below from dividing by zero.
        const bool valid = motor >= 0 && read_number(arg(move ? 2 : 1), speed) && speed > 0 &&
                           (!move || (read_number(arg(3), distance) &&
                                      (arg(1) == "MOVE_ABS" || arg(1) == "MOVE_REL")));
        if (!valid) return answer(name + "(" + arg(0) + "," + status::kBadArgument + ")");
        const double from = positions_[motor];
        // Home always ends at 0; MOVE_REL adds to the current position, e.g. from 5 with distance
        // 3 gives 8.
        const double to = !move ? 0.0 : arg(1) == "MOVE_ABS" ? distance : from + distance;
        positions_[motor] = to;
        // The position is already updated; the answer leaves after 1000 * |to - from| / speed ms,
        // e.g. 10 units at speed 20 gives 500 ms, or at once with NOWACK.
        const bool at_once = arg(move ? 4 : 2) == "NOWACK";
        return answer(name + "(" + arg(0) + "," + ok + ")",
                      at_once ? 0.0 : 1000.0 * std::fabs(to - from) / speed);
    }
    if (name == "GetKelmData") {
        // An object never set reads as "0".
        auto found = objects_.find(arg(0));
        return answer("GetKelmData(" + arg(0) + "," + ok + "," +
                      (found == objects_.end() ? "0" : found->second) + ")");
    }
    if (name == "SetKelmData") {
        if (args.size() < 2)
            return answer("SetKelmData(" + arg(0) + "," + status::kBadArgument + ")");
        // Overwrites any earlier value of the same object.
        objects_[arg(0)] = arg(1);
        return answer("SetKelmData(" + arg(0) + "," + ok + ")");
    }
    if (name == "PrepareForDownloadv2") {
        bootloader_ = true;
        return answer(name + "(" + ok + ")");
    }
    if (name == "DeleteProject") {
        project_ = false;
        return answer(name + "(" + ok + ")");
    }
    answer(name + "(" + status::kUnknownCommand + ")");
}

}  // namespace kqr::sim::modules
