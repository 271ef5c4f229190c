#include "logging.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace kelm {

namespace fs = std::filesystem;

namespace {

constexpr int kKeptFiles = 7;

std::vector<spdlog::sink_ptr>& shared_sinks() {
    static std::vector<spdlog::sink_ptr> sinks;
    return sinks;
}

spdlog::level::level_enum& shared_level() {
    static spdlog::level::level_enum level = spdlog::level::debug;
    return level;
}

// The syslog priority prefix that the journal reads from a stream line.
const char* journal_prefix(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::critical:
            return "<2>";
        case spdlog::level::err:
            return "<3>";
        case spdlog::level::warn:
            return "<4>";
        case spdlog::level::info:
            return "<6>";
        default:
            return "<7>";
    }
}

std::time_t next_midnight(std::time_t after) {
    std::tm local{};
    localtime_r(&after, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_mday += 1;
    local.tm_isdst = -1;
    return std::mktime(&local);
}

std::string date_text(std::time_t when) {
    std::tm local{};
    localtime_r(&when, &local);
    char buffer[16];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &local);
    return buffer;
}

// "2024-03-05 09:07:03,123 unit: message" and a line feed, as the pattern
// "%Y-%m-%d %H:%M:%S,%e %n: %v" gives, with the date and time made once a
// second: a general pattern costs more than the line it formats.
class LineFormatter : public spdlog::formatter {
  public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        using namespace std::chrono;
        auto since_epoch = msg.time.time_since_epoch();
        auto seconds = duration_cast<std::chrono::seconds>(since_epoch);
        if (seconds != second_) {
            std::time_t whole = seconds.count();
            std::tm local{};
            localtime_r(&whole, &local);
            length_ =
                std::strftime(second_text_, sizeof second_text_, "%Y-%m-%d %H:%M:%S,", &local);
            second_ = seconds;
        }
        auto ms = static_cast<int>(duration_cast<milliseconds>(since_epoch - seconds).count());
        const char digits[4] = {static_cast<char>('0' + ms / 100),
                                static_cast<char>('0' + ms / 10 % 10),
                                static_cast<char>('0' + ms % 10), ' '};
        dest.append(second_text_, second_text_ + length_);
        dest.append(digits, digits + 4);
        dest.append(msg.logger_name.begin(), msg.logger_name.end());
        dest.append(std::string_view(": "));
        dest.append(msg.payload.begin(), msg.payload.end());
        dest.push_back('\n');
    }
    std::unique_ptr<spdlog::formatter> clone() const override {
        return std::make_unique<LineFormatter>();
    }

  private:
    std::chrono::seconds second_{-1};
    char second_text_[32] = {};
    std::size_t length_ = 0;
};

// A log stream's buffer: a write per 64 KiB, not per 4 KiB. Lines still reach
// the file within a second (flush_every) and at once from info up (flush_on).
constexpr std::size_t kLogBuffer = 64 * 1024;

