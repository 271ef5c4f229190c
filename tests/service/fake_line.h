/*
 * FakeLine records every write and, when it has a responder, queues the lines the responder
 * returns so that later receive or read_line calls hand them back oldest first. RegisterDevice is
 * callable with a written frame, so it can serve as that responder: it reads hex fields from the
 * frame body and then reads or updates its register map.
 */
#pragma once

// An in-memory serial line for driver tests, and a small register device that
// answers the controller's register frames from a map of 16-bit registers.

#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "ZarnixLib/serial_line.h"

namespace kelm::test {

class FakeLine : public SerialLine {
  public:
    using Responder = std::function<std::vector<std::string>(const std::string& written)>;
    explicit FakeLine(Responder responder = {}) : responder_(std::move(responder)) {}

    bool is_open() const override { return open_; }
    void close() override { open_ = false; }
    // The responder's lines go behind any lines already queued, and the whole text counts as
    // written.
    std::size_t write(std::string_view text, std::chrono::milliseconds) override {
        written.emplace_back(text);
        if (responder_)
            for (auto& line : responder_(std::string(text))) incoming.push_back(line);
        return text.size();
    }
    std::string receive(std::chrono::milliseconds) override {
        ++receive_calls;
        if (incoming.empty()) return {};
        std::string line = incoming.front();
        incoming.pop_front();
        return line;
    }
    // Never waits: it yields the oldest queued line at once, or an empty string when the queue is
    // empty.
    boost::asio::awaitable<std::string> read_line() override { co_return receive({}); }
    void discard_pending() override {}

    std::vector<std::string> written;
    std::deque<std::string> incoming;
    int receive_calls = 0;

  private:
    Responder responder_;
    bool open_ = true;
};

// std::stoul throws on text that is not hex, and substr throws when pos is past the end.
inline unsigned hex_at(const std::string& text, std::size_t pos, std::size_t len) {
    return static_cast<unsigned>(std::stoul(text.substr(pos, len), nullptr, 16));
}

// Only the low byte is kept: 0x1234 gives "34".
inline std::string hex2(unsigned v) {
    char b[3];
    std::snprintf(b, sizeof b, "%02X", v & 0xFF);
    return b;
}

// Answers read (04), write-one (06) and write-many (10) frames of node `node`
// (or broadcast) from `regs`, keyed by segment * 256 + offset.
struct RegisterDevice {
    unsigned node = 1;
    std::map<unsigned, unsigned> regs;

    std::vector<std::string> operator()(const std::string& frame) {
        if (frame.rfind(":(", 0) != 0) return {};
        auto close = frame.find(')');
        // Without a ')' the body runs to the end of the frame.
        std::string body = frame.substr(2, close - 2);
        unsigned to = hex_at(body, 0, 2), fn = hex_at(body, 2, 2);
        if (to != node && to != 0) return {};
        unsigned address = hex_at(body, 4, 4);
        std::string head = ":(" + hex2(node) + hex2(fn);
        if (fn == 0x04) {
            unsigned count = hex_at(body, 8, 4);
            std::string data;
            for (unsigned i = 0; i < count; ++i) {
                unsigned v = regs[address + i];
                // Each register is sent low byte first: 0x1234 gives "3412", and the count field
                // is 2 * count bytes.
                data += hex2(v) + hex2(v >> 8);
            }
            return {head + hex2(2 * count) + data + ")\r\n"};
        }
        if (fn == 0x06) {
            unsigned low = hex_at(body, 8, 2), high = hex_at(body, 10, 2);
            regs[address] = high << 8 | low;
            return {":(" + body + ")\r\n"};
        }
        if (fn == 0x10) {
            unsigned count = hex_at(body, 8, 4);
            // Register data starts after the address, the count and a two-character field; each
            // register takes four characters, low byte first, and the loop stops at the end of the
            // data.
            std::string data = body.substr(14);
            for (unsigned i = 0; i < count && 4 * i + 4 <= data.size(); ++i)
                regs[address + i] = hex_at(data, 4 * i + 2, 2) << 8 | hex_at(data, 4 * i, 2);
            return {head + body.substr(4, 8) + ")\r\n"};
        }
        return {};
    }
};

}  // namespace kelm::test
