// Fuzz entry for the line decoder and the receive pump: the input is what a
// controller port delivers, cut into reads of varying size.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "link/frame_codec.h"
#include "link/link.h"

namespace {

// Serves one input at a time; the first byte of each read picks its length,
// so reads split lines anywhere.
class BytesPort : public kqr::SerialPort {
  public:
    void serve(const std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        pos_ = 0;
    }
    bool open(const std::string&) override { return true; }
    void close() override {}
    bool is_open() const override { return true; }
    int read(std::uint8_t* destination, int size) override {
        if (pos_ >= size_) return 0;
        std::size_t n = 1 + data_[pos_] % static_cast<std::size_t>(size);
        n = std::min(n, size_ - pos_);
        std::memcpy(destination, data_ + pos_, n);
        pos_ += n;
        return static_cast<int>(n);
    }
    int write(const std::uint8_t*, int length) override { return length; }
    bool done() const { return pos_ >= size_; }

  private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t pos_ = 0;
};

class NoClock : public kqr::Clock {
  public:
    void sleep_ms(int) override {}
    std::uint64_t now_ms() override { return 0; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The decoder alone, on the input as one NUL-terminated line.
    std::vector<char> line(data, data + size);
    line.push_back('\0');
    kqr::decode_frame_text(line.data());
    kqr::classify_line(line.data(), std::strlen(line.data()));

    // The pump on the input as a byte stream. One link for the whole run, as in
    // the utility: its stores are large and keep what earlier inputs left.
    static BytesPort port;
    static NoClock clock;
    static kqr::Link link(port, clock);
    port.serve(data, size);
    link.set_accept_control_messages(size % 2 == 0);
    while (!port.done()) link.pump_receive();
    char text[2048];
    while (link.pop_push_message(text) > 0) {
    }
    link.latest_push_message();
    return 0;
}