// Writes each line, formatted once, to one file and, when asked, to standard
// output (without a flush per line; a terminal still sees each line at once,
// as stdio line-buffers it). The file is renamed to "<file>.<date>" when a
// message comes after the midnight that ends its day.
class LogSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    LogSink(std::string path, bool console, bool journal)
        : path_(std::move(path)),
          console_(console),
          journal_(journal),
          file_(buffered_file(buffer_.get())) {
        std::time_t start = std::time(nullptr);
        std::error_code ec;
        if (fs::exists(path_, ec)) {
            // A file left from an earlier day turns over at the first message.
            auto written = fs::last_write_time(path_, ec);
            if (!ec) {
                auto system = std::chrono::file_clock::to_sys(written);
                start = std::chrono::system_clock::to_time_t(system);
            }
        }
        rotate_at_ = next_midnight(start);
        file_.open(path_, false);
    }

  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        std::time_t now = std::chrono::system_clock::to_time_t(msg.time);
        if (now >= rotate_at_) rotate(now);
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        if (console_) {
            if (journal_) std::fputs(journal_prefix(msg.level), stdout);
            std::fwrite(formatted.data(), 1, formatted.size(), stdout);
        }
        file_.write(formatted);
    }
    void flush_() override {
        if (console_) std::fflush(stdout);
        file_.flush();
    }

  private:
    // stdio sizes a buffer it allocates itself by the file system's block.
    static spdlog::file_event_handlers buffered_file(char* buffer) {
        spdlog::file_event_handlers handlers;
        handlers.after_open = [buffer](const spdlog::filename_t&, std::FILE* file) {
            std::setvbuf(file, buffer, _IOFBF, kLogBuffer);
        };
        return handlers;
    }

    void rotate(std::time_t now) {
        file_.close();
        std::string rotated = path_ + "." + date_text(rotate_at_ - 1);
        std::error_code ec;
        fs::rename(path_, rotated, ec);
        file_.open(path_, true);
        prune_rotated_logs(path_, kKeptFiles);
        rotate_at_ = next_midnight(now);
    }

    std::string path_;
    bool console_;
    bool journal_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(kLogBuffer);
    spdlog::details::file_helper file_;
    std::time_t rotate_at_;
};

}  // namespace

void prune_rotated_logs(const std::string& base, int keep) {
    fs::path base_path(base);
    std::regex pattern(std::regex_replace(base_path.filename().string(),
                                          std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                       R"(\.\d{4}-\d{2}-\d{2})");
    std::vector<fs::path> rotated;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(base_path.parent_path(), ec))
        if (std::regex_match(entry.path().filename().string(), pattern))
            rotated.push_back(entry.path());
    std::sort(rotated.begin(), rotated.end());
    for (std::size_t i = 0; i + keep < rotated.size(); ++i) fs::remove(rotated[i], ec);
}

std::unique_ptr<spdlog::formatter> line_formatter() {
    return std::make_unique<LineFormatter>();
}

spdlog::level::level_enum log_level(const std::string& name) {
    if (name == "debug") return spdlog::level::debug;
    if (name == "info") return spdlog::level::info;
    if (name == "warning") return spdlog::level::warn;
    if (name == "error") return spdlog::level::err;
    throw std::invalid_argument("KELM_LOG_LEVEL must be debug, info, warning or error");
}

bool stdout_is_journal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat out {};
    if (!stream || ::fstat(::fileno(stdout), &out) != 0) return false;
    unsigned long long device = 0, inode = 0;
    if (std::sscanf(stream, "%llu:%llu", &device, &inode) != 2) return false;
    return device == out.st_dev && inode == out.st_ino;
}

void setup_logging(const std::string& log_file, bool console, const std::string& level) {
    shared_level() = log_level(level);
    auto& sinks = shared_sinks();
    sinks.clear();
    // Standard output into a file or pipe (a service's journal): a write per
    // buffer, once, before anything was written to it.
    static char stdout_buffer[kLogBuffer];
    static bool stdout_buffered = false;
    if (console && !stdout_buffered && !::isatty(::fileno(stdout))) {
        std::setvbuf(stdout, stdout_buffer, _IOFBF, kLogBuffer);
        stdout_buffered = true;
    }
    sinks.push_back(std::make_shared<LogSink>(log_file, console, console && stdout_is_journal()));
    for (auto& sink : sinks) sink->set_formatter(line_formatter());
    spdlog::drop_all();
    auto main = unit_logger("kelm_manager");
    spdlog::set_default_logger(main);
    for (const char* unit : {"kelm_utils", "KQR", "Module", "error_codes"}) unit_logger(unit);
    // Debug lines (device and client traffic) are flushed in batches: a
    // write per line would cost more than the request itself.
    spdlog::flush_every(std::chrono::seconds(1));
}

std::shared_ptr<spdlog::logger> unit_logger(const std::string& unit) {
    if (auto existing = spdlog::get(unit)) return existing;
    auto logger =
        std::make_shared<spdlog::logger>(unit, shared_sinks().begin(), shared_sinks().end());
    logger->set_level(shared_level());
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kelm
