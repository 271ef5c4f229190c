/*
 * Serial link support for the module drivers. It opens, reopens and releases the port through a
 * stored opener and shares the connection through link_. Commands are sent whole and answered
 * either through the service loop's channel or by reading the port until a fitting reply or the
 * answer bound runs out. Received lines are kept in a list bounded by count and age. Text helpers
 * strip line ends, drop malformed UTF-8, render reply values and escape control bytes for logs.
 */
#include "ZarnixLib/Module.h"

#include <spdlog/spdlog.h>

#include <cxxabi.h>
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <typeinfo>

#include "ZarnixLib/driver_models.h"
#include "text.h"

namespace kelm {

// Age is measured against the time of the line just added, not the clock, so older entries leave
// only when a newer line arrives. With a limit of three lines, a fourth pushes out the first.
void ReceiveList::append(std::string line, MonoClock::time_point time) {
    entries_.push_back({std::move(line), time});
    while (!entries_.empty() &&
           (entries_.size() > max_lines_ || time - entries_.front().time > max_age_))
        entries_.pop_front();
}

// Each call of the returned opener builds a new line on the path; an exception thrown while
// opening reaches assign_port, which catches it.
SerialOpener asio_serial_opener(boost::asio::any_io_executor executor) {
    return [executor](const std::string& path) -> std::shared_ptr<SerialLine> {
        return std::make_shared<AsioSerialLine>(executor, path);
    };
}

// The connection may be null, in which case assign_port opens one later; the logger falls back to
// the default one when none named "Module" is registered.
ZarnixSerialComm::ZarnixSerialComm(std::optional<std::string> port_path, SerialOpener opener,
                                   std::shared_ptr<SerialLine> connection)
    : opener_(std::move(opener)),
      link_(std::make_shared<PortConnection>(PortConnection{std::move(connection)})) {
    identity.port = std::move(port_path);
    log = spdlog::get("Module");
    if (!log) log = spdlog::default_logger();
}

// The loop does not stop at a match, so with several ports of the same vendor and product ids the
// last one listed wins. An unknown own model leaves port and uuid unchanged.
void ZarnixSerialComm::detect_port(const std::vector<PortInfo>& ports) {
    const DriverModel* own = find_model(get_module_name());
    for (const auto& info : ports) {
        const DriverModel* listed = model_of_port(info.hwid);
        if (!own || !listed || listed->vid != own->vid || listed->pid != own->pid) continue;
        identity.port = info.device;
        identity.uuid = info.serial_number;
    }
}

// An open connection is kept and reported as success without being reopened. A failed open clears
// the connection so later checks see no port.
bool ZarnixSerialComm::assign_port(bool log_it) {
    if (connection() && connection()->is_open()) return true;
    if (!identity.port || !opener_) return false;
    try {
        rebind(opener_(*identity.port));
    } catch (const std::exception& error) {
        rebind(nullptr);
        if (log_it) log->error("{}: Failed to open. Raise {}", *identity.port, error.what());
        return false;
    }
    connected = true;
    log->info("{}: Serial port opened.", *identity.port);
    connection()->discard_pending();
    return true;
}

// The lost port is reported only when the open fails, not when one was already open.
bool ZarnixSerialComm::reopen() {
    if (assign_port()) return true;
    report_port_lost();
    return false;
}

// Releasing also clears busy, so a call stuck on the closed port does not leave the flag set.
void ZarnixSerialComm::release_port(bool log_it) {
    if (connection()) connection()->close();
    rebind(nullptr);
    busy = false;
    if (log_it) log->info("{}: Serial port closed", identity.port.value_or("None"));
}

// A short write counts as a failure just like an exception; the caller gets no partial count.
bool ZarnixSerialComm::transmit(const std::string& line) {
    if (!connection() || !connection()->is_open()) {
        log->error("Serial port is not open.");
        return false;
    }
    try {
        std::size_t sent = connection()->write(line, write_timeout);
        if (sent == line.size()) return true;
        log->error("{}: TX = {} failed. Length = {} Send = {}", identity.port.value_or("None"),
                   escape_control(line), line.size(), sent);
    } catch (const std::exception& error) {
        log->error("{}: TX problem. Raised {}", identity.port.value_or("None"), error.what());
    }
    return false;
}

std::optional<ZarnixReturnStruct> ZarnixSerialComm::call_blocking(const std::string& name,
                                                                  const Args& args) {
    return run_blocking(call(name, args));
}

// With module "K1", function "GetFWVersion", status "True" and retval "1.2" the text is
// "K1:GetFWVersion(True,1.2)"; without a record it is "K1:GetFWVersion(True)".
std::string ZarnixSerialComm::format_reply(const std::string& module_id,
                                           const std::string& function, const std::string& status,
                                           const std::optional<ZarnixReturnStruct>& record) const {
    std::string head = module_id + ":" + function + "(" + status;
    if (!record) return head + ")";
    return head + "," + value_text(record->retval) + ")";
}

boost::asio::awaitable<ExchangeResult> ZarnixSerialComm::exchange(std::string line,
                                                                  bool expects_reply) {
    // Only the line end may be a control character: a CR, LF or NUL taken in
    // from an argument would split the command or start another.
    auto body_end = line.find_last_not_of("\r\n");
    // Trailing CR and LF are allowed, but the same byte anywhere before them throws. A line made
    // only of CR and LF passes the check.
    for (std::size_t i = 0; body_end != std::string::npos && i <= body_end; ++i) {
        unsigned char c = static_cast<unsigned char>(line[i]);
        if (c < 0x20 || c == 0x7F) throw ValueError("Control character in a command line");
    }
    ExchangeResult result;
    if (channel)
        result = co_await channel->exchange(line, expects_reply);
    else
        result = exchange_on_port(line, expects_reply);
    co_return result;
}

// Straight over the port (no service loop): bounded, skipping lines that
// cannot be the answer (pushed data, a late answer to an earlier line).
ExchangeResult ZarnixSerialComm::exchange_on_port(const std::string& line, bool expects_reply) {
    // Lines that do not fit the request are logged and dropped, not kept for later calls.
    ExchangeResult result;
    result.written = transmit(line);
    if (!result.written || !expects_reply) return result;
    const auto bound = answer_bound(line);
    auto deadline = MonoClock::now() + bound;
    while (MonoClock::now() < deadline) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - MonoClock::now());
        // The cast to milliseconds truncates, so under one millisecond left would become a zero
        // wait; the extra millisecond keeps each read waiting. Since receive caps each wait at
        // read_timeout, the loop may read several times before the deadline.
        std::string reply = receive(left + std::chrono::milliseconds(1));
        if (reply.empty()) continue;
        if (reply_fits(line, reply)) {
            result.reply = std::move(reply);
            return result;
        }
        log->debug("{}: line skipped: {}", identity.port.value_or("None"), escape_control(reply));
    }
    log->warn("{}: No reply within {} ms.", identity.port.value_or("None"), bound.count());
    return result;
}

