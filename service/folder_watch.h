#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <string>

namespace kelm {

// Counts the changes inside one folder (inotify), so that a file read from
// it need not be looked at again until something there changed. The event
// loop takes the notices in the order the kernel raised them, so an edit made
// before a client sent its request is counted before that request is read.
// Files reached through a symbolic link are not covered: their edits happen
// elsewhere.
class FolderWatch {
  public:
    // Inactive when the folder is missing or inotify is not available.
    FolderWatch(boost::asio::any_io_executor executor, std::string folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    const std::string& folder() const { return folder_; }
    // False once the folder is gone (removed, moved) or lost notices: every
    // reader must then look at its file itself.
    bool active() const { return active_; }
    // Grows with every change seen in the folder.
    unsigned long long changes() const { return changes_; }

  private:
    void read_next();
    void take(std::size_t length);

    std::string folder_;
    boost::asio::posix::stream_descriptor notices_;
    alignas(8) std::array<char, 4096> buffer_{};
    bool active_ = false;
    unsigned long long changes_ = 0;
};

}  // namespace kelm
