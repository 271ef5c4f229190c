// Uploads a 128 KiB image to module_sim's bootloader on a pty through the
// upgrader and prints the time beside what its bytes need on a 115200 baud
// line (10 bits a byte): the image's own bytes and the text on the wire.

#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>

#include "ZarnixLib/HXR.h"
#include "sim_process.h"
#include "upgrader_stm.h"

namespace {

// Counts the bytes written through a connection.
class CountingLine : public kelm::SerialLine {
  public:
    // Adds the byte count the inner write reports to out_, and each received line's size to in_.
    // Both are references to counters that must outlive the line; here they are locals of main.
    CountingLine(std::shared_ptr<kelm::SerialLine> inner, std::size_t& out, std::size_t& in)
        : inner_(std::move(inner)), out_(out), in_(in) {}
    bool is_open() const override { return inner_->is_open(); }
    void close() override { inner_->close(); }
    std::size_t write(std::string_view text, std::chrono::milliseconds limit) override {
        std::size_t n = inner_->write(text, limit);
        out_ += n;
        return n;
    }
    std::string receive(std::chrono::milliseconds limit) override {
        std::string line = inner_->receive(limit);
        in_ += line.size();
        return line;
    }
    // Passed through uncounted: bytes read this way are not in the received figure.
    boost::asio::awaitable<std::string> read_line() override { return inner_->read_line(); }
    void discard_pending() override { inner_->discard_pending(); }

  private:
    std::shared_ptr<kelm::SerialLine> inner_;
    std::size_t& out_;
    std::size_t& in_;
};

}  // namespace

int main(int argc, char** argv) {
    // strtoul with base 0 accepts decimal or 0x-prefixed sizes.
    const std::size_t image_bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 0) : 128 * 1024;
    const std::string link = "/tmp/module_upgrade_bench_" + std::to_string(::getpid());
    kqr::sim::test::SimProcess sim(
        {"--model", "HXR", "--node", "1", "--node", "2", "--link", link, "--quiet"});
    const std::string image = link + ".bin";
    std::ofstream(image, std::ios::binary)
        << "HDR-IMGHA1.50HDR-ZCAFEBABE-HB1--" << std::string(image_bytes, '\x5A');

    boost::asio::io_context io;
    std::size_t sent = 0, received = 0;
    auto base = kelm::asio_serial_opener(io.get_executor());
    // Every line the board opens goes through this opener, so each connection adds to sent and
    // received.
    kelm::SerialOpener counting =
        [&](const std::string& path) -> std::shared_ptr<kelm::SerialLine> {
        return std::make_shared<CountingLine>(base(path), sent, received);
    };
    auto board = std::make_shared<kelm::HXR>(link, counting);
    board->identity.node_id = "02";  // on RS-485: no re-enumeration pauses in the figure
    board->identity.iom_id = "KXR-02";
    board->identity.fw_ver = "HA1.02";
    bool done = false;
    // Each reported line overwrites done, so the result reflects whether the last line held E00.
    kelm::STMUpgrader upgrader(
        board, [&](std::string line) { done = line.find("E00") != std::string::npos; });
    upgrader.rs485_pause = std::chrono::milliseconds(0);
    const auto start = std::chrono::steady_clock::now();
    kelm::run_blocking(upgrader.upgrade_start(image));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::remove(image.c_str());

    // Ten bits a byte gives 11520 bytes/s. The default 131072 bytes need about 11.38 s, and the
    // ratio divides the measured time by that.
    const double byte_rate = 115200.0 / 10.0;
    const double image_line = static_cast<double>(image_bytes) / byte_rate;
    const double wire_line = static_cast<double>(sent + received) / byte_rate;
    std::printf("image: %zu bytes, upgrade %s\n", image_bytes, done ? "succeeded" : "FAILED");
    std::printf("upload time: %.3f s\n", seconds);
    std::printf("image bytes at 115200 baud: %.3f s (ratio %.2f, bound 2.00)\n", image_line,
                seconds / image_line);
    std::printf("wire text (%zu out, %zu in) at 115200 baud: %.3f s (ratio %.2f)\n", sent, received,
                wire_line, seconds / wire_line);
    // The exit status is 1 when the upgrade did not end with E00.
    return done ? 0 : 1;
}
