#include "folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <cstring>

namespace kelm {

FolderWatch::FolderWatch(boost::asio::any_io_executor executor, std::string folder)
    : folder_(std::move(folder)), notices_(executor) {
    int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0) return;
    constexpr uint32_t kChanges = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                  IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_DELETE_SELF |
                                  IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd, folder_.c_str(), kChanges) < 0) {
        ::close(fd);
        return;
    }
    notices_.assign(fd);
    active_ = true;
    read_next();
}

FolderWatch::~FolderWatch() {
    boost::system::error_code ignored;
    notices_.close(ignored);
}

void FolderWatch::read_next() {
    notices_.async_read_some(boost::asio::buffer(buffer_),
                             [this](const boost::system::error_code& ec, std::size_t length) {
                                 if (ec == boost::asio::error::operation_aborted) return;
                                 if (ec) {
                                     active_ = false;
                                     ++changes_;
                                     return;
                                 }
                                 take(length);
                                 if (active_) read_next();
                             });
}

void FolderWatch::take(std::size_t length) {
    for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
        inotify_event event;
        std::memcpy(&event, buffer_.data() + at, sizeof event);
        at += sizeof event + event.len;
        ++changes_;
        // Lost notices or a folder that is no longer where it was: the count
        // can no longer vouch for anything.
        if (event.mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))
            active_ = false;
    }
}

}  // namespace kelm
