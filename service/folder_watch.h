#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace kelm {

// Counts the changes inside one folder (inotify), so that a file read from it
// need not be looked at again until something there changed. The count takes
// every notice the kernel raised so far: an edit is seen by the next check,
// whatever else the event loop has still to do. Files reached through a
// symbolic link are not covered: their edits happen elsewhere.
class FolderWatch {
  public:
    // Inactive when the folder is missing or inotify is not available.
    explicit FolderWatch(std::string folder);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    const std::string& folder() const { return folder_; }
    // Grows with every change seen in the folder: one read that finds the
    // notices, or none, without waiting; none while an event loop reads them.
    unsigned long long changes();
    // Reads the notices raised so far, without waiting.
    void read_notices();
    // False once the folder is gone (removed, moved) or notices were lost:
    // every reader must then look at its file itself. Known after changes().
    bool active() const { return fd_ >= 0; }

  private:
    friend boost::asio::awaitable<void> read_notices_in_loop(FolderWatch& watch);
    void stop();

    std::string folder_;
    int fd_ = -1;
    unsigned long long changes_ = 0;
    bool read_by_loop_ = false;
};

// Reads the watch's notices whenever the event loop sees them raised, so that
// changes() costs a request no read. A notice is still counted before any
// request that arrives after it: the loop takes descriptors in the order they
// became ready, and the one task that reads them runs at once. Ends (and
// changes() reads again) when the watch stops or its descriptor fails.
boost::asio::awaitable<void> read_notices_in_loop(FolderWatch& watch);

}  // namespace kelm
