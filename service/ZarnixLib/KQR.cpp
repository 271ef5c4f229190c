/*
 * Drives the KQR controller over a serial line in two dialects: register frames ":(" hex ")" built
 * and checked through the link helpers, and text lines "/" [node "#"] Command(args) answered by
 * "@" lines. Each named operation in the static table checks its arguments and then goes through
 * read_reg, write_reg, write_float or write_zeros. Those pass the node text to the modbus_*
 * coroutines, which build a frame, await exchange through send_recv_status, parse the reply and
 * either check the echo or convert the data with try_convert_format. Multi-step writes run in
 * order and stop at the first record whose status is false, returning that record. reply_fits,
 * answers_clash, answer_order_key and probe_line let the shared exchange layer match replies to
 * the requests still owed, while identity.node_id, read at construction and at identify, addresses
 * text lines.
 */
#include "ZarnixLib/KQR.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "link/frame_codec.h"
#include "link/link_settings.h"
#include "link/owed_answers.h"
#include "link/register_map.h"
#include "text.h"

namespace kelm {

namespace reg = kqr::reg;

namespace {

// Every frame and reply passes through these: digits from a table, not printf.
constexpr char kUpperDigits[] = "0123456789ABCDEF";
constexpr char kLowerDigits[] = "0123456789abcdef";

// Only the low eight bits count, written as two upper-case digits: 0x1A5 gives "A5".
std::string hex_byte(unsigned value) {
    return {kUpperDigits[(value >> 4) & 0xF], kUpperDigits[value & 0xF]};
}

// Gives the low 16 bits high byte first: 0x1234 gives "1234".
std::string hex_word(unsigned value) {
    return hex_byte(value >> 8) + hex_byte(value);
}

// Lower-case hex of each byte in memory order; register data from float_hex and TPSetName takes
// this form.
std::string lower_hex(const unsigned char* bytes, std::size_t n) {
    std::string text;
    text.reserve(2 * n);
    for (std::size_t i = 0; i < n; ++i) {
        text += kLowerDigits[bytes[i] >> 4];
        text += kLowerDigits[bytes[i] & 0xF];
    }
    return text;
}

std::string float_hex(float value) {
    unsigned char bytes[4];
    std::memcpy(bytes, &value, 4);  // little-endian host: wire order
    return lower_hex(bytes, 4);
}

// Reverse of lower_hex: "0aff" gives {0x0A, 0xFF}. An empty text gives no bytes, while an odd
// length or a non-hex digit throws std::invalid_argument, which every caller here catches as an
// unreadable value.
std::vector<unsigned char> hex_bytes(const std::string& text) {
    if (text.size() % 2 != 0) throw std::invalid_argument("not hex");
    std::vector<unsigned char> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = kqr::hex_digit_value(text[i]), low = kqr::hex_digit_value(text[i + 1]);
        if (high < 0 || low < 0) throw std::invalid_argument("not hex");
        bytes.push_back(static_cast<unsigned char>(high << 4 | low));
    }
    return bytes;
}

// A node, segment or offset argument: one or two hex digits, two upper-case out.
std::string byte_text(const std::string& text, const char* what) {
    // Example: "a" becomes "0A" and "1f" becomes "1F", while "1ff" or "g" throw ValueError.
    if (text.size() > 2 || !is_hex(text))
        throw ValueError(std::string("Invalid ") + what + " = " + text +
                         ". Should be one byte in hex");
    return upper(text.size() == 1 ? "0" + text : text);
}

// lowest is 0 for setters that take channel 0 as the whole channel group, and 1 for operations on
// a single channel; the upper bound is 6 either way, and text that is not an integer fails too.
int channel_arg(const std::string& text, int lowest) {
    auto value = to_integer(text);
    if (!value || *value < lowest || *value > 6)
        throw ValueError("Unknown channel = " + text + ". Should be an integer between " +
                         std::to_string(lowest) + " to 6");
    return static_cast<int>(*value);
}

// Accepts profiles 1 to 16; tp_operation only adds a final period to the error text.
int profile_arg(const std::string& text, bool tp_operation) {
    auto value = to_integer(text);
    if (!value || *value < 1 || *value > 16)
        throw ValueError("Unknown profile = " + text + ". Should be an integer between 1 to 16" +
                         (tp_operation ? "." : ""));
    return static_cast<int>(*value);
}

double number_arg(const std::string& text) {
    auto value = to_number(text);
    if (!value) throw ValueError("One or more parameters are invalid");
    return *value;
}

// A value for a float32 register: finite doubles beyond float's range would
// become inf on the device.
float float_arg(const std::string& text) {
    // The test is written negated, so a NaN, for which every comparison is false, fails just as an
    // infinity does.
    double value = number_arg(text);
    if (!(std::fabs(value) <= std::numeric_limits<float>::max()))
        throw ValueError("Value = " + text + " does not fit its register");
    return static_cast<float>(value);
}

long long integer_arg(const std::string& text) {
    auto value = to_integer(text);
    if (!value) throw ValueError("One or more parameters are invalid");
    return *value;
}

// Channels occupy consecutive segments from kSegChannel: channel 1 is kSegChannel itself and
// channel 3 is kSegChannel + 2. profile_segment lays out profiles 1 to 16 the same way from
// kSegProfile.
std::uint8_t channel_segment(int channel) {
    return static_cast<std::uint8_t>(reg::kSegChannel + channel - 1);
}
std::uint8_t profile_segment(int profile) {
    return static_cast<std::uint8_t>(reg::kSegProfile + profile - 1);
}

// Accepts only a JSON string of exactly four hex digits, which is the form the "short" conversion
// produces, and returns its value: "012C" gives 300. Anything else, null included, gives nullopt.
std::optional<unsigned> word_of(const Json& short_text) {
    if (!short_text.is_string()) return std::nullopt;
    auto text = short_text.get<std::string>();
    if (text.size() != 4 || !is_hex(text)) return std::nullopt;
    return static_cast<unsigned>(std::stoul(text, nullptr, 16));
}

}  // namespace

namespace kqr_args {

// Rounds the duty percentage to the nearest ten, with ties going to the even ten, clamps it to
// 0..100 and returns the tens. So 45 gives 4, 55 gives 6, 47 gives 5, -3 gives 0 and 150 gives 10.
int fan_register_value(long long pwm) {
    long long tens = pwm >= 0 ? pwm / 10 : -((-pwm + 9) / 10);  // floor
    long long rest = pwm - tens * 10;
    if (rest > 5 || (rest == 5 && tens % 2 != 0)) ++tens;
    long long rounded = std::clamp(tens * 10, 0LL, 100LL);
    return static_cast<int>(rounded / 10);
}

}  // namespace kqr_args

