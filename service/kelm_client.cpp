// kelm_client: a line client for kelm_manager, for people without nc.
//
//   kelm_client [--port N] [--wait S] [REQUEST...]
//
// With requests on the command line it sends them, prints every line that
// comes back and ends after S seconds (default 1) without a new line. Without
// requests it forwards standard input line by line and prints the replies and
// pushed lines as they arrive, until either side closes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

bool send_all(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int port = 58288;
    if (const char* env = std::getenv("KELM_PORT")) port = std::atoi(env);
    double wait_seconds = 1.0;
    std::vector<std::string> requests;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            port = std::atoi(argv[++i]);
        } else if (a == "--wait" && i + 1 < argc) {
            wait_seconds = std::atof(argv[++i]);
        } else if (a == "--help" || a == "-h") {
            std::puts("usage: kelm_client [--port N] [--wait S] [REQUEST...]");
            return 0;
        } else {
            requests.push_back(a);
        }
    }
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::fprintf(stderr, "kelm_client: cannot connect to 127.0.0.1:%d: %s\n", port,
                     std::strerror(errno));
        return 1;
    }
    for (const auto& request : requests)
        if (!send_all(fd, request + "\n")) return 1;

    bool interactive = requests.empty();
    bool input_open = interactive;
    std::string from_stdin;
    char chunk[65536];
    while (true) {
        pollfd fds[2] = {{fd, POLLIN, 0}, {0, static_cast<short>(input_open ? POLLIN : 0), 0}};
        int timeout = interactive ? -1 : static_cast<int>(wait_seconds * 1000);
        int ready = ::poll(fds, input_open ? 2 : 1, timeout);
        if (ready == 0) break;  // quiet for the wait time
        if (ready < 0) return 1;
        if (fds[0].revents) {
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            std::fwrite(chunk, 1, static_cast<std::size_t>(n), stdout);
            std::fflush(stdout);
        }
        if (input_open && fds[1].revents) {
            ssize_t n = ::read(0, chunk, sizeof chunk);
            if (n <= 0) {
                input_open = false;
                interactive = false;  // end of input: collect what still comes, then end
                continue;
            }
            if (!send_all(fd, std::string(chunk, static_cast<std::size_t>(n)))) break;
        }
    }
    ::close(fd);
    return 0;
}
