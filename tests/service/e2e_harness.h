#pragma once

// Runs the real kelm_manager against kqr_sim controllers on ptys and talks to
// it over TCP like a client.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace kelm::e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A child process with stdout (and stderr when a file is given) going to a file.
class Process {
  public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& stdout_file, const fs::path& stderr_file = {}) {
        pid_ = ::fork();
        if (pid_ == 0) {
            for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
            std::FILE* out = std::fopen(stdout_file.c_str(), "w");
            ::dup2(::fileno(out), 1);
            if (!stderr_file.empty()) ::dup2(::fileno(std::fopen(stderr_file.c_str(), "w")), 2);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            std::_Exit(127);
        }
    }
    ~Process() { kill_and_wait(SIGKILL); }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // A field of /proc/PID/status in kB (VmRSS, VmHWM), -1 when not there.
    long status_kb(const std::string& field) const {
        std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind(field + ":", 0) == 0) return std::atol(line.c_str() + field.size() + 1);
        return -1;
    }
    void signal(int number) {
        if (pid_ > 0) ::kill(pid_, number);
    }
    // Exit status, or -1 when it did not end within the limit.
    int wait(std::chrono::milliseconds limit = 5000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() > deadline) return -1;
            std::this_thread::sleep_for(5ms);
        }
        return 0;
    }
    void kill_and_wait(int number) {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGCONT);
        ::kill(pid_, number);
        wait(5000ms);
    }
    pid_t pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
};

// How many times `part` occurs in `text`.
inline std::size_t count_of(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

inline bool wait_for(const std::function<bool()>& ready, std::chrono::milliseconds limit = 5000ms) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return ready();
}

// A simulator program (module_sim, kqr_sim) run with its whole command line;
// the first line it prints is its pty's path.
class SimProgram {
  public:
    SimProgram(const fs::path& dir, const std::string& name, const std::vector<std::string>& argv)
        : out_(removed(dir / (name + ".out"))), process_(argv, {}, out_) {
        wait_for([&] { return read_file(out_).find('\n') != std::string::npos; });
        std::string text = read_file(out_);
        path_ = text.substr(0, text.find('\n'));
    }
    const std::string& path() const { return path_; }
    Process& process() { return process_; }

  private:
    // A restarted simulator writes the same file: an old path left in it
    // would be read before the new program has started.
    static fs::path removed(fs::path file) {
        fs::remove(file);
        return file;
    }

    fs::path out_;
    Process process_;
    std::string path_;
};

// A simulated controller on a pty.
class Simulator : public SimProgram {
  public:
    // extra: further kqr_sim options, e.g. {"--fault", "slow=1500"}.
    Simulator(const fs::path& dir, int node, const std::string& name,
              const std::vector<std::string>& extra = {})
        : SimProgram(dir, name, arguments(node, extra)) {}

  private:
    static std::vector<std::string> arguments(int node, const std::vector<std::string>& extra) {
        std::vector<std::string> argv = {KQR_SIM_PATH, "--quiet", "--no-noise", "--node",
                                         std::to_string(node)};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return argv;
    }
};

// A pty with nothing behind it: a module that never answers.
class SilentPort {
  public:
    SilentPort() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY);
        ::grantpt(master_);
        ::unlockpt(master_);
        path_ = ::ptsname(master_);
    }
    ~SilentPort() { ::close(master_); }
    const std::string& path() const { return path_; }
    int master() const { return master_; }
    // The bytes written to the port since the last call (none while nobody has
    // it open).
    std::size_t drain() {
        ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
        std::size_t total = 0;
        char chunk[4096];
        for (ssize_t n; (n = ::read(master_, chunk, sizeof chunk)) > 0;)
            total += static_cast<std::size_t>(n);
        return total;
    }

  private:
    int master_;
    std::string path_;
};

inline unsigned short free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// One TCP client connection with line reading.
class Client {
  public:
    explicit Client(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    ~Client() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return connected_; }

