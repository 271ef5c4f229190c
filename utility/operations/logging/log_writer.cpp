/*
 * Callers queue create and append jobs under one mutex. A single writer thread swaps the whole
 * queue out and folds each job into a per-path target. Then, with the lock released, it tries
 * every target that still holds text. A target's flags make each failure and each dropping report
 * once, until a write succeeds. At each batch's end the reports and the pending count go back
 * under the lock, and flush waiters wake once the queue is empty.
 */
#include "utility/operations/logging/log_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <utility>

#include "utility/operations/format_text.h"

namespace kqr {

namespace {

std::string reason_text(int error) {
    return error == 0 ? "unknown error" : std::strerror(error);
}

// Full disk or, where the platform defines EDQUOT, an exceeded quota: both get the message about
// space rather than the generic one.
bool disk_full(int error) {
    return error == ENOSPC
#ifdef EDQUOT
           || error == EDQUOT
#endif
        ;
}

}  // namespace

LogWriter::LogWriter(std::size_t bound_per_file) : bound_(bound_per_file) {
    thread_ = std::thread([this] { run(); });
}

// stop_ is set under the lock so the writer's wait cannot miss it; the writer still takes every
// queued job before it leaves its loop.
LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

void LogWriter::create(const std::string& path, std::string text) {
    {
        std::lock_guard lock(mutex_);
        pending_ += text.size();
        jobs_.push_back({path, std::move(text), true});
    }
    wake_.notify_all();
}

void LogWriter::append(const std::string& path, std::string text) {
    // Empty text is dropped here, unlike in create, where even empty text still replaces the file.
    if (text.empty()) return;
    {
        std::lock_guard lock(mutex_);
        pending_ += text.size();
        jobs_.push_back({path, std::move(text), false});
    }
    wake_.notify_all();
}

void LogWriter::flush() {
    std::unique_lock lock(mutex_);
    // Waits for a moment when the queue is empty and no batch is in hand; jobs others queue
    // meanwhile push that moment later.
    idle_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

std::vector<std::string> LogWriter::take_problems() {
    std::lock_guard lock(mutex_);
    return std::exchange(problems_, {});
}

std::size_t LogWriter::pending_bytes() const {
    std::lock_guard lock(mutex_);
    return pending_;
}

void LogWriter::run() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
        if (jobs_.empty()) break;  // stopping, and everything was tried
        // The whole queue is taken in one exchange, so callers can queue more while this batch is
        // written outside the lock.
        std::deque<Job> jobs = std::exchange(jobs_, {});
        busy_ = true;
        lock.unlock();

        std::vector<std::string> problems;
        for (Job& job : jobs) take(job);
        // Every target with text left is tried again: a file that came back
        // (a share remounted, space freed) gets its backlog in one go.
        std::size_t left = 0;
        for (auto it = targets_.begin(); it != targets_.end();) {
            write(it->first, it->second, problems);
            bound(it->first, it->second, problems);
            left += it->second.text.size();
            // Only targets whose text was all written leave the map; one with text left keeps its
            // flags, so its trouble is not reported again.
            it = it->second.text.empty() ? targets_.erase(it) : std::next(it);
        }

        lock.lock();
        busy_ = false;
        for (const Job& job : jobs_) left += job.text.size();
        // Set rather than decreased: left counts held target text plus jobs queued during the
        // batch, which create and append already added.
        pending_ = left;
        for (std::string& p : problems) problems_.push_back(std::move(p));
        if (jobs_.empty()) idle_.notify_all();
    }
}

void LogWriter::take(Job& job) {
    Target& t = targets_[job.path];
    if (job.create) {
        t.text = std::move(job.text);
        t.truncate = true;
    } else {
        t.text += job.text;
    }
}

void LogWriter::write(const std::string& path, Target& t, std::vector<std::string>& problems) {
    if (t.text.empty()) return;
    errno = 0;
    // A target still waiting to replace its file opens with wb, so a failed create is retried as a
    // whole replacement; others append. errno is cleared first so a failed fopen that sets nothing
    // becomes EIO below.
    std::FILE* file = std::fopen(path.c_str(), t.truncate ? "wb" : "ab");
    int error = errno;
    long before = 0;
    if (file) {
        std::fseek(file, 0, SEEK_END);
        // The size before writing: the old end for ab, 0 for wb. Only the first error of write,
        // flush and close is kept.
        before = std::ftell(file);
        error = 0;
        if (std::fwrite(t.text.data(), 1, t.text.size(), file) != t.text.size()) error = errno;
        if (std::fflush(file) != 0 && error == 0) error = errno;
        if (std::fclose(file) != 0 && error == 0) error = errno;
        if (error != 0) {
            // No half line stays behind: the file goes back to where it was.
            std::error_code ignored;
            std::filesystem::resize_file(path, static_cast<std::uintmax_t>(std::max(0L, before)),
                                         ignored);
        }
    } else if (error == 0) {
        error = EIO;
    }
    if (error == 0) {
        t.text.clear();
        t.truncate = false;
        t.failing = false;
        t.dropping = false;
        return;
    }
    // A target already failing stays silent until a successful write clears the flag.
    if (t.failing) return;
    t.failing = true;
    if (disk_full(error))
        problems.push_back(format_text(
            "The disk is full: %s cannot grow. Logging goes on; the lines are kept in memory and "
            "written when there is space again.",
            path.c_str()));
    else
        problems.push_back(format_text(
            "Can't write the log file %s (%s). Logging goes on; the lines are kept in memory and "
            "written when the file can be written again.",
            path.c_str(), reason_text(error).c_str()));
}

void LogWriter::bound(const std::string& path, Target& t, std::vector<std::string>& problems) {
    if (t.text.size() <= bound_) return;
    // Searching for a newline from size - bound_ - 1 and keeping what follows leaves at most
    // bound_ bytes, starting at a line. Example: bound 10, 25 bytes, newline at 17: cut 18, 7
    // bytes kept; with no newline everything goes.
    std::size_t cut = t.text.find('\n', t.text.size() - bound_ - 1);
    cut = cut == std::string::npos ? t.text.size() : cut + 1;
    t.text.erase(0, cut);
    if (t.dropping) return;
    t.dropping = true;
    problems.push_back(format_text(
        "%s could not be written for too long: the oldest lines waiting for it are being dropped. "
        "The samples are still in the page's history.",
        path.c_str()));
}

}  // namespace kqr
