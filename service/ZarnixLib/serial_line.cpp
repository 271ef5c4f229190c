#include "ZarnixLib/serial_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <system_error>

namespace kelm {

namespace {

std::system_error errno_error(const char* what) {
    return std::system_error(errno, std::generic_category(), what);
}

int remaining_ms(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

AsioSerialLine::AsioSerialLine(asio::any_io_executor executor, const std::string& path)
    : port_(executor) {
    port_.open(path);
    int fd = port_.native_handle();
    // Exclusive: TIOCEXCL keeps other (non-root) openers out, the flock any
    // other process that asks for the same lock, root included.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        auto error = errno_error("port is held by another process");
        port_.close();
        throw error;
    }
    ::ioctl(fd, TIOCEXCL);
    using sp = asio::serial_port;
    port_.set_option(sp::baud_rate(115200));
    port_.set_option(sp::character_size(8));
    port_.set_option(sp::parity(sp::parity::none));
    port_.set_option(sp::stop_bits(sp::stop_bits::one));
    port_.set_option(sp::flow_control(sp::flow_control::none));
    // Reads and writes go through poll with time limits: keep the descriptor
    // non-blocking so that neither can hang the one thread.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

AsioSerialLine::~AsioSerialLine() {
    close();
}

void AsioSerialLine::close() {
    if (!port_.is_open()) return;
    boost::system::error_code ignored;
    port_.cancel(ignored);
    port_.close(ignored);
    pending_.clear();
}

std::size_t AsioSerialLine::write(std::string_view text, std::chrono::milliseconds limit) {
    if (!port_.is_open()) throw std::system_error(EBADF, std::generic_category(), "port closed");
    auto deadline = std::chrono::steady_clock::now() + limit;
    int fd = port_.native_handle();
    std::size_t written = 0;
    while (written < text.size()) {
        ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR) throw errno_error("write");
        pollfd pfd{fd, POLLOUT, 0};
        int wait = remaining_ms(deadline);
        if (wait == 0 || ::poll(&pfd, 1, wait) <= 0) break;
        if (pfd.revents & (POLLERR | POLLHUP | POLLNVAL))
            throw std::system_error(EIO, std::generic_category(), "port hung up");
    }
    return written;
}

bool AsioSerialLine::read_available() {
    char chunk[4096];
    ssize_t n = ::read(port_.native_handle(), chunk, sizeof chunk);
    if (n > 0) {
        pending_.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    if (n == 0) throw std::system_error(EIO, std::generic_category(), "port closed by the device");
    if (errno == EAGAIN || errno == EINTR) return false;
    throw errno_error("read");
}

bool AsioSerialLine::take_line(std::string& line) {
    auto end = pending_.find('\n');
    if (end == std::string::npos) {
        if (pending_.size() < kMaxSerialLine) return false;
        end = kMaxSerialLine - 1;
    }
    line.assign(pending_, 0, end + 1);
    pending_.erase(0, end + 1);
    return true;
}

std::string AsioSerialLine::receive(std::chrono::milliseconds limit) {
    if (!port_.is_open()) throw std::system_error(EBADF, std::generic_category(), "port closed");
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (!take_line(line)) {
        int wait = remaining_ms(deadline);
        pollfd pfd{port_.native_handle(), POLLIN, 0};
        int ready = wait > 0 ? ::poll(&pfd, 1, wait) : 0;
        if (ready < 0 && errno != EINTR) throw errno_error("poll");
        if (ready > 0) {
            if (!read_available() && (pfd.revents & (POLLHUP | POLLERR)))
                throw std::system_error(EIO, std::generic_category(), "port hung up");
            continue;
        }
        if (wait == 0) {
            line.swap(pending_);  // time limit: hand on the partial line
            pending_.clear();
            return line;
        }
    }
    return line;
}

asio::awaitable<std::string> AsioSerialLine::read_line() {
    std::string line;
    while (!take_line(line)) {
        // Wait for readiness only, then read here: the bytes always land in
        // pending_, where a blocking exchange would also look.
        co_await port_.async_read_some(asio::null_buffers(), asio::use_awaitable);
        // One read per wakeup: every wait re-arms the descriptor, so bytes
        // left unread wake the next wait at once (no read that only finds
        // the port empty).
        read_available();
    }
    co_return line;
}

void AsioSerialLine::discard_pending() {
    pending_.clear();
    if (port_.is_open()) ::tcflush(port_.native_handle(), TCIOFLUSH);
}

}  // namespace kelm
