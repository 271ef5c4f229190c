/*
 * Builds the service settings from the struct's defaults, replacing each with its environment
 * variable when that is set. A malformed or out-of-range number throws an exception instead of
 * falling back to the default.
 */
#include "settings.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace kelm {

namespace {

// An unset or empty variable gives the fallback. strtoll skips leading blanks, but trailing text
// ("12ms") or text with no digits leaves *end on a non-zero byte, which throws.
long long env_number(const char* name, long long fallback, long long lowest, long long highest) {
    const char* text = std::getenv(name);
    if (!text || !*text) return fallback;
    char* end = nullptr;
    long long value = std::strtoll(text, &end, 10);
    // Values beyond long long are clamped by strtoll to its limits, so they fail the range test as
    // well.
    if (*end != '\0' || value < lowest || value > highest)
        throw std::invalid_argument(std::string(name) + " must be an integer between " +
                                    std::to_string(lowest) + " and " + std::to_string(highest));
    return value;
}

}  // namespace

Settings Settings::from_environment() {
    Settings s;
    s.port = static_cast<unsigned short>(env_number("KELM_PORT", s.port, 0, 65535));
    // Home is looked up in order: KELM_HOME, then HOME, then the working directory.
    if (const char* home = std::getenv("KELM_HOME"); home && *home)
        s.home = home;
    else if (const char* user_home = std::getenv("HOME"); user_home && *user_home)
        s.home = user_home;
    else
        s.home = ".";
    s.exchange_limit = std::chrono::milliseconds(
        env_number("KELM_EXCHANGE_TIMEOUT_MS", s.exchange_limit.count(), 1, 600000));
    s.move_limit = std::chrono::milliseconds(
        env_number("KELM_MOVE_TIMEOUT_MS", s.move_limit.count(), 1, 3600000));
    // Unlike the other time limits, this window may be 0.
    s.late_answer_window = std::chrono::milliseconds(
        env_number("KELM_LATE_ANSWER_MS", s.late_answer_window.count(), 0, 3600000));
    s.rx_prune_age = std::chrono::seconds(
        env_number("KELM_RX_PRUNE_SECONDS", s.rx_prune_age.count(), 1, 86400 * 365));
    s.rx_max_lines = static_cast<std::size_t>(
        env_number("KELM_RX_MAX_LINES", static_cast<long long>(s.rx_max_lines), 1, 100000000));
    s.bus_enumeration_limit = std::chrono::milliseconds(
        env_number("KELM_BUS_ENUMERATION_MS", s.bus_enumeration_limit.count(), 1, 3600000));
    s.bus_enumeration_lines = static_cast<std::size_t>(
        env_number("KELM_BUS_ENUMERATION_LINES", static_cast<long long>(s.bus_enumeration_lines), 1,
                   100000000));
    s.client_queue_max = static_cast<std::size_t>(env_number(
        "KELM_CLIENT_QUEUE_MAX", static_cast<long long>(s.client_queue_max), 1, 100000000));
    s.client_requests_max = static_cast<std::size_t>(env_number(
        "KELM_CLIENT_REQUESTS_MAX", static_cast<long long>(s.client_requests_max), 1, 1000000));
    // Set in whole mebibytes: the default 64 MiB is shifted down to 64 as the fallback, and a
    // setting of 128 becomes 128 << 20 = 134217728 bytes.
    s.flow_memory_cap =
        static_cast<std::size_t>(env_number(
            "KELM_FLOW_MEMORY_MB", static_cast<long long>(s.flow_memory_cap >> 20), 1, 65536))
        << 20;
    if (const char* level = std::getenv("KELM_LOG_LEVEL"); level && *level) s.log_level = level;
    s.mqtt = MqttSettings::from_environment();
    return s;
}

// With home "/srv" this gives "/srv/Zarnix/KXR"; the path is only joined here, not created.
std::string Settings::log_folder() const {
    return (std::filesystem::path(home) / "Zarnix" / "KXR").string();
}

}  // namespace kelm
