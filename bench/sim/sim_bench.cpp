// Figures of the controller simulator:
//  1. answer latency on the pty: time from the last byte of a 54-register read
//     (0A:00, the dashboard's live block) to the last byte of its answer, with
//     the kqr_sim program serving the pty;
//  2. the plant: how many times real time one core runs six channels under
//     constant-temperature control with every push item on, in-process;
//  3. the program at --speed 10: controller time against wall time over a few
//     seconds, read from the push time stamps (does it fall behind?);
//  4. the control channel: round trip of a command over the program's socket.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "link/register_map.h"
#include "sim/bus.h"

// Declared here so that posix_spawn can hand the benchmark's own environment on to the child.
extern char** environ;

namespace {

namespace r = kqr::reg;
using Clock = std::chrono::steady_clock;

// Elapsed time on the steady clock as fractional microseconds, so sub-microsecond differences
// still show in the figures.
double us_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
}

// Runs KQR_SIM_BINARY as a child with its stdout on a pipe and takes the child's first output line
// as the device path that the benches open. The destructor stops and reaps the child. pid stays -1
// and path stays empty when the pipe or the spawn fails.
struct Program {
    pid_t pid = -1;
    int out = -1;
    std::string path;

    explicit Program(const std::vector<std::string>& args) {
        int fds[2];
        // On a pipe failure the object keeps pid -1, out -1 and an empty path, so a later open_raw
        // on the empty path returns -1.
        if (::pipe(fds) != 0) return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        // argv[0] is the binary path itself, followed by the caller's arguments.
        std::vector<std::string> all{KQR_SIM_BINARY};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // posix_spawn needs non-const char*; the strings in `all` live until the constructor
        // returns, which is past the spawn call.
        for (auto& a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, KQR_SIM_BINARY, &fa, nullptr, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(fds[1]);
        // The read end stays open for the child's whole life, so the child's later writes to
        // stdout still have a reader.
        out = fds[0];
        char c;
        while (::read(out, &c, 1) == 1 && c != '\n') path += c;
    }
    ~Program() {
        // Only a started child is signalled. waitpid blocks until it has exited, so no zombie is
        // left behind.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
        if (out >= 0) ::close(out);
    }
};

int open_raw(const std::string& path) {
    // O_NONBLOCK keeps read from blocking, because read_line waits with poll instead. O_NOCTTY
    // stops the pty from becoming the bench's controlling terminal.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios t{};
    ::tcgetattr(fd, &t);
    ::cfmakeraw(&t);
    ::cfsetspeed(&t, B115200);
    ::tcsetattr(fd, TCSANOW, &t);
    return fd;
}

// Reads until a full line has come; false after timeout_ms.
bool read_line(int fd, std::string& line, int timeout_ms, std::string& carry) {
    line.clear();
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // A complete line already buffered is served first. Bytes after a newline from one read
        // wait in carry for the next call.
        const auto lf = carry.find('\n');
        if (lf != std::string::npos) {
            // The returned line keeps its '\n', which the length check in latency counts.
            line = carry.substr(0, lf + 1);
            carry.erase(0, lf + 1);
            return true;
        }
        const int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
        // Past the deadline the call gives up, and any partial line stays in carry.
        if (left < 0) return false;
        pollfd p{fd, POLLIN, 0};
        // At least 1 ms is passed to poll, so the last sub-millisecond does not busy-spin with a
        // zero timeout. A timeout or a poll error just loops back to the deadline check.
        if (::poll(&p, 1, std::max(left, 1)) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) carry.append(buf, static_cast<std::size_t>(n));
    }
}

// Nearest rank on a sorted copy, index round(p·(n−1)). For n=2000 and p=0.99 the index is
// 0.99·1999+0.5 = 1979.51, so 1979. The vector must not be empty, since size()−1 would wrap.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * (v.size() - 1) + 0.5))];
}

