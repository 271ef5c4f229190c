/*
 * Exposes the simulated bus as a pseudo-terminal. open creates a raw pty and optional symlink and
 * fixes the time origin; serve then loops until stop, pacing bus time to wall time scaled by
 * speed, passing bytes read from the pty to the bus and bus output back. The pty follows the bus
 * port: it is removed while the port is absent and recreated, with the new path reported through
 * on_new_path, when the port generation changes. Output is buffered in pending_ only while a
 * client holds the port, capped at kMaxPending, and dropped on hang-up.
 */
#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace kqr::sim {

namespace {

double wall_ms() {
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// When exceeded, the oldest bytes are dropped and the newest 1 MiB kept.
constexpr std::size_t kMaxPending = 1 << 20;  // what a device buffers for a slow reader

}  // namespace

PtyServer::PtyServer(Bus& bus, PtyOptions options) : bus_(bus), options_(std::move(options)) {
    // Non-positive or NaN speeds become 1; serve divides by this speed.
    if (!(options_.speed > 0.0)) options_.speed = 1.0;
}

PtyServer::~PtyServer() {
    close_pty();
    unlink_path();
}

// On failure closes the descriptor and reports through error when it is non-null; on success the
// master is non-blocking, so the read and write loops stop when no data or space is left, and
// client and pending state start fresh.
bool PtyServer::create_pty(std::string* error) {
    const int fd = ::posix_openpt(O_RDWR | O_NOCTTY);
    if (fd < 0 || ::grantpt(fd) != 0 || ::unlockpt(fd) != 0) {
        if (error) *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    char name[128];
    if (::ptsname_r(fd, name, sizeof name) != 0) {
        if (error) *error = "cannot name the pseudo-terminal";
        ::close(fd);
        return false;
    }
    // Raw 8-bit line at 115200 baud, set once through the slave side.
    const int slave = ::open(name, O_RDWR | O_NOCTTY);
    if (slave >= 0) {
        termios t{};
        if (::tcgetattr(slave, &t) == 0) {
            ::cfmakeraw(&t);
            ::cfsetispeed(&t, B115200);
            ::cfsetospeed(&t, B115200);
            t.c_cflag |= CLOCAL | CREAD;
            ::tcsetattr(slave, TCSANOW, &t);
        }
        ::close(slave);
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    master_ = fd;
    path_ = name;
    client_ = false;
    pending_.clear();
    return true;
}

void PtyServer::close_pty() {
    if (master_ >= 0) ::close(master_);
    master_ = -1;
    client_ = false;
    pending_.clear();
}

// An empty link_path means no symlink; an existing symlink is replaced, any other file there is
// refused and left alone.
bool PtyServer::link(std::string* error) {
    if (options_.link_path.empty()) return true;
    struct stat st {};
    if (::lstat(options_.link_path.c_str(), &st) == 0) {
        if (!S_ISLNK(st.st_mode)) {
            if (error) *error = options_.link_path + " exists and is not a symlink";
            return false;
        }
        ::unlink(options_.link_path.c_str());
    }
    if (::symlink(path_.c_str(), options_.link_path.c_str()) != 0) {
        if (error) *error = "cannot create " + options_.link_path + ": " + std::strerror(errno);
        return false;
    }
    linked_ = true;
    return true;
}

void PtyServer::unlink_path() {
    // Removes only a symlink this object created.
    if (linked_) ::unlink(options_.link_path.c_str());
    linked_ = false;
}

// If the link fails the pty is closed again, so open either fully succeeds or leaves nothing open.
bool PtyServer::open(std::string* error) {
    if (!create_pty(error)) return false;
    if (!link(error)) {
        close_pty();
        return false;
    }
    wall0_ = wall_ms();
    bus0_ = bus_.now_ms();
    return true;
}

void PtyServer::sync_bus_time() {
    // Speed 2 and 100 ms of wall time give 200 ms of bus time; bus time only moves forward.
    const double target = bus0_ + (wall_ms() - wall0_) * options_.speed;
    if (target > bus_.now_ms()) bus_.advance_ms(target - bus_.now_ms());
}

// Bus output is discarded while no client holds the port; writes stop when the pty refuses, and
// the rest stays pending.
void PtyServer::flush_output() {
    std::uint8_t buf[4096];
    std::size_t n;
    while ((n = bus_.host_read(buf, sizeof buf)) > 0)
        if (client_) pending_.append(reinterpret_cast<const char*>(buf), n);
    if (pending_.size() > kMaxPending) pending_.erase(0, pending_.size() - kMaxPending);
    while (!pending_.empty() && master_ >= 0) {
        const ssize_t w = ::write(master_, pending_.data(), pending_.size());
        if (w <= 0) break;
        pending_.erase(0, static_cast<std::size_t>(w));
        bytes_out_ += static_cast<std::uint64_t>(w);
    }
}

void PtyServer::serve(const std::atomic<bool>& stop,
                      const std::function<void(const std::string&)>& on_new_path,
                      const std::function<void()>& on_tick,
                      const std::function<void(std::vector<pollfd>&)>& wake_fds) {
    // The time origin is reset so time spent before serve is not replayed on the bus.
    if (master_ < 0 && !open(nullptr)) return;
    wall0_ = wall_ms();
    bus0_ = bus_.now_ms();
    std::uint64_t generation = bus_.port_generation();
    std::uint8_t buf[4096];
    std::vector<pollfd> fds;
    while (!stop.load(std::memory_order_relaxed)) {
        sync_bus_time();
        if (on_tick) on_tick();
        // While the port is absent the pty and link are removed, and the loop checks every 5 ms
        // with bus time and on_tick still running.
        if (!bus_.port_present()) {
            if (master_ >= 0) {
                close_pty();
                unlink_path();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        // A new generation means the port reappeared: a pty with a new path is made, and failures
        // are retried after 50 ms.
        if (master_ < 0 || generation != bus_.port_generation()) {
            close_pty();
            generation = bus_.port_generation();
            if (!create_pty(nullptr) || !link(nullptr)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                continue;
            }
            if (on_new_path) on_new_path(path_);
        }
        flush_output();

        // Waits at most 5 ms, less when bus output is due sooner, converted to wall time: output
        // due in 4 bus ms at speed 2 gives 2 ms.
        double wait = 5.0;
        const double next = bus_.next_output_ms();
        if (std::isfinite(next))
            wait = std::clamp((next - bus_.now_ms()) / options_.speed, 0.0, 5.0);
        fds.assign(
            1, pollfd{master_, static_cast<short>(POLLIN | (pending_.empty() ? 0 : POLLOUT)), 0});
        // Added descriptors only end the wait early; only fds[0] is inspected after it.
        if (wake_fds) wake_fds(fds);
        timespec ts{0, static_cast<long>(wait * 1e6)};
        const int ready = ::ppoll(fds.data(), fds.size(), &ts, nullptr);
        // An interrupted or failed poll just restarts the loop.
        if (ready < 0) continue;
        const pollfd& p = fds[0];
        if (p.revents & POLLHUP) {
            // Nobody has the port open: keep running, drop what would be sent.
            // The hang-up is always ready, so wait on the other descriptors alone.
            client_ = false;
            pending_.clear();
            const timespec idle{0, static_cast<long>(std::max(1.0, wait) * 1e6)};
            if (fds.size() > 1)
                ::ppoll(fds.data() + 1, fds.size() - 1, &idle, nullptr);
            else
                std::this_thread::sleep_for(
                    std::chrono::microseconds(static_cast<long>(std::max(1.0, wait) * 1000)));
            continue;
        }
        // Without a hang-up someone holds the port, so output is buffered from here on.
        client_ = true;
        if (p.revents & POLLIN) {
            for (;;) {
                // Reads until the non-blocking master has no more data, reaches end of file or
                // fails.
                const ssize_t n = ::read(master_, buf, sizeof buf);
                if (n <= 0) break;
                bytes_in_ += static_cast<std::uint64_t>(n);
                // Answer at once from the state of the last step; the plant catches up after.
                bus_.host_write(buf, static_cast<std::size_t>(n));
            }
        }
        // Sends answers to these bytes that are already due, without waiting for the next pass.
        flush_output();
    }
}

}  // namespace kqr::sim
