/*
 * Turns text command lines into calls on a simulated controller or on its bus. execute splits a
 * line into words and picks a controller: the first one on the bus, or the one named by a leading
 * "@NODE". It then looks the first word up in kCommands, and the matching cmd_ handler checks its
 * own arguments. Each command answers "ok" (with values for snapshot) or one "error: ..." line
 * that quotes its usage. The fault helpers also serve the command-line --fault options:
 * read_fault_switch parses the words, switch_port_fault handles the one bus fault, and set_fault
 * changes the controller's FaultConfig.
 */
#include "sim/control_channel.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

#include "link/register_map.h"

namespace kqr::sim {

namespace {

using Args = std::vector<std::string>;

// The two targets a handler may change, held by reference for the span of one command only.
struct Context {
    Bus& bus;
    Controller& ctl;
};

// A number from the whole of text; false for anything else.
bool number(const std::string& text, double& out) {
    // strtod takes an empty string without complaint, leaving end at the start, so an empty text
    // is turned away first.
    if (text.empty()) return false;
    char* end = nullptr;
    out = std::strtod(text.c_str(), &end);
    // The whole text must be used and the value must be finite, so "12abc", "inf" and "nan" all
    // fail.
    return *end == '\0' && std::isfinite(out);
}

// "3", "A3", "D3", "CH3", "FAN3" ... within 1..max: index from 0, or -1.
int index_arg(const std::string& text, int max) {
    // Any run of leading letters is skipped unchecked, so "CH3", "X3" and "3" all name the third
    // item: index_arg("CH3", 6) gives 2, while "A0", "D2.5", or "FAN4" with max 3, give -1.
    std::size_t k = 0;
    while (k < text.size() && std::isalpha(static_cast<unsigned char>(text[k]))) ++k;
    double v;
    if (!number(text.substr(k), v) || v != std::floor(v) || v < 1 || v > max) return -1;
    return static_cast<int>(v) - 1;
}

std::string err(const std::string& why) {
    return "error: " + why;
}

std::string cmd_ambient(Context& c, const Args& a) {
    // s starts at 0, so without SECONDS the change is asked for at once; a negative duration is
    // refused.
    double t, s = 0.0;
    if (a.empty() || !number(a[0], t) || (a.size() > 1 && (!number(a[1], s) || s < 0)))
        return err("usage: ambient C [SECONDS]");
    c.ctl.ramp_ambient(t, s);
    return "ok";
}

std::string cmd_lid(Context& c, const Args& a) {
    double t;
    // "auto" reaches drive_lid as NaN, a value that no typed temperature can produce, because
    // number() refuses "nan".
    if (a.size() == 1 && a[0] == "auto") {
        c.ctl.drive_lid(std::nan(""));
        return "ok";
    }
    if (a.size() != 1 || !number(a[0], t)) return err("usage: lid C|auto");
    c.ctl.drive_lid(t);
    return "ok";
}

std::string cmd_analog(Context& c, const Args& a) {
    // The index is checked together with the word count, so one usage message covers both; a[0] is
    // read only when present.
    const int i = a.empty() ? -1 : index_arg(a[0], reg::kAnalogInputs);
    if (i < 0 || a.size() < 2) return err("usage: analog 1..8 open|short|sensor|ref OHMS");
    AnalogAttachment at;
    const std::string& what = a[1];
    double ohms = 0.0;
    if (what == "open" && a.size() == 2) {
        at.kind = AnalogAttachment::Kind::Open;
    } else if (what == "short" && a.size() == 2) {
        at.kind = AnalogAttachment::Kind::Short;
    } else if (what == "sensor" && a.size() == 2) {
        at.kind = AnalogAttachment::Kind::Sensor;
    } else if (what == "ref" && a.size() == 3 && number(a[2], ohms) && ohms > 0.0) {
        at.kind = AnalogAttachment::Kind::Resistor;
        at.ohms = ohms;
    } else {
        return err("usage: analog 1..8 open|short|sensor|ref OHMS");
    }
    c.ctl.attach_analog(i, at);
    return "ok";
}

std::string cmd_digital(Context& c, const Args& a) {
    const int k = a.empty() ? -1 : index_arg(a[0], reg::kDigitalSensors);
    if (k < 0 || a.size() != 2 || (a[1] != "unplug" && a[1] != "plug"))
        return err("usage: digital 1..16 unplug|plug");
    c.ctl.plug_digital(k, a[1] == "plug");
    return "ok";
}

std::string cmd_driver_fault(Context& c, const Args& a) {
    const int ch = a.size() == 1 ? index_arg(a[0], reg::kChannels) : -1;
    if (ch < 0) return err("usage: driver-fault 1..6");
    c.ctl.inject_driver_fault(ch);
    return "ok";
}

std::string cmd_supply_fault(Context& c, const Args& a) {
    // The word count is checked first: when it is not 2, ch is -1 and the || stops before a[1] is
    // read (cmd_fan and cmd_gpio do the same).
    const int ch = a.size() == 2 ? index_arg(a[0], reg::kChannels) : -1;
    if (ch < 0 || (a[1] != "on" && a[1] != "off")) return err("usage: supply-fault 1..6 on|off");
    c.ctl.set_supply_fault(ch, a[1] == "on");
    return "ok";
}

std::string cmd_fan(Context& c, const Args& a) {
    const int f = a.size() == 2 ? index_arg(a[0], reg::kFans) : -1;
    if (f < 0) return err("usage: fan 1..3 stop|run|2pin|3pin|4pin");
    const std::string& w = a[1];
    if (w == "stop" || w == "run")
        c.ctl.stop_fan(f, w == "stop");
    else if (w == "2pin")
        c.ctl.set_fan_kind(f, FanKind::TwoPin);
    else if (w == "3pin")
        c.ctl.set_fan_kind(f, FanKind::ThreePin);
    else if (w == "4pin")
        c.ctl.set_fan_kind(f, FanKind::FourPin);
    else
        return err("usage: fan 1..3 stop|run|2pin|3pin|4pin");
    return "ok";
}

std::string cmd_gpio(Context& c, const Args& a) {
    // GPIO pins are counted inline here, 1..6 from the user, 0..5 passed on.
    const int g = a.size() == 2 ? index_arg(a[0], 6) : -1;
    if (g < 0 || (a[1] != "high" && a[1] != "low")) return err("usage: gpio 1..6 high|low");
    c.ctl.set_gpio_input(g, a[1] == "high");
    return "ok";
}

// "fault NAME[=VALUE] on|off": the --fault options while the simulator runs.
std::string cmd_fault(Context& c, const Args& a) {
    FaultSwitch f;
    // An empty string from read_fault_switch means the words parsed; any text is the reason shown
    // to the user.
    if (auto error = read_fault_switch(a, f); !error.empty()) return err(error);
    // The bus fault is tried first, so only names that neither the bus nor set_fault knows end in
    // "unknown fault".
    if (switch_port_fault(c.bus, f)) return "ok";
    if (!set_fault(c.ctl.faults(), f.name, f.value, f.on, f.value2))
        return err("unknown fault " + f.name);
    return "ok";
}

std::string cmd_version(Context& c, const Args& a) {
    char* end = nullptr;
    // strtol in base 16 accepts "1A3" as well as "0x1a3"; end is set only when there is exactly
    // one word, and the a.size() test before *end keeps it from being read while null.
    const long v = a.size() == 1 ? std::strtol(a[0].c_str(), &end, 16) : -1;
    // For example "version 0102" sets 0x0102, and "version 1FFFF" or "version 12zz" is refused.
    if (a.size() != 1 || *end != '\0' || v < 0 || v > 0xFFFF) return err("usage: version HEX");
    c.ctl.set_firmware_version(static_cast<std::uint16_t>(v));
    return "ok";
}

// "off", or a whole number 0..count-1 (with "all" = -1 where allowed). False: none of them.
bool off_or_index(const Args& a, int count, bool allow_all, bool& off, int& index) {
    double v;
    // "off" is tested before any number, and index is left unset then, so callers must check off
    // first.
    off = a.size() == 1 && a[0] == "off";
    if (off) return true;
    // The comma expression sets index to -1 and returns true; "all" counts only where allow_all is
    // given.
    if (allow_all && a.size() == 1 && a[0] == "all") return index = -1, true;
    // "3.0" passes as 3; the value must be below count, so with 512 pages "512" fails.
    if (a.size() != 1 || !number(a[0], v) || v != std::floor(v) || v < 0 || v >= count)
        return false;
    index = static_cast<int>(v);
    return true;
}

std::string cmd_program_fail(Context& c, const Args& a) {
    bool off;
    int page;
    if (!off_or_index(a, Controller::kFirmwarePages, false, off, page))
        return err("usage: program-fail 0..511|off");
    // "off" is passed on as page -1.
    c.ctl.fail_firmware_page(off ? -1 : page);
    return "ok";
}

std::string cmd_save_fail(Context& c, const Args& a) {
    bool off;
    int block;
    if (!off_or_index(a, reg::kEepromBlocks, true, off, block))
        return err("usage: save-fail 0..127|all|off");
    // "off" clears every block failure; "all" reaches fail_block_saves as -1, which block_command
    // then matches against every block.
    if (off)
        c.ctl.clear_block_save_failures();
    else
        c.ctl.fail_block_saves(block);
    return "ok";
}

std::string cmd_restart_ms(Context& c, const Args& a) {
    double ms;
    if (a.size() != 1 || !number(a[0], ms) || ms < 0) return err("usage: restart-ms MS");
    c.ctl.set_restart_ms(ms);
    return "ok";
}

std::string cmd_snapshot(Context& c, const Args& a) {
    if (!a.empty()) return err("usage: snapshot");
    return "ok " + c.ctl.snapshot();
}

// One row of the table: the word matched against a line's first word, the line help() prints, and
// the handler.
struct Command {
    const char* name;
    const char* usage;
    std::string (*run)(Context&, const Args&);
};

// The order here is the order of help()'s lines and of the names in the "help" answer.
const Command kCommands[] = {
    {"ambient", "ambient C [SECONDS]     air temperature, now or as a ramp over SECONDS",
     cmd_ambient},
    {"lid", "lid C|auto              drive the heated lid to C, or give it back to the profiles",
     cmd_lid},
    {"analog", "analog N open|short|sensor|ref OHMS   what hangs on input A1..A8", cmd_analog},
    {"digital", "digital N unplug|plug   the device of port D1..D16", cmd_digital},
    {"driver-fault",
     "driver-fault CH         gate-driver fault on channel 1..6 (clear error ends it)",
     cmd_driver_fault},
    {"supply-fault", "supply-fault CH on|off  the supply of channel 1..6 fails or comes back",
     cmd_supply_fault},
    {"fan", "fan F stop|run|2pin|3pin|4pin   fan 1..3 stuck or turning; the kind wired", cmd_fan},
    {"gpio", "gpio N high|low         level put on GPIO pin 1..6 from outside", cmd_gpio},
    {"fault", "fault NAME[=VALUE] on|off   a --fault while running", cmd_fault},
    {"version", "version HEX             application firmware version (00:02)", cmd_version},
    {"program-fail", "program-fail N|off      programming firmware page N fails", cmd_program_fail},
    {"save-fail", "save-fail BLOCK|all|off EEPROM block stores (0F:55) fail", cmd_save_fail},
    {"restart-ms", "restart-ms MS           silence after a reset or bootloader switch",
     cmd_restart_ms},
    {"snapshot", "snapshot                true values of the plant and the board", cmd_snapshot},
};

}  // namespace

bool set_fault(FaultConfig& f, const std::string& name, double value, bool on, double value2) {
    // Off always gives 0; on gives the value when one was given (>= 0), else the fault's fallback.
    // "garbage on" sets 0.2, "garbage=0.5 on" sets 0.5, "garbage=0.5 off" sets 0.
    auto level = [&](double fallback) { return on ? (value >= 0 ? value : fallback) : 0.0; };
    // A one-request fault that is on counts at least 1: "drop-nth=0.4 on" truncates to 0 and
    // becomes 1. Off gives 0, which disarms it.
    const int nth = on ? std::max(1, static_cast<int>(level(1.0))) : 0;
    if (name == "drop-nth" || name == "late-nth") {
        // A one-request fault counts from now.
        f.requests_heard = 0;
        if (name == "drop-nth") f.drop_nth = nth;
        // Without a delay after the colon the late answer waits 1000 ms; "late-nth=2:300 on"
        // delays the second request heard from now by 300 ms.
        if (name == "late-nth") f.late_nth = nth, f.late_ms = value2 >= 0 ? value2 : 1000.0;
    } else if (name == "silence")
        f.silence = on;
    else if (name == "garbage")
        f.garbage = level(0.2);
    else if (name == "split")
        f.split_ms = level(5.0);
    else if (name == "slow")
        f.slow_ms = level(50.0);
    else if (name == "exception")
        f.exception = level(0.2);
    else if (name == "wrong-count")
        f.wrong_count = level(0.2);
    else
        return false;
    return true;
}

std::string read_fault_switch(const std::vector<std::string>& a, FaultSwitch& out) {
    // Exactly two words, the second deciding on or off; the name itself is checked later, by the
    // caller.
    if (a.size() != 2 || (a[1] != "on" && a[1] != "off")) return "usage: fault NAME[=VALUE] on|off";
    out.name = a[0];
    out.value = -1.0;
    // Only the text after '=' is a value; the name keeps everything before it.
    if (const auto eq = out.name.find('='); eq != std::string::npos) {
        std::string text = out.name.substr(eq + 1);
        // The part after ':' is value2 and is checked first: "late-nth=2:300" gives value 2 and
        // value2 300, and a negative or non-numeric part fails.
        if (const auto colon = text.find(':'); colon != std::string::npos) {
            if (!number(text.substr(colon + 1), out.value2) || out.value2 < 0)
                return "bad fault value";
            text = text.substr(0, colon);
        }
        // "slow= on" fails too, because empty text is no number.
        if (!number(text, out.value) || out.value < 0) return "bad fault value";
        out.name = out.name.substr(0, eq);
    }
    out.on = a[1] == "on";
    return {};
}

bool switch_port_fault(Bus& bus, const FaultSwitch& f) {
    if (f.name != "disappear") return false;
    // On, value (-1 when none was given) goes to the bus with the current bus time; off brings the
    // port back at once.
    f.on ? bus.schedule_disappear(bus.now_ms(), f.value) : bus.set_port_present(true);
    return true;
}

std::vector<std::string> command_words(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    // >> skips any whitespace, so tabs, repeated spaces and a trailing '\r' only separate words,
    // and a blank line gives none.
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

std::string ControlChannel::help() {
    std::string s;
    for (const Command& c : kCommands) s += std::string(c.usage) + "\n";
    // The @ form is not a table entry, so its line is added by hand after the table.
    s += "@NODE COMMAND           the same for the controller with that node\n";
    return s;
}

std::string ControlChannel::execute(const std::string& line) {
    Args words = command_words(line);
    if (words.empty()) return err("empty command");
    // Without a prefix the first controller is used; on an empty bus ctl stays null, which matters
    // only past "help".
    Controller* ctl = bus_.size() > 0 ? &bus_.controller(0) : nullptr;
    // words[0] is never empty, since >> yields no empty words.
    if (words[0][0] == '@') {
        double node;
        // The text after '@' must be a number from 0 to kMaxNode; "@" alone or "@x" fails.
        if (!number(words[0].substr(1), node) || node < 0 || node > reg::kMaxNode)
            return err("bad node " + words[0]);
        ctl = bus_.find(static_cast<std::uint8_t>(node));
        if (!ctl) return err("no controller with node " + words[0].substr(1));
        words.erase(words.begin());
        // "@3" with nothing after it is an empty command.
        if (words.empty()) return err("empty command");
    }
    // "help" answers the names on one line even when no controller exists, unlike help(), which
    // gives the usage lines.
    if (words[0] == "help") {
        std::string names = "ok";
        for (const Command& c : kCommands) names += std::string(" ") + c.name;
        return names;
    }
    if (!ctl) return err("no controller");
    for (const Command& c : kCommands) {
        if (words[0] != c.name) continue;
        // A fresh Context per command ties the handler to the chosen controller and the shared
        // bus.
        Context context{bus_, *ctl};
        return c.run(context, Args(words.begin() + 1, words.end()));
    }
    return err("unknown command " + words[0] + " (help lists them)");
}

}  // namespace kqr::sim
