// The floor under kelm_manager's CPU per module reply: a relay with no logic
// that makes the same system calls per reply (receive the client's line, write
// the command to the pty, read the module's line, send the reply) on a bare
// level-triggered epoll loop. Started in kelm_manager's place through
// KELM_LOAD_MANAGER, it answers only "KXR-<node>:GetFWVersion()", the read of
// kelm_service_load --cpu, from the controller listed at position <node>.
// Like the service it leaves 2 ms between two commands to a module, on one
// timerfd set to the earliest waiting command.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "port_listing.h"

namespace {

struct Module {
    int fd = -1;
    std::string node;         // two hex digits
    std::string pending;      // bytes read, no line feed yet
    std::deque<int> waiting;  // clients whose command was sent, oldest first
    std::deque<int> queued;   // clients whose command waits for the pause
    std::chrono::steady_clock::time_point next_send;
};

using Clock = std::chrono::steady_clock;
// KELM_RELAY_PAUSE_MS=0 takes the pause away, to show what it costs.
const std::chrono::milliseconds kPause{
    std::getenv("KELM_RELAY_PAUSE_MS") ? std::atoi(std::getenv("KELM_RELAY_PAUSE_MS")) : 2};

void send_command(Module& module, int client) {
    std::string command = ":(" + module.node + "0400020001)\r\n";
    ssize_t written = ::write(module.fd, command.data(), command.size());
    if (written == static_cast<ssize_t>(command.size())) module.waiting.push_back(client);
    module.next_send = Clock::now() + kPause;
}

// Sends what the pause held back and sets the timer for the earliest still held.
void send_due(std::vector<Module>& modules, int timer) {
    auto now = Clock::now();
    Clock::time_point earliest = Clock::time_point::max();
    for (auto& module : modules) {
        if (!module.queued.empty() && module.next_send <= now) {
            send_command(module, module.queued.front());
            module.queued.pop_front();
        }
        if (!module.queued.empty()) earliest = std::min(earliest, module.next_send);
    }
    if (earliest == Clock::time_point::max()) return;
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(earliest - now);
    itimerspec spec{};
    spec.it_value.tv_sec = wait.count() / 1000000000;
    spec.it_value.tv_nsec = std::max<long>(1, wait.count() % 1000000000);
    ::timerfd_settime(timer, 0, &spec, nullptr);
}

struct Client {
    std::string pending;
};

int open_port(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return -1;
    termios tio{};
    ::tcgetattr(fd, &tio);
    ::cfmakeraw(&tio);
    ::tcsetattr(fd, TCSANOW, &tio);
    return fd;
}

int listen_on(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0)
        return -1;
    return fd;
}

void watch(int epoll, int fd) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
}

// "KXR-0D:GetFWVersion()" -> the module at position 0x0D.
Module* module_of(const std::string& line, std::vector<Module>& modules) {
    auto colon = line.find(':');
    if (line.rfind("KXR-", 0) != 0 || colon == std::string::npos) return nullptr;
    unsigned long node = std::strtoul(line.substr(4, colon - 4).c_str(), nullptr, 16);
    return node >= 1 && node <= modules.size() ? &modules[node - 1] : nullptr;
}

}  // namespace

int main() {
    const char* home = std::getenv("KELM_HOME");
    const char* port = std::getenv("KELM_PORT");
    if (!home || !port) {
        std::fprintf(stderr, "KELM_HOME and KELM_PORT are needed\n");
        return 2;
    }
    std::vector<Module> modules;
    std::map<int, Module*> module_by_fd;
    const char* listed = std::getenv("KELM_SERIAL_PORTS");
    for (const auto& port : kelm::parse_port_list(listed ? listed : "")) {
        char node[3];
        std::snprintf(node, sizeof node, "%02X", static_cast<unsigned>(modules.size() + 1));
        modules.push_back(Module{open_port(port.device), node, {}, {}, {}, {}});
    }
    int epoll = ::epoll_create1(0);
    for (auto& module : modules) {
        if (module.fd < 0) return 1;
        module_by_fd[module.fd] = &module;
        watch(epoll, module.fd);
    }
    int listener = listen_on(std::atoi(port));
    if (listener < 0) return 1;
    watch(epoll, listener);
    int timer = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
    watch(epoll, timer);
    std::filesystem::path log = std::filesystem::path(home) / "Zarnix" / "KXR";
    std::filesystem::create_directories(log);
    // The lines by which the service's log shows that it serves its modules.
    std::ofstream(log / "log.txt")
        << "Serving on 127.0.0.1:" << port << "\nDiscovery started.\nDiscovery ended.\n";

    std::map<int, Client> clients;
    epoll_event events[128];
    char chunk[4096];
    for (;;) {
        int n = ::epoll_wait(epoll, events, 128, -1);
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == listener) {
                int client = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
                if (client < 0) continue;
                int one = 1;
                ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                clients[client];
                watch(epoll, client);
                continue;
            }
            ssize_t got = ::read(fd, chunk, sizeof chunk);
            if (fd == timer) {
                send_due(modules, timer);
                continue;
            }
            if (auto found = module_by_fd.find(fd); found != module_by_fd.end()) {
                Module& module = *found->second;
                if (got > 0) module.pending.append(chunk, static_cast<std::size_t>(got));
                for (auto end = module.pending.find('\n'); end != std::string::npos;
                     end = module.pending.find('\n')) {
                    // ":(0D04022604)\r\n" -> "KXR-0D:GetFWVersion(E00,0426)\n"
                    std::string line = module.pending.substr(0, end);
                    module.pending.erase(0, end + 1);
                    if (module.waiting.empty() || line.size() < 12) continue;
                    std::string reply =
                        "KXR-" + module.node + ":GetFWVersion(E00," + line.substr(8, 4) + ")\n";
                    ::send(module.waiting.front(), reply.data(), reply.size(), MSG_NOSIGNAL);
                    module.waiting.pop_front();
                }
                continue;
            }
            Client& client = clients[fd];
            if (got <= 0) {
                ::close(fd);
                clients.erase(fd);
                for (auto& module : modules) {
                    std::erase(module.waiting, fd);
                    std::erase(module.queued, fd);
                }
                continue;
            }
            client.pending.append(chunk, static_cast<std::size_t>(got));
            for (auto end = client.pending.find('\n'); end != std::string::npos;
                 end = client.pending.find('\n')) {
                std::string line = client.pending.substr(0, end);
                client.pending.erase(0, end + 1);
                Module* module = module_of(line, modules);
                if (!module) continue;
                if (module->queued.empty() && module->next_send <= Clock::now()) {
                    send_command(*module, fd);
                } else {
                    module->queued.push_back(fd);
                    send_due(modules, timer);
                }
            }
        }
    }
}
