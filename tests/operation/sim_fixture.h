/*
 * Builds a simulated controller on an in-process bus, the host link that talks to it, and a
 * scripted user. SimController creates these in declaration order: bus, controller added to the
 * bus, port, clock, link over port and clock. The constructor then opens the port and selects the
 * controller's node. RecordingPort sits between link and bus: each frame the link writes is
 * decoded into a Request before being forwarded, and each read is scanned for push lines.
 */
#pragma once

// One simulated controller on an in-process bus, the link to it, and a
// scripted user. The port records every request frame the link sends and
// counts the push lines the controller delivers.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "link/link.h"
#include "link/register_map.h"
#include "sim/bus.h"
#include "utility/operations/ui_services.h"

namespace kqr::test {

struct Request {
    std::uint8_t function;
    std::uint8_t segment;
    std::uint8_t offset;
    std::vector<std::uint16_t> values;  // the written values (none for a read)
};

class RecordingPort : public sim::InProcessPort {
  public:
    explicit RecordingPort(sim::Bus& bus) : InProcessPort(bus) {}

    std::vector<Request> requests;
    long push_lines = 0;  // lines starting ":(x" read by the host

    // Drops the first character and everything from the first carriage return, then decodes the
    // text in place. Byte 1 is the function, 2 the segment, 3 the offset. A single write carries
    // one value with its low byte first; a multiple write carries f[5] values from byte 7. Frames
    // under 6 bytes are forwarded but not recorded.
    int write(const std::uint8_t* bytes, int length) override {
        std::string body(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length));
        body = body.substr(1, body.find('\r') - 1);
        std::vector<char> text(body.begin(), body.end());
        text.push_back('\0');
        const int n = decode_frame_text(text.data());
        const auto* f = reinterpret_cast<const std::uint8_t*>(text.data());
        if (n >= 6) {
            Request r{f[1], f[2], f[3], {}};
            if (f[1] == reg::kFnWriteSingle) r.values.push_back(f[4] | f[5] << 8);
            if (f[1] == reg::kFnWriteMultiple)
                for (int i = 0; i < f[5]; ++i) r.values.push_back(f[7 + 2 * i] | f[8 + 2 * i] << 8);
            requests.push_back(r);
        }
        return InProcessPort::write(bytes, length);
    }

    // The last two characters persist between calls, so a ":(x" split across reads is still
    // counted once. A newline resets the tail.
    int read(std::uint8_t* destination, int size) override {
        const int n = InProcessPort::read(destination, size);
        for (int i = 0; i < n; ++i) {
            const char c = static_cast<char>(destination[i]);
            if (tail_ == ":(" && c == 'x') ++push_lines;
            tail_ = (tail_ + c);
            if (tail_.size() > 2) tail_.erase(0, tail_.size() - 2);
            if (c == '\n') tail_.clear();
        }
        return n;
    }

    // Writes to one register address, in order.
    std::vector<std::vector<std::uint16_t>> writes_to(std::uint8_t segment,
                                                      std::uint8_t offset) const {
        // Reads are skipped and order is kept, so back() is the latest value written to that
        // address.
        std::vector<std::vector<std::uint16_t>> out;
        for (const Request& r : requests)
            if (r.function != reg::kFnRead && r.segment == segment && r.offset == offset)
                out.push_back(r.values);
        return out;
    }
    std::vector<std::vector<std::uint16_t>> writes_to(reg::Address a) const {
        return writes_to(a.segment, a.offset);
    }

  private:
    std::string tail_;
};

// Copies the float's bytes into two words in the host's byte order.
inline std::vector<std::uint16_t> float_words(float value) {
    std::uint16_t w[2];
    std::memcpy(w, &value, sizeof value);
    return {w[0], w[1]};
}

struct SimController {
    sim::Bus bus;
    sim::Controller& controller;
    RecordingPort port;
    sim::SimClock clock;
    Link link;
    ScriptedUi ui;

    explicit SimController(sim::ControllerConfig config = {})
        : controller(bus.add(config)), port(bus), clock(bus), link(port, clock) {
        port.open("sim");
        link.set_active_node(config.node);
    }
};

}  // namespace kqr::test
