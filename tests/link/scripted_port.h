#pragma once

// A serial port whose far end is scripted by the test: bytes are delivered when
// the fake clock reaches their due time, and every line written is recorded.

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "link/serial_port.h"

namespace kqr::test {

class FakeClock : public Clock {
  public:
    void sleep_ms(int ms) override {
        now_ += static_cast<std::uint64_t>(ms);
        slept_ += ms;
    }
    std::uint64_t now_ms() override { return now_; }
    std::uint64_t now_ = 0;
    long slept_ = 0;
};

class ScriptedPort : public SerialPort {
  public:
    explicit ScriptedPort(Clock& clock) : clock_(clock) {}

    // Called with the decoded request frame; returns the answer lines to deliver.
    std::function<void(const std::vector<std::uint8_t>& frame)> on_request;

    bool open(const std::string&) override {
        open_ = true;
        return true;
    }
    void close() override { open_ = false; }
    bool is_open() const override { return open_; }

    int read(std::uint8_t* destination, int size) override {
        int n = 0;
        while (n < size && !pending_.empty() && pending_.front().due <= clock_.now_ms()) {
            destination[n++] = pending_.front().byte;
            pending_.pop_front();
        }
        return n;
    }

    int write(const std::uint8_t* bytes, int length) override {
        std::string text(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        written.push_back(text);
        if (on_request) on_request(frame_of(text));
        return length;
    }

    // Queues raw text for the host, due after delay_ms of clock time.
    void deliver(const std::string& text, std::uint64_t delay_ms = 0) {
        const std::uint64_t due = clock_.now_ms() + delay_ms;
        for (char c : text) pending_.push_back({static_cast<std::uint8_t>(c), due});
    }

    // Queues a frame as an answer line ":(" hex ")".
    void deliver_frame(const std::vector<std::uint8_t>& frame, std::uint64_t delay_ms = 0) {
        deliver(wire_text(frame), delay_ms);
    }

    static std::string wire_text(const std::vector<std::uint8_t>& frame) {
        std::vector<char> buffer(frame.size() * 2 + 6);
        for (std::size_t i = 0; i < frame.size(); ++i) buffer[i] = static_cast<char>(frame[i]);
        const int n = encode_frame_text(buffer.data(), static_cast<int>(frame.size()));
        return std::string(buffer.data(), static_cast<std::size_t>(n));
    }

    static std::vector<std::uint8_t> frame_of(const std::string& wire) {
        // Skip ":" and strip CR LF, then decode in place.
        std::string body = wire.substr(1, wire.find('\r') - 1);
        std::vector<char> buffer(body.begin(), body.end());
        buffer.push_back('\0');
        const int n = decode_frame_text(buffer.data());
        return std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n);
    }

    std::vector<std::string> written;

  private:
    struct Pending {
        std::uint8_t byte;
        std::uint64_t due;
    };
    Clock& clock_;
    bool open_ = false;
    std::deque<Pending> pending_;
};

}  // namespace kqr::test