// A null retval counts as no answer; the version is stored in its text form.
boost::asio::awaitable<bool> ZarnixSerialComm::identify() {
    auto version = co_await call("GetFWVersion", {});
    if (!version || version->retval.is_null()) co_return false;
    identity.fw_ver = value_text(version->retval);
    co_return true;
}

boost::asio::awaitable<std::string> ZarnixSerialComm::unclaimed_line(
    std::chrono::milliseconds wait) {
    // Without a channel the port is read directly; otherwise the oldest line the receive task
    // stored is taken, and an empty string means nothing came in time.
    if (!channel) co_return receive(wait);
    // The receive task appends the lines; a look every 10 ms is its own pace.
    auto& lines = rxl->entries();
    const auto deadline = MonoClock::now() + wait;
    boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor);
    while (lines.empty() && MonoClock::now() < deadline) {
        pause.expires_after(std::chrono::milliseconds(10));
        co_await pause.async_wait(boost::asio::use_awaitable);
    }
    std::string line;
    if (!lines.empty()) {
        line = std::move(lines.front().line);
        lines.pop_front();
    }
    co_return line;
}

std::string ZarnixSerialComm::receive() {
    return receive(read_timeout);
}

// The wait never exceeds read_timeout. A read error returns the same empty string as a timeout.
std::string ZarnixSerialComm::receive(std::chrono::milliseconds wait) {
    if (!connection() || !connection()->is_open()) {
        log->error("Serial port is not open.");
        return {};
    }
    try {
        return drop_invalid_utf8(
            strip_line_end(connection()->receive(std::min(wait, read_timeout))));
    } catch (const std::exception& error) {
        log->error("{}: RX problem. Raised {}", identity.port.value_or("None"), error.what());
        return {};
    }
}

