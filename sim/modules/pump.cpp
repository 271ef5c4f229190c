/*
 * Simulates the syringe pump. command parses each plain line and answers object reads and writes,
 * Home, stops and scripts; run_script checks the homing flag and syringe content before move
 * starts a timed plunger move. Objects are kept as text keyed by number; set_object checks writes
 * and turns writes of 1 to 510 and 515 into actions instead of storing them. script_ and
 * script_end_ together mark a running script, which counts as running until now() reaches
 * script_end_. content_ul_ rises with aspirations, falls with StepDispense and is emptied by
 * homing scripts, Home and BlowOut.
 */
#include "sim/modules/pump.h"

#include <algorithm>
#include <cmath>

namespace kqr::sim::modules {

namespace {

// move converts volume to plunger travel with this stroke.
constexpr double kStrokeMm = 60.0;   // full plunger stroke
constexpr double kHomingMs = 500.0;  // homing and initialisation moves
constexpr double kBlowOutMs = 300.0;

// The text must parse as a number, hold only signs and digits, and lie in [low, high]; "1.0" is
// refused.
bool integer_in(const std::string& text, int low, int high) {
    double v = 0;
    return read_number(text, v) && text.find_first_not_of("+-0123456789") == std::string::npos &&
           v >= low && v <= high;
}

}  // namespace

// The home status starts at "0", so a Homing or Init script is needed before any aspirate or
// dispense; 1900..1904 hold the speed profile that a write of 1 to 515 restores.
PumpModule::PumpModule(Bus& bus, std::uint32_t seed) : ModuleLine(bus, seed) {
    objects_ = {{503, "1000"},    {504, "500"},     {505, "200"},   {506, "10"},
                {507, "5"},       {508, "1"},       {509, "0"},     {510, "0"},
                {512, "0"},       {515, "0"},       {516, "100"},   {kHomeStatus, "0"},
                {1900, "2000.0"}, {1901, "2000.0"}, {1902, "25.0"}, {1903, "0.5"},
                {1904, "1.0"}};
}

// Object 508 equal to "2" selects object 504, anything else 503: the defaults give 1000 µL, 508 =
// 2 gives 500; a non-positive or unreadable size falls back to 1000.
double PumpModule::syringe_ul() {
    double v = 0;
    read_number(objects_[objects_[508] == "2" ? 504 : 503], v);
    return v > 0 ? v : 1000.0;
}

// Checks in order: object number syntax, read-only home status, unknown number, value syntax,
// per-object ranges, then actions; negative values are refused for every object.
std::string PumpModule::set_object(const std::string& object, const std::string& value) {
    double number = 0;
    if (!integer_in(object, 0, 99999)) return status::kBadArgument;
    const int id = std::stoi(object);
    if (id == kHomeStatus) return status::kReadOnly;
    if (!objects_.count(id)) return status::kUnknownCommand;
    if (!read_number(value, number) ||
        value.find_first_not_of("+-.0123456789eE") != std::string::npos)
        return status::kBadArgument;
    // 508 takes only 1 or 2, 509 and 512 only 0 or 1.
    if ((id == 508 && !integer_in(value, 1, 2)) ||
        ((id == 509 || id == 512) && !integer_in(value, 0, 1)) || number < 0)
        return status::kBadArgument;
    // A write of 1 to 510 clears the homing flag without storing it; other values are stored.
    if (id == 510 && number == 1) {  // de-initialise: homing is needed again
        objects_[kHomeStatus] = "0";
        return status::kOk;
    }
    if (id == 515 && number == 1) {  // default speed profile
        objects_[1900] = objects_[1901] = "2000.0";
        objects_[1902] = "25.0", objects_[1903] = "0.5", objects_[1904] = "1.0";
        return status::kOk;
    }
    // The value is kept as given, so "2.50" reads back as "2.50".
    objects_[id] = value;
    return status::kOk;
}

// Each answer starts with the command name; unknown names answer kUnknownCommand, lines
// parse_plain refuses get no answer.
void PumpModule::command(const std::string& line) {
    PlainCommand c;
    if (!parse_plain(line, c)) return;
    const std::string& name = c.name;
    auto arg = [&](std::size_t i) { return c.arg(i); };
    if (name == "GetFWVersion")
        return answer("GetFWVersion(" + std::string(status::kOk) + "," + version + ")");
    if (name == "GetKelmData") {
        double v = 0;
        // The number is truncated, so "503.7" reads object 503; unknown objects echo the argument
        // and kUnknownCommand.
        const bool known = read_number(arg(0), v) && objects_.count(static_cast<int>(v));
        if (!known) return answer("GetKelmData(" + arg(0) + "," + status::kUnknownCommand + ")");
        return answer("GetKelmData(" + arg(0) + "," + status::kOk + "," +
                      objects_[static_cast<int>(v)] + ")");
    }
    if (name == "SetKelmData")
        return answer("SetKelmData(" + arg(0) + "," + set_object(arg(0), arg(1)) + ")");
    if (name == "RunScript") {
        // Parsed from the raw line: "RunScript(Aspirate(20))" gives script "Aspirate" and
        // arguments {"20"}.
        const std::string rest = line.substr(line.find('(') + 1);
        const auto inner = rest.find('(');
        const std::string script = rest.substr(0, inner);
        std::string script_args;
        if (inner != std::string::npos) {
            const auto end = rest.find(')', inner);
            script_args = rest.substr(
                inner + 1, end == std::string::npos ? std::string::npos : end - inner - 1);
        }
        return run_script(script, split_values(script_args));
    }
    if (name == "Home") {  // plunger to the syringe-replacement position
        // Refused while a script runs; otherwise clears the homing flag and empties the syringe
        // without marking a script, answering after kHomingMs.
        if (!script_.empty() && now() < script_end_)
            return answer("Home(" + arg(0) + "," + status::kBusy + ")");
        objects_[kHomeStatus] = "0";
        content_ul_ = 0.0;
        return answer("Home(" + arg(0) + "," + status::kOk + ")", kHomingMs);
    }
    if (name == "ResetMove") return answer("ResetMove(" + std::string(status::kOk) + ")");
    if (name == "StopScript") {
        // An aborted answer is sent only when a pending RunScript answer was withdrawn; the script
        // is cleared either way.
        if (!script_.empty() && cancel_answers("RunScript(" + script_ + ",") > 0)
            answer("RunScript(" + script_ + "," + status::kAborted + ")");
        script_.clear();
        return answer("StopScript(" + std::string(status::kOk) + ")");
    }
    answer(name + "(" + status::kUnknownCommand + ")");
}

void PumpModule::run_script(const std::string& name, const std::vector<std::string>& args) {
    // A script past its end time is finished and cleared here, so the busy check below sees only a
    // running one.
    if (!script_.empty() && now() >= script_end_) script_.clear();
    const std::string head = "RunScript(" + name + ",";
    if (!script_.empty()) return answer(head + status::kBusy + ")");
    double speed = 0, volume = 0;
    // Every aspirate or dispense moves the volume of object 516; script arguments give only the
    // speed.
    read_number(objects_[516], volume);
    // Homing and Init set the homing flag, empty the syringe and occupy the script slot for
    // kHomingMs.
    if (name == "Homing" || name == "Init") {
        script_ = name;
        script_end_ = now() + kHomingMs;
        objects_[kHomeStatus] = "1";
        content_ul_ = 0.0;
        return answer(head + status::kOk + ")", kHomingMs);
    }
    if (name == "BlowOut") {
        // Empties the syringe without a homing check and without marking a script, so the next
        // script is not blocked.
        content_ul_ = 0.0;
        return answer(head + status::kOk + ")", kBlowOutMs);
    }
    const bool aspirate = name == "Aspirate" || name == "PreAspirate" || name == "PostAspirate";
    if (!aspirate && name != "StepDispense") return answer(head + status::kUnknownCommand + ")");
    // PreAspirate and PostAspirate take their speed from object 1902, ignoring arguments.
    if (name == "PreAspirate" || name == "PostAspirate")
        read_number(objects_[1902], speed);
    else if (args.empty() || !read_number(args[0], speed) || speed <= 0)
        return answer(head + status::kBadArgument + ")");
    if (objects_[kHomeStatus] != "1") return answer(head + status::kNotHomed + ")");
    if (aspirate && content_ul_ + volume > syringe_ul())
        return answer(head + status::kOverflow + ")");
    // The 1e-9 margin lets the exact remaining content be dispensed after rounding.
    if (!aspirate && volume > content_ul_ + 1e-9) return answer(head + status::kEmpty + ")");
    // Content changes when the move starts, not when it ends.
    content_ul_ += aspirate ? volume : -volume;
    move(name, volume, speed);
}

// A 1000 µL syringe holds 16.67 µL per mm: 100 µL is 6 mm, at 2 mm/s 3000 ms, during which the
// script stays busy and after which the answer leaves.
void PumpModule::move(const std::string& name, double volume_ul, double speed) {
    const double mm = volume_ul / (syringe_ul() / kStrokeMm);
    script_ = name;
    script_end_ = now() + 1000.0 * mm / speed;
    answer("RunScript(" + name + "," + status::kOk + ")", script_end_ - now());
}

}  // namespace kqr::sim::modules
