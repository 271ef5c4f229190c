#pragma once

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
    // Grows with every change seen in the folder (one read that finds the
    // notices, or none, without waiting).
    unsigned long long changes();
    // False once the folder is gone (removed, moved) or notices were lost:
    // every reader must then look at its file itself. Known after changes().
    bool active() const { return fd_ >= 0; }

  private:
    void stop();

    std::string folder_;
    int fd_ = -1;
    unsigned long long changes_ = 0;
};

}  // namespace kelm
