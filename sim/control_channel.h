#pragma once

// The control channel: changes a running simulator from outside, one command a
// line ("ambient 40 600", "analog 3 open", "fault slow=80 on", "snapshot" ...),
// each answered by one line, "ok" (with values for "snapshot") or "error: ...".
// ControlChannel carries out the commands (tests call it in-process);
// ControlServer serves it on a local socket and on a terminal's standard input
// (kqr_sim --control PATH). The commands are listed in docs/sim.md and by "help".

#include <poll.h>

#include <string>
#include <vector>

#include "sim/bus.h"

namespace kqr::sim {

// Switches a fault of FaultConfig on or off by its --fault name ("silence", "garbage",
// "split", "slow", "exception", "wrong-count"); value < 0 takes the fault's default.
// False for any other name ("disappear" belongs to the bus).
bool set_fault(FaultConfig& faults, const std::string& name, double value, bool on);

class ControlChannel {
  public:
    explicit ControlChannel(Bus& bus) : bus_(bus) {}

    // One command line. "@N command" addresses the controller with node N; without
    // it the command goes to the first controller.
    std::string execute(const std::string& line);
    // Usage of every command, one a line ("help" on the channel answers the names).
    static std::string help();

  private:
    Bus& bus_;
};

// Non-blocking server for a ControlChannel: poll() accepts, reads and answers
// whatever is ready and returns at once, so the pty loop calls it between its own
// waits and the bus is only ever touched from that one thread.
class ControlServer {
  public:
    explicit ControlServer(ControlChannel& channel) : channel_(channel) {}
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

    ControlChannel& channel_;
    std::string path_;
    int listen_fd_ = -1;
    bool terminal_ = false;
    std::string terminal_in_;
    std::vector<Client> clients_;
};

}  // namespace kqr::sim
