#pragma once

// A file made on a thread of its own, written beside its name and renamed into
// place when complete: the window goes on while a long export is written, and
// a cancelled or failed export leaves nothing under the name.

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "link/side_file.h"

namespace kqr {

// What an export's body reports and is asked while it writes.
class ExportProgress {
  public:
    void set(long done, long total) {
        permille_ = total > 0 ? static_cast<int>(done * 1000 / total) : 0;
    }
    bool cancelled() const { return cancelled_; }

  private:
    friend class FileExport;
    std::atomic<int> permille_{0};
    std::atomic<bool> cancelled_{false};
};

class FileExport {
  public:
    // Writes the file's text; false when it stopped (a failed write, a cancel).
    using Body = std::function<bool(SideFile& file, ExportProgress& progress)>;
    enum class Outcome { None, Written, Failed, Cancelled };

    FileExport() = default;
    ~FileExport();  // cancels a running export and waits for it
    FileExport(const FileExport&) = delete;
    FileExport& operator=(const FileExport&) = delete;

    // Starts writing path; false (nothing started) while an export runs.
    bool start(std::string path, Body body);
    // True from start until the outcome was taken.
    bool busy() const { return thread_.joinable(); }
    // True once the body has ended.
    bool ended() const { return ended_; }
    int permille() const { return progress_.permille_; }
    void cancel() { progress_.cancelled_ = true; }
    // Waits for the export to end, then gives its outcome once (None when none ran).
    Outcome take_outcome();
    const std::string& path() const { return path_; }
    // Why a failed export failed, for the message.
    const std::string& problem() const { return problem_; }

  private:
    void run(Body body);

    std::string path_;
    std::string problem_;
    ExportProgress progress_;
    std::atomic<bool> ended_{false};
    Outcome outcome_ = Outcome::None;
    std::thread thread_;
};

}  // namespace kqr
