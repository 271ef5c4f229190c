#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kqr {

// Writes log text to files on a thread of its own, so a slow or stuck disk
// never holds up sampling. Text that cannot be written is kept (up to a
// bound per file) and written with the next text for that file; each new
// trouble is reported once.
class LogWriter {
  public:
    static constexpr std::size_t kDefaultBound = 32u << 20;

    explicit LogWriter(std::size_t bound_per_file = kDefaultBound);
    ~LogWriter();  // writes what it can, then ends the thread
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // A new file (an existing one is replaced) starting with text.
    void create(const std::string& path, std::string text);
    void append(const std::string& path, std::string text);
    // Waits until everything handed over so far has been tried.
    void flush();
    // Reports not yet taken, oldest first.
    std::vector<std::string> take_problems();
    std::size_t pending_bytes() const;

  private:
    struct Job {
        std::string path;
        std::string text;
        bool create;
    };
    struct Target {
        std::string text;  // not yet written
        bool truncate = false;
        bool failing = false;
        bool dropping = false;
    };
    void run();
    void take(Job& job);
    void write(const std::string& path, Target& target, std::vector<std::string>& problems);
    void bound(const std::string& path, Target& target, std::vector<std::string>& problems);

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<Job> jobs_;
    std::map<std::string, Target> targets_;  // the writer thread's own
    std::vector<std::string> problems_;
    std::size_t pending_ = 0;
    bool busy_ = false;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace kqr
