/*
 * Reads the MQTT bridge's settings from environment variables, checks them, and holds the text
 * rules for broker URLs, topics and the "[ID ]LINE" payloads. from_environment fills every field
 * first and returns unchecked while the URL is empty; otherwise it throws std::invalid_argument at
 * the first bad setting. parse_broker_url, topic_levels_ok and read_password_file serve those
 * checks. split_request and reply_payload are the two halves of one exchange: the id taken off a
 * request is put back in front of its reply.
 */
#include "mqtt_settings.h"

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace kelm {

namespace {

// An unset variable and one set to "" both give empty text, so callers cannot tell them apart.
std::string env_text(const char* name) {
    const char* text = std::getenv(name);
    return text ? text : "";
}

unsigned short port_number(std::string_view text, std::string_view url) {
    // Only one to five ASCII digits pass, checked before std::stoul, so signs, blanks or "0x"
    // never reach it and it cannot throw its own exceptions; "65536" passes here and fails the
    // range test below.
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != text.npos)
        throw std::invalid_argument("KELM_MQTT_URL has no valid port: " + std::string(url));
    unsigned long value = std::stoul(std::string(text));
    if (value == 0 || value > 65535)
        throw std::invalid_argument("KELM_MQTT_URL has no valid port: " + std::string(url));
    return static_cast<unsigned short>(value);
}

std::string host_name() {
    char name[256] = {};
    // The length given is one less than the zeroed buffer, so a truncated name still ends in NUL;
    // a failure or an empty name gives "localhost".
    if (::gethostname(name, sizeof name - 1) != 0 || !*name) return "localhost";
    return name;
}

}  // namespace

BrokerAddress parse_broker_url(std::string_view url) {
    BrokerAddress address;
    std::string_view rest;
    // rfind at position 0 is a prefix test.
    if (url.rfind("mqtt://", 0) == 0) {
        rest = url.substr(7);
    } else if (url.rfind("mqtts://", 0) == 0) {
        address.tls = true;
        rest = url.substr(8);
    } else {
        throw std::invalid_argument("KELM_MQTT_URL must begin with mqtt:// or mqtts://: " +
                                    std::string(url));
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    if (rest.find_first_of("/?#@ ") != rest.npos)
        throw std::invalid_argument(
            "KELM_MQTT_URL takes a host and a port only (user and password have their own "
            "settings): " +
            std::string(url));
    std::string_view port_text;
    // A bracketed IPv6 host is kept without its brackets: "[::1]:1884" gives host "::1" and port
    // text "1884".
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == rest.npos)
            throw std::invalid_argument("KELM_MQTT_URL has an unclosed [: " + std::string(url));
        address.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ':')
            throw std::invalid_argument("KELM_MQTT_URL: text after ]: " + std::string(url));
        if (!rest.empty()) port_text = rest.substr(1);
        // For "[::1]:" the port text would be empty and take the default; ":" makes port_number
        // refuse it instead.
        if (rest.size() == 1) port_text = ":";  // a colon with no port after it
    } else {
        // The first colon ends the host, so an unbracketed "::1" leaves an empty host, refused
        // below, and "a:b:c" gives port text "b:c", refused by port_number.
        auto colon = rest.find(':');
        address.host = std::string(rest.substr(0, colon));
        if (colon != rest.npos) port_text = rest.substr(colon + 1);
        if (colon != rest.npos && port_text.empty()) port_text = ":";
    }
    if (address.host.empty())
        throw std::invalid_argument("KELM_MQTT_URL names no host: " + std::string(url));
    address.port = port_text.empty() ? (address.tls ? 8883 : 1883) : port_number(port_text, url);
    return address;
}

bool topic_levels_ok(std::string_view text, bool single) {
    if (text.empty()) return false;
    // The view is given its length so the NUL is in the set; a plain literal would end before it.
    if (text.find_first_of(std::string_view("+#\0", 3)) != text.npos) return false;
    if (single) return text.find('/') == text.npos;
    // With several levels, a leading or trailing "/" or a "//" would make an empty level:
    // "lab/kelm" passes, "lab//kelm" does not.
    if (text.front() == '/' || text.back() == '/') return false;
    return text.find("//") == text.npos;
}

MqttSettings MqttSettings::from_environment() {
    MqttSettings s;
    s.url = env_text("KELM_MQTT_URL");
    s.ca_file = env_text("KELM_MQTT_CA");
    s.user = env_text("KELM_MQTT_USER");
    s.password_file = env_text("KELM_MQTT_PASSWORD_FILE");
    // An empty KELM_MQTT_PREFIX keeps "kelm".
    if (auto prefix = env_text("KELM_MQTT_PREFIX"); !prefix.empty()) s.prefix = prefix;
    s.host_id = env_text("KELM_HOST_ID");
    if (s.host_id.empty()) s.host_id = host_name();
    // While the bridge is off nothing below is checked, so a bad prefix or CA setting goes
    // unreported.
    if (!s.enabled()) return s;
    BrokerAddress address = parse_broker_url(s.url);
    if (!s.ca_file.empty() && !address.tls)
        throw std::invalid_argument("KELM_MQTT_CA is for an mqtts:// broker");
    if (!topic_levels_ok(s.prefix, false))
        throw std::invalid_argument(
            "KELM_MQTT_PREFIX must be topic levels without +, # or empty levels");
    if (!topic_levels_ok(s.host_id, true))
        throw std::invalid_argument("KELM_HOST_ID must be one topic level (no /, + or #)");
    if (!s.password_file.empty() && s.user.empty())
        throw std::invalid_argument("KELM_MQTT_PASSWORD_FILE needs KELM_MQTT_USER");
    // Read here only so an unreadable file throws now; the text is not kept.
    if (!s.password_file.empty()) read_password_file(s.password_file);  // readable now
    return s;
}

// For prefix "kelm", host "lab1" and leaf "status" this gives "kelm/lab1/status"; the leaf is not
// checked.
std::string MqttSettings::topic(std::string_view leaf) const {
    std::string topic = prefix;
    topic += '/';
    topic += host_id;
    topic += '/';
    topic += leaf;
    return topic;
}

BridgeRequest split_request(std::string_view payload) {
    while (!payload.empty() && (payload.back() == '\n' || payload.back() == '\r'))
        payload.remove_suffix(1);
    BridgeRequest request;
    auto blank = payload.find(' ');
    auto paren = payload.find('(');
    // The first word is the id only if the blank is past the start and before any "(": "7 Get(1,
    // 2)" gives id "7" and line "Get(1, 2)"; in "Get(1, 2)" the blank follows "(" so there is no
    // id, and " x" keeps its leading blank.
    if (blank != payload.npos && blank > 0 && (paren == payload.npos || blank < paren)) {
        request.correlation = std::string(payload.substr(0, blank));
        payload.remove_prefix(blank + 1);
    }
    request.line = std::string(payload);
    return request;
}

std::string reply_payload(const std::string& correlation, const std::string& reply) {
    // Without an id the reply goes alone, with no leading blank.
    if (correlation.empty()) return reply;
    return correlation + " " + reply;
}

std::string read_password_file(const std::string& path) {
    std::ifstream file(path);
    if (!file) throw std::invalid_argument("KELM_MQTT_PASSWORD_FILE cannot be read: " + path);
    std::string password;
    // An empty file yields an empty password without throwing.
    std::getline(file, password);
    // Drops the carriage return of a CRLF line end.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
}

}  // namespace kelm
