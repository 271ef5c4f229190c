#pragma once

// Serves a Bus on a pseudo-terminal: the host opens the pty's path (or the
// symlink) like a serial port. Bytes that arrive go to the bus at once, so an
// answer leaves right after the request's last byte; between arrivals the bus
// runs at `speed` times real time. When the host closes the port the server
// keeps running and the next open works; lines the bus sends while nobody has
// the port open are dropped, as a USB serial device would.

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace kqr::sim {

struct PtyOptions {
    std::string link_path;  // also make the port reachable here (symlink), removed at the end
    double speed = 1.0;     // bus time per wall time
};

class PtyServer {
  public:
    PtyServer(Bus& bus, PtyOptions options);
    ~PtyServer();
    PtyServer(const PtyServer&) = delete;
    PtyServer& operator=(const PtyServer&) = delete;

    // Creates the pty (and the symlink). False with a reason on failure.
    bool open(std::string* error = nullptr);
    const std::string& path() const { return path_; }

    // Serves until stop is set. on_new_path is called when the port comes back
    // after the bus made it disappear (a new pty; the symlink follows it); on_tick
    // at least every 5 ms of wall time, on this thread (the control channel), and at
    // once when one of the descriptors that wake_fds adds is ready.
    void serve(const std::atomic<bool>& stop,
               const std::function<void(const std::string&)>& on_new_path = {},
               const std::function<void()>& on_tick = {},
               const std::function<void(std::vector<pollfd>&)>& wake_fds = {});

    std::uint64_t bytes_in() const { return bytes_in_; }
    std::uint64_t bytes_out() const { return bytes_out_; }

  private:
    bool create_pty(std::string* error);
    void close_pty();
    bool link(std::string* error);
    void unlink_path();
    void sync_bus_time();
    void flush_output();

    Bus& bus_;
    PtyOptions options_;
    int master_ = -1;
    std::string path_;
    bool linked_ = false;
    bool client_ = false;
    std::string pending_;
    double wall0_ = 0.0;
    double bus0_ = 0.0;
    std::uint64_t bytes_in_ = 0;
    std::uint64_t bytes_out_ = 0;
};

}  // namespace kqr::sim
