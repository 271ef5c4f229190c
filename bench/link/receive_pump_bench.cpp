// Throughput of the receive pump on a realistic stream: read answers of 1..125
// registers (parenthesised and plain with LRC) mixed with push lines. The
// counters print as MB/s and frames/s.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "link/frame_codec.h"
#include "link/link.h"

namespace {

// Builds the same stream on every run, since the generator is seeded with 7. Every fifth line (i %
// 5 == 4) is a push line of fifteen numbers and is not counted as a frame. So 2000 lines give 1600
// frames. Each frame is a node-1 function-0x04 answer of 1..125 registers, that is 5 to 253 raw
// bytes. Even lines use encode_frame_text and odd lines get a hand-built LRC hex line.
std::string make_stream(int lines, int* frames_out) {
    std::mt19937 rng(7);
    std::string stream;
    int frames = 0;
    for (int i = 0; i < lines; ++i) {
        if (i % 5 == 4) {
            stream += ":(x1,3F,";
            stream += std::to_string(i * 0.5);
            for (int c = 0; c < 14; ++c) stream += "," + std::to_string(rng() % 10000 / 100.0);
            stream += ")\r\n";
            continue;
        }
        const int count = 1 + static_cast<int>(rng() % 125);
        std::vector<std::uint8_t> frame{1, 0x04, static_cast<std::uint8_t>(2 * count)};
        for (int b = 0; b < 2 * count; ++b) frame.push_back(static_cast<std::uint8_t>(rng()));
        if (i % 2 == 0) {
            std::vector<char> buffer(frame.begin(), frame.end());
            // The raw frame bytes sit at the front of the buffer. It is grown to twice their size
            // plus six, so the encoded text fits. Only the n characters the encoder reports are
            // appended.
            buffer.resize(frame.size() * 2 + 6);
            const int n = kqr::encode_frame_text(buffer.data(), static_cast<int>(frame.size()));
            stream.append(buffer.data(), static_cast<std::size_t>(n));
        } else {
            // The LRC is taken over the frame before it is appended. Every byte is then printed,
            // the LRC included, as two uppercase hex digits.
            frame.push_back(kqr::lrc(frame.data(), frame.size()));
            char hex[3];
            stream += ":";
            for (auto b : frame) {
                std::snprintf(hex, sizeof hex, "%02X", b);
                stream += hex;
            }
            stream += "\r\n";
        }
        ++frames;
    }
    *frames_out = frames;
    return stream;
}

// Serves the prepared stream as a serial port: writes are accepted and dropped. stream_ is a
// reference, so the string must outlive the port, as the local in BM_ReceivePump does.
class StreamPort : public kqr::SerialPort {
  public:
    explicit StreamPort(const std::string& s) : stream_(s) {}
    bool open(const std::string&) override { return true; }
    void close() override {}
    bool is_open() const override { return true; }
    int read(std::uint8_t* d, int size) override {
        const std::size_t n =
            std::min<std::size_t>(static_cast<std::size_t>(size), stream_.size() - pos_);
        std::memcpy(d, stream_.data() + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int write(const std::uint8_t*, int n) override { return n; }
    void rewind() { pos_ = 0; }
    bool done() const { return pos_ == stream_.size(); }

  private:
    const std::string& stream_;
    std::size_t pos_ = 0;
};

class NoClock : public kqr::Clock {
  public:
    void sleep_ms(int) override {}
    // The link never sees time pass.
    std::uint64_t now_ms() override { return 0; }
};

void BM_ReceivePump(benchmark::State& state) {
    int frames = 0;
    const std::string stream = make_stream(2000, &frames);
    StreamPort port(stream);
    NoClock clock;
    kqr::Link link(port, clock);
    char text[2048];
    // Each pass rewinds to the start and pumps until every byte is read. It then pops push
    // messages until pop_push_message returns 0 or less.
    for (auto _ : state) {
        port.rewind();
        while (!port.done()) link.pump_receive();
        while (link.pop_push_message(text) > 0) {
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
    // kIsIterationInvariantRate multiplies the per-pass value by the iterations and divides by
    // elapsed time. This gives frames/s and MB/s.
    state.counters["frames"] = benchmark::Counter(static_cast<double>(frames),
                                                    benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = benchmark::Counter(static_cast<double>(stream.size()) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ReceivePump)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
