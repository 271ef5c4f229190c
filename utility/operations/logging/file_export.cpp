#include "utility/operations/logging/file_export.h"

#include <exception>
#include <utility>

namespace kqr {

FileExport::~FileExport() {
    cancel();
    take_outcome();
}

bool FileExport::start(std::string path, Body body) {
    if (busy()) return false;
    path_ = std::move(path);
    problem_.clear();
    progress_.permille_ = 0;
    progress_.cancelled_ = false;
    ended_ = false;
    outcome_ = Outcome::None;
    thread_ = std::thread([this, body = std::move(body)]() mutable { run(std::move(body)); });
    return true;
}

void FileExport::run(Body body) {
    // Everything the body throws ends here as a failed export, which the
    // window reports: nothing escapes the thread unseen.
    try {
        SideFile file(path_);
        const bool written = file.is_open() && body(file, progress_) && file.commit();
        // A file that was renamed into place is written, even if the cancel came late.
        outcome_ = written                 ? Outcome::Written
                   : progress_.cancelled() ? Outcome::Cancelled
                                           : Outcome::Failed;
    } catch (const std::exception& error) {
        problem_ = error.what();
        outcome_ = Outcome::Failed;
    } catch (...) {
        problem_ = "unknown error";
        outcome_ = Outcome::Failed;
    }
    ended_ = true;
}

FileExport::Outcome FileExport::take_outcome() {
    if (!thread_.joinable()) return Outcome::None;
    thread_.join();
    return std::exchange(outcome_, Outcome::None);
}

}  // namespace kqr
