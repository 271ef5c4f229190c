#pragma once

// The MQTT bridge's settings and the rules of its topics and payloads, kept
// apart from the connection so that they can be checked on their own.

#include <string>
#include <string_view>

namespace kelm {

// Where the broker is: "mqtt://host[:port]" (1883) or "mqtts://host[:port]"
// (8883, TLS). A host may be a name, an IPv4 address or "[IPv6]".
struct BrokerAddress {
    bool tls = false;
    std::string host;
    unsigned short port = 0;
};

// Throws std::invalid_argument naming what is wrong.
BrokerAddress parse_broker_url(std::string_view url);

struct MqttSettings {
    std::string url;              // KELM_MQTT_URL; the bridge is off while empty
    std::string ca_file;          // KELM_MQTT_CA (mqtts)
    std::string user;             // KELM_MQTT_USER
    std::string password_file;    // KELM_MQTT_PASSWORD_FILE: its first line
    std::string prefix = "kelm";  // KELM_MQTT_PREFIX
    std::string host_id;          // KELM_HOST_ID, else the host name

    bool enabled() const { return !url.empty(); }
    // Read and checked; throws std::invalid_argument naming the setting.
    static MqttSettings from_environment();
    // "PREFIX/HOST/" + leaf
    std::string topic(std::string_view leaf) const;
};

// Whether text can stand as topic levels of its own: no wildcard, no NUL, no
// empty level. `single`: also no "/" (the host id, a module id).
bool topic_levels_ok(std::string_view text, bool single);

// A request payload: the line exactly as a TCP client writes it, optionally
// preceded by a correlation id and a blank. A first word without "(" is the
// id: a request names its function before any blank of its arguments.
struct BridgeRequest {
    std::string correlation;  // empty when none was given
    std::string line;
};
BridgeRequest split_request(std::string_view payload);
// The reply payload: the reply line, after the request's id and a blank.
std::string reply_payload(const std::string& correlation, const std::string& reply);

// The first line of a password file (no line end); throws when unreadable.
std::string read_password_file(const std::string& path);

}  // namespace kelm