// Turns register data hex into the value named by rettype, or returns nullopt when the text cannot
// be read as that type; convert_format shows that as "Error", and modbus_read turns it into a
// failed record. Multi-byte types read the bytes little-endian: with text "3412", "short" and
// "word" give "1234", "short10" gives 4660, "lbyte" gives "34" and "ubyte" gives "12". A null
// value, no rettype, "string" and unknown types all pass through unchanged.
std::optional<Json> try_convert_format(const Json& value,
                                       const std::optional<std::string>& rettype) {
    if (!rettype || value.is_null()) return value;
    const std::string& type = *rettype;
    // "list" joins array elements with commas, or the characters of a string one by one: "abc"
    // gives "a,b,c". Any other kind of value passes through.
    if (type == "list") {
        if (value.is_array()) {
            std::string joined;
            for (const auto& element : value) {
                if (!joined.empty()) joined += ",";
                joined += value_text(element);
            }
            return joined;
        }
        if (!value.is_string()) return value;
        std::string text = value.get<std::string>(), joined;
        for (char c : text) {
            if (!joined.empty()) joined += ",";
            joined += c;
        }
        return joined;
    }
    // Past this point only a non-empty string is converted; an empty string or a non-string comes
    // back as it was.
    if (!value.is_string() || value.get<std::string>().empty()) return value;
    const std::string text = value.get<std::string>();
    try {
        // Parses the whole text and requires at least the needed bytes. Any bytes beyond the ones
        // a type reads are ignored.
        auto bytes = [&](std::size_t needed) {
            auto b = hex_bytes(text);
            if (b.size() < needed) throw std::invalid_argument("short");
            return b;
        };
        if (type == "short" || type == "word") {
            auto b = bytes(2);
            return hex_byte(b[1]) + hex_byte(b[0]);
        }
        if (type == "short10") {
            auto b = bytes(2);
            return b[0] | (b[1] << 8);
        }
        if (type == "lbyte") return hex_byte(bytes(1)[0]);
        if (type == "lbyte10") return bytes(1)[0];
        if (type == "ubyte") return hex_byte(bytes(2)[1]);
        if (type == "ubyte10") return bytes(2)[1];
        if (type == "2word") {
            auto b = bytes(4);
            // Each 16-bit half is byte-swapped but the two halves keep their order: "34127856"
            // gives "12345678".
            return hex_byte(b[1]) + hex_byte(b[0]) + hex_byte(b[3]) + hex_byte(b[2]);
        }
        if (type == "lint16") {
            // Each whole little-endian pair becomes a number; an odd trailing byte is dropped.
            auto b = bytes(2);
            Json list = Json::array();
            for (std::size_t i = 0; i + 1 < b.size(); i += 2)
                list.push_back(b[i] | (b[i + 1] << 8));
            return list;
        }
        if (type == "uint") {
            // Four bytes little-endian: "78563412" gives 0x12345678.
            auto b = bytes(4);
            return static_cast<std::uint32_t>(b[0] | (b[1] << 8) | (b[2] << 16) |
                                              (static_cast<std::uint32_t>(b[3]) << 24));
        }
        if (type == "float") {
            auto b = bytes(4);
            float f;
            // Copies the four bytes into the float in host order, the reverse of float_hex.
            std::memcpy(&f, b.data(), 4);
            return static_cast<double>(f);
        }
        if (type == "hex") {
            auto b = hex_bytes(text);
            std::string decoded;
            for (auto c : b)
                if (c != 0) decoded += static_cast<char>(c);
            if (!is_valid_utf8(decoded)) return std::nullopt;
            return decoded;
        }
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return value;  // "string" and unknown types
}

// Shows an unreadable value as the string "Error" in place of nullopt.
Json convert_format(const Json& value, const std::optional<std::string>& rettype) {
    return try_convert_format(value, rettype).value_or(Json("Error"));
}

KQR::KQR(std::optional<std::string> port_path, SerialOpener opener,
         std::shared_ptr<SerialLine> line)
    : ZarnixSerialComm(std::move(port_path), std::move(opener), std::move(line)) {
    // A logger registered under "KQR" replaces log; otherwise log keeps its value.
    if (auto logger = spdlog::get("KQR")) log = logger;
    // Without a given port path, one is picked from the ports the system lists.
    if (!identity.port) detect_port(SystemPortLister().list());
    if (connection()) return;  // a node of an enumerated bus: the service sets node_id
    identity.node_id = "00";
    // A standalone device is first addressed as node "00", and the value read from its node
    // address register then addresses later text lines. If the port cannot be assigned or the read
    // fails, node_id stays "00".
    if (assign_port()) run_blocking(read_node_id());
}

boost::asio::awaitable<bool> KQR::read_node_id() {
    // Reads one register of the node address as "lbyte", whose result is the low byte as two hex
    // digits; any other answer leaves node_id untouched.
    auto record = co_await modbus_read("00", hex_byte(reg::kNodeAddress.segment),
                                       hex_byte(reg::kNodeAddress.offset), 1, "lbyte");
    if (!record.status || !record.retval.is_string() ||
        record.retval.get<std::string>().size() != 2)
        co_return false;
    identity.node_id = record.retval.get<std::string>();
    co_return true;
}

boost::asio::awaitable<bool> KQR::identify() {
    // node_id is set to "00" before read_node_id so that, if the read fails, the base identify and
    // the queries after it use "00" and not an id stored earlier. The read's result is not
    // checked.
    identity.node_id = "00";
    co_await read_node_id();
    const bool answered = co_await ZarnixSerialComm::identify();
    if (!answered) co_return false;
    // Each query that succeeds with a non-null value overwrites its field as text. A failed query
    // leaves its field unchanged and does not make identify fail.
    for (auto [operation, field] :
         {std::pair{"GetBoardName", &identity.model}, std::pair{"GetBoardSN", &identity.board_rev},
          std::pair{"GetUUID", &identity.uuid}}) {
        auto record = co_await call(operation, {});
        if (record && record->status && !record->retval.is_null())
            *field = value_text(record->retval);
    }
    co_return true;
}

std::string KQR::read_frame(const std::string& node, const std::string& segment,
                            const std::string& offset, int regnum) {
    // The first six bytes hold node, function, segment, offset, count high and count low.
    // kqr::encode_frame_text turns them into frame text in the same buffer and returns the text's
    // length.
    char buffer[2 * 6 + 6];
    // std::stoul reads each argument as hex, so callers pass a byte as hex digits, as byte_text
    // produces them.
    auto byte = [](const std::string& t) { return static_cast<char>(std::stoul(t, nullptr, 16)); };
    buffer[0] = byte(node);
    buffer[1] = static_cast<char>(reg::kFnRead);
    buffer[2] = byte(segment);
    buffer[3] = byte(offset);
    buffer[4] = static_cast<char>((regnum >> 8) & 0xFF);
    buffer[5] = static_cast<char>(regnum & 0xFF);
    int length = kqr::encode_frame_text(buffer, 6);
    return std::string(buffer, static_cast<std::size_t>(length));
}

// data is four hex digits with the high byte first, as hex_word produces them: "1234" puts 0x34
// and then 0x12 into the frame.
std::string KQR::write_single_frame(const std::string& node, const std::string& segment,
                                    const std::string& offset, const std::string& data) {
    char buffer[2 * 6 + 6];
    auto byte = [](const std::string& t) { return static_cast<char>(std::stoul(t, nullptr, 16)); };
    buffer[0] = byte(node);
    buffer[1] = static_cast<char>(reg::kFnWriteSingle);
    buffer[2] = byte(segment);
    buffer[3] = byte(offset);
    buffer[4] = byte(data.substr(2, 2));  // low byte first on the wire
    buffer[5] = byte(data.substr(0, 2));
    int length = kqr::encode_frame_text(buffer, 6);
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string KQR::write_multiple_frame(const std::string& node, const std::string& segment,
                                      const std::string& offset, int regnum,
                                      const std::string& data) {
    // The byte count and the payload length follow the clamped count. With regnum 2, byte_count is
    // 4 and at most 8 hex digits of data are sent.
    int count = std::clamp(regnum, 1, reg::kMaxWriteCount);
    int byte_count = 2 * count;
    std::string payload = data.substr(0, std::min<std::size_t>(data.size(), 2 * byte_count));
    // Built directly as text: ":(" then node, function, segment, offset, a four-digit count, a
    // two-digit byte count and the data, then ")" and CR LF. The arguments are placed as given, so
    // they must already be hex.
    return ":(" + node + hex_byte(reg::kFnWriteMultiple) + segment + offset + hex_word(regnum) +
           hex_byte(byte_count) + payload + ")\r\n";
}

// Parses a register frame reply. An empty or unrecognised line yields the default record, and so
// does an exception answer, which is also logged. Any other frame is a success whose retval is the
// hex after its first three bytes.
ZarnixReturnStruct KQR::parse_reply(const std::string& raw) {
    ZarnixReturnStruct record;
    std::string line = trim(raw);
    if (line.empty()) return record;
    auto open = line.find('(');
    auto close = line.rfind(')');
    if (line.rfind(":(", 0) == 0 && close != std::string::npos && close > open) {
        std::string inner = line.substr(open + 1, close - open - 1);
        // The second byte is the function code; its kExceptionFlag bit marks the answer as an
        // exception.
        bool exception = inner.size() >= 4 && is_hex(inner.substr(2, 2)) &&
                         (std::stoul(inner.substr(2, 2), nullptr, 16) & reg::kExceptionFlag);
        if (exception) {
            log->warn("{}: Exception answer. RX = {}", identity.port.value_or("None"), line);
            return record;
        }
        record.status = true;
        // Example: inner text "0A0304ABCD1234" gives retval "ABCD1234"; a reply of three bytes or
        // fewer gives an empty string.
        record.retval = inner.size() > 6 ? inner.substr(6) : std::string();
        return record;
    }
    log->warn("{}: Unknown reply. RX = {}", identity.port.value_or("None"), escape_control(line));
    return record;
}

// Parses a text reply "@" id "#" Command(v0,v1,...) and keeps empty values between commas. For
// GetKelzData the firmware error is v1 and the result v2; for SetKelzData both are v1; for KQR_SET
// and Get_TEC_Status the error is v1 and the result is all the values; otherwise the error is v0
// and the result is all the values. Status holds only when the error text is exactly "0x0000":
// "@01#GetKelzData(7,0x0000,42)" gives access_id "01", retval "42" and status true.
ZarnixReturnStruct KQR::parse_reply_(const std::string& raw) {
    ZarnixReturnStruct record;
    std::string line = trim(raw);
    if (line.empty() || line[0] != '@') {
        log->warn("{}: Unknown reply or timeout. <= {}", identity.port.value_or("None"),
                  escape_control(line));
        return record;
    }
    try {
        auto hash = line.find('#');
        // A missing '#', '(' or ')', or too few values, all raise out_of_range, so one catch logs
        // the line and resets the record to its default.
        if (hash == std::string::npos) throw std::out_of_range("IndexError");
        auto open = line.find('(', hash);
        auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open)
            throw std::out_of_range("IndexError");
        record.access_id = line.substr(1, hash - 1);
        std::string command = line.substr(hash + 1, open - hash - 1);
        auto values = split_keep_empty(line.substr(open + 1, close - open - 1), ',');
        auto at = [&](std::size_t i) {
            if (i >= values.size()) throw std::out_of_range("IndexError");
            return values[i];
        };
        Json all = Json::array();
        for (const auto& v : values) all.push_back(v);
        if (command == "GetKelzData") {
            record.fw_error = at(1);
            record.retval = at(2);
        } else if (command == "SetKelzData") {
            record.fw_error = at(1);
            record.retval = at(1);
        } else if (command == "KQR_SET" || command == "Get_TEC_Status") {
            record.fw_error = at(1);
            record.retval = all;
        } else {
            record.fw_error = at(0);
            record.retval = all;
        }
        record.status = *record.fw_error == "0x0000";
    } catch (const std::exception& error) {
        log->warn("{}: Failed to parse reply. RX = {} {}", identity.port.value_or("None"),
                  escape_control(line), error.what());
        record = ZarnixReturnStruct{};
    }
    return record;
}

namespace {

// The bytes of a register frame ":(" hex ")", none when it is not one.
std::optional<std::vector<unsigned char>> frame_bytes(const std::string& line) {
    // At least the node and function bytes are required. Anything after the first ')' is ignored,
    // and non-hex text gives nullopt.
    if (line.rfind(":(", 0) != 0) return std::nullopt;
    auto close = line.find(')');
    if (close == std::string::npos) return std::nullopt;
    try {
        auto bytes = hex_bytes(line.substr(2, close - 2));
        if (bytes.size() < 2) return std::nullopt;
        return bytes;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// "Command" of a text line "/" [id "#"] "Command(" or "@" id "#" "Command(".
std::string text_command(const std::string& line) {
    // Example: "@01#Cmd(x)" and "/Cmd(y)" both give "Cmd". A line with no '(' after the start
    // gives an empty string.
    auto hash = line.find('#');
    auto start = hash == std::string::npos ? 1 : hash + 1;
    auto open = line.find('(', start);
    return open == std::string::npos ? std::string() : line.substr(start, open - start);
}

}  // namespace

namespace {

kqr::RequestShape frame_shape(const std::vector<unsigned char>& frame) {
    return kqr::shape_of_request(frame.data(), static_cast<int>(frame.size()));
}

// The node a text line "/" [node "#"] command goes to ("00" without one).
std::string text_node(const std::string& line) {
    // Example: "/0a#Cmd()" gives "0A" and "/Cmd()" gives "00".
    auto hash = line.find('#');
    return hash == std::string::npos ? "00" : upper(line.substr(1, hash - 1));
}

}  // namespace

// A text request matches only an "@" reply that names the same command, whatever its id. A frame
// request matches when both lines parse as frames and kqr::answer_fits does not rule the reply out
// for the request's shape; any answer other than No counts as a fit.
bool KQR::reply_fits(const std::string& request, const std::string& raw_reply) const {
    std::string reply = trim(raw_reply);
    if (request.rfind("/", 0) == 0)
        return reply.rfind("@", 0) == 0 && text_command(reply) == text_command(request);
    auto sent = frame_bytes(request);
    auto got = frame_bytes(reply);
    if (!sent || !got) return false;
    return kqr::answer_fits(frame_shape(*sent), got->data(), static_cast<int>(got->size())) !=
           kqr::AnswerFit::No;
}

bool KQR::answers_clash(const std::string& a, const std::string& b) const {
    bool text_a = a.rfind("/", 0) == 0, text_b = b.rfind("/", 0) == 0;
    // A text line and a frame never clash with each other. Two text lines clash when they name the
    // same command, because reply_fits tells their answers apart by command alone.
    if (text_a || text_b) return text_a && text_b && text_command(a) == text_command(b);
    auto frame_a = frame_bytes(a), frame_b = frame_bytes(b);
    if (!frame_a || !frame_b) return true;  // unknown: assume the worst
    return kqr::answers_collide(frame_shape(*frame_a), frame_shape(*frame_b));
}

// Groups owed lines by node. A "/" line gives its text node, a frame gives its first byte as two
// upper-case digits, and any other line gives nullopt.
std::optional<std::string> KQR::answer_order_key(const std::string& line) const {
    if (line.rfind("/", 0) == 0) return text_node(line);
    auto frame = frame_bytes(line);
    if (!frame) return std::nullopt;
    return hex_byte((*frame)[0]);
}

// Builds a read of segment 00, offset 00 to the line's node, chosen so that its answer cannot be
// taken for the answer to any owed frame. Byte counts 2, 4 and so on up to 2 * kMaxReadCount are
// tried in turn, and the first that collides with no owed frame wins; owed text lines are not
// frames and never block a count. If only count 1 collides, the probe reads two registers. The
// result is nullopt when the line has no node key or when every count collides.
std::optional<std::string> KQR::probe_line(const std::string& line,
                                           const std::vector<std::string>& owed) const {
    auto node = answer_order_key(line);
    if (!node) return std::nullopt;
    // A read of segment 00 (no side effects) with a count no owed line reads.
    kqr::RequestShape probe{static_cast<std::uint8_t>(std::stoul(*node, nullptr, 16)), reg::kFnRead,
                            0, 0, 0};
    for (int count = 1; count <= reg::kMaxReadCount; ++count) {
        probe.byte_count = static_cast<std::uint8_t>(2 * count);
        bool taken = false;
        for (const auto& other : owed) {
            auto frame = frame_bytes(other);
            taken = taken || (frame && kqr::answers_collide(frame_shape(*frame), probe));
        }
        if (!taken) return read_frame(*node, "00", "00", count);
    }
    return std::nullopt;
}

// Converts retval by the record's own rettype; nullopt when it cannot.
std::optional<Json> KQR::reply_value(const ZarnixReturnStruct& record) const {
    return try_convert_format(record.retval, record.rettype);
}

// Without a reply the record is what parse_reply makes of an empty line, the default record.
// timed_out records whether the frame was written, which tells a timeout apart from a failed send.
RecordTask KQR::send_recv_status(std::string frame) {
    auto result = co_await exchange(std::move(frame));
    if (!result.reply) {
        auto record = parse_reply("");
        record.timed_out = result.written;
        co_return record;
    }
    co_return parse_reply(*result.reply);
}

// Does the same for text lines; parse_reply_ logs an empty reply as unknown or timeout.
RecordTask KQR::send_recv_(std::string line) {
    auto result = co_await exchange(std::move(line));
    if (!result.reply) {
        auto record = parse_reply_("");
        record.timed_out = result.written;
        co_return record;
    }
    co_return parse_reply_(*result.reply);
}

RecordTask KQR::modbus_read(std::string node, std::string segment, std::string offset, int regnum,
                            std::string rettype) {
    auto record = co_await send_recv_status(read_frame(node, segment, offset, regnum));
    record.optype = "read";
    // Conversion runs only on success with a type given. A reply that cannot be read as that type
    // is logged and becomes a failure with a null retval.
    if (record.status && !rettype.empty()) {
        auto value = try_convert_format(record.retval, rettype);
        if (!value) {
            log->warn("{}: Reply data {} cannot be read as {}.", identity.port.value_or("None"),
                      value_text(record.retval), rettype);
            record.status = false;
            record.retval = nullptr;
        } else {
            record.retval = *value;
        }
    }
    co_return record;
}

RecordTask KQR::modbus_write_single_reg(std::string node, std::string segment, std::string offset,
                                        std::string data) {
    std::string frame = write_single_frame(node, segment, offset, data);
    // Compared in upper case, so "ff00" and "FF00" select the same special words.
    std::string word = upper(data);
    ZarnixReturnStruct record;
    // After these commands the controller restarts or leaves its application
    // and sends nothing back.
    if (word == hex_word(reg::kFirmwareStartApplication) ||
        word == hex_word(reg::kFirmwareEnterBootloader) || word == hex_word(reg::kResetWord)) {
        // exchange is called with false as its second argument. Only whether the frame was written
        // is reported, both as status and as retval.
        bool sent = (co_await exchange(frame, false)).written;
        record.status = sent;
        record.retval = sent;
        record.optype = "write";
        co_return record;
    }
    record = co_await send_recv_status(frame);
    record.optype = "write";
    // The controller echoes the offset and then the data low byte first: offset "0a" with data
    // "1234" expects "0A3412". A reply carrying anything else turns a parsed success into a
    // failure.
    std::string expected = upper(offset) + word.substr(2, 2) + word.substr(0, 2);
    if (record.status &&
        (!record.retval.is_string() || upper(record.retval.get<std::string>()) != expected))
        record.status = false;
    co_return record;
}

RecordTask KQR::modbus_write_multiple_reg(std::string node, std::string segment, std::string offset,
                                          int regnum, std::string data) {
    auto record =
        co_await send_recv_status(write_multiple_frame(node, segment, offset, regnum, data));
    record.optype = "write";
    // The echo is the offset and the four-digit register count: offset "0a" with regnum 2 expects
    // "0A0002".
    std::string expected = upper(offset) + hex_word(regnum);
    if (record.status &&
        (!record.retval.is_string() || upper(record.retval.get<std::string>()) != expected))
        record.status = false;
    co_return record;
}

// Example: node_id "0A" with command GetKelzData and arguments "obj" gives
// "/0A#GetKelzData(obj)\n". With no node_id, the id and '#' are left out.
std::string KQR::text_line(const std::string& command, const std::string& arguments) const {
    return "/" + (identity.node_id ? *identity.node_id + "#" : std::string()) + command + "(" +
           arguments + ")\n";
}

RecordTask KQR::GetData(std::string object) {
    std::string line = text_line("GetKelzData", object);
    co_return co_await send_recv_(line);
}

// Marks the record as a write; GetData keeps whatever optype parse_reply_ left.
RecordTask KQR::SetData(std::string object, std::string value) {
    std::string line = text_line("SetKelzData", object + "," + value);
    auto record = co_await send_recv_(line);
    record.optype = "write";
    co_return record;
}

// These four helpers address the node from node_text() and format the segment and offset as two
// hex digits each.
RecordTask KQR::read_reg(std::uint8_t segment, std::uint8_t offset, int count,
                         std::string rettype) {
    co_return co_await modbus_read(node_text(), hex_byte(segment), hex_byte(offset), count,
                                   rettype);
}

RecordTask KQR::write_reg(std::uint8_t segment, std::uint8_t offset, std::uint16_t value) {
    co_return co_await modbus_write_single_reg(node_text(), hex_byte(segment), hex_byte(offset),
                                               hex_word(value));
}

// Two registers take the four float bytes, in host order, as lower-case hex.
RecordTask KQR::write_float(std::uint8_t segment, std::uint8_t offset, float value) {
    co_return co_await modbus_write_multiple_reg(node_text(), hex_byte(segment), hex_byte(offset),
                                                 2, float_hex(value));
}

// Each register is written as "0000", four hex digits per register.
RecordTask KQR::write_zeros(std::uint8_t segment, std::uint8_t offset, int count) {
    co_return co_await modbus_write_multiple_reg(
        node_text(), hex_byte(segment), hex_byte(offset), count,
        std::string(static_cast<std::size_t>(4 * count), '0'));
}

// Mode 1, 2 or 3 picks load, save or erase. The unlock word is written first, and only once it is
// accepted does the command go out, with the command byte in the high byte and the segment in the
// low byte. Mode 2 on segment 0x21 writes kSegmentSave << 8 | 0x21.
RecordTask KQR::access_eeprom(std::string mode_text, int segment) {
    auto mode = to_integer(mode_text);
    if (!mode || *mode < 1 || *mode > 3)
        throw ValueError("Invalid mode = " + mode_text + ". Should be either 1, 2 or 3");
    auto record =
        co_await write_reg(reg::kUnlock.segment, reg::kUnlock.offset, kqr::unlock_words().segment);
    if (!record.status) co_return record;
    const std::uint8_t commands[] = {reg::kSegmentLoad, reg::kSegmentSave, reg::kSegmentErase};
    co_return co_await write_reg(reg::kSegmentCommand.segment, reg::kSegmentCommand.offset,
                                 static_cast<std::uint16_t>(commands[*mode - 1] << 8 | segment));
}

// Writes one set point to one channel or, for channel 0, to every channel whose bit is set in the
// group member mask, with bit 0 standing for channel 1: mask 0x0005 selects channels 1 and 3. The
// mask is read first in every case, and an unreadable mask throws. For each channel the value is
// written as one register or several, followed by the mode word when execute is given, and the
// first failure stops the loop. The returned record is the last one, which is the mask read when
// no channel was selected.
RecordTask KQR::group_setpoint(int channel, std::uint8_t value_offset, std::string value_hex,
                               int value_registers, std::optional<std::uint16_t> execute) {
    auto last =
        co_await read_reg(reg::kGroupMembers.segment, reg::kGroupMembers.offset, 1, "short");
    auto mask = word_of(last.retval);
    if (!last.status || !mask)
        throw std::runtime_error("Failed to read channel group settings. Please try again");
    for (int position = 1; position <= reg::kChannels; ++position) {
        bool selected = channel == position || (channel == 0 && (*mask >> (position - 1)) & 1u);
        if (!selected) continue;
        std::uint8_t segment = channel_segment(position);
        if (value_registers == 1)
            last = co_await modbus_write_single_reg(node_text(), hex_byte(segment),
                                                    hex_byte(value_offset), value_hex);
        else
            last = co_await modbus_write_multiple_reg(
                node_text(), hex_byte(segment), hex_byte(value_offset), value_registers, value_hex);
        if (!last.status) break;
        if (execute) {
            last = co_await write_reg(segment, reg::channel::kMode, *execute);
            if (!last.status) break;
        }
    }
    co_return last;
}

// Built once on first use and shared by every instance; each entry maps an operation name to the
// method that runs it. The two numbers match the fewest and most arguments each method reads:
// ControlChannel reads a[1] and ModbusReadOp reads a[4] only when present.
const OperationTable& KQR::operations() const {
    static const OperationTable table = {
        {"GetFWVersion", member_operation(&KQR::GetFWVersion, 0, 0, true)},
        {"GetBoardName", member_operation(&KQR::GetBoardName, 0, 0, true)},
        {"GetBoardSN", member_operation(&KQR::GetBoardSN, 0, 0, true)},
        {"GetUUID", member_operation(&KQR::GetUUID, 0, 0, true)},
        {"GetModbusID", member_operation(&KQR::GetModbusID, 0, 0, true)},
        {"GetHardwareID", member_operation(&KQR::GetHardwareID, 0, 0, true)},
        {"GetSystemStatus", member_operation(&KQR::GetSystemStatus, 0, 0, true)},
        {"GetDriverStatus", member_operation(&KQR::GetDriverStatus, 1, 1, true)},
        {"GetLEDStatus", member_operation(&KQR::GetLEDStatus, 0, 0, true)},
        {"Reset", member_operation(&KQR::Reset, 0, 0, false)},
        {"ControlChannel", member_operation(&KQR::ControlChannel, 1, 2, false)},
        {"SetTargetVoltage", member_operation(&KQR::SetTargetVoltage, 2, 2, false)},
        {"GetTargetVoltage", member_operation(&KQR::GetTargetVoltage, 1, 1, true)},
        {"SetTargetCurrent", member_operation(&KQR::SetTargetCurrent, 2, 2, false)},
        {"GetTargetCurrent", member_operation(&KQR::GetTargetCurrent, 1, 1, true)},
        {"SetTargetTemp", member_operation(&KQR::SetTargetTemp, 3, 3, false)},
        {"GetTargetTemp", member_operation(&KQR::GetTargetTemp, 1, 1, true)},
        {"GetTargetRamp", member_operation(&KQR::GetTargetRamp, 1, 1, true)},
        {"SetAutoOffTimer", member_operation(&KQR::SetAutoOffTimer, 2, 2, false)},
        {"GetActualVoltage", member_operation(&KQR::GetActualVoltage, 1, 1, true)},
        {"GetActualCurrent", member_operation(&KQR::GetActualCurrent, 1, 1, true)},
        {"GetActualTemp", member_operation(&KQR::GetActualTemp, 1, 1, true)},
        {"SetThermalProfile", member_operation(&KQR::SetThermalProfile, 2, 2, false)},
        {"GetThermalProfile", member_operation(&KQR::GetThermalProfile, 1, 1, false)},
        {"ExecuteThermalProfile", member_operation(&KQR::ExecuteThermalProfile, 2, 2, true)},
        {"TPReset", member_operation(&KQR::TPReset, 1, 1, false)},
        {"TPSetName", member_operation(&KQR::TPSetName, 2, 2, false)},
        {"TPSetHCTemp", member_operation(&KQR::TPSetHCTemp, 2, 2, true)},
        {"TPGetHCTemp", member_operation(&KQR::TPGetHCTemp, 1, 1, false)},
        {"TPSetStepData", member_operation(&KQR::TPSetStepData, 6, 6, false)},
        {"TPSetRepeat", member_operation(&KQR::TPSetRepeat, 4, 4, false)},
        {"TPSaveToEEPROM", member_operation(&KQR::TPSaveToEEPROM, 1, 1, false)},
        {"TPGetStepData", member_operation(&KQR::TPGetStepData, 2, 2, false)},
        {"TPGetAllSteps", member_operation(&KQR::TPGetAllSteps, 1, 1, false)},
        {"TPGetInfo", member_operation(&KQR::TPGetInfo, 1, 1, false)},
        {"TPGetStatus", member_operation(&KQR::TPGetStatus, 1, 1, false)},
        {"AccessEEPROM", member_operation(&KQR::AccessEEPROM, 2, 2, false)},
        {"SetDataMonitoring", member_operation(&KQR::SetDataMonitoring, 2, 2, false)},
        {"ControlFan", member_operation(&KQR::ControlFan, 2, 2, true)},
        {"PIDGetParams", member_operation(&KQR::PIDGetParams, 2, 2, true)},
        {"PIDSetParams", member_operation(&KQR::PIDSetParams, 3, 3, false)},
        {"PIDSaveToEEPROM", member_operation(&KQR::PIDSaveToEEPROM, 1, 1, false)},
        {"GetData", member_operation(&KQR::GetDataOp, 1, 1, true)},
        {"SetData", member_operation(&KQR::SetDataOp, 2, 2, true)},
        {"modbus_read", member_operation(&KQR::ModbusReadOp, 4, 5, true)},
        {"modbus_write_single_reg", member_operation(&KQR::ModbusWriteSingleOp, 4, 4, true)},
        {"modbus_write_multiple_reg", member_operation(&KQR::ModbusWriteMultipleOp, 5, 5, true)},
    };
    return table;
}

// The operations that read a fixed address, register count and conversion type share this lookup.
// map::at throws std::out_of_range for an unlisted name, and only listed names are passed in.
OpTask KQR::op_read_fixed(std::string name) {
    struct Fixed {
        reg::Address address;
        int count;
        const char* type;
    };
    static const std::map<std::string, Fixed> fixed = {
        {"GetFWVersion", {reg::kFirmwareVersion, 1, "short"}},
        {"GetBoardName", {{reg::kSegBoard, reg::board::kName}, 16, "hex"}},
        {"GetBoardSN", {{reg::kSegBoard, reg::board::kSerial}, 16, "hex"}},
        {"GetUUID", {reg::kUuid, 3, "string"}},
        {"GetModbusID", {reg::kNodeAddress, 1, "lbyte"}},
        {"GetHardwareID", {reg::kHardwareId, 1, "lbyte10"}},
        {"GetSystemStatus", {reg::kSystemStatus, 1, "short"}},
        {"GetLEDStatus", {reg::kChannelLamps, 1, "short"}},
    };
    const auto& f = fixed.at(name);
    co_return co_await read_reg(f.address.segment, f.address.offset, f.count, f.type);
}

OpTask KQR::GetFWVersion(Args a) {
    co_return co_await op_read_fixed("GetFWVersion");
}
OpTask KQR::GetBoardName(Args a) {
    co_return co_await op_read_fixed("GetBoardName");
}
OpTask KQR::GetBoardSN(Args a) {
    co_return co_await op_read_fixed("GetBoardSN");
}
OpTask KQR::GetUUID(Args a) {
    co_return co_await op_read_fixed("GetUUID");
}
OpTask KQR::GetModbusID(Args a) {
    co_return co_await op_read_fixed("GetModbusID");
}
OpTask KQR::GetHardwareID(Args a) {
    co_return co_await op_read_fixed("GetHardwareID");
}
OpTask KQR::GetSystemStatus(Args a) {
    co_return co_await op_read_fixed("GetSystemStatus");
}
OpTask KQR::GetLEDStatus(Args a) {
    co_return co_await op_read_fixed("GetLEDStatus");
}

// Groups 123 and 456 each read two registers as "2word". Any other value, or text that is not an
// integer, throws ValueError.
OpTask KQR::GetDriverStatus(Args a) {
    auto group = to_integer(a[0]);
    if (group == 123)
        co_return co_await read_reg(reg::kDriverStatusAB.segment, reg::kDriverStatusAB.offset, 2,
                                    "2word");
    if (group == 456)
        co_return co_await read_reg(reg::kDriverStatusCD.segment, reg::kDriverStatusCD.offset, 2,
                                    "2word");
    throw ValueError("Unknown channel group = " + a[0] + ". Should be 123 or 456");
}

// The reset word goes through modbus_write_single_reg, which sends it without waiting for an
// answer. The port is then released, and the coroutine waits restart_wait before returning the
// reset record; the timer's error code is ignored.
OpTask KQR::Reset(Args a) {
    // The controller ignores a reset that its unlock word does not precede;
    // sending the command anyway would report a reset that never happened.
    auto unlocked =
        co_await write_reg(reg::kUnlock.segment, reg::kUnlock.offset, kqr::unlock_words().reset);
    if (!unlocked.status) co_return unlocked;
    auto record = co_await write_reg(reg::kReset.segment, reg::kReset.offset, reg::kResetWord);
    release_port();
    // A timer, not a sleep: the service keeps serving while the controller restarts.
    boost::asio::steady_timer restart(co_await boost::asio::this_coro::executor, restart_wait);
    boost::system::error_code ignored;
    co_await restart.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    co_return record;
}

// Turns one channel on or off by editing its bit in the channel enable mask: the mask is read, the
// bit changed and the mask written back. The state defaults to on and accepts 1, TRUE, ON, 0,
// FALSE or OFF in any case.
OpTask KQR::ControlChannel(Args a) {
    int channel = channel_arg(a[0], 1);
    bool on = true;
    if (a.size() > 1) {
        std::string state = upper(trim(a[1]));
        if (state == "0" || state == "FALSE" || state == "OFF")
            on = false;
        else if (!(state == "1" || state == "TRUE" || state == "ON"))
            throw ValueError("Unknown state = " + a[1] + ". Should be 1 (on) or 0 (off)");
    }
    auto record = co_await read_reg(reg::kSegSystem, reg::sys::kChannelEnable, 1, "lbyte");
    if (!record.status || !record.retval.is_string()) co_return record;
    unsigned mask =
        static_cast<unsigned>(std::stoul(record.retval.get<std::string>(), nullptr, 16));
    // Example: mask "05" with channel 2 turned on gives 0x07, written as 0xFF07 with the mask in
    // the low byte.
    mask = on ? (mask | (1u << (channel - 1))) : (mask & ~(1u << (channel - 1)));
    co_return co_await write_reg(reg::kSegSystem, reg::sys::kChannelEnable,
                                 static_cast<std::uint16_t>(0xFF00 | (mask & 0xFF)));
}

// Channel 0 applies the voltage to the group. The mode word written after each value switches that
// channel to constant voltage.
OpTask KQR::SetTargetVoltage(Args a) {
    int channel = channel_arg(a[0], 0);
    float volts = float_arg(a[1]);
    co_return co_await group_setpoint(channel, reg::channel::kVoltageSetPoint, float_hex(volts), 2,
                                      reg::mode::kConstantVoltage);
}

OpTask KQR::SetTargetCurrent(Args a) {
    int channel = channel_arg(a[0], 0);
    float amperes = float_arg(a[1]);
    co_return co_await group_setpoint(channel, reg::channel::kCurrentSetPoint, float_hex(amperes),
                                      2, reg::mode::kConstantCurrent);
}

// Runs the same per-channel loop as group_setpoint but with three writes per channel. On failure
// the loop stops and earlier writes stay in place.
OpTask KQR::SetTargetTemp(Args a) {
    int channel = channel_arg(a[0], 0);
    auto temperature = to_number(a[1]);
    auto ramp = to_number(a[2]);
    if (!temperature || !ramp) throw ValueError("One or more parameters are invalid");
    // The negated comparisons also reject NaN.
    if (!(*temperature >= -327 && *temperature <= 327))
        throw ValueError("Temperature = " + a[1] + " °C out of range");
    if (!(*ramp >= 0.001 && *ramp <= 65))
        throw ValueError("Invalid ramp-rate = " + a[2] +
                         ". Should be a value between 0.001 to 65 °C/s.");
    // Set point, then ramp, then the mode word: each only once the previous
    // write was accepted.
    auto last =
        co_await read_reg(reg::kGroupMembers.segment, reg::kGroupMembers.offset, 1, "short");
    auto mask = word_of(last.retval);
    if (!last.status || !mask)
        throw std::runtime_error("Failed to read channel group settings. Please try again");
    for (int position = 1; position <= reg::kChannels; ++position) {
        if (!(channel == position || (channel == 0 && (*mask >> (position - 1)) & 1u))) continue;
        std::uint8_t segment = channel_segment(position);
        last = co_await write_float(segment, reg::channel::kTemperatureSetPoint,
                                    static_cast<float>(*temperature));
        if (!last.status) break;
        last = co_await write_float(segment, reg::channel::kRampLimit, static_cast<float>(*ramp));
        if (!last.status) break;
        last = co_await write_reg(segment, reg::channel::kMode, reg::mode::kConstantTemperature);
        if (!last.status) break;
    }
    co_return last;
}

OpTask KQR::SetAutoOffTimer(Args a) {
    int channel = channel_arg(a[0], 0);
    // Example: 300 tenths are written as 0x012C, thirty seconds.
    long long tenths = integer_arg(a[1]);
    // The register holds 16 bits: a larger time has no encoding.
    if (tenths < 0 || tenths > 0xFFFF)
        throw ValueError("Timeout = " + a[1] + " * 0.1s out of range");
    // One register per channel, with no mode word after it.
    co_return co_await group_setpoint(channel, reg::channel::kAutoOff,
                                      hex_word(static_cast<unsigned>(tenths)), 1, std::nullopt);
}

OpTask KQR::GetTargetVoltage(Args a) {
    // Arguments are checked before the exchange is awaited.
    auto segment = channel_segment(channel_arg(a[0], 1));
    co_return co_await read_reg(segment, reg::channel::kVoltageSetPoint, 2, "float");
}
OpTask KQR::GetTargetCurrent(Args a) {
    // Arguments are checked before the exchange is awaited.
    auto segment = channel_segment(channel_arg(a[0], 1));
    co_return co_await read_reg(segment, reg::channel::kCurrentSetPoint, 2, "float");
}
OpTask KQR::GetTargetTemp(Args a) {
    // Arguments are checked before the exchange is awaited.
    auto segment = channel_segment(channel_arg(a[0], 1));
    co_return co_await read_reg(segment, reg::channel::kTemperatureSetPoint, 2, "float");
}
OpTask KQR::GetTargetRamp(Args a) {
    // Arguments are checked before the exchange is awaited.
    auto segment = channel_segment(channel_arg(a[0], 1));
    co_return co_await read_reg(segment, reg::channel::kRampLimit, 2, "float");
}

// Live values of consecutive channels sit two registers apart: channel 3 reads from kVoltage + 4.
OpTask KQR::GetActualVoltage(Args a) {
    int channel = channel_arg(a[0], 1);
    co_return co_await read_reg(reg::kSegLive,
                                static_cast<std::uint8_t>(reg::live::kVoltage + 2 * (channel - 1)),
                                2, "float");
}
OpTask KQR::GetActualCurrent(Args a) {
    int channel = channel_arg(a[0], 1);
    co_return co_await read_reg(reg::kSegLive,
                                static_cast<std::uint8_t>(reg::live::kCurrent + 2 * (channel - 1)),
                                2, "float");
}
OpTask KQR::GetActualTemp(Args a) {
    int channel = channel_arg(a[0], 1);
    co_return co_await read_reg(
        reg::kSegLive, static_cast<std::uint8_t>(reg::live::kTemperature + 2 * (channel - 1)), 2,
        "float");
}

// The device holds the profile index 0-based, so profile 1 is written as 0. The mode word that
// selects profile mode follows only if the index was accepted.
OpTask KQR::SetThermalProfile(Args a) {
    int channel = channel_arg(a[0], 1);
    int profile = profile_arg(a[1], false);
    auto record = co_await write_reg(channel_segment(channel), reg::channel::kProfileIndex,
                                     static_cast<std::uint16_t>(profile - 1));
    if (!record.status) co_return record;
    co_return co_await write_reg(channel_segment(channel), reg::channel::kMode,
                                 reg::mode::kProfile);
}

// Reads the 0-based index as a number and returns it 1-based. A failed read throws rather than
// returning the record.
OpTask KQR::GetThermalProfile(Args a) {
    int channel = channel_arg(a[0], 1);
    auto record =
        co_await read_reg(channel_segment(channel), reg::channel::kProfileIndex, 1, "short10");
    if (!record.status || !record.retval.is_number())
        throw std::runtime_error("Failed to read the profile of channel " + a[0]);
    record.retval = record.retval.get<int>() + 1;
    co_return record;
}

// The command word carries the action in the high byte and the 0-based profile in the low byte:
// profile 3 with action 1 writes 0x0102.
OpTask KQR::ExecuteThermalProfile(Args a) {
    int profile = profile_arg(a[0], false);
    auto action = to_integer(a[1]);
    if (!action || *action < 0 || *action > 255)
        throw ValueError("Unknown action = " + a[1] + ". Should be an integer between 0 to 255");
    co_return co_await write_reg(reg::kProfileCommand.segment, reg::kProfileCommand.offset,
                                 static_cast<std::uint16_t>(*action * 256 + profile - 1));
}

// Renames the profile to "user define", then fills two register ranges with zeros: 49 registers
// from kRepeatSteps and 61 from offset 0x40. Each step runs only if the one before it succeeded.
OpTask KQR::TPReset(Args a) {
    int profile = profile_arg(a[0], true);
    Args name_args{a[0], std::string("user define")};
    auto record = *co_await TPSetName(std::move(name_args));
    if (!record.status) co_return record;
    std::uint8_t segment = profile_segment(profile);
    record = co_await write_zeros(segment, reg::profile::kRepeatSteps, 49);
    if (!record.status) co_return record;
    co_return co_await write_zeros(segment, 0x40, 61);
}

// The name is padded with NUL bytes to kNameBytes and written as kNameBytes / 2 registers holding
// its raw bytes in order; the "hex" conversion TPGetInfo uses drops the padding again. A name
// longer than kNameBytes throws.
OpTask KQR::TPSetName(Args a) {
    int profile = profile_arg(a[0], true);
    const std::string& name = a[1];
    if (name.size() > static_cast<std::size_t>(reg::profile::kNameBytes))
        throw ValueError("Name = " + name + " too long. Max. length should be 30 characters.");
    std::string padded = name;
    padded.resize(reg::profile::kNameBytes, '\0');
    co_return co_await modbus_write_multiple_reg(
        node_text(), hex_byte(profile_segment(profile)), hex_byte(reg::profile::kName),
        reg::profile::kNameBytes / 2,
        lower_hex(reinterpret_cast<const unsigned char*>(padded.data()), padded.size()));
}

// A whole number from 0 to 65535 becomes the register word unchanged.
OpTask KQR::TPSetHCTemp(Args a) {
    int profile = profile_arg(a[0], true);
    long long temperature = integer_arg(a[1]);
    if (temperature < 0 || temperature > 0xFFFF)
        throw ValueError("Temperature = " + a[1] + " °C out of range");
    co_return co_await write_reg(profile_segment(profile), reg::profile::kHeaterCover,
                                 static_cast<std::uint16_t>(temperature));
}

// "short" gives four hex digits, high byte first, which word_of turns into a number: wire data
// "2C01" gives 300. retval is null unless both the read and that parse succeed.
OpTask KQR::TPGetHCTemp(Args a) {
    int profile = profile_arg(a[0], true);
    auto record =
        co_await read_reg(profile_segment(profile), reg::profile::kHeaterCover, 1, "short");
    auto word = word_of(record.retval);
    record.retval = record.status && word ? Json(*word) : Json();
    co_return record;
}

// Writes the four step values into four columns of registers, each column a block indexed by step
// at base + step. Temperatures are stored as hundredths in a signed 16-bit word, the ramp as
// thousandths and the duration as half seconds, each truncated toward zero: 95.5 °C is 9550,
// -10.25 °C is -1025 (0xFBFF), ramp 1.5 is 1500 and 30 s is 60.
OpTask KQR::TPSetStepData(Args a) {
    int profile = profile_arg(a[0], true);
    auto step = to_integer(a[1]);
    if (!step || *step < 0 || *step >= reg::kProfileSteps)
        throw ValueError("Step number = " + a[1] +
                         " out of bounds. Should be a value between 0 to 26");
    auto tm0 = to_number(a[2]), tm1 = to_number(a[3]), ramp = to_number(a[4]),
         duration = to_number(a[5]);
    if (!tm0 || !tm1 || !ramp || !duration) throw ValueError("One or more parameters are invalid");
    if (!(*tm0 >= -327 && *tm0 <= 327))
        throw ValueError("Temperature 0 = " + a[2] + " °C out of range");
    if (!(*tm1 >= -327 && *tm1 <= 327))
        throw ValueError("Temperature 1 = " + a[3] + " °C out of range");
    double ramp_units = std::trunc(*ramp * 1000), half_seconds = std::trunc(*duration * 2);
    if (ramp_units < 0 || ramp_units > 0xFFFF)
        throw ValueError("Ramp = " + a[4] + " °C/s out of range");
    if (half_seconds < 0 || half_seconds > 0xFFFF)
        throw ValueError("Duration = " + a[5] + " s out of range");
    const std::uint16_t words[] = {
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(*tm0 * 100))),
        static_cast<std::uint16_t>(static_cast<std::int16_t>(std::trunc(*tm1 * 100))),
        static_cast<std::uint16_t>(ramp_units), static_cast<std::uint16_t>(half_seconds)};
    const std::uint8_t bases[] = {reg::profile::kTm0, reg::profile::kTm1, reg::profile::kRampRate,
                                  reg::profile::kDuration};
    ZarnixReturnStruct record;
    // Writes TM0, TM1, ramp and duration in that order and stops at the first failure.
    for (int i = 0; i < 4; ++i) {
        record = co_await write_reg(profile_segment(profile),
                                    static_cast<std::uint8_t>(bases[i] + *step), words[i]);
        if (!record.status) break;
    }
    co_return record;
}

// The repeat range is one word with the last step in the high byte and the first step in the low
// byte: first 2 and last 5 write 0x0502. The count is written only after that write succeeds.
OpTask KQR::TPSetRepeat(Args a) {
    int profile = profile_arg(a[0], true);
    long long first = integer_arg(a[1]), last = integer_arg(a[2]), count = integer_arg(a[3]);
    if (first < 0 || first > 255) throw ValueError("Repeat step = " + a[1] + " out of range");
    if (last < 0 || last > 255) throw ValueError("Repeat step = " + a[2] + " out of range");
    if (count < 0 || count > 0xFFFF) throw ValueError("Repeat count = " + a[3] + " out of range");
    auto record = co_await write_reg(profile_segment(profile), reg::profile::kRepeatSteps,
                                     static_cast<std::uint16_t>(last * 256 + first));
    if (!record.status) co_return record;
    co_return co_await write_reg(profile_segment(profile), reg::profile::kRepeatCount,
                                 static_cast<std::uint16_t>(count));
}

// Saves the profile's segment with mode 2 of access_eeprom.
OpTask KQR::TPSaveToEEPROM(Args a) {
    int profile = profile_arg(a[0], true);
    co_return co_await access_eeprom("2", profile_segment(profile));
}

// Reads the step's four registers one at a time and scales them back the way TPSetStepData stored
// them: TM0 and TM1 as signed hundredths, the ramp as thousandths and the duration as half
// seconds, so 0xFBFF becomes -10.25. A failed or unparsable read gives null for that key without
// stopping the loop, and last ends up holding the record of the final read.
boost::asio::awaitable<Json> KQR::step_registers(int profile, int step, ZarnixReturnStruct& last) {
    const std::uint8_t bases[] = {reg::profile::kTm0, reg::profile::kTm1, reg::profile::kRampRate,
                                  reg::profile::kDuration};
    const char* names[] = {"TM0", "TM1", "Ramp", "Duration"};
    Json step_map = Json::object();
    for (int i = 0; i < 4; ++i) {
        last = co_await read_reg(profile_segment(profile),
                                 static_cast<std::uint8_t>(bases[i] + step), 1, "short");
        auto word = word_of(last.retval);
        if (!last.status || !word) {
            step_map[names[i]] = nullptr;
            continue;
        }
        if (i < 2)
            step_map[names[i]] = static_cast<std::int16_t>(*word) * 0.01;
        else
            step_map[names[i]] = *word * (i == 2 ? 0.001 : 0.5);
    }
    co_return step_map;
}

// The map from step_registers replaces retval, so the returned status is that of the last read,
// Duration.
OpTask KQR::TPGetStepData(Args a) {
    int profile = profile_arg(a[0], true);
    auto step = to_integer(a[1]);
    if (!step || *step < 0 || *step >= reg::kProfileSteps)
        throw ValueError("Step number = " + a[1] +
                         " out of bounds. Should be a value between 0 to 26");
    ZarnixReturnStruct last;
    Json result = co_await step_registers(profile, static_cast<int>(*step), last);
    last.retval = result;
    co_return last;
}

// Reads each column with one request of kProfileSteps registers as "lint16" and throws if any read
// fails or comes back short. The result is an object keyed by step number as text, each entry
// holding TM0, TM1, Ramp and Duration scaled as in step_registers, and it is returned in the
// record of the last column read.
OpTask KQR::TPGetAllSteps(Args a) {
    int profile = profile_arg(a[0], true);
    const std::uint8_t bases[] = {reg::profile::kTm0, reg::profile::kTm1, reg::profile::kRampRate,
                                  reg::profile::kDuration};
    Json columns[4];
    ZarnixReturnStruct record;
    for (int i = 0; i < 4; ++i) {
        record =
            co_await read_reg(profile_segment(profile), bases[i], reg::kProfileSteps, "lint16");
        if (!record.status || !record.retval.is_array() ||
            record.retval.size() < static_cast<std::size_t>(reg::kProfileSteps))
            throw std::runtime_error("Failed to read the steps of profile " + a[0]);
        columns[i] = record.retval;
    }
    Json steps = Json::object();
    for (int s = 0; s < reg::kProfileSteps; ++s) {
        auto word = [&](int i) { return columns[i][s].get<unsigned>(); };
        steps[std::to_string(s)] = {{"TM0", static_cast<std::int16_t>(word(0)) * 0.01},
                                    {"TM1", static_cast<std::int16_t>(word(1)) * 0.01},
                                    {"Ramp", word(2) * 0.001},
                                    {"Duration", word(3) * 0.5}};
    }
    record.retval = steps;
    co_return record;
}

// Gathers the profile's HC value, all its steps, its name, its repeat range and its repeat count
// into one object. A failure of TPGetAllSteps is only logged and leaves Profile null, and every
// other field is null when its read failed. The returned record is the repeat count read, so its
// status reflects that read alone.
OpTask KQR::TPGetInfo(Args a) {
    int profile = profile_arg(a[0], true);
    Json info = Json::object();
    auto hc = *co_await TPGetHCTemp(a);
    Json all_steps;
    try {
        all_steps = (*co_await TPGetAllSteps(a)).retval;
    } catch (const std::exception& error) {
        log->warn("{}: {}", identity.port.value_or("None"), error.what());
    }
    std::uint8_t segment = profile_segment(profile);
    auto name =
        co_await read_reg(segment, reg::profile::kName, reg::profile::kNameBytes / 2, "hex");
    auto repeat = co_await read_reg(segment, reg::profile::kRepeatSteps, 1, "short");
    auto count = co_await read_reg(segment, reg::profile::kRepeatCount, 1, "short10");
    std::optional<unsigned> repeat_word;
    if (repeat.status) repeat_word = word_of(repeat.retval);
    info["Name"] = name.status ? name.retval : Json();
    info["HC"] = hc.retval;
    // RStart and REnd undo the packing TPSetRepeat uses: 0x0502 gives 2 and 5.
    info["RStart"] = repeat_word ? Json(*repeat_word & 0xFF) : Json();
    info["REnd"] = repeat_word ? Json(*repeat_word >> 8) : Json();
    info["RCount"] = count.status ? count.retval : Json();
    info["Profile"] = all_steps;
    count.retval = info;
    co_return count;
}

// Reads the profile's status record as raw hex, since the "string" type leaves it unconverted, and
// decodes it by byte position. A nonzero byte 12 marks the profile as active. Bytes 0-3 and 4-7
// then hold TM0 and TM1 as floats in host order, byte 13 the step, bytes 14-15 the cycle and bytes
// 16-19 the elapsed half seconds, the last two little-endian. A failed, short or non-hex read
// reports Active false with every other field null.
OpTask KQR::TPGetStatus(Args a) {
    int profile = profile_arg(a[0], true);
    auto where = reg::profile_status_record(profile);
    auto record = co_await read_reg(where.segment, where.offset, reg::kProfileStatusRecordRegisters,
                                    "string");
    Json status = {{"Active", false},  {"Time", nullptr}, {"Step", nullptr},
                   {"Cycle", nullptr}, {"TM0", nullptr},  {"TM1", nullptr}};
    std::vector<unsigned char> b;
    try {
        if (record.status && record.retval.is_string())
            b = hex_bytes(record.retval.get<std::string>());
    } catch (const std::exception&) {
        b.clear();
    }
    if (b.size() >= 2u * reg::kProfileStatusRecordRegisters && b[12] != 0) {
        float tm0, tm1;
        std::memcpy(&tm0, &b[0], 4);
        std::memcpy(&tm1, &b[4], 4);
        std::uint32_t half_seconds =
            b[16] | (b[17] << 8) | (b[18] << 16) | (static_cast<std::uint32_t>(b[19]) << 24);
        status["Active"] = true;
        // Example: 120 half seconds give a Time of 60.
        status["Time"] = half_seconds * 0.5;
        status["Step"] = b[13];
        status["Cycle"] = b[14] | (b[15] << 8);
        status["TM0"] = static_cast<double>(tm0);
        status["TM1"] = static_cast<double>(tm1);
    }
    record.retval = status;
    co_return record;
}

// The segment must be 32 to 79 in decimal; access_eeprom checks the mode text.
OpTask KQR::AccessEEPROM(Args a) {
    auto segment = to_integer(a[1]);
    if (!segment || *segment < 32 || *segment > 79)
        throw ValueError("Invalid segment = " + a[1] + ". Should be an integer between 32 and 79");
    co_return co_await access_eeprom(a[0], static_cast<int>(*segment));
}

// The interval in milliseconds is stored in units of 100 ms, truncated, so 250 ms gives 2. Both
// values are checked before anything is written; the interval goes first, and the mask follows
// only once the interval is accepted.
OpTask KQR::SetDataMonitoring(Args a) {
    long long mask = integer_arg(a[0]);
    double interval = number_arg(a[1]);
    double units = std::trunc(interval / 100);
    if (mask < 0 || mask > 0xFFFF) throw ValueError("Data mask = " + a[0] + " out of range");
    if (units < 0 || units > 0xFFFF) throw ValueError("Interval = " + a[1] + " ms out of range");
    auto record = co_await write_reg(reg::kSegSystem, reg::sys::kPushInterval,
                                     static_cast<std::uint16_t>(units));
    if (!record.status) co_return record;
    co_return co_await write_reg(reg::kPushControl.segment, reg::kPushControl.offset,
                                 static_cast<std::uint16_t>(mask));
}

// Each fan owns kFanRegisters registers from kMaxDuty in the fan segment, so fan 2 writes at
// kMaxDuty + kFanRegisters. fan_register_value turns the percentage into 0..10.
OpTask KQR::ControlFan(Args a) {
    auto fan = to_integer(a[0]);
    if (!fan || *fan < 1 || *fan > reg::kFans)
        throw ValueError("Unknown Fan number = " + a[0] + ". Should be either 1,2 or 3");
    long long pwm = integer_arg(a[1]);
    auto offset = static_cast<std::uint8_t>(reg::fan::kMaxDuty + reg::kFanRegisters * (*fan - 1));
    co_return co_await write_reg(reg::kSegFan, offset,
                                 static_cast<std::uint16_t>(kqr_args::fan_register_value(pwm)));
}

namespace {
// Parameter ids 1, 2 and 3 select the Kp, Ti and Td registers of a channel segment.
std::uint8_t pid_offset(const std::string& text) {
    auto id = to_integer(text);
    if (!id || *id < 1 || *id > 3)
        throw ValueError("Unknown param id = " + text + ". Should be either 1,2 or 3");
    const std::uint8_t offsets[] = {reg::channel::kKp, reg::channel::kTi, reg::channel::kTd};
    return offsets[*id - 1];
}
}  // namespace

OpTask KQR::PIDGetParams(Args a) {
    int channel = channel_arg(a[0], 1);
    auto offset = pid_offset(a[1]);
    co_return co_await read_reg(channel_segment(channel), offset, 2, "float");
}

// The apply word is written only once the float write has succeeded.
OpTask KQR::PIDSetParams(Args a) {
    int channel = channel_arg(a[0], 1);
    std::uint8_t offset = pid_offset(a[1]);
    float value = float_arg(a[2]);
    auto record = co_await write_float(channel_segment(channel), offset, value);
    if (!record.status) co_return record;
    co_return co_await write_reg(reg::kApply.segment, reg::kApply.offset, reg::kApplyService);
}

// Saves the channel's segment with mode 2 of access_eeprom.
OpTask KQR::PIDSaveToEEPROM(Args a) {
    int channel = channel_arg(a[0], 1);
    co_return co_await access_eeprom("2", channel_segment(channel));
}

OpTask KQR::GetDataOp(Args a) {
    co_return co_await GetData(a[0]);
}
OpTask KQR::SetDataOp(Args a) {
    // For five-character objects that start with '3', the value must parse as a number within
    // float range. The parsed value is discarded and the text is sent as given.
    if (a[0].size() == 5 && a[0][0] == '3') float_arg(a[1]);  // a float object
    co_return co_await SetData(a[0], a[1]);
}

namespace {
// Limited to 0 to 65535, the range of a 16-bit count.
int count_arg(const std::string& text) {
    auto count = to_integer(text);
    if (!count || *count < 0 || *count > 0xFFFF)
        throw ValueError("Invalid register count = " + text +
                         ". Should be an integer between 0 and 65535");
    return static_cast<int>(*count);
}
}  // namespace

// The register primitives' arguments: node, segment, offset as two hex digits.
struct RegisterArgs {
    // Each field is normalised by byte_text, so "a" is stored as "0A"; a bad node, segment or
    // offset throws ValueError during construction.
    std::string node, segment, offset;
    explicit RegisterArgs(const Args& a)
        : node(byte_text(a[0], "node id")),
          segment(byte_text(a[1], "segment")),
          offset(byte_text(a[2], "offset")) {}
};

OpTask KQR::ModbusReadOp(Args a) {
    RegisterArgs where(a);
    int count = count_arg(a[3]);
    // Without a type the reply is the data hex unchanged.
    std::string type = a.size() > 4 ? trim(a[4]) : std::string();
    co_return co_await modbus_read(where.node, where.segment, where.offset, count, type);
}

OpTask KQR::ModbusWriteSingleOp(Args a) {
    // The data is checked before the address arguments, so a bad data value is the one reported.
    std::string data = trim(a[3]);
    if (data.size() != 4 || !is_hex(data))
        throw ValueError("Invalid data = " + a[3] + ". Should be four hex digits");
    RegisterArgs where(a);
    co_return co_await modbus_write_single_reg(where.node, where.segment, where.offset, data);
}

OpTask KQR::ModbusWriteMultipleOp(Args a) {
    std::string data = trim(a[4]);
    // The data must be whole registers of four hex digits each. The count is checked separately,
    // and write_multiple_frame sends only as much data as the clamped count covers.
    if (data.size() % 4 != 0 || !is_hex(data))
        throw ValueError("Invalid data = " + a[4] + ". Should be whole registers in hex");
    RegisterArgs where(a);
    int count = count_arg(a[3]);
    co_return co_await modbus_write_multiple_reg(where.node, where.segment, where.offset, count,
                                                 data);
}

}  // namespace kelm
