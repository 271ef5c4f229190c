/*
 * Receives bytes from the serial port into a ring, cuts them into lines, and sorts each line into
 * either a push message, kept in a ring of strings, or a decoded register frame, kept in a ring of
 * fixed slots with the answering node recorded. pump_receive drives the whole path: it reads one
 * chunk, then calls take_line once for each newline it stored. Frames are read back by position
 * through frame_slot, and push messages through pop_push_message. Opening or closing the port
 * through PortGate clears the owed requests, so frames from an earlier connection are not matched
 * to later requests.
 */
#include "link/link.h"

#include <cstdio>
#include <cstring>

#include "link/frame_codec.h"
#include "link/text_helpers.h"

namespace kqr {

Link::Link(SerialPort& port, Clock& clock)
    : port_(port),
      clock_(clock),
      receive_ring_(kReceiveRingSize),
      frames_(static_cast<std::size_t>(kFrameSlots) * kFrameSlotSize),
      pushes_(kPushSlots) {}

Link::~Link() = default;

// The owed requests are cleared only when the port goes from closed to open; a successful open of
// a port that was already open keeps them.
bool Link::PortGate::open(const std::string& device) {
    const bool was_open = link_.port_.is_open();
    const bool opened = link_.port_.open(device);
    if (opened && !was_open) link_.forget_owed();
    return opened;
}

void Link::PortGate::close() {
    link_.port_.close();
    link_.forget_owed();
}

// Marks every frame stored so far as already attributed, so attribution starts again at the
// current write position.
void Link::forget_owed() {
    owed_.clear();
    attribute_position_ = frame_write_;
    frames_attributed_ = frames_stored_;
}

void Link::set_command_log(bool on, const std::string& path) {
    log_on_ = on;
    log_path_ = path;
}

// The file is opened and closed for each entry, so the log holds everything written up to the last
// call.
void Link::append_log(const char* text, std::size_t length) {
    if (!log_on_ || log_path_.empty()) return;
    // Binary mode: the wire text already carries its CR LF.
    std::FILE* f = std::fopen(log_path_.c_str(), "ab");
    if (!f) return;  // an unwritable log must not disturb the traffic
    std::fwrite(text, 1, length, f);
    std::fclose(f);
}

int Link::encode_frame(char* buffer, int n) {
    const int length = encode_frame_text(buffer, n);
    if (log_on_ && !log_path_.empty()) {
        // The buffer is read as a NUL-terminated string up to its terminator, whatever the
        // returned length.
        std::string entry = "OUT " + timestamp_text() + "," + buffer;
        append_log(entry.data(), entry.size());
    }
    return length;
}

int Link::decode_line(char* line) {
    if (log_on_ && !log_path_.empty()) {
        // The line is logged before decoding because decoding overwrites the same buffer;
        // take_line later reads the frame bytes back out of line_.
        std::string entry = std::string("IN,:") + line + "\r\n";
        append_log(entry.data(), entry.size());
    }
    return decode_frame_text(line);
}

const std::uint8_t* Link::frame_slot(int position) const {
    return &frames_[static_cast<std::size_t>(position) * kFrameSlotSize];
}

int Link::pump_receive() {
    // busy_ stops a nested call from running the pump again while a pass is still in progress.
    if (!port_.is_open() || busy_) return 0;
    busy_ = true;

    std::uint8_t chunk[kPumpChunk];
    const int n = port_.read(chunk, kPumpChunk);
    last_read_ = n;
    for (int i = 0; i < n; ++i) {
        const int next = (receive_write_ + 1) % kReceiveRingSize;
        // One slot always stays empty, so a full ring means the next write index equals the read
        // index. The byte is then dropped and counted, and a dropped newline is never counted as a
        // line.
        if (next == receive_read_) {
            ++dropped_bytes_;
            continue;
        }
        receive_ring_[receive_write_] = chunk[i];
        receive_write_ = next;
        if (chunk[i] == '\n') ++line_count_;
    }

    while (line_count_ > 0) {
        --line_count_;
        take_line();
    }

    busy_ = false;
    return 1;
}

// Bytes before a ':', 'A' or 'C' start marker are skipped, and the marker itself is not stored. A
// newline seen before any marker ends the call with an empty line. CR bytes are dropped, and text
// beyond kPushTextMax keeps overwriting the last stored position.
void Link::take_line() {
    const int end = receive_write_;
    int length = 0;
    bool started = false;
    while (receive_read_ != end) {
        const auto b = static_cast<char>(receive_ring_[receive_read_]);
        receive_read_ = (receive_read_ + 1) % kReceiveRingSize;
        if (!started) {
            if (b == ':' || b == 'A' || b == 'C') {
                started = true;
                length = 0;
            } else if (b == '\n') {
                break;
            }
            continue;
        }
        if (b == '\r') continue;
        if (b == '\n') break;
        if (length < kPushTextMax)
            line_[length++] = b;
        else
            line_[kPushTextMax - 1] = b;
    }
    line_[length] = '\0';
    // Lines of three characters or fewer are discarded without being classified.
    if (length <= 3) return;

    switch (classify_line(line_.data(), static_cast<std::size_t>(length))) {
        case LineKind::PushParenthesised:
            // Drops the first and last characters, so a stored text of length 6 becomes 4
            // characters.
            store_push(line_.data() + 1, static_cast<std::size_t>(length - 2), 0);
            return;
        case LineKind::PushControl:
            // The 'A' and 'C' markers were consumed while looking for the start, so they are added
            // back as prefixes.
            if (accept_control_) store_push(line_.data(), static_cast<std::size_t>(length), 'C');
            return;
        case LineKind::PushPlain:
            store_push(line_.data(), static_cast<std::size_t>(length), 'A');
            return;
        case LineKind::Frame:
            break;
    }

    const int n = decode_line(line_.data());
    // Frames decoding to fewer than 3 bytes are ignored. Byte 0 is the node address.
    if (n < 3) return;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(line_.data());
    note_responder(bytes[0]);
    store_frame(bytes, n);
}

void Link::store_push(const char* text, std::size_t length, char prefix) {
    std::string& slot = pushes_[push_write_];
    slot.clear();
    if (prefix) slot.push_back(prefix);
    slot.append(text, length);
    if (slot.size() > static_cast<std::size_t>(kPushTextMax)) slot.resize(kPushTextMax);
    push_write_ = (push_write_ + 1) % kPushSlots;
    // The ring therefore holds at most kPushSlots - 1 messages. Swapping with an empty string
    // frees the oldest message's memory rather than only clearing it.
    if (push_write_ == push_read_) {
        // Full: the oldest message gives way.
        std::string().swap(pushes_[push_read_]);
        push_read_ = (push_read_ + 1) % kPushSlots;
    }
}

void Link::store_frame(const std::uint8_t* bytes, int n) {
    std::uint8_t* slot = &frames_[static_cast<std::size_t>(frame_write_) * kFrameSlotSize];
    slot[0] = static_cast<std::uint8_t>(n);
    std::memcpy(slot + 1, bytes, static_cast<std::size_t>(n));
    frame_write_ = (frame_write_ + 1) % kFrameSlots;
    ++frames_stored_;
    // Zeroing the length byte of the next slot marks where writing stops, so anyone reading slots
    // by position meets an empty slot at the write head.
    frames_[static_cast<std::size_t>(frame_write_) * kFrameSlotSize] = 0;
}

void Link::note_responder(std::uint8_t address) {
    // Once any responder is recorded, address 0 and repeat addresses are ignored. Recording stops
    // at kMaxResponders.
    if (responder_count_ > 0) {
        if (address == 0) return;
        for (int i = 0; i < responder_count_; ++i)
            if (responders_[i] == address) return;
    }
    if (responder_count_ < kMaxResponders) responders_[responder_count_++] = address;
}

// The destination needs room for the text plus its terminator. An empty ring writes "" and returns
// 0.
int Link::pop_push_message(char* destination) {
    if (push_read_ == push_write_) {
        destination[0] = '\0';
        return 0;
    }
    std::string& slot = pushes_[push_read_];
    const int length = static_cast<int>(slot.size());
    std::memcpy(destination, slot.data(), slot.size());
    destination[length] = '\0';
    std::string().swap(slot);  // release what the message held
    push_read_ = (push_read_ + 1) % kPushSlots;
    return length;
}

int Link::pending_push_count() const {
    // Adding kPushSlots keeps the difference positive across wrap-around. For example, write 2 and
    // read 99998 give (2 - 99998 + 100000) % 100000 = 4.
    return (push_write_ - push_read_ + kPushSlots) % kPushSlots;
}

const char* Link::latest_push_message() const {
    // This is the slot just before the write index, wrapping from 0 to the last slot. It may
    // already have been popped and emptied.
    const int slot = push_write_ == 0 ? kPushSlots - 1 : push_write_ - 1;
    return pushes_[slot].c_str();
}

}  // namespace kqr
