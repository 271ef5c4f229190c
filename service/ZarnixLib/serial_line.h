#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/serial_port.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kelm {

namespace asio = boost::asio;

// One open serial connection of a module, shared by every driver object of
// that port. Blocking calls hold the thread (device exchanges during discovery);
// the asynchronous read serves the module's receive task. Both read from the
// same pending buffer, so no byte is lost between them.
class SerialLine {
  public:
    virtual ~SerialLine() = default;

    virtual bool is_open() const = 0;
    virtual void close() = 0;

    // Writes all of text, waiting at most `limit`; returns the bytes written.
    // Throws std::system_error on a write error.
    virtual std::size_t write(std::string_view text, std::chrono::milliseconds limit) = 0;

    // The next line up to and including its line feed; a partial line when the
    // time limit ends it early; empty when nothing came. Throws on a read error.
    virtual std::string receive(std::chrono::milliseconds limit) = 0;

    // Waits for the next complete line (line feed included). Throws on a read
    // error or when the port goes away.
    virtual asio::awaitable<std::string> read_line() = 0;

    // Drops whatever is pending in both directions.
    virtual void discard_pending() = 0;
};

// Longest line the serial reader keeps before handing it on without a line feed.
constexpr std::size_t kMaxSerialLine = 64 * 1024;

// The real port: asio::serial_port at 115200 8N1, no flow control, opened
// exclusively (TIOCEXCL and an flock, so that a second opener fails).
class AsioSerialLine : public SerialLine {
  public:
    // Throws std::system_error when the port cannot be opened or is held.
    AsioSerialLine(asio::any_io_executor executor, const std::string& path);
    ~AsioSerialLine() override;

    bool is_open() const override { return port_.is_open(); }
    void close() override;
    std::size_t write(std::string_view text, std::chrono::milliseconds limit) override;
    std::string receive(std::chrono::milliseconds limit) override;
    asio::awaitable<std::string> read_line() override;
    void discard_pending() override;

  private:
    // Reads what the port holds now into pending_; false when nothing was there.
    bool read_available();
    bool take_line(std::string& line);

    asio::serial_port port_;
    std::string pending_;
};

}  // namespace kelm