void latency(const char* label, const std::vector<std::string>& args, int requests) {
    Program sim(args);
    const int fd = open_raw(sim.path);
    if (fd < 0) {
        std::printf("%s: cannot open the pty\n", label);
        return;
    }
    const std::string request = ":(01040A000036)\r\n";  // node 1, read 54 registers at 0A:00
    std::vector<double> us;
    std::string line, carry;
    int bad = 0;
    // Twenty extra round trips run first as warm-up, so at most `requests` samples are kept.
    for (int i = 0; i < requests + 20; ++i) {
        if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
            ++bad;
        // The clock starts after write returns, once the last request byte has been handed to the
        // pty.
        const auto t0 = Clock::now();
        // A 54-register answer carries 108 data bytes plus 3 more, each as two hex characters,
        // plus 5 framing characters: 2·111+5 = 227. Any other length, or no line within 500 ms,
        // counts as bad and is not timed.
        if (!read_line(fd, line, 500, carry) || line.size() != 2 * (3 + 108) + 5) {
            ++bad;
            continue;
        }
        if (i >= 20) us.push_back(us_since(t0));  // the first ones warm up
    }
    ::close(fd);
    if (us.empty()) {
        std::printf("%s: no answers\n", label);
        return;
    }
    const auto under = std::count_if(us.begin(), us.end(), [](double x) { return x < 1000.0; });
    std::printf(
        "%-34s n=%zu  median %7.1f us  p99 %7.1f us  max %7.1f us  under 1 ms: %.2f %%  bad %d\n",
        label, us.size(), percentile(us, 0.5), percentile(us, 0.99),
        *std::max_element(us.begin(), us.end()),
        100.0 * static_cast<double>(under) / static_cast<double>(us.size()), bad);
}

void plant_throughput(int controllers, double sim_seconds) {
    kqr::sim::Bus bus;
    for (int k = 0; k < controllers; ++k) {
        kqr::sim::ControllerConfig cfg;
        cfg.node = static_cast<std::uint8_t>(k + 1);
        // Byte 5 of the uuid takes the node number, so the controllers' uuids differ.
        cfg.uuid[5] = cfg.node;
        auto& c = bus.add(cfg);
        for (int ch = 0; ch < r::kChannels; ++ch) {
            // Set points of 15 C on channel 0, 25 C on channel 1, and so on in 10 C steps.
            const float sp = 15.0f + 10.0f * ch;
            std::uint16_t w[2];
            // The float's four bytes are split across two 16-bit registers in host byte order.
            // memcpy avoids type-punning the float.
            std::memcpy(w, &sp, 4);
            c.write_registers(r::kSegChannel + ch, r::channel::kTemperatureSetPoint, w, 2);
            const std::uint16_t mode = r::mode::kConstantTemperature;
            c.write_registers(r::kSegChannel + ch, r::channel::kMode, &mode, 1);
        }
        const std::uint16_t every = 0x8FFF, one = 1;
        c.write_registers(r::kSegSystem, r::sys::kPushInterval, &one, 1);  // a line every 100 ms
        c.write_registers(r::kPushControl.segment, r::kPushControl.offset, &every, 1);
    }
    // The host output is drained completely after each 100 ms step, so the bytes counted are all
    // the push output produced.
    std::uint8_t sink[65536];
    std::size_t bytes = 0;
    const auto t0 = Clock::now();
    for (double t = 0; t < sim_seconds; t += 0.1) {
        bus.advance_ms(100.0);
        std::size_t n;
        while ((n = bus.host_read(sink, sizeof sink)) > 0) bytes += n;
    }
    // The speed figure is simulated seconds divided by wall seconds: 600 s run in 0.5 s prints
    // 1200x.
    const double wall = us_since(t0) / 1e6;
    std::printf(
        "plant: %d controller(s) x 6 channels, %.0f s simulated in %.3f s: %.0fx real time, "
        "%.1f MB of push lines\n",
        controllers, sim_seconds, wall, sim_seconds / wall, static_cast<double>(bytes) / 1e6);
}

