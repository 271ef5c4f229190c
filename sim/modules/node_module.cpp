/*
 * Simulates a chain of node-addressed boards on one port. make builds board configurations from
 * presets, and the constructor gives each board three motors and six LED channels. command parses
 * each incoming line, picks the addressed boards and answers for each through run, which handles
 * identity queries in any mode, sends download commands to bootloader, refuses the rest while a
 * board is in its bootloader, and otherwise dispatches to object, service, wheel/LED or motion
 * handling. Each handler returns a Reply whose values become the answer text and whose delay_ms
 * sets when it leaves; an empty Reply keeps the board silent. bootloader and finish_download share
 * the boot flag, image and next_block.
 */
#include "sim/modules/node_module.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <set>

#include "link/frame_codec.h"

namespace kqr::sim::modules {

namespace {

// Move targets outside this range are refused with kOutOfRange, and Move_Limit always drives to
// this end.
constexpr double kTravelMm = 200.0;     // every axis: 0..200 mm
constexpr double kHomeMs = 500.0;       // Init: all motors home
// F takes speed in deg/s, so one step at 60 deg/s takes 1000 ms.
constexpr double kWheelStepDeg = 60.0;  // six positions a turn

// Commands whose answer carries the status second (after the motor, object,
// item or position they name), as the drivers read them.
bool status_second(const std::string& name) {
    // For these names the answer values begin with the first argument, then the status, e.g.
    // Move(MT0,...) answers "MT0," followed by the code.
    static const std::set<std::string> names = {"Move",
                                                "Wait",
                                                "Home",
                                                "Get_MT_Ramping",
                                                "Set_MT_Ramping",
                                                "GetKelzData",
                                                "SetKelzData",
                                                "MT_Status",
                                                "Service",
                                                "Pump",
                                                "Pump_Valve_Config",
                                                "F",
                                                "KQR_SET",
                                                "Move_Limit",
                                                "DownloadFirmwareV3",
                                                "Get_TEC_Status"};
    return names.count(name) != 0;
}

// Builds the leading answer values: listed commands get args[0] (empty text if there are no
// arguments) and a comma before the code, e.g. Home with {"MT1","10"} gives "MT1," plus code; all
// others get the code alone.
std::string status_values(const std::string& name, const std::vector<std::string>& args,
                          const std::string& code) {
    if (!status_second(name)) return code;
    return (args.empty() ? std::string() : args[0]) + "," + code;
}

// Two uppercase hex digits of the low byte: 5 gives "05", 258 gives "02"; board ids are compared
// against this text.
std::string node_text(int node) {
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%02X", node & 0xFF);
    return buffer;
}

// Used so node ids from lines and lookups compare without regard to case.
std::string upper(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// Takes the table row whose code equals model; an unmatched model keeps the BoardConfig defaults
// for model, board, versions and wheel, while node, link, led and uuid are set for every model.
BoardConfig preset(const std::string& model, int node, bool usb) {
    struct Preset {
        const char* code;
        const char* model;
        const char* app;
        const char* boot;
        bool wheel;
    };
    static const Preset presets[] = {
        {"HXR", "HXR-100", "HA1.02", "HB1.00", false},
        {"WIB", "WIB-200", "WA1.01", "WB1.00", false},
        {"YOL", "YOL-300", "YA2.00", "YB1.00", true},
        {"GEQ", "GEQ-400", "GA1.10", "GB1.00", false},
        {"NAX", "NAX-500", "NA1.05", "NB1.00", false},
        {"ZOK", "ZOK-MAIN", "ZA3.01", "ZB1.00", false},
        {"ZAX", "ZAX-ZAXIS", "HA1.02", "HB1.00", false},
        {"FWH", "FWH-FILTER", "HA1.02", "HB1.00", true},
        {"LNS", "LNS-LENS", "HA1.02", "HB1.00", true},
        {"KQR", "KQR-LED", "KA4.26", "KB1.05", false},
    };
    BoardConfig config;
    for (const Preset& p : presets) {
        if (model != p.code) continue;
        config.model = p.model;
        config.board = std::string(p.code) + "-MB-A";
        config.app_version = p.app;
        config.boot_version = p.boot;
        config.wheel = p.wheel;
    }
    // LED commands depend only on the KQR code, not on a table column.
    config.led = model == "KQR";
    config.node = node_text(node);
    config.link = usb ? "USB" : "RS485";
    char uuid[16];
    // Hex of the first three model characters, then "0000", then the node's low byte, so boards of
    // the same model differ by node.
    std::snprintf(uuid, sizeof uuid, "%02X%02X%02X0000%02X", model[0], model[1], model[2],
                  node & 0xFF);
    config.uuid = uuid;
    return config;
}

}  // namespace

// Each board starts in its application with the application version, motors MT0..MT2 in their
// default state and channels CH1..CH6 at 0 V.
NodeModule::NodeModule(Bus& bus, std::uint32_t seed, std::vector<BoardConfig> boards)
    : ModuleLine(bus, seed) {
    for (auto& config : boards) {
        Board b;
        b.config = std::move(config);
        b.version = b.config.app_version;
        for (const char* m : {"MT0", "MT1", "MT2"}) b.motors[m] = Motor{};
        for (int c = 1; c <= 6; ++c) b.led_volts["CH" + std::to_string(c)] = 0.0;
        boards_.push_back(std::move(b));
    }
}

// Only the six family codes are accepted; ZAX, FWH, LNS and KQR boards exist only as ZOK parts.
// For other models no nodes gives one board 01 on USB; nodes {3,7} gives 03 on USB and 07 on
// RS-485.
std::unique_ptr<NodeModule> NodeModule::make(const std::string& model,
                                             const std::vector<int>& nodes, Bus& bus,
                                             std::uint32_t seed) {
    static const std::set<std::string> family = {"HXR", "WIB", "YOL", "GEQ", "NAX", "ZOK"};
    if (!family.count(model)) return nullptr;
    std::vector<BoardConfig> boards;
    if (model == "ZOK") {
        // The ZOK board is on USB at nodes[0] or 05; any further entries of nodes are ignored.
        boards.push_back(preset("ZOK", nodes.empty() ? 5 : nodes[0], true));
        const char* parts[] = {"ZAX", "FWH", "LNS", "KQR"};  // nodes 01..04
        for (int k = 0; k < 4; ++k) boards.push_back(preset(parts[k], k + 1, false));
    } else {
        const std::vector<int> ids = nodes.empty() ? std::vector<int>{1} : nodes;
        for (std::size_t k = 0; k < ids.size(); ++k)
            boards.push_back(preset(model, ids[k], k == 0));
    }
    return std::make_unique<NodeModule>(bus, seed, std::move(boards));
}

// Joins boards in order, e.g. "HXR-100 node 01 (USB), HXR-100 node 02 (RS485)".
std::string NodeModule::describe() const {
    std::string text;
    for (const Board& b : boards_)
        text += (text.empty() ? "" : ", ") + b.config.model + " node " + b.config.node + " (" +
                b.config.link + ")";
    return text;
}

// Returns the first board whose id equals the uppercased node, so "0a" finds "0A"; null when none
// matches.
Board* NodeModule::board(const std::string& node) {
    for (Board& b : boards_)
        if (b.config.node == upper(node)) return &b;
    return nullptr;
}

// Text before the first '/' is ignored; after it come an optional node and '#', the name up to the
// first '(', and arguments up to the last ')'. "/02#Move(MT0,MOVE_ABS,10,50,WACK)" gives node
// "02", name Move and five arguments. Lines without '/' or parentheses get no answer.
void NodeModule::command(const std::string& raw) {
    const auto slash = raw.find('/');
    if (slash == std::string::npos) return;
    const std::string rest = raw.substr(slash + 1);
    const auto hash = rest.find('#'), open = rest.find('('), close = rest.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return;
    std::string node;
    std::size_t start = 0;
    // A '#' counts as the node separator only before '('; otherwise node stays empty and the first
    // board is addressed.
    if (hash != std::string::npos && hash < open) {
        node = upper(rest.substr(0, hash));
        start = hash + 1;
    }
    const std::string name = rest.substr(start, open - start);
    const auto args = split_values(rest.substr(open + 1, close - open - 1));
    for (Board& b : boards_) {
        // "00" addresses every board, an empty node only the first, and an id matching no board
        // gets no answer.
        const bool addressed =
            node == "00" || b.config.node == node || (node.empty() && &b == &boards_.front());
        if (!addressed) continue;
        const Reply r = run(b, name, args);
        if (r.values.empty()) continue;  // a hang: no answer
        // Each answer carries the board's own id, even when "00" was sent.
        answer("@" + b.config.node + "#" + name + "(" + r.values + ")", r.delay_ms);
    }
}

// Identity and download commands come before the boot check so they work in the bootloader; every
// other command answers kNotInApplication while boot is set.
NodeModule::Reply NodeModule::run(Board& b, const std::string& name,
                                  const std::vector<std::string>& args) {
    const std::string ok = status::kOk;
    // In the bootloader both identity answers report boot_version.
    const std::string version = b.boot ? b.config.boot_version : b.version;
    if (name == "GetFWVersion") return {ok + "," + version};
    if (name == "GetDeviceInfo")
        return {ok + "," + b.config.model + "," + b.config.board + "," + b.config.uuid + "," +
                version + "," + b.config.link};
    if (name == "PrepareForDownloadv3" || name == "DownloadFirmwareV3" ||
        name == "DownloadComplete")
        return bootloader(b, name, args);
    if (b.boot) return {status_values(name, args, status::kNotInApplication)};
    if (name == "F" || name == "KQR_SET" || name == "Get_TEC_Status")
        return wheel_or_led(b, name, args);
    if (name == "GetKelzData") {
        // A missing argument or unknown object reads as "0" with an OK status.
        auto found = b.objects.find(args.empty() ? "" : args[0]);
        return {status_values(name, args, ok) + "," +
                (found == b.objects.end() ? "0" : found->second)};
    }
    if (name == "SetKelzData") {
        if (args.size() < 2) return {status_values(name, args, status::kBadArgument)};
        // Any text is stored under any key; arguments past the second are ignored.
        b.objects[args[0]] = args[1];
        return {status_values(name, args, ok)};
    }
    if (name == "Service") {
        if (args.empty()) return {status_values(name, args, status::kBadArgument)};
        // Only the first two arguments are recorded, joined by a comma.
        b.service_calls.push_back(args.size() > 1 ? args[0] + "," + args[1] : args[0]);
        return {status_values(name, args, ok)};
    }
    if (name == "Init") {
        // Homes every motor at once but leaves busy_until and the wheel position as they were; the
        // answer leaves after kHomeMs.
        for (auto& [id, m] : b.motors) m.position = 0.0, m.homed = true;
        return {ok, kHomeMs};
    }
    // Unknown names also end here, where they answer kUnknownCommand.
    return motion(b, name, args);
}

// A move changes state at once: position jumps to the target, busy_until records when the move
// would end, and the answer delay stands for the travel time.
NodeModule::Reply NodeModule::motion(Board& b, const std::string& name,
                                     const std::vector<std::string>& args) {
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto bad = [&] { return Reply{status_values(name, args, status::kBadArgument)}; };
    const std::string ok = status_values(name, args, status::kOk);
    if (name == "Wait") {  // a motor's move or a timer TIM0..TIM7
        double delay = 0;
        auto motor = b.motors.find(arg(0));
        // Waiting on a motor answers when its current move ends, or at once when it is idle.
        if (motor != b.motors.end()) return {ok, std::max(0.0, motor->second.busy_until - now())};
        // A timer wait needs TIM0..TIM7 and a non-negative millisecond count: Wait(TIM3,250)
        // answers after 250 ms.
        if (arg(0).size() != 4 || arg(0).compare(0, 3, "TIM") != 0 || arg(0)[3] < '0' ||
            arg(0)[3] > '7' || !read_number(arg(1), delay) || delay < 0)
            return bad();
        return {ok, delay};
    }
    // Homes all motors without reading a speed and puts the wheel back at position 1.
    if (name == "Home" && arg(0) == "0") {  // every motor of the board
        for (auto& [id, m] : b.motors) m.position = 0.0, m.homed = true;
        b.wheel_position = 1;
        return {ok, kHomeMs};
    }
    auto found = b.motors.find(arg(0));
    // Motor commands naming an unknown motor get kBadArgument; any other name reaching here is
    // unknown.
    if (found == b.motors.end()) {
        if (name == "Home" || name == "Move" || name == "Get_MT_Ramping" ||
            name == "Set_MT_Ramping" || name == "MT_Status" || name == "Move_Limit")
            return bad();
        return {status_values(name, args, status::kUnknownCommand)};
    }
    Motor& m = found->second;
    if (name == "Get_MT_Ramping") {
        std::string values = ok;
        for (const auto& v : m.ramping) values += "," + v;
        return {values};
    }
    // Needs the motor plus exactly five non-negative numbers, stored as the given texts in place
    // of the five defaults.
    if (name == "Set_MT_Ramping") {
        double v = 0;
        if (args.size() != 6) return bad();
        for (std::size_t i = 1; i < 6; ++i)
            if (!read_number(args[i], v) || v < 0) return bad();
        m.ramping.assign(args.begin() + 1, args.end());
        return {ok};
    }
    // Values after the status: position, homed flag, and busy flag (1 while now() is before
    // busy_until).
    if (name == "MT_Status")
        return {ok + "," + number_text(m.position, true) + "," + (m.homed ? "1" : "0") + "," +
                (m.busy_until > now() ? "1" : "0")};
    double speed = 0, distance = 0, target = 0;
    if (name == "Move_Limit") {
        // Ignores arguments after the motor: from 50 mm at 20 mm/s it takes 1000*150/20 = 7500 ms.
        speed = 20.0, target = kTravelMm;
    } else if (name == "Home") {
        // Home keeps target 0 and needs a positive speed in arg(1).
        if (!read_number(arg(1), speed) || speed <= 0) return bad();
    } else {  // Move(motor, mode, speed, distance, run mode[, ramp])
        if (!read_number(arg(2), speed) || speed <= 0 || !read_number(arg(3), distance) ||
            (arg(1) != "MOVE_ABS" && arg(1) != "MOVE_REL"))
            return bad();
        // From 50 mm, MOVE_REL -20 gives 30; MOVE_ABS -20 is refused as out of range.
        target = arg(1) == "MOVE_ABS" ? distance : m.position + distance;
        if (target < 0.0 || target > kTravelMm)
            return {status_values(name, args, status::kOutOfRange)};
    }
    // From 30 to 130 mm at 25 mm/s: 1000*100/25 = 4000 ms; a move of zero distance answers at
    // once.
    const double ms = 1000.0 * std::fabs(target - m.position) / speed;
    m.position = target;
    if (name == "Home") m.homed = true;
    m.busy_until = now() + ms;
    // The run mode is the third argument of Home and the fifth of Move; Move_Limit returns before
    // using it.
    const std::string run_mode = arg(name == "Home" ? 2 : 4);
    if (name == "Move_Limit") return {ok + "," + number_text(target, true), ms};
    // NOWACK answers at once though the motor stays busy until busy_until; any other or absent
    // mode answers when the move ends.
    return {ok, run_mode == "NOWACK" ? 0.0 : ms};
}

// F works only on wheel boards, the LED commands only on the KQR board; elsewhere they answer
// kUnknownCommand.
NodeModule::Reply NodeModule::wheel_or_led(Board& b, const std::string& name,
                                           const std::vector<std::string>& args) {
    auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };
    auto bad = Reply{status_values(name, args, status::kBadArgument)};
    if (name == "F") {  // F(position, speed in deg/s[, S])
        if (!b.config.wheel) return {status_values(name, args, status::kUnknownCommand)};
        double position = 0, speed = 0;
        if (!read_number(arg(0), position) || position != std::floor(position) || position < 1 ||
            position > 6 || !read_number(arg(1), speed) || speed <= 0)
            return bad;
        // The wheel only turns forward: from 5 to 2 gives (2-5+6)%6 = 3 steps, 3000 ms at 60
        // deg/s; the same position gives 0 ms.
        const int steps = (static_cast<int>(position) - b.wheel_position + 6) % 6;
        b.wheel_position = static_cast<int>(position);
        return {status_values(name, args, status::kOk), 1000.0 * steps * kWheelStepDeg / speed};
    }
    if (!b.config.led) return {status_values(name, args, status::kUnknownCommand)};
    // Both LED commands need a channel CH1..CH6.
    auto channel = b.led_volts.find(arg(0));
    if (channel == b.led_volts.end()) return bad;
    if (name == "Get_TEC_Status") {
        const double v = channel->second;
        // After the status: one of two fixed flag texts chosen by whether the channel has voltage,
        // a fixed temperature, the voltage, and a current of 1% of it (5 V gives 0.05).
        return {status_values(name, args, status::kOk) + "," + (v > 0 ? "55A1" : "0000") +
                ",25.000," + number_text(v, true) + "," +
                number_text(v > 0 ? 0.01 * v : 0.0, true)};
    }
    double volts = 0;  // KQR_SET(CHn, CV, volts)
    // Only mode "CV" with 0..12 volts is accepted.
    if (arg(1) != "CV" || !read_number(arg(2), volts) || volts < 0 || volts > 12) return bad;
    channel->second = volts;
    return {status_values(name, args, status::kOk)};
}

// PrepareForDownloadv3 enters boot mode, DownloadFirmwareV3 adds blocks in order, DownloadComplete
// installs; the prepare and complete answers carry no leading argument.
NodeModule::Reply NodeModule::bootloader(Board& b, const std::string& name,
                                         const std::vector<std::string>& args) {
    const bool usb = b.config.link == "USB";
    const std::string where = usb ? status::kOnUsb : status::kOnRs485;
    if (name == "PrepareForDownloadv3") {
        // A repeated prepare keeps the received blocks and does not re-enumerate, but still
        // answers with the link status.
        if (!b.boot) {
            b.boot = true;
            b.image.clear();
            b.next_block = 0;
            // Only the USB board re-enumerates; RS-485 boards switch programs without it.
            if (usb) reenumerate();
        }
        return {where};
    }
    if (name == "DownloadComplete") {
        if (!b.boot) return {status::kNotInBootloader};
        // Completing before any block arrived is refused and the board stays in the bootloader.
        if (b.next_block == 0) return {status::kBadBlock};
        return {finish_download(b)};
    }
    // DownloadFirmwareV3(index, hex pieces...)
    const std::string index = args.empty() ? "" : args[0];
    if (!b.boot) return {status_values(name, args, status::kNotInBootloader)};
    double number = -1;
    // The index must be all digits and at most next_block, so the last block can be resent and 0
    // restarts, but skipping ahead is refused: with next_block 3, 2 or 3 pass and 4 gets
    // kBadBlock.
    if (!read_number(index, number) || index.find_first_not_of("0123456789") != std::string::npos ||
        number > b.next_block)
        return {status_values(name, args, status::kBadBlock)};
    const int block = static_cast<int>(number);
    // The injected hang fires once: it is reset to -1, the received image is dropped, the board
    // goes silent for hang_ms and the empty Reply sends no answer, while boot stays set.
    if (block == faults().hang_at_block) {
        faults().hang_at_block = -1;
        b.image.clear();
        b.next_block = 0;
        go_silent(faults().hang_ms);
        return {};
    }
    std::string hex;
    // Hex may be split across arguments and is joined in order.
    for (std::size_t k = 1; k < args.size(); ++k) hex += args[k];
    // At most 512 hex digits, one 256-byte block.
    if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 512)
        return {status_values(name, args, status::kBadBlock)};
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int hi = hex_digit_value(hex[i]), lo = hex_digit_value(hex[i + 1]);
        if (hi < 0 || lo < 0) return {status_values(name, args, status::kBadBlock)};
        bytes.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    // Cuts the image to block*256 bytes before appending, dropping this block and later ones on
    // resend; a short earlier block is padded with zero bytes.
    b.image.resize(static_cast<std::size_t>(block) * 256);
    b.image.insert(b.image.end(), bytes.begin(), bytes.end());
    b.next_block = block + 1;
    return {status_values(name, args, status::kOk), block_flash_ms};
}

// Takes the version from a marker in the image, else bumps the last digit of the current version
// with wrap-around ("HA1.02" gives "HA1.03", a final 9 becomes 0); a version ending in a non-digit
// stays as it is.
std::string NodeModule::finish_download(Board& b) {
    // An image may name its version: "FWV:" and six characters.
    static const std::string marker = "FWV:";
    const std::string data(b.image.begin(), b.image.end());
    const auto at = data.find(marker);
    // Only the first marker counts, and only when six characters follow it.
    if (at != std::string::npos && at + marker.size() + 6 <= data.size()) {
        b.version = data.substr(at + marker.size(), 6);
    } else if (!b.version.empty() && std::isdigit(static_cast<unsigned char>(b.version.back()))) {
        b.version.back() = static_cast<char>(b.version.back() == '9' ? '0' : b.version.back() + 1);
    }
    b.boot = false;
    b.installed = std::move(b.image);
    // Leaves the image empty for the next download after the move.
    b.image.clear();
    b.next_block = 0;
    // A USB board re-enumerates again as its application starts.
    if (b.config.link == "USB") reenumerate();
    return b.config.link == "USB" ? status::kOnUsb : status::kOnRs485;
}

}  // namespace kqr::sim::modules
