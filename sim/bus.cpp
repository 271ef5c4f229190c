/*
 * Simulates the serial line: host bytes are cut into lines, and each line goes to the attached
 * line devices and, when it holds a ':' frame or '/' text, to every controller that is not
 * silenced. Answers, push lines and device lines share one output queue whose bus-time ready
 * moments never decrease, so host_read and pending look only at its front. advance_ms moves the
 * clock and applies the scheduled port loss, and an InProcessPort must be opened again after each
 * return of the port.
 */
#include "sim/bus.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "link/frame_codec.h"
#include "link/register_map.h"

namespace kqr::sim {

namespace {

// A longer line is dropped whole at its line end and never decoded cut short.
constexpr std::size_t kMaxLine = 4096;
constexpr char kHex[] = "0123456789ABCDEF";
// Junk of the "garbage" fault: no start character of a line, no line end.
constexpr char kJunk[] = "#$%&*!?~^|\x01\x02\x7F\x80\xFE\xFF";

// The controller's own reading of a request line after ":" (parenthesised, or plain with LRC).
bool decode_request(const std::string& text, std::vector<std::uint8_t>& out) {
    // Parenthesised form: hex pairs up to ')', with any text after it ignored, and at least two
    // bytes. Plain form: hex pairs to the very end, at least three bytes summing to zero modulo
    // 256, and the last one (the LRC) is removed. For example, "0103FC" gives 01 03, as 0x01 +
    // 0x03 + 0xFC = 0x100.
    out.clear();
    std::size_t i = 0;
    const bool paren = !text.empty() && text[0] == '(';
    if (paren) i = 1;
    // A ')' is only seen at an even offset, so an odd digit count fails either here or at the end
    // check below.
    while (i + 1 < text.size()) {
        if (paren && text[i] == ')') break;
        const int hi = hex_digit_value(text[i]), lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
        i += 2;
    }
    if (paren) {
        if (i >= text.size() || text[i] != ')') return false;
        return out.size() >= 2;
    }
    if (i != text.size() || out.size() < 3) return false;
    std::uint8_t sum = 0;
    for (std::uint8_t b : out) sum = static_cast<std::uint8_t>(sum + b);
    if (sum != 0) return false;
    out.pop_back();
    return true;
}

// The LRC is the two's complement of the byte sum: frame 01 03 gives ":0103FC\r\n".
std::string encode_answer(const std::vector<std::uint8_t>& frame, bool with_lrc) {
    std::string s;
    s.reserve(2 * frame.size() + 8);
    s += ':';
    if (!with_lrc) s += '(';
    std::uint8_t sum = 0;
    for (std::uint8_t b : frame) {
        s += kHex[b >> 4];
        s += kHex[b & 15];
        sum = static_cast<std::uint8_t>(sum + b);
    }
    if (with_lrc) {
        const auto l = static_cast<std::uint8_t>(-sum);
        s += kHex[l >> 4];
        s += kHex[l & 15];
    } else {
        s += ')';
    }
    s += "\r\n";
    return s;
}

}  // namespace

Bus::Bus() = default;
Bus::~Bus() = default;

Controller& Bus::add(const ControllerConfig& config) {
    controllers_.push_back(std::make_unique<Controller>(config));
    Controller& c = *controllers_.back();
    // A controller added later catches up by the whole elapsed time in one step, and whatever it
    // pushes meanwhile is dropped.
    if (now_ > 0.0) {
        std::vector<std::string> discard;
        c.advance(now_, discard);
    }
    return c;
}

Controller* Bus::find(std::uint8_t node) {
    for (auto& c : controllers_)
        if (c->node() == node) return c.get();
    return nullptr;
}

void Bus::host_write(const std::uint8_t* bytes, std::size_t n) {
    // Bytes are lost while the port is absent. CR is ignored anywhere, and bytes after the last LF
    // wait in line_ for the next write.
    if (!present_) return;
    for (std::size_t i = 0; i < n; ++i) {
        const char ch = static_cast<char>(bytes[i]);
        if (ch == '\n') {
            if (!line_overflow_) take_line(line_);
            line_.clear();
            line_overflow_ = false;
        } else if (ch != '\r') {
            if (line_.size() < kMaxLine)
                line_ += ch;
            else
                line_overflow_ = true;
        }
    }
}

void Bus::take_line(const std::string& raw) {
    // Devices see every complete line, even one without a start character, and their lines queue
    // ahead of any answer.
    for (LineDevice* device : devices_) device->handle_line(raw, device_out_);
    send_device_lines();
    // Noise before the start character is ignored.
    const std::size_t start = raw.find_first_of(":/");
    if (start == std::string::npos) return;
    ++lines_received_;
    if (raw[start] == ':') {
        if (!decode_request(raw.substr(start + 1), frame_)) return;
        // Each accepting controller answers in the order it was added, after its own delay;
        // lines_received_ above also counts lines that fail to decode.
        for (auto& c : controllers_) {
            if (c->faults().silence) continue;
            if (!c->handle_frame(frame_.data(), static_cast<int>(frame_.size()), answer_)) continue;
            ++lines_answered_;
            send(*c, encode_answer(answer_, c->lrc_answers()),
                 c->faults().slow_ms + c->take_answer_delay());
        }
    } else {
        const std::string text = raw.substr(start);
        std::string answer;
        for (auto& c : controllers_) {
            if (c->faults().silence) continue;
            if (!c->handle_text(text, answer)) continue;
            ++lines_answered_;
            send(*c, answer, c->faults().slow_ms + c->take_answer_delay());
        }
    }
}

void Bus::send(Controller& c, const std::string& text, double delay_ms) {
    if (!present_ || c.faults().silence) return;
    const FaultConfig& f = c.faults();
    std::string bytes;
    std::uniform_real_distribution<double> uni(0.0, 1.0);
    // With probability garbage, 1 to 6 junk bytes precede the line; the pick range excludes the
    // array's closing NUL.
    if (f.garbage > 0.0 && uni(c.rng()) < f.garbage) {
        std::uniform_int_distribution<int> count(1, 6), pick(0, static_cast<int>(sizeof kJunk) - 2);
        const int n = count(c.rng());
        for (int i = 0; i < n; ++i) bytes += kJunk[pick(c.rng())];
    }
    bytes += text;
    // Lines leave one after the other: nothing overtakes a line still on its way.
    double ready = std::max(now_ + std::max(0.0, delay_ms), last_ready_);
    // Two cuts in [1, size - 2] give up to three pieces, each split_ms after the one before. For
    // example, 10 bytes cut at 3 and 7 go out as 3, 4 and 3 bytes; equal cuts skip the empty
    // piece.
    if (f.split_ms > 0.0 && bytes.size() > 4) {
        std::uniform_int_distribution<std::size_t> cut(1, bytes.size() - 2);
        std::size_t a = cut(c.rng()), b = cut(c.rng());
        if (a > b) std::swap(a, b);
        const std::size_t cuts[] = {0, a, b, bytes.size()};
        for (int k = 0; k < 3; ++k) {
            if (cuts[k + 1] <= cuts[k]) continue;
            out_.push_back({ready, bytes.substr(cuts[k], cuts[k + 1] - cuts[k])});
            last_ready_ = ready;
            ready += f.split_ms;
        }
        return;
    }
    out_.push_back({ready, std::move(bytes)});
    last_ready_ = ready;
}

void Bus::send_device_lines() {
    if (present_)
        for (auto& line : device_out_) {
            // Device lines have no delay of their own but still wait behind what is on its way;
            // they are dropped while the port is absent.
            const double ready = std::max(now_, last_ready_);
            out_.push_back({ready, std::move(line)});
            last_ready_ = ready;
        }
    device_out_.clear();
}

std::size_t Bus::host_read(std::uint8_t* dst, std::size_t max) {
    if (!present_) return 0;
    std::size_t n = 0;
    // A partly read entry keeps its place through pos.
    while (n < max && !out_.empty() && out_.front().ready <= now_) {
        Out& o = out_.front();
        const std::size_t take = std::min(max - n, o.bytes.size() - o.pos);
        std::memcpy(dst + n, o.bytes.data() + o.pos, take);
        n += take;
        o.pos += take;
        if (o.pos == o.bytes.size()) out_.pop_front();
    }
    return n;
}

std::size_t Bus::pending() const {
    std::size_t n = 0;
    for (const Out& o : out_) {
        if (o.ready > now_) break;
        n += o.bytes.size() - o.pos;
    }
    return n;
}

double Bus::next_output_ms() const {
    return out_.empty() ? std::numeric_limits<double>::infinity() : out_.front().ready;
}

void Bus::discard_output() {
    out_.clear();
    // New lines may then leave at once instead of waiting behind discarded ones.
    last_ready_ = now_;
}

void Bus::advance_ms(double ms) {
    double remaining = std::max(0.0, ms);
    while (remaining > 0.0) {
        // The clock moves in steps of at most 10 ms, so 25 ms runs as 10, 10 and 5. Push lines
        // carry the step's start time and device lines its end.
        const double chunk = std::min(remaining, 10.0);
        for (auto& c : controllers_) {
            pushed_.clear();
            c->advance(chunk, pushed_);
            for (const auto& line : pushed_) send(*c, line, 0.0);
        }
        now_ += chunk;
        remaining -= chunk;
        for (LineDevice* device : devices_) device->advance(now_, device_out_);
        send_device_lines();
        check_port();
    }
}

void Bus::check_port() {
    // A zero down time makes the port vanish and return in the same call, which shows only as a
    // new generation; a negative down time keeps it away.
    if (present_ && disappear_at_ >= 0.0 && now_ >= disappear_at_) {
        set_port_present(false);
        disappear_at_ = -1.0;
        reappear_at_ = down_ms_ >= 0.0 ? now_ + down_ms_ : -1.0;
    }
    if (!present_ && reappear_at_ >= 0.0 && now_ >= reappear_at_) {
        reappear_at_ = -1.0;
        set_port_present(true);
    }
}

void Bus::set_port_present(bool present) {
    if (present == present_) return;
    present_ = present;
    // A change drops queued output and the partial line, and each return raises the generation.
    discard_output();
    line_.clear();
    if (present) ++generation_;
}

void Bus::schedule_disappear(double at_ms, double down_ms) {
    disappear_at_ = at_ms;
    down_ms_ = down_ms;
    check_port();
}

// ---------------------------------------------------------------------------

bool InProcessPort::open(const std::string& /*device*/) {
    // Binds the port to the present generation; it fails while the port is absent.
    if (is_open()) return true;
    if (!bus_.port_present()) return false;
    open_ = true;
    generation_ = bus_.port_generation();
    return true;
}

bool InProcessPort::is_open() const {
    // Stays false after the port has come back, until open() is called again.
    return open_ && bus_.port_present() && generation_ == bus_.port_generation();
}

int InProcessPort::read(std::uint8_t* destination, int size) {
    if (!is_open() || size <= 0) return 0;
    return static_cast<int>(bus_.host_read(destination, static_cast<std::size_t>(size)));
}

int InProcessPort::write(const std::uint8_t* bytes, int length) {
    if (!is_open() || length <= 0) return 0;
    bus_.host_write(bytes, static_cast<std::size_t>(length));
    return length;
}

}  // namespace kqr::sim
