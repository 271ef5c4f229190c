#pragma once

// The service on a lab's message bus: modules, push lines and requests through
// an MQTT broker, beside the TCP line protocol.
//
// Contract: the bridge lives on the service's one event loop. The broker
// connection is libmosquitto's socket watched by asio (no thread of the
// library's); nothing waits on the broker: the host is resolved with
// getaddrinfo_a, the connection opens without blocking, and a broker that is
// down or goes away is tried again with backoff (1 s doubling to 30 s).
// Requests go through KelmService::serve, the TCP clients' supervisor and
// limits; at most client_requests_max of them run at once, more wait in turn
// (up to client_queue_max; a module request beyond is answered E08 at once).
//
// Topics under PREFIX/HOST/: status (retained "online", "offline" on a clean
// stop and as the last will), modules (retained ScanForDevices text, again
// when modules come or go), MODULE/push (QoS 0), request and reply (QoS 1;
// "[ID ]LINE" both ways).

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <string>

#include "mqtt_settings.h"

struct mosquitto;
struct mosquitto_message;
struct gaicb;

namespace spdlog {
class logger;
}

namespace kelm {

class KelmService;

class MqttBridge {
  public:
    // requests_max: requests running at once; waiting_max: requests waiting
    // for their turn, beyond which a module request is answered E08 at once.
    MqttBridge(boost::asio::io_context& io, KelmService& service, MqttSettings settings,
               std::size_t requests_max, std::size_t waiting_max);
    ~MqttBridge();
    MqttBridge(const MqttBridge&) = delete;
    MqttBridge& operator=(const MqttBridge&) = delete;

    void start();
    // "offline", then a clean disconnect, given up to a second to leave.
    void stop();

  private:
    struct Lookup;
    void resolve();
    void poll_lookup();
    void open_connection(const std::string& address);
    void watch_socket();
    void arm_read();
    void arm_write();
    void tick();
    void lost(const std::string& why);
    void retry_later();
    void forget_socket();
    // After each call into the library: a loss its callbacks reported.
    bool check(int code, const char* step);
    // While connecting: a socket refused or closed is a loss (socket_fault).
    bool connect_failed();

    void connected(int code);
    void disconnected(int code);
    void message(const mosquitto_message& message);
    void start_waiting();
    void publish(const std::string& topic, const std::string& payload, int qos, bool retain);
    void publish_modules(bool always);
    // A reply, or kept for the broker's return.
    void publish_reply(const std::string& correlation, const std::string& reply);

    boost::asio::io_context& io_;
    KelmService& service_;
    MqttSettings settings_;
    BrokerAddress broker_;
    std::size_t requests_max_;
    std::size_t waiting_max_;
    std::shared_ptr<spdlog::logger> log_;
    mosquitto* client_ = nullptr;

    std::unique_ptr<Lookup> lookup_;
    std::unique_ptr<boost::asio::posix::stream_descriptor> socket_;
    boost::asio::steady_timer timer_;  // the lookup's polls, then the retry
    boost::asio::steady_timer tick_;   // keepalive, modules and the connect bound, each second
    std::chrono::steady_clock::time_point connecting_since_;
    std::string pending_loss_;  // said by a callback, acted on after the library's call
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool reading_ = false;
    bool writing_ = false;
    bool online_ = false;
    bool stopped_ = false;
    std::chrono::seconds backoff_{1};
    std::uint64_t generation_ = 0;  // a connection's waits end with it

    std::string modules_shape_;  // as last published
    std::size_t running_ = 0;
    std::deque<std::pair<std::string, std::string>> waiting_;  // (id, line)
    // Replies made while the broker was away, sent once it is back.
    std::deque<std::string> unsent_replies_;
};

}  // namespace kelm