// Bad bytes are dropped one at a time, so decoding picks up again at the next byte. For example,
// C0 80 decodes to 0, below the two-byte minimum 0x80, so C0 is dropped. Then 80 alone has no
// valid lead and is dropped too.
std::string drop_invalid_utf8(const std::string& text) {
    // Device and client lines are mostly ASCII: nothing to drop.
    if (std::all_of(text.begin(), text.end(), [](unsigned char c) { return c < 0x80; }))
        return text;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    while (i < text.size()) {
        unsigned char c = byte(i);
        // 9 marks a byte that cannot start a sequence: a continuation byte or F8 and above.
        std::size_t extra = c < 0x80             ? 0
                            : (c & 0xE0) == 0xC0 ? 1
                            : (c & 0xF0) == 0xE0 ? 2
                            : (c & 0xF8) == 0xF0 ? 3
                                                 : 9;
        // For multibyte sequences this checks that all continuation bytes lie inside the text. For
        // a single byte the added one makes the test always true.
        bool valid = extra != 9 && i + extra < text.size() + (extra == 0 ? 1 : 0);
        std::uint32_t cp = c & (0x7F >> extra);
        for (std::size_t k = 1; valid && k <= extra; ++k) {
            valid = (byte(i + k) & 0xC0) == 0x80;
            cp = (cp << 6) | (byte(i + k) & 0x3F);
        }
        static const std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
        // Because valid is tested first, an invalid lead never indexes minimum with 9. Surrogates
        // and values above 10FFFF are rejected like overlong forms.
        valid = valid && cp >= minimum[extra] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        if (valid) {
            out.append(text, i, extra + 1);
            i += extra + 1;
        } else {
            ++i;
        }
    }
    return out;
}

std::string error_kind(const std::exception& error) {
    int status = 0;
    // Falls back to the raw type name when demangling fails; freeing a null name does nothing.
    char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
    std::string kind = status == 0 && name ? name : typeid(error).name();
    std::free(name);
    return kind;
}

std::string strip_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

namespace {

std::string float_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    char buffer[64];
    // Values that came from a float32 register print in their float32 form.
    float as_float = static_cast<float>(value);
    // A double read from a float register, such as 0.1f held as 0.10000000149011612, prints as
    // "0.1". Values a float cannot hold exactly print at double precision.
    auto result = static_cast<double>(as_float) == value
                      ? std::to_chars(buffer, buffer + sizeof buffer, as_float)
                      : std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    // Whole values keep a decimal point: 3.0 prints as "3.0", not "3".
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

}  // namespace

std::string value_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "None";
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::boolean:
            return value.get<bool>() ? "True" : "False";
        case Json::value_t::number_integer:
            return std::to_string(value.get<std::int64_t>());
        case Json::value_t::number_unsigned:
            return std::to_string(value.get<std::uint64_t>());
        case Json::value_t::number_float:
            return float_text(value.get<double>());
        // Elements are joined with commas and no brackets, and nested arrays flatten: [1,[2,3]]
        // gives "1,2,3".
        case Json::value_t::array: {
            std::string text;
            for (const auto& element : value) {
                if (!text.empty()) text += ",";
                text += value_text(element);
            }
            return text;
        }
        default:
            // Objects and other kinds print as JSON, with malformed UTF-8 replaced rather than
            // throwing.
            return value.dump(-1, ' ', true, Json::error_handler_t::replace);
    }
}

std::string escape_control(const std::string& text) {
    // Most lines hold nothing to escape but their line end.
    auto plain = [](unsigned char c) { return c >= 0x20 && c != 0x7F && c != '\\'; };
    // Text with no control byte, DEL or backslash is returned as it is.
    auto first = std::find_if_not(text.begin(), text.end(), plain);
    if (first == text.end()) return text;
    std::string out(text.begin(), first);
    out.reserve(text.size() + 8);
    for (auto it = first; it != text.end(); ++it) {
        unsigned char c = static_cast<unsigned char>(*it);
        switch (c) {
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\\':
                // Doubling the backslash keeps an escaped line distinguishable from one that held
                // the same characters literally.
                out += "\\\\";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    char hex[5];
                    // Other control bytes print as two hex digits, so ESC becomes "\x1b"; bytes
                    // from 0x80 up pass through.
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

}  // namespace kelm
