#pragma once

// The control channel served on a local (Unix) socket and on a terminal's
// standard input: POSIX only, like the pseudo-terminals the simulators serve.

#include <poll.h>

#include <functional>
#include <string>
#include <vector>

#include "sim/control_channel.h"

namespace kqr::sim {

// Non-blocking server for a control channel (the controller's or another
// simulator's command set): poll() accepts, reads and answers whatever is ready
// and returns at once, so the pty loop calls it between its own waits and the
// bus is only ever touched from that one thread.
class ControlServer {
  public:
    using Execute = std::function<std::string(const std::string&)>;
    explicit ControlServer(Execute execute) : execute_(std::move(execute)) {}
    explicit ControlServer(ControlChannel& channel)
        : execute_([&channel](const std::string& line) { return channel.execute(line); }) {}
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    // Listens on the local socket path (an old socket file there is replaced) and,
    // with read_terminal, on standard input when it is a terminal.
    bool open(const std::string& path, bool read_terminal, std::string* error);
    void poll();
    // The descriptors that poll() has work on when they are ready.
    void add_poll_fds(std::vector<pollfd>& fds) const;

  private:
    struct Client {
        int fd;
        std::string in;
        std::string out;
    };
    void serve_client(Client& client);

    Execute execute_;
    std::string path_;
    int listen_fd_ = -1;
    bool terminal_ = false;
    std::string terminal_in_;
    std::vector<Client> clients_;
};

}  // namespace kqr::sim
