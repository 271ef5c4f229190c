// The addressed text commands: "/" node "#" command "(" arguments ")" LF,
// answered "@" node "#" command "(" values ")" CR LF (the service's drivers and upgrader).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "link/frame_codec.h"
#include "link/register_map.h"
#include "sim/controller.h"

namespace kqr::sim {

namespace r = kqr::reg;

namespace {

// The status codes start each answer's values, or follow the echoed object, block or channel
// argument. kOk is also what text_get_data compares against to decide whether a value follows the
// status.
constexpr const char* kOk = "0x0000";
constexpr const char* kBadObject = "0x0001";
constexpr const char* kBadAddress = "0x0002";
constexpr const char* kBadValue = "0x0003";
constexpr const char* kReadOnly = "0x0004";
constexpr const char* kUnknownCommand = "0x0005";
constexpr const char* kOnUsb = "0x0070";
constexpr const char* kNotInBootloader = "0x0081";
constexpr const char* kBadBlock = "0x0082";
constexpr const char* kNotInApplication = "0x0083";

// Splits on every comma with no trimming or quoting, so "a,,b" gives three items with an empty
// middle one. An empty string gives no items, which the commands read as "no arguments". For the
// last piece, comma is npos and substr takes the rest of the string.
std::vector<std::string> split(const std::string& s) {
    std::vector<std::string> out;
    if (s.empty()) return out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = s.find(',', start);
        out.push_back(s.substr(start, comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

// Appends to out rather than replacing it, so several comma-separated hex arguments join into one
// byte run. An odd length or any non-hex digit fails, and bytes appended before the failure stay
// in out.
bool parse_hex_bytes(const std::string& text, std::vector<std::uint8_t>& out) {
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

// Succeeds only when strtoll consumed the whole string, so "12x" fails. Leading whitespace and a
// sign are still accepted, as strtoll allows.
bool parse_long(const std::string& text, int base, long long& value) {
    if (text.empty()) return false;
    char* end = nullptr;
    value = std::strtoll(text.c_str(), &end, base);
    return end && *end == '\0';
}

// "CH1".."CH6": channel index 0..5, or -1.
int channel_argument(const std::string& text) {
    long long n = 0;
    if (text.size() != 3 || text.compare(0, 2, "CH") != 0 || !parse_long(text.substr(2), 10, n) ||
        n < 1 || n > 6)
        return -1;
    return static_cast<int>(n) - 1;
}

}  // namespace

// One entry of the dispatch table: the command name as it appears before "(" and the member that
// builds the values of its answer.
struct Controller::TextCommand {
    const char* name;
    std::string (Controller::*run)(const TextArgs&);
};

const Controller::TextCommand Controller::kTextCommands[] = {
    {"GetFWVersion", &Controller::text_version},
    {"GetDeviceInfo", &Controller::text_device_info},
    {"GetKelzData", &Controller::text_get_data},
    {"SetKelzData", &Controller::text_set_data},
    {"PrepareForDownloadv3", &Controller::text_prepare_download},
    {"DownloadFirmwareV3", &Controller::text_download_block},
    {"DownloadComplete", &Controller::text_download_complete},
    {"KQR_SET", &Controller::text_set_channel},
    {"Get_TEC_Status", &Controller::text_channel_status},
};

// Major and minor come from the high and low bytes, with the minor printed as two hex digits. An
// application version of 0x0102 gives "KA1.02". The bootloader major is masked to its low nibble,
// while the application major is printed unmasked.
std::string Controller::version_text() const {
    char buf[24];
    if (run_mode_ == RunMode::Bootloader) {
        const std::uint16_t b = config_.bootloader_version;
        std::snprintf(buf, sizeof buf, "KB%X.%02X", (b >> 8) & 0x0F, b & 0xFF);
    } else {
        std::snprintf(buf, sizeof buf, "KA%X.%02X", app_version_ >> 8, app_version_ & 0xFF);
    }
    return buf;
}

// Returns false, leaving answer unset, whenever the line should get no reply. That covers not
// listening, a bad shape, another node's address, or hear_request declining. A pending restart is
// settled first, so listening() and run_mode_ reflect it. For "/01#GetFWVersion()" on node 1, the
// answer is "@01#GetFWVersion(0x0000,KA1.02)\r\n".
bool Controller::handle_text(const std::string& line, std::string& answer) {
    finish_restart_if_due();
    if (!listening() || line.size() < 3 || line[0] != '/') return false;
    const std::string rest = line.substr(1);
    const std::size_t hash = rest.find('#'), paren = rest.find('(');
    if (paren == std::string::npos) return false;
    std::string node_text, call = rest;
    // The address is optional. A "#" counts only if it comes before the first "(", so
    // "/GetFWVersion()" has no address, and a "#" inside the arguments is not taken for one.
    if (hash != std::string::npos && hash < paren) {
        node_text = rest.substr(0, hash);
        call = rest.substr(hash + 1);
    }
    if (!node_text.empty()) {
        long long addressed = 0;
        if (!parse_long(node_text, 16, addressed)) return false;
        // The address is hex. Address 0 reaches every node, and a node numbered 0 answers every
        // address.
        if (addressed != 0 && addressed != node_ && node_ != 0) return false;
    }
    if (!hear_request()) return false;
    // rfind takes the last ")", so anything after it, such as a trailing LF, is ignored and
    // parentheses inside the arguments are kept.
    const std::size_t open = call.find('('), close = call.rfind(')');
    if (close == std::string::npos || close < open) return false;
    const std::string cmd = call.substr(0, open);
    const std::vector<std::string> args = split(call.substr(open + 1, close - open - 1));
    std::string values = kUnknownCommand;
    // Every table entry is compared, and a name with no match leaves kUnknownCommand as the answer
    // values.
    for (const TextCommand& c : kTextCommands)
        if (cmd == c.name) values = (this->*c.run)(args);
    char head[8];
    // The reply carries this controller's own node, not the address from the request, so a
    // broadcast is answered with the real node number.
    std::snprintf(head, sizeof head, "@%02X#", node_);
    answer = head + cmd + "(" + values + ")\r\n";
    return true;
}

// ---------------------------------------------------------------------------
// One member per text command; each returns the values of its answer.

std::string Controller::text_version(const TextArgs&) {
    return std::string(kOk) + "," + version_text();
}

std::string Controller::text_device_info(const TextArgs&) {
    // The board name is 16 registers of two characters each, low byte first. The extra zeroed byte
    // ends the string when all 32 are used. board stops at the first NUL, and commas become spaces
    // so the name can't add fields to the answer.
    char name[33] = {};
    for (int i = 0; i < 16; ++i) {
        name[2 * i] = static_cast<char>(ram(r::kSegBoard, r::board::kName + i) & 0xFF);
        name[2 * i + 1] = static_cast<char>(ram(r::kSegBoard, r::board::kName + i) >> 8);
    }
    std::string board(name);
    std::replace(board.begin(), board.end(), ',', ' ');
    // Six UUID bytes make 12 hex digits, which fits the 16-byte buffer with its terminator.
    char uuid[16];
    const auto& u = config_.uuid;
    std::snprintf(uuid, sizeof uuid, "%02X%02X%02X%02X%02X%02X", u[0], u[1], u[2], u[3], u[4],
                  u[5]);
    return std::string(kOk) + ",KQR," + board + "," + uuid + "," + version_text() + ",USB";
}

// The object is echoed first. A value follows the status only on success, so "31A04,0x0000,1.5" on
// success but "31A04,0x0001" on a bad object.
std::string Controller::text_get_data(const TextArgs& args) {
    const std::string object = args.empty() ? "" : args[0];
    if (run_mode_ != RunMode::Application) return object + "," + kNotInApplication;
    std::string status;
    const std::string value = kelz_get(object, status);
    return object + "," + status + (status == kOk ? "," + value : "");
}

std::string Controller::text_set_data(const TextArgs& args) {
    const std::string object = args.empty() ? "" : args[0];
    if (run_mode_ != RunMode::Application) return object + "," + kNotInApplication;
    // Every argument after the object is passed on. A type-4 string rejoins them, because split
    // broke the text at its commas.
    const TextArgs values(args.size() > 1 ? args.begin() + 1 : args.end(), args.end());
    return object + "," + kelz_set(object, values);
}

std::string Controller::text_prepare_download(const TextArgs&) {
    // Outside application mode nothing changes, and kOnUsb is still answered.
    if (run_mode_ == RunMode::Application)
        restart(RunMode::Bootloader, config_.restart_ms);  // the answer still leaves
    return kOnUsb;
}

std::string Controller::text_download_block(const TextArgs& args) {
    const std::string index = args.empty() ? "" : args[0];
    long long block = -1;
    if (run_mode_ != RunMode::Bootloader) return index + "," + kNotInBootloader;
    // A block index must be decimal 0..4095. Each block holds at most 256 bytes at offset
    // index*256, so block 2 with 4 bytes lands at 512..515.
    if (!parse_long(index, 10, block) || block < 0 || block >= 4096) return index + "," + kBadBlock;
    std::vector<std::uint8_t> bytes;
    bool ok = true;
    for (std::size_t k = 1; k < args.size() && ok; ++k) ok = parse_hex_bytes(args[k], bytes);
    if (!ok || bytes.empty() || bytes.size() > 256) return index + "," + kBadBlock;
    const std::size_t at = static_cast<std::size_t>(block) * 256;
    // The image only grows, and gaps between blocks are filled with 0xFF. A rewritten block
    // overwrites in place, and a shorter rewrite leaves the old tail bytes.
    if (text_image_.size() < at + bytes.size()) text_image_.resize(at + bytes.size(), 0xFF);
    std::copy(bytes.begin(), bytes.end(), text_image_.begin() + static_cast<long>(at));
    text_image_written_ = true;
    return index + "," + kOk;
}

// finish_download decides the new version and schedules the restart into application mode, and the
// kOnUsb answer is still sent.
std::string Controller::text_download_complete(const TextArgs&) {
    if (run_mode_ != RunMode::Bootloader) return kNotInBootloader;
    finish_download();
    return kOnUsb;
}

// KQR_SET(CHn, CV|CC|CT|OFF, value): the LED driver use of a KQR board (the service's other
// module drivers).
std::string Controller::text_set_channel(const TextArgs& args) {
    const std::string chan = args.empty() ? "" : args[0];
    const int c = channel_argument(chan);
    const std::string mode = args.size() > 1 ? args[1] : "";
    // A missing or non-numeric value reads as 0.0 through atof. The run mode is checked only after
    // the arguments are read.
    const double value = args.size() > 2 ? std::atof(args[2].c_str()) : 0.0;
    if (run_mode_ != RunMode::Application) return chan + "," + kNotInApplication;
    if (c < 0 || (mode != "CV" && mode != "CC" && mode != "CT" && mode != "OFF"))
        return chan + "," + kBadValue;
    const int seg = r::kSegChannel + c;
    std::uint16_t v[2];
    // The set point goes out as an IEEE float in two registers, low half first: 1.0 has bits
    // 0x3F800000, so v[0]=0x0000 and v[1]=0x3F80.
    const float f = static_cast<float>(value);
    std::uint32_t bits;
    std::memcpy(&bits, &f, 4);
    v[0] = static_cast<std::uint16_t>(bits & 0xFFFF);
    v[1] = static_cast<std::uint16_t>(bits >> 16);
    // The set point is written before the mode so the new mode starts with its new target. OFF
    // writes only the mode register.
    std::uint16_t code = r::mode::kOff;
    if (mode == "CV")
        write_registers(seg, r::channel::kVoltageSetPoint, v, 2), code = r::mode::kConstantVoltage;
    if (mode == "CC")
        write_registers(seg, r::channel::kCurrentSetPoint, v, 2), code = r::mode::kConstantCurrent;
    if (mode == "CT")
        write_registers(seg, r::channel::kTemperatureSetPoint, v, 2),
            code = r::mode::kConstantTemperature;
    write_registers(seg, r::channel::kMode, &code, 1);
    return chan + "," + kOk;
}

// No run-mode check here. Live values are refreshed only when marked stale.
std::string Controller::text_channel_status(const TextArgs& args) {
    const std::string chan = args.empty() ? "" : args[0];
    const int c = channel_argument(chan);
    if (c < 0) return chan + "," + kBadValue;
    if (live_dirty_) refresh_live();
    char buf[96];
    // The mode is printed as four hex digits. Live temperature, voltage and current are float
    // pairs, so channel c sits at 2*c from each array's start.
    std::snprintf(buf, sizeof buf, ",%s,%04X,%.3f,%.3f,%.3f", kOk,
                  ram(r::kSegChannel + c, r::channel::kMode),
                  ram_f32(r::kSegLive, r::live::kTemperature + 2 * c),
                  ram_f32(r::kSegLive, r::live::kVoltage + 2 * c),
                  ram_f32(r::kSegLive, r::live::kCurrent + 2 * c));
    return chan + buf;
}

// The object is five hex digits: type, two for segment, two for offset. "31A04" reads a float from
// segment 0x1A, register 4. status is advanced as each check passes, so the first failing check
// decides the code returned.
std::string Controller::kelz_get(const std::string& object, std::string& status) {
    status = kBadObject;
    if (object.size() != 5) return {};
    int d[5];
    for (int i = 0; i < 5; ++i)
        if ((d[i] = hex_digit_value(object[i])) < 0) return {};
    const int type = d[0], seg = d[1] << 4 | d[2], off = d[3] << 4 | d[4];
    if (type > 5) return {};
    status = kBadAddress;
    if (seg >= kSegments || off >= kRegisters) return {};
    // Types 2 and 3 span two registers, so the offset must leave room for the high word.
    if ((type == 2 || type == 3) && off + 1 >= kRegisters) return {};
    if (live_dirty_) refresh_live();
    status = kOk;
    char buf[64];
    switch (type) {
        case 0:
            std::snprintf(buf, sizeof buf, "%d", static_cast<std::int16_t>(ram(seg, off)));
            return buf;
        case 1:
            std::snprintf(buf, sizeof buf, "0x%04X", ram(seg, off));
            return buf;
        case 2:
            // The low word comes first. Registers 0xFFFF and 0xFFFF print as -1.
            std::snprintf(buf, sizeof buf, "%d",
                          static_cast<std::int32_t>(ram(seg, off) |
                                                    (std::uint32_t{ram(seg, off + 1)} << 16)));
            return buf;
        case 3:
            std::snprintf(buf, sizeof buf, "%.7g", ram_f32(seg, off));
            return buf;
        case 4: {
            std::string text;
            // Text stops at the first NUL byte, at the segment's end, or after at least 64
            // characters. Delimiters and control characters become "_" so the value can't break
            // the answer's framing.
            for (int i = off; i < kRegisters && text.size() < 64; ++i) {
                const char lo = static_cast<char>(ram(seg, i) & 0xFF),
                           hi = static_cast<char>(ram(seg, i) >> 8);
                if (lo == '\0') break;
                text += lo;
                if (hi == '\0') break;
                text += hi;
            }
            for (char& c : text)
                if (c == ',' || c == '(' || c == ')' || c < ' ') c = '_';
            return text;
        }
        default: {
            // Type 5 ignores the offset and dumps registers 0..127 as eight comma-separated groups
            // of 16. Each register is printed low byte first, so 0x1234 appears as "3412".
            std::string parts;
            static constexpr char kHex[] = "0123456789ABCDEF";
            for (int part = 0; part < 8; ++part) {
                if (part) parts += ',';
                for (int i = 0; i < 16; ++i) {
                    const std::uint16_t v = ram(seg, part * 16 + i);
                    parts += kHex[(v >> 4) & 15], parts += kHex[v & 15];
                    parts += kHex[(v >> 12) & 15], parts += kHex[(v >> 8) & 15];
                }
            }
            return parts;
        }
    }
}

std::string Controller::kelz_set(const std::string& object,
                                 const std::vector<std::string>& values) {
    if (object.size() != 5) return kBadObject;
    int d[5];
    for (int i = 0; i < 5; ++i)
        if ((d[i] = hex_digit_value(object[i])) < 0) return kBadObject;
    const int type = d[0], seg = d[1] << 4 | d[2], off = d[3] << 4 | d[4];
    if (type > 5) return kBadObject;
    if (seg >= kSegments || off >= kRegisters) return kBadAddress;
    if (values.empty()) return kBadValue;
    std::vector<std::uint16_t> regs;
    long long v = 0;
    switch (type) {
        case 0:
            // The range -32768..65535 takes either a signed or an unsigned 16-bit reading; -1
            // stores 0xFFFF.
            if (!parse_long(values[0], 10, v) || v < -32768 || v > 65535) return kBadValue;
            regs.push_back(static_cast<std::uint16_t>(v));
            break;
        case 1: {
            std::string t = values[0];
            // A "0x" prefix is optional. Negative values are rejected.
            if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) t = t.substr(2);
            if (!parse_long(t, 16, v) || v < 0 || v > 0xFFFF) return kBadValue;
            regs.push_back(static_cast<std::uint16_t>(v));
            break;
        }
        case 2:
            // Like type 0, this accepts signed or unsigned 32-bit values, and stores the low word
            // first.
            if (!parse_long(values[0], 10, v) || v < INT32_MIN || v > UINT32_MAX) return kBadValue;
            regs.push_back(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) & 0xFFFF));
            regs.push_back(static_cast<std::uint16_t>(static_cast<std::uint32_t>(v) >> 16));
            break;
        case 3: {
            char* end = nullptr;
            const float f = std::strtof(values[0].c_str(), &end);
            if (!end || *end != '\0' || values[0].empty()) return kBadValue;
            std::uint32_t bits;
            std::memcpy(&bits, &f, 4);
            regs.push_back(static_cast<std::uint16_t>(bits & 0xFFFF));
            regs.push_back(static_cast<std::uint16_t>(bits >> 16));
            break;
        }
        case 4: {
            std::string text = values[0];
            for (std::size_t k = 1; k < values.size(); ++k) text += "," + values[k];
            // The loop runs to i == size, so a terminating zero is always stored: "AB" gives
            // 0x4241 then 0x0000, and "ABC" gives 0x4241 then 0x0043.
            for (std::size_t i = 0; i <= text.size(); i += 2) {
                const std::uint8_t lo = i < text.size() ? static_cast<std::uint8_t>(text[i]) : 0;
                const std::uint8_t hi =
                    i + 1 < text.size() ? static_cast<std::uint8_t>(text[i + 1]) : 0;
                regs.push_back(static_cast<std::uint16_t>(lo | hi << 8));
            }
            break;
        }
        default: {
            std::vector<std::uint8_t> bytes;
            for (const auto& part : values)
                if (!parse_hex_bytes(part, bytes)) return kBadValue;
            // Bytes pair into registers low byte first, and an odd last byte is dropped.
            if (bytes.size() < 2) return kBadValue;
            for (std::size_t i = 0; i + 1 < bytes.size(); i += 2)
                regs.push_back(static_cast<std::uint16_t>(bytes[i] | bytes[i + 1] << 8));
            break;
        }
    }
    // The range is checked after the value is built, so a long string or byte run reports
    // kBadAddress rather than a partial write. A refused write reports kReadOnly.
    if (off + static_cast<int>(regs.size()) > kRegisters) return kBadAddress;
    // Text commands write in pieces of at most one register block, as the register protocol does.
    if (!write_registers(seg, off, regs.data(), static_cast<int>(regs.size()))) return kReadOnly;
    return kOk;
}

std::uint16_t Controller::derive_new_version() const {
    // An image may name its version: the bytes "KQRV" followed by a 16-bit little-endian value.
    const std::vector<std::uint8_t>& img = text_image_written_ ? text_image_ : image_;
    static constexpr std::uint8_t kMarker[4] = {'K', 'Q', 'R', 'V'};
    const auto it = std::search(img.begin(), img.end(), std::begin(kMarker), std::end(kMarker));
    // Only the first marker counts, and it needs two bytes after it: "KQRV" followed by 0x05, 0x02
    // gives 0x0205. The values 0 and 0xFFFF are skipped, and the fallback bumps the running
    // version by one, wrapping from 0xFFFF to 0.
    if (it != img.end() && img.end() - it >= 6) {
        const std::uint16_t v = static_cast<std::uint16_t>(it[4] | it[5] << 8);
        if (v != 0 && v != 0xFFFF) return v;
    }
    return static_cast<std::uint16_t>(app_version_ + 1);
}

void Controller::finish_download() {
    // The version is derived before image_ is replaced, because derive_new_version reads whichever
    // image the flags select. A completion with no blocks written keeps the version.
    if (image_written_ || text_image_written_) app_version_ = derive_new_version();
    if (text_image_written_) {
        image_.assign(text_image_.begin(), text_image_.end());
    }
    // The flags are cleared so a later completion without new blocks does not derive again.
    image_written_ = text_image_written_ = false;
    text_image_.clear();
    restart(RunMode::Application, config_.restart_ms);
}

}  // namespace kqr::sim
