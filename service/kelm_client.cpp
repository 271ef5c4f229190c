// kelm_client: a line client for kelm_manager, for people and scripts without nc.
//
//   kelm_client [--port N] [--timeout S] [--push] [REQUEST...]
//
// It sends the requests (from the command line, else each line of standard
// input) and ends when every request has its reply, printing the replies; the
// lines a module pushes meanwhile are skipped, or printed with --push. It waits
// up to --timeout seconds (default: the longest limit a request gives, else the
// service's 180 s, and a little more for the reply to travel). Exit 0 when
// every reply is E00, 1 when one is not or did not come, 2 on a usage error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kelm_utils.h"
#include "kqr_version.h"
#include "text.h"

namespace {

using namespace kelm;
using Clock = std::chrono::steady_clock;

constexpr const char* kUsage =
    "usage: kelm_client [--port N] [--timeout S] [--push] [REQUEST...]\n";
constexpr const char* kHelp =
    "\n"
    "Sends requests to kelm_manager (from the command line, else one a line from standard\n"
    "input), prints the replies and ends when every request has its reply.\n"
    "\n"
    "  --port N      the service's TCP port on 127.0.0.1 (default KELM_PORT, else 58288)\n"
    "  --timeout S   wait at most S seconds (default: the requests' own limits, else 180)\n"
    "  --push        print the lines modules push meanwhile (skipped by default)\n"
    "  --version     print the version\n"
    "\n"
    "Exit codes: 0 every reply E00, 1 a reply not E00 or missing, 2 usage error.\n";
constexpr int kTravelSeconds = 5;  // beyond a request's limit, for its E03 to arrive

struct Options {
    int port = 58288;
    std::optional<double> timeout;
    bool push = false;
    std::vector<std::string> requests;
};

struct UsageError {
    std::string text;
};

long whole(const std::string& text, long low, long high, const char* option) {
    char* end = nullptr;
    const long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < low || value > high)
        throw UsageError{std::string(option) + " takes a whole number from " + std::to_string(low) +
                         " to " + std::to_string(high) + ", not '" + text + "'"};
    return value;
}

Options read_options(int argc, char** argv) {
    Options options;
    if (const char* env = std::getenv("KELM_PORT"))
        options.port = static_cast<int>(whole(env, 1, 65535, "KELM_PORT"));
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) throw UsageError{word + " needs a value"};
            return argv[++i];
        };
        if (word == "--port") {
            options.port = static_cast<int>(whole(value(), 1, 65535, "--port"));
        } else if (word == "--timeout") {
            const std::string text = value();
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0' || !(seconds > 0) || seconds > 86400)
                throw UsageError{"--timeout takes seconds (up to 86400), not '" + text + "'"};
            options.timeout = seconds;
        } else if (word == "--push") {
            options.push = true;
        } else if (word == "--help" || word == "-h") {
            std::fputs(kUsage, stdout);
            std::fputs(kHelp, stdout);
            std::exit(0);
        } else if (word == "--version") {
            std::printf("kelm_client %s\n", kToolsetVersion);
            std::exit(0);
        } else if (word.rfind("--", 0) == 0) {
            throw UsageError{"unknown option " + word};  // never sent as a request
        } else {
            options.requests.push_back(word);
        }
    }
    return options;
}

// A request sent and the start of the line that answers it.
struct Pending {
    std::string request;
    std::string head;  // the reply's start; a module id matches in any case
    bool module = false;
    long long limit = kDefaultTimeLimitSeconds;
};

Pending pending_for(const std::string& line) {
    const ParsedRequest parsed = parse_request(trim(line));
    Pending p{line, "", false, parsed.timeout.value_or(kDefaultTimeLimitSeconds)};
    switch (parsed.kind) {
        case ParsedRequest::Kind::Scan:
            p.head = "{";
            break;
        case ParsedRequest::Kind::Version:
            p.head = "GetMWVersion(";
            break;
        case ParsedRequest::Kind::Malformed:
            p.head = reply_text(parsed.error_reply);
            break;
        case ParsedRequest::Kind::Module:
            p.head = parsed.client_id + ":" + parsed.function + "(";
            p.module = true;
            break;
    }
    return p;
}

