/*
 * Sends one datagram holding the given state to the socket named in NOTIFY_SOCKET, opening and
 * closing a fresh socket on each call.
 */
#include "systemd_notify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace kelm {

bool notify_service_manager(const std::string& state, std::string& problem) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || !*name) return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(name);
    // The name must fit with one byte to spare, so the zero byte that ends a path stays inside
    // sun_path.
    if ((name[0] != '/' && name[0] != '@') || length >= sizeof address.sun_path) {
        problem = "NOTIFY_SOCKET is no socket path";
        return false;
    }
    std::memcpy(address.sun_path, name, length);
    // An abstract name is not ended by a zero byte: its length counts.
    if (name[0] == '@') address.sun_path[0] = '\0';
    // A path's length counts its terminating zero, which is already there from
    // value-initialisation; an abstract name counts only its own bytes.
    const auto address_length =
        static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (name[0] == '/'));
    int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        problem = std::strerror(errno);
        return false;
    }
    // A short send counts as a failure; MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    const bool sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                               reinterpret_cast<const sockaddr*>(&address),
                               address_length) == static_cast<ssize_t>(state.size());
    if (!sent) problem = std::strerror(errno);
    ::close(fd);
    return sent;
}

}  // namespace kelm
