#include "logging.h"

#include <spdlog/details/file_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <regex>
#include <vector>

namespace kelm {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPattern = "%Y-%m-%d %H:%M:%S,%e %n: %v";
constexpr int kKeptFiles = 7;

std::vector<spdlog::sink_ptr>& shared_sinks() {
    static std::vector<spdlog::sink_ptr> sinks;
    return sinks;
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

// Writes to one file and renames it to "<file>.<date>" when a message comes
// after the midnight that ends its day.
class MidnightFileSink : public spdlog::sinks::base_sink<std::mutex> {
  public:
    explicit MidnightFileSink(std::string path) : path_(std::move(path)) {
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
        file_.write(formatted);
    }
    void flush_() override { file_.flush(); }

  private:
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
    spdlog::details::file_helper file_;
    std::time_t rotate_at_;
};

// Standard output without a flush per line (spdlog's own sink flushes every
// line); a terminal still sees each line at once, as stdio line-buffers it.
class ConsoleSink : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::fwrite(formatted.data(), 1, formatted.size(), stdout);
    }
    void flush_() override { std::fflush(stdout); }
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

void setup_logging(const std::string& log_file, bool console) {
    auto& sinks = shared_sinks();
    sinks.clear();
    if (console) sinks.push_back(std::make_shared<ConsoleSink>());
    sinks.push_back(std::make_shared<MidnightFileSink>(log_file));
    for (auto& sink : sinks)
        sink->set_formatter(std::make_unique<spdlog::pattern_formatter>(kPattern));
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
    logger->set_level(spdlog::level::debug);
    logger->flush_on(spdlog::level::info);
    spdlog::register_logger(logger);
    return logger;
}

}  // namespace kelm