    void send_raw(const std::string& bytes) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return;
            sent += static_cast<std::size_t>(n);
        }
    }
    void send(const std::string& line) { send_raw(line + "\n"); }

    // The next line without its line feed; none on time-out or end of stream.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 3000ms) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            if (closed_) return std::nullopt;
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() < 0) return std::nullopt;  // the last millisecond still looks
            pollfd pfd{fd_, POLLIN, 0};
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char chunk[65536];
            ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
            if (n <= 0)
                closed_ = true;
            else
                buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // The next line that is not a pushed data line.
    std::optional<std::string> read_reply(std::chrono::milliseconds limit = 3000ms) {
        while (auto line = read_line(limit))
            if (line->rfind(":(x", 0) != 0) return line;
        return std::nullopt;
    }
    std::optional<std::string> request(const std::string& line,
                                       std::chrono::milliseconds limit = 3000ms) {
        send(line);
        return read_reply(limit);
    }
    // True when the service closed the connection (after any lines still coming).
    bool closed_by_peer(std::chrono::milliseconds limit = 3000ms) {
        while (read_line(limit)) {
        }
        return closed_;
    }

  private:
    int fd_ = -1;
    bool connected_ = false;
    bool closed_ = false;
    std::string buffer_;
};

// kelm_manager with its own home folder and port, serving the given ptys.
class Service {
  public:
    // Each pty listed as a controller with serial number SIM0, SIM1, ...
    Service(const fs::path& dir, const std::vector<std::string>& pty_paths)
        : Service(dir, PortsText{controller_ports(pty_paths)}) {}

    // ports.text: the KELM_SERIAL_PORTS text; extra: further environment.
    struct PortsText {
        std::string text;
    };
    // Ready when it serves clients, or also when its look over the ports ended.
    enum class Ready { listening, discovered };
    Service(const fs::path& dir, const PortsText& ports,
            const std::map<std::string, std::string>& extra = {}, Ready ready = Ready::discovered)
        : dir_(dir), port_(free_port()), stdout_(dir / "service.out") {
        fs::create_directories(dir);
        std::map<std::string, std::string> env{{"KELM_HOME", dir.string()},
                                               {"KELM_PORT", std::to_string(port_)},
                                               {"KELM_SERIAL_PORTS_ONLY", "1"},
                                               {"KELM_SERIAL_PORTS", ports.text},
                                               {"KELM_EXCHANGE_TIMEOUT_MS", "1000"}};
        for (const auto& [name, value] : extra) env[name] = value;
        process_ =
            std::make_unique<Process>(std::vector<std::string>{KELM_MANAGER_PATH}, env, stdout_);
        ready_ = wait_for([&] { return log().find("Serving on") != std::string::npos; }, 10000ms) &&
                 (ready == Ready::listening || discovered());
    }
    // Whether discovery's look over the ports ended within the limit. An older
    // build looks before it serves and logs neither line: its first answer
    // comes after the look.
    bool discovered(std::chrono::milliseconds limit = 10000ms) const {
        auto started = [&] { return log().find("Discovery started") != std::string::npos; };
        if (!started()) {
            Client probe(port_);
            if (!probe.request("GetMWVersion()", limit)) return false;
            if (!started()) return true;
        }
        return wait_for([&] { return log().find("Discovery ended") != std::string::npos; }, limit);
    }
    static std::string controller_ports(const std::vector<std::string>& pty_paths) {
        std::string ports;
        int n = 0;
        for (const auto& path : pty_paths) {
            if (!ports.empty()) ports += ";";
            ports += path + "=USB VID:PID=0483:5740 SER=SIM" + std::to_string(n++);
        }
        return ports;
    }
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    fs::path log_file() const { return dir_ / "Zarnix" / "KXR" / "log.txt"; }
    std::string log() const { return read_file(log_file()); }
    std::string console() const { return read_file(stdout_); }
    Process& process() { return *process_; }

  private:
    fs::path dir_;
    unsigned short port_;
    fs::path stdout_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

}  // namespace kelm::e2e
