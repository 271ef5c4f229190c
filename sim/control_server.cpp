/*
 * Serves the control commands on a non-blocking local (Unix) stream socket and, when asked, on a
 * terminal's standard input. open() binds and listens, and may put standard input into
 * non-blocking mode. Each poll() accepts waiting clients and drains every client's input until the
 * read would block. It then answers each complete line through execute_, queues the answers and
 * sends what the socket takes. add_poll_fds tells the outer loop which descriptors to wait on. The
 * destructor closes every descriptor, removes the socket file and returns standard input to
 * blocking mode.
 */
#include "sim/control_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>

namespace kqr::sim {

ControlServer::~ControlServer() {
    // O_NONBLOCK belongs to the open file description shared with the shell, so it is cleared
    // again on the way out.
    for (auto& c : clients_) ::close(c.fd);
    if (listen_fd_ >= 0) {
        ::close(listen_fd_);
        ::unlink(path_.c_str());
    }
    if (terminal_) ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) & ~O_NONBLOCK);
}

bool ControlServer::open(const std::string& path, bool read_terminal, std::string* error) {
    sockaddr_un addr{};
    // sun_path needs room for the terminating NUL; addr is zeroed, so copying path.size() bytes
    // leaves it terminated.
    if (path.size() >= sizeof addr.sun_path) {
        if (error) *error = "control socket path too long: " + path;
        return false;
    }
    struct stat st {};
    // lstat does not follow a symbolic link. An old socket is removed so that bind can reuse the
    // path, while any other kind of file is left alone and reported.
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            if (error) *error = path + " exists and is not a socket";
            return false;
        }
        ::unlink(path.c_str());
    }
    // Non-blocking, so that accept4 in poll() returns at once when no client waits; CLOEXEC keeps
    // the socket out of child processes.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size());
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 4) != 0) {
        if (error) *error = "cannot listen on " + path + ": " + std::strerror(errno);
        if (fd >= 0) ::close(fd);
        return false;
    }
    ::chmod(path.c_str(), 0600);  // the bench's own user only
    listen_fd_ = fd;
    path_ = path;
    // Only a real terminal is read, in non-blocking mode, so the read loop in poll() ends at
    // EAGAIN instead of waiting.
    if (read_terminal && ::isatty(0)) {
        terminal_ = true;
        ::fcntl(0, F_SETFL, ::fcntl(0, F_GETFL) | O_NONBLOCK);
    }
    return true;
}

void ControlServer::serve_client(Client& client) {
    std::size_t end;
    // Each complete line is answered; a partial line stays in client.in until its newline arrives
    // in a later poll(). A trailing '\r' from CRLF clients is dropped, and blank lines get no
    // answer.
    while ((end = client.in.find('\n')) != std::string::npos) {
        std::string line = client.in.substr(0, end);
        client.in.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        client.out += execute_(line) + "\n";
    }
}

void ControlServer::add_poll_fds(std::vector<pollfd>& fds) const {
    if (listen_fd_ >= 0) fds.push_back({listen_fd_, POLLIN, 0});
    for (const auto& c : clients_)
        fds.push_back({c.fd, static_cast<short>(POLLIN | (c.out.empty() ? 0 : POLLOUT)), 0});
    if (terminal_) fds.push_back({0, POLLIN, 0});
}

void ControlServer::poll() {
    char buf[1024];
    if (listen_fd_ >= 0) {
        // Accepting runs until no client waits (EAGAIN), so several clients can join in one
        // poll().
        for (int fd;
             (fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;)
            clients_.push_back({fd, {}, {}});
    }
    for (auto it = clients_.begin(); it != clients_.end();) {
        bool closed = false;
        for (;;) {
            // Reading runs until the socket would block: 0 is an orderly close, and any error
            // other than EAGAIN or EWOULDBLOCK also ends the client.
            const ssize_t n = ::read(it->fd, buf, sizeof buf);
            if (n > 0) {
                it->in.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            closed = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
            break;
        }
        if (it->in.size() > 65536) closed = true;  // no line ends: not a control client
        // Lines that did arrive are still answered before a closing client is dropped.
        serve_client(*it);
        while (!it->out.empty()) {
            // MSG_NOSIGNAL turns a vanished peer into an error return instead of SIGPIPE; whatever
            // is not sent stays in out for the next poll().
            const ssize_t w = ::send(it->fd, it->out.data(), it->out.size(), MSG_NOSIGNAL);
            if (w <= 0) break;
            it->out.erase(0, static_cast<std::size_t>(w));
        }
        if (closed) {
            ::close(it->fd);
            // erase returns the next client, so the loop goes on without skipping any.
            it = clients_.erase(it);
        } else {
            ++it;
        }
    }
    if (terminal_) {
        ssize_t n;
        while ((n = ::read(0, buf, sizeof buf)) > 0)
            terminal_in_.append(buf, static_cast<std::size_t>(n));
        std::size_t end;
        while ((end = terminal_in_.find('\n')) != std::string::npos) {
            const std::string line = terminal_in_.substr(0, end);
            terminal_in_.erase(0, end + 1);
            // A trailing '\r' is not stripped here; command_words later treats it as whitespace.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            const std::string answer = execute_(line) + "\n";
            // Answers to the terminal go to standard error: standard output carries the pty path.
            if (::write(2, answer.data(), answer.size()) < 0) break;
        }
    }
}

}  // namespace kqr::sim