void program_speed(double speed, double wall_seconds) {
    char speed_text[32];
    std::snprintf(speed_text, sizeof speed_text, "%g", speed);
    Program sim({"--speed", speed_text, "--quiet"});
    const int fd = open_raw(sim.path);
    if (fd < 0) return;
    // All six channels at work, a push line every 100 ms of controller time.
    std::string carry, line;
    // Each setup command consumes one answer line, waiting at most 500 ms. The answer is not
    // checked.
    auto send = [&](const std::string& text) {
        ::write(fd, text.data(), text.size());
        read_line(fd, line, 500, carry);
    };
    for (int ch = 0; ch < 6; ++ch) {
        char cmd[64];
        std::snprintf(cmd, sizeof cmd, ":(01064%X2DB255)\r\n", ch);
        send(cmd);
    }
    send(":(010630180100)\r\n");  // push interval: one base period (100 ms)
    send(":(01060F2EFF8F)\r\n");
    const auto t0 = Clock::now();
    double first_t = -1, last_t = -1, first_wall = 0, last_wall = 0;
    while (us_since(t0) < wall_seconds * 1e6) {
        if (!read_line(fd, line, 200, carry)) continue;
        if (line.rfind(":(x01,", 0) != 0) continue;
        if (line.find("Time_S") != std::string::npos) continue;
        // The time stamp is the field after the second comma, and atof stops at the next
        // non-numeric character: for ":(x01,a,12.3,…" t is 12.3.
        const auto c1 = line.find(','), c2 = line.find(',', c1 + 1);
        const double t = std::atof(line.c_str() + c2 + 1);
        // The first stamp and its wall moment anchor the measurement, so the rate covers only the
        // span between the first and last parsed stamps.
        if (first_t < 0) first_t = t, first_wall = us_since(t0);
        last_t = t, last_wall = us_since(t0);
    }
    ::close(fd);
    const double wall = (last_wall - first_wall) / 1e6;
    // Lag is the wall span times the speed, minus the controller time that passed, clamped at 0.
    // With 2.9 s of wall time at 10x the expected controller time is 29 s; 28.5 s of stamps prints
    // 500 ms behind. With no stamps the wall span is 0 and the rate prints 0.
    std::printf(
        "kqr_sim --speed %g: %.2f s of controller time in %.2f s of wall time = %.2fx "
        "(behind by %.0f ms of controller time)\n",
        speed, last_t - first_t, wall, wall > 0 ? (last_t - first_t) / wall : 0.0,
        std::max(0.0, wall * speed - (last_t - first_t)) * 1000.0);
}

void control_round_trip(int commands) {
    // The process id in the socket name keeps concurrent runs apart.
    const std::string sock = "/tmp/kqr_bench_ctl_" + std::to_string(::getpid());
    Program program({"--quiet", "--control", sock});
    int fd = -1;
    // Up to 100 attempts 20 ms apart, about 2 s, while the program creates its socket.
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", sock.c_str());
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
            ::close(fd);
            fd = -1;
            ::usleep(20000);
        }
    }
    if (fd < 0) {
        std::printf("control channel: cannot connect to %s\n", sock.c_str());
        return;
    }
    std::vector<double> us;
    int bad = 0;
    for (int k = 0; k < commands; ++k) {
        // Even k sends "ambient 25", odd k sends "snapshot".
        const std::string line = k % 2 ? "snapshot\n" : "ambient 25\n";
        const auto t0 = Clock::now();
        if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) break;
        std::string answer;
        char c;
        while (::read(fd, &c, 1) == 1 && c != '\n') answer += c;
        // The time covers the answer up to its newline. An end of file instead ends the answer
        // early, and it is then counted bad unless it starts with "ok".
        us.push_back(us_since(t0));
        if (answer.rfind("ok", 0) != 0) ++bad;
    }
    ::close(fd);
    std::sort(us.begin(), us.end());
    if (us.empty()) return;
    // Percentiles are taken by index into the sorted samples: for 500 samples the median is
    // us[250] and p99 is us[495].
    std::printf("control channel round trip         n=%zu  median %7.1f us  p99 %8.1f us  bad %d\n",
                us.size(), us[us.size() / 2], us[us.size() * 99 / 100], bad);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::atoi(argv[1]) : 2000;
    // With SIGPIPE ignored, a write to a closed pty or socket returns an error instead of killing
    // the bench.
    std::signal(SIGPIPE, SIG_IGN);
    std::printf("kqr_sim benchmark (%s)\n", KQR_SIM_BINARY);
    latency("54-register read, 1 node, idle", {"--quiet"}, requests);
    latency(
        "54-register read, 4 nodes, 10x",
        {"--quiet", "--speed", "10", "--node", "1", "--node", "2", "--node", "3", "--node", "4"},
        requests);
    plant_throughput(1, 600.0);
    plant_throughput(4, 300.0);
    program_speed(10.0, 3.0);
    control_round_trip(500);
    return 0;
}
