/*
 * Starts the simulator binary with posix_spawn, its standard output on a pipe, and takes the first
 * line it prints as the pty path (or, for --help, as the usage text). PosixSerialPort opens that
 * path raw at 115200 and serves the link's SerialPort interface with non-blocking reads and writes
 * bounded to 500 ms. exchange writes one text line through such a port and gathers the reply until
 * a line end arrives or the wait runs out. A SimProcess's destructor stops the child with SIGTERM,
 * so each test's simulator ends with the test's scope.
 */
#pragma once

// Runs the kqr_sim program for a test and opens its pty with a small POSIX
// serial port (the utility's Qt port is tested against it in qt_pty_test.cpp).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/serial_port.h"

// Declared here so posix_spawn can hand the test's own environment to the child.
extern char** environ;

namespace kqr::sim::test {

class SimProcess {
  public:
    // The pipe's write end becomes the child's stdout and the parent closes its copy after
    // spawning, so once the child exits, reads see end of file. If pipe fails, pid_ and out_ stay
    // -1 and path_ stays empty; if the spawn fails, the parent has already closed the only write
    // end, so read_line ends at once with an empty path.
    explicit SimProcess(const std::vector<std::string>& args) {
        int out[2];
        if (::pipe(out) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, out[0]);
        // argv[0] is the binary path itself; the strings in all outlive the spawn call, and data()
        // gives the non-const char* that posix_spawn's argv takes.
        std::vector<std::string> all{KQR_SIM_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid_, KQR_SIM_BINARY, &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(out[1]);
        out_ = out[0];
        // Waits up to 5 s for the first line, which the tests use as the pty path or, for --help,
        // as the usage text.
        path_ = read_line(5000);
    }
    ~SimProcess() {
        stop();
        if (out_ >= 0) ::close(out_);
    }
    const std::string& path() const { return path_; }
    // SIGTERM and wait; returns the exit status.
    int stop() {
        // pid_ is reset after each wait, so a second stop, or a stop after wait_exit or a failed
        // spawn, returns -1 without signalling anything.
        if (pid_ <= 0) return -1;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        // A child ended by a signal rather than by exit reports -1.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Waits for the program to end by itself; returns the exit status.
    int wait_exit() {
        if (pid_ <= 0) return -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Polls in 50 ms slices and reads one byte at a time; it returns on a newline, on end of file
    // or a read error, or at the timeout, each time with whatever text was gathered so far.
    std::string read_line(int timeout_ms) {
        std::string line;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char c;
            if (::read(out_, &c, 1) != 1) break;
            if (c == '\n') return line;
            line += c;
        }
        return line;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string path_;
};

// Raw 115200 8N1, exclusive, non-blocking: enough of the controller port's settings for the tests.
class PosixSerialPort : public kqr::SerialPort {
  public:
    ~PosixSerialPort() override { close(); }
    bool open(const std::string& device) override {
        // An already open port returns true without opening the device again.
        if (fd_ >= 0) return true;
        fd_ = ::open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0) return false;
        ::ioctl(fd_, TIOCEXCL);
        termios t{};
        ::tcgetattr(fd_, &t);
        ::cfmakeraw(&t);
        ::cfsetspeed(&t, B115200);
        ::tcsetattr(fd_, TCSANOW, &t);
        return true;
    }
    void close() override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    bool is_open() const override { return fd_ >= 0; }
    // With O_NONBLOCK, "no data yet" and a read error both come back as 0 bytes.
    int read(std::uint8_t* destination, int size) override {
        if (fd_ < 0) return 0;
        const ssize_t n = ::read(fd_, destination, static_cast<std::size_t>(size));
        return n > 0 ? static_cast<int>(n) : 0;
    }
    int write(const std::uint8_t* bytes, int length) override {
        if (fd_ < 0) return 0;
        int done = 0;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
        while (done < length && std::chrono::steady_clock::now() < end) {
            const ssize_t n = ::write(fd_, bytes + done, static_cast<std::size_t>(length - done));
            if (n > 0)
                done += static_cast<int>(n);
            else
                std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // A write that is still incomplete after 500 ms reports 0, not the count of bytes sent.
        return done == length ? length : 0;
    }
    int fd() const { return fd_; }

  private:
    int fd_ = -1;
};

// Writes a text line and returns the line that comes back within wait_ms,
// without its line end (what came, or nothing, when no line end arrives).
inline std::string exchange(PosixSerialPort& port, const std::string& line, int wait_ms = 1000) {
    const std::string wire = line + "\n";
    port.write(reinterpret_cast<const std::uint8_t*>(wire.data()), static_cast<int>(wire.size()));
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (std::chrono::steady_clock::now() < end && got.find('\n') == std::string::npos) {
        std::uint8_t buffer[256];
        const int n = port.read(buffer, sizeof buffer);
        if (n > 0)
            got.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(n));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    while (!got.empty() && (got.back() == '\n' || got.back() == '\r')) got.pop_back();
    return got;
}

}  // namespace kqr::sim::test