bool answers(const Pending& p, const std::string& line) {
    if (line.size() < p.head.size()) return false;
    if (!p.module) return line.compare(0, p.head.size(), p.head) == 0;
    const std::size_t colon = p.head.find(':');
    return equal_ignoring_case(line.substr(0, colon), p.head.substr(0, colon)) &&
           line.compare(colon, p.head.size() - colon, p.head, colon) == 0;
}

// A module's reply is a success when its status is E00; the service's own
// replies (scan, version) when they are not an error line.
bool succeeded(const Pending& p, const std::string& line) {
    if (!p.module) return p.head == "{" || p.head == "GetMWVersion(";
    return line.compare(p.head.size(), 3, "E00") == 0;
}

bool send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
        return fd;
    std::fprintf(stderr, "kelm_client: cannot connect to 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    if (fd >= 0) ::close(fd);
    return -1;
}

class Session {
  public:
    Session(int fd, const Options& options) : fd_(fd), options_(options) {}

    bool send(const std::string& request) {
        if (trim(request).empty()) return true;  // an empty line would close the connection
        pending_.push_back(pending_for(request));
        longest_ = std::max(longest_, pending_.back().limit);
        return send_all(fd_, request + "\n");
    }

    // Takes what arrived; false when the service closed the connection.
    bool receive() {
        char chunk[65536];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t end; (end = buffer_.find('\n')) != std::string::npos;) {
            take(buffer_.substr(0, end));
            buffer_.erase(0, end + 1);
        }
        return true;
    }

    bool done() const { return pending_.empty(); }
    bool failed() const { return failed_; }
    const std::vector<Pending>& pending() const { return pending_; }
    // When the last reply is due: --timeout, else the longest limit and its travel.
    Clock::time_point due(Clock::time_point from) const {
        const double seconds =
            options_.timeout.value_or(static_cast<double>(longest_ + kTravelSeconds));
        return from + std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }

  private:
    void take(std::string line) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto match = std::find_if(pending_.begin(), pending_.end(),
                                  [&](const Pending& p) { return answers(p, line); });
        if (match == pending_.end()) {
            if (options_.push) std::printf("%s\n", line.c_str());
        } else {
            std::printf("%s\n", line.c_str());
            failed_ = failed_ || !succeeded(*match, line);
            pending_.erase(match);
        }
        std::fflush(stdout);
    }

    int fd_;
    const Options& options_;
    std::vector<Pending> pending_;
    std::string buffer_;
    long long longest_ = 0;
    bool failed_ = false;
};

// Forwards standard input line by line while it is open.
bool forward_input(Session& session, std::string& partial, bool& input_open) {
    char chunk[65536];
    const ssize_t n = ::read(0, chunk, sizeof chunk);
    if (n <= 0) {
        input_open = false;
        return partial.empty() || session.send(partial);
    }
    partial.append(chunk, static_cast<std::size_t>(n));
    for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        if (!session.send(partial.substr(0, end))) return false;
        partial.erase(0, end + 1);
    }
    return true;
}

int run(const Options& options) {
    const int fd = connect_to(options.port);
    if (fd < 0) return 1;
    Session session(fd, options);
    for (const auto& request : options.requests)
        if (!session.send(request)) return 1;
    bool input_open = options.requests.empty();
    std::string partial;
    Clock::time_point sent = Clock::now();
    bool open = true;
    while (open && (input_open || !session.done())) {
        int wait = -1;
        if (!input_open) {
            const auto left = session.due(sent) - Clock::now();
            if (left <= Clock::duration::zero()) break;
            wait = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
        }
        pollfd fds[2] = {{fd, POLLIN, 0}, {0, POLLIN, 0}};
        const int ready = ::poll(fds, input_open ? 2 : 1, wait);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[0].revents) open = session.receive();
        if (input_open && fds[1].revents) {
            if (!forward_input(session, partial, input_open)) break;
            if (!input_open) sent = Clock::now();  // the last request's time runs from here
        }
    }
    ::close(fd);
    for (const Pending& p : session.pending())
        std::fprintf(stderr, "kelm_client: no reply to %s\n", p.request.c_str());
    return session.done() && !session.failed() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        return run(read_options(argc, argv));
    } catch (const UsageError& error) {
        std::fprintf(stderr, "kelm_client: %s\n%s", error.text.c_str(), kUsage);
        return 2;
    }
}
