#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "mqtt_settings.h"

namespace kelm {

constexpr const char* kVersion = "0.8.9";
constexpr unsigned short kServicePort = 58288;

// The service's fixed values, each overridable from the environment so that
// tests running side by side do not collide (see docs/service.md).
struct Settings {
    unsigned short port = kServicePort;              // KELM_PORT
    std::string home;                                // KELM_HOME, else HOME
    std::chrono::milliseconds exchange_limit{3000};  // KELM_EXCHANGE_TIMEOUT_MS
    // How long a module may take to answer a line that moves hardware.
    std::chrono::milliseconds move_limit{180000};  // KELM_MOVE_TIMEOUT_MS
    // How long after its bound a lost line's answer may still come (and is dropped).
    std::chrono::milliseconds late_answer_window{30000};  // KELM_LATE_ANSWER_MS
    std::chrono::seconds rx_prune_age{180};               // KELM_RX_PRUNE_SECONDS
    std::size_t rx_max_lines = 10000;                     // KELM_RX_MAX_LINES
    // Bound of the enumeration of one bus: its time and the lines it reads
    // (a device that keeps talking must not hold discovery).
    std::chrono::milliseconds bus_enumeration_limit{10000};  // KELM_BUS_ENUMERATION_MS
    std::size_t bus_enumeration_lines = 1000;                // KELM_BUS_ENUMERATION_LINES
    std::size_t client_queue_max = 10000;                    // KELM_CLIENT_QUEUE_MAX
    std::size_t client_requests_max = 1000;                  // KELM_CLIENT_REQUESTS_MAX
    std::size_t flow_memory_cap = std::size_t{64} << 20;     // KELM_FLOW_MEMORY_MB
    // The lowest level logged: debug (every line to and from a device), info,
    // warning or error; checked where logging is set up.
    std::string log_level = "debug";  // KELM_LOG_LEVEL
    MqttSettings mqtt;                // KELM_MQTT_*, KELM_HOST_ID (mqtt_bridge.h)

    static Settings from_environment();
    // "<home>/Zarnix/KXR"
    std::string log_folder() const;
};

}  // namespace kelm
