/*
 * Connects to a Unix stream socket at a given path, retrying while the peer has not created it
 * yet, then exchanges newline-terminated text lines over it. connected() tells whether any attempt
 * succeeded, and ask() should only be used after that.
 */
#pragma once

// A client of a simulator program's control socket (--control PATH): one
// command line out, one answer line back.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace kqr::sim::test {

class ControlSocket {
  public:
    explicit ControlSocket(const std::string& path) {
        // Up to 100 attempts 20 ms apart, about two seconds in all. A fresh socket is made for
        // each try and the failed one is closed.
        for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            // snprintf cuts a path that is too long to fit sun_path, always leaving a terminating
            // NUL.
            std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
                fd_ = fd;
            } else {
                ::close(fd);
                ::usleep(20000);
            }
        }
    }
    ~ControlSocket() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool connected() const { return fd_ >= 0; }
    std::string ask(const std::string& line) {
        const std::string out = line + "\n";
        // A short write gives an empty answer. Reading one byte at a time stops at the newline, so
        // nothing after this answer is consumed. End of file or an error ends the answer early,
        // and the newline itself is never included.
        if (::write(fd_, out.data(), out.size()) != static_cast<ssize_t>(out.size())) return {};
        std::string answer;
        char c;
        while (::read(fd_, &c, 1) == 1 && c != '\n') answer += c;
        return answer;
    }

  private:
    int fd_ = -1;
};

}  // namespace kqr::sim::test
