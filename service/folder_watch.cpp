#include "folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <cstring>

namespace kelm {

FolderWatch::FolderWatch(std::string folder) : folder_(std::move(folder)) {
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd_, folder_.c_str(), kChanges) < 0) stop();
}

FolderWatch::~FolderWatch() {
    stop();
}

void FolderWatch::stop() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

unsigned long long FolderWatch::changes() {
    if (!read_by_loop_) read_notices();
    return changes_;
}

void FolderWatch::read_notices() {
    alignas(inotify_event) char buffer[4096];
    while (fd_ >= 0) {
        ssize_t length = ::read(fd_, buffer, sizeof buffer);
        if (length < 0 && errno == EINTR) continue;
        if (length < 0 && errno == EAGAIN) break;
        if (length <= 0) {  // the descriptor failed: no longer to be trusted
            ++changes_;
            stop();
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= length;) {
            inotify_event event;
            std::memcpy(&event, buffer + at, sizeof event);
            at += static_cast<ssize_t>(sizeof event + event.len);
            ++changes_;
            // Lost notices or a folder that is no longer where it was: the
            // count can no longer vouch for anything.
            if (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) stop();
        }
    }
}

boost::asio::awaitable<void> read_notices_in_loop(FolderWatch& watch) {
    if (!watch.active()) co_return;
    // A descriptor of its own: the watch closes its one when it stops.
    int own = ::dup(watch.fd_);
    if (own < 0) co_return;
    boost::asio::posix::stream_descriptor notices(co_await boost::asio::this_coro::executor, own);
    watch.read_notices();
    watch.read_by_loop_ = true;
    // However the task ends, changes() reads again.
    struct Release {
        FolderWatch& watch;
        ~Release() { watch.read_by_loop_ = false; }
    } release{watch};
    while (watch.active()) {
        auto [ec] = co_await notices.async_wait(boost::asio::posix::descriptor_base::wait_read,
                                                boost::asio::as_tuple(boost::asio::use_awaitable));
        if (ec) break;
        watch.read_notices();
    }
}

}  // namespace kelm
