/*
 * Connects the service to an MQTT broker through libmosquitto, driven from the asio loop. It looks
 * up the host name with getaddrinfo_a, polled by a timer, connects asynchronously and wraps the
 * library's socket in a stream_descriptor whose readiness runs mosquitto_loop_read or
 * mosquitto_loop_write; a one-second tick handles keepalive and the connect bound. Library
 * callbacks only record a reason in pending_loss_, which check() turns into lost() after the
 * library call returns; lost() drops the socket and retries after a doubling backoff. Requests
 * from the request topic wait in waiting_ and run through service_.serve, at most requests_max_ at
 * a time; replies are published on the reply topic or held while offline. Deferred handlers hold
 * weak_ptr copies of alive_ and do nothing once the bridge is gone.
 */
#include "mqtt_bridge.h"

#include <arpa/inet.h>
#include <mosquitto.h>
#include <netdb.h>
#include <poll.h>
#include <spdlog/logger.h>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <cstring>

#include "ZarnixLib/Module.h"
#include "kelm_manager.h"
#include "kelm_utils.h"
#include "logging.h"

namespace kelm {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

constexpr int kKeepAliveSeconds = 30;
constexpr auto kConnectBound = 10s;
constexpr auto kLongestBackoff = 30s;
// While offline, at most this many replies are held; beyond it the oldest is dropped.
constexpr std::size_t kUnsentRepliesMax = 10000;

bool is_numeric_host(const std::string& host) {
    // An in6_addr is large enough for either address family.
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

// What ended a connection the library still takes for one in progress: a
// refused or reset socket, or one the broker closed. The library, in the
// midst of a TLS handshake, reports success on such a socket, which would
// then wake the loop at once forever.
std::string socket_fault(int fd) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error != 0)
        return std::strerror(error);
    pollfd state{fd, POLLIN, 0};
    // A zero-timeout poll; POLLHUP and POLLERR are reported even though only POLLIN is asked for.
    if (::poll(&state, 1, 0) == 1 && (state.revents & (POLLHUP | POLLERR)))
        return "connection refused or closed";
    return {};
}

}  // namespace

// A host name looked up beside the loop (glibc's getaddrinfo_a), polled by a
// timer: a slow name server does not hold the service.
struct MqttBridge::Lookup {
    // Kept here so that ar_name points at a string that lives as long as the request.
    std::string host;
    addrinfo hints{};
    gaicb request{};
    // The heap-allocated Lookup keeps request at one address while glibc works on it.
    gaicb* list[1] = {&request};
};

MqttBridge::MqttBridge(asio::io_context& io, KelmService& service, MqttSettings settings,
                       std::size_t requests_max, std::size_t waiting_max)
    : io_(io),
      service_(service),
      settings_(std::move(settings)),
      broker_(parse_broker_url(settings_.url)),
      requests_max_(requests_max),
      waiting_max_(waiting_max),
      log_(unit_logger("mqtt_bridge")),
      timer_(io),
      tick_(io) {
    ::mosquitto_lib_init();
    // A clean session: requests published while the service was away are not
    // run later, when nobody may expect them any more.
    client_ = ::mosquitto_new(("kelm-" + settings_.host_id).c_str(), true, this);
    if (!client_) throw std::runtime_error("cannot make an MQTT client");
    ::mosquitto_int_option(client_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    // A reply is one small packet: sent at once, not held for the peer's
    // delayed acknowledgement (40 ms each way otherwise).
    ::mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
    ::mosquitto_connect_callback_set(client_, [](mosquitto*, void* self, int code) {
        // Captureless lambdas convert to C function pointers; self is the this passed to
        // mosquitto_new.
        static_cast<MqttBridge*>(self)->connected(code);
    });
    ::mosquitto_disconnect_callback_set(client_, [](mosquitto*, void* self, int code) {
        static_cast<MqttBridge*>(self)->disconnected(code);
    });
    ::mosquitto_message_callback_set(client_,
                                     [](mosquitto*, void* self, const mosquitto_message* m) {
                                         static_cast<MqttBridge*>(self)->message(*m);
                                     });
    const std::string status = settings_.topic("status");
    ::mosquitto_will_set(client_, status.c_str(), 7, "offline", 1, true);
    if (broker_.tls) {
        // Without a CA file, the system certificate folder is used.
        const char* ca = settings_.ca_file.empty() ? nullptr : settings_.ca_file.c_str();
        int rc = ::mosquitto_tls_set(client_, ca, ca ? nullptr : "/etc/ssl/certs", nullptr, nullptr,
                                     nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            throw std::runtime_error(std::string("MQTT TLS set-up failed: ") +
                                     ::mosquitto_strerror(rc));
    }
}

MqttBridge::~MqttBridge() {
    // Stopping first releases the socket from asio before the library frees the client.
    stop();
    *alive_ = false;
    ::mosquitto_destroy(client_);
    ::mosquitto_lib_cleanup();
}

void MqttBridge::start() {
    log_->info("MQTT bridge to {}:{} as {}", broker_.host, broker_.port, settings_.topic(""));
    std::weak_ptr<bool> alive = alive_;
    service_.on_push = [this, alive](const std::string& module, const std::string& line) {
        // Pushes go out only while online, and only for module names valid as topic levels, at QoS
        // 0 and not retained.
        if (alive.expired() || !online_ || !topic_levels_ok(module, true)) return;
        publish(settings_.topic(module + "/push"), line, 0, false);
    };
    // tick starts the one-second loop; resolve starts the first connection.
    tick();
    resolve();
}

void MqttBridge::resolve() {
    if (stopped_) return;
    // A numeric address needs no lookup.
    if (is_numeric_host(broker_.host)) {
        open_connection(broker_.host);
        return;
    }
    lookup_ = std::make_unique<Lookup>();
    lookup_->host = broker_.host;
    lookup_->hints.ai_socktype = SOCK_STREAM;
    lookup_->request.ar_name = lookup_->host.c_str();
    lookup_->request.ar_request = &lookup_->hints;
    sigevent none{};
    // SIGEV_NONE asks for no notification, since completion is polled.
    none.sigev_notify = SIGEV_NONE;
    if (int rc = ::getaddrinfo_a(GAI_NOWAIT, lookup_->list, 1, &none); rc != 0) {
        lookup_.reset();
        lost(std::string("cannot look up ") + broker_.host + ": " + ::gai_strerror(rc));
        return;
    }
    poll_lookup();
}

void MqttBridge::poll_lookup() {
    int rc = ::gai_error(&lookup_->request);
    // While the lookup runs, it is checked every 20 ms; stop() resets lookup_, which ends this
    // polling.
    if (rc == EAI_INPROGRESS) {
        timer_.expires_after(20ms);
        timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](auto ec) {
            if (!ec && !alive.expired() && lookup_) poll_lookup();
        });
        return;
    }
    std::string address;
    if (rc == 0) {
        char text[NI_MAXHOST] = {};
        // Only the first address found is used.
        const addrinfo* found = lookup_->request.ar_result;
        if (::getnameinfo(found->ai_addr, found->ai_addrlen, text, sizeof text, nullptr, 0,
                          NI_NUMERICHOST) == 0)
            address = text;
        ::freeaddrinfo(lookup_->request.ar_result);
    }
    lookup_.reset();
    // Covers both a failed lookup and an address that could not be printed.
    if (address.empty()) {
        lost("cannot look up " + broker_.host + ": " + ::gai_strerror(rc));
        return;
    }
    // TLS checks the broker's name against its certificate, so it is given
    // the name (looked up again, by then usually answered from the resolver's
    // cache); a plain connection takes the address found.
    open_connection(broker_.tls ? broker_.host : address);
}

void MqttBridge::open_connection(const std::string& address) {
    if (stopped_) return;
    if (!settings_.user.empty()) {
        // Read at each connection: a changed password is taken without a restart.
        std::string password;
        try {
            if (!settings_.password_file.empty())
                password = read_password_file(settings_.password_file);
        } catch (const std::exception& error) {
            lost(error.what());
            return;
        }
        ::mosquitto_username_pw_set(client_, settings_.user.c_str(),
                                    settings_.password_file.empty() ? nullptr : password.c_str());
        std::fill(password.begin(), password.end(), '\0');
    }
    // tick gives up on this attempt when no CONNACK has come within kConnectBound, 10 s.
    connecting_since_ = std::chrono::steady_clock::now();
    int rc = ::mosquitto_connect_async(client_, address.c_str(), broker_.port, kKeepAliveSeconds);
    // MOSQ_ERR_CONN_PENDING is the normal result of an asynchronous connect.
    if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_CONN_PENDING) {
        lost(std::string("cannot connect: ") + ::mosquitto_strerror(rc));
        return;
    }
    watch_socket();
}

void MqttBridge::watch_socket() {
    int fd = ::mosquitto_socket(client_);
    if (fd < 0) {
        lost("no socket");
        return;
    }
    // The new generation makes waits armed on an earlier socket do nothing when they complete.
    ++generation_;
    socket_ = std::make_unique<asio::posix::stream_descriptor>(io_, fd);
    reading_ = writing_ = false;
    arm_read();
    arm_write();
}

bool MqttBridge::check(int code, const char* step) {
    // The first reason wins: a failing return code is recorded only if no callback recorded one
    // during the call.
    if (code != MOSQ_ERR_SUCCESS && pending_loss_.empty())
        pending_loss_ = std::string(step) + ": " + ::mosquitto_strerror(code);
    if (pending_loss_.empty()) return true;
    std::string why = std::move(pending_loss_);
    pending_loss_.clear();
    lost(why);
    return false;
}

bool MqttBridge::connect_failed() {
    // Only connections still waiting for CONNACK are checked this way.
    if (online_) return false;
    std::string fault = socket_fault(socket_->native_handle());
    if (fault.empty()) return false;
    lost(fault);
    return true;
}

void MqttBridge::arm_read() {
    if (reading_ || !socket_) return;
    reading_ = true;
    socket_->async_wait(asio::posix::stream_descriptor::wait_read,
                        [this, generation = generation_](boost::system::error_code ec) {
                            if (ec || generation != generation_) return;
                            reading_ = false;
                            if (connect_failed()) return;
                            if (!check(::mosquitto_loop_read(client_, 1), "read")) return;
                            // Reading may leave packets to send, such as acknowledgements, so a
                            // write wait is armed too.
                            arm_read();
                            arm_write();
                        });
}

void MqttBridge::arm_write() {
    // A write wait is armed only while the library has data queued, and re-armed until it has none
    // left.
    if (writing_ || !socket_ || !::mosquitto_want_write(client_)) return;
    writing_ = true;
    socket_->async_wait(asio::posix::stream_descriptor::wait_write,
                        [this, generation = generation_](boost::system::error_code ec) {
                            if (ec || generation != generation_) return;
                            writing_ = false;
                            if (connect_failed()) return;
                            if (!check(::mosquitto_loop_write(client_, 1), "write")) return;
                            arm_write();
                        });
}

void MqttBridge::tick() {
    if (stopped_) return;
    if (socket_) {
        // An attempt with no CONNACK after 10 s counts as lost; otherwise mosquitto_loop_misc
        // sends the keepalive pings and the module list is republished when it changed.
        if (!online_ && std::chrono::steady_clock::now() - connecting_since_ > kConnectBound) {
            lost("no answer from the broker");
        } else if (check(::mosquitto_loop_misc(client_), "keepalive")) {
            if (online_) publish_modules(false);
            arm_write();
        }
    }
    tick_.expires_after(1s);
    tick_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](auto ec) {
        if (!ec && !alive.expired()) tick();
    });
}

void MqttBridge::forget_socket() {
    ++generation_;
    reading_ = writing_ = false;
    if (!socket_) return;
    // The library owns the descriptor (and may have closed it already).
    boost::system::error_code ignored;
    socket_->cancel(ignored);
    // release() gives up the descriptor without closing it.
    socket_->release();
    socket_.reset();
}

void MqttBridge::lost(const std::string& why) {
    const bool was_online = online_;
    online_ = false;
    forget_socket();
    // After stop(), nothing is retried.
    if (stopped_) return;
    if (was_online)
        log_->warn("MQTT connection to {}:{} lost ({}); trying again in {} s", broker_.host,
                   broker_.port, why, backoff_.count());
    else
        log_->warn("MQTT broker {}:{} not reached ({}); trying again in {} s", broker_.host,
                   broker_.port, why, backoff_.count());
    retry_later();
}

void MqttBridge::retry_later() {
    timer_.expires_after(backoff_);
    // From the 1 s set on each connection, the waits run 1, 2, 4, 8 and 16 s, then 30 s each.
    backoff_ = std::min<std::chrono::seconds>(backoff_ * 2, kLongestBackoff);
    timer_.async_wait([this, alive = std::weak_ptr<bool>(alive_)](auto ec) {
        if (!ec && !alive.expired()) resolve();
    });
}

void MqttBridge::connected(int code) {
    if (code != 0) {
        // Runs inside mosquitto_loop_read; the refusal is acted on by check() once that read
        // returns.
        pending_loss_ = std::string("refused: ") + ::mosquitto_connack_string(code);
        return;
    }
    online_ = true;
    backoff_ = 1s;
    log_->info("MQTT connected to {}:{}", broker_.host, broker_.port);
    const std::string requests = settings_.topic("request");
    ::mosquitto_subscribe(client_, nullptr, requests.c_str(), 1);
    // The retained "online" replaces the will's "offline" on the status topic.
    publish(settings_.topic("status"), "online", 1, true);
    publish_modules(true);
    // Held replies go out oldest first, for as long as the connection lasts.
    while (!unsent_replies_.empty() && online_) {
        publish(settings_.topic("reply"), unsent_replies_.front(), 1, false);
        unsent_replies_.pop_front();
    }
}

void MqttBridge::disconnected(int code) {
    // online_ stays until lost() has said which loss this was.
    if (!stopped_ && pending_loss_.empty())
        pending_loss_ = std::string("disconnected: ") + ::mosquitto_strerror(code);
}

void MqttBridge::message(const mosquitto_message& message) {
    // Only the exact request topic is served.
    if (settings_.topic("request") != message.topic) return;
    std::string payload(static_cast<const char*>(message.payload),
                        static_cast<std::size_t>(message.payloadlen));
    BridgeRequest request = split_request(payload);
    // A request must be one non-empty line of valid UTF-8.
    if (request.line.empty() || !is_valid_utf8(request.line) ||
        request.line.find('\n') != std::string::npos) {
        log_->warn("MQTT request dropped: not one line of UTF-8 text");
        return;
    }
    if (waiting_.size() >= waiting_max_) {
        ParsedRequest parsed = parse_request(request.line);
        // With the queue full, only module requests are refused with E08; other kinds are still
        // queued.
        if (parsed.kind == ParsedRequest::Kind::Module) {
            log_->warn("MQTT request {} answered E08: {} requests wait already",
                       escape_control(request.correlation), waiting_.size());
            publish_reply(request.correlation,
                          reply_text(parsed.client_id + ":" + parsed.function + "(E08)"));
            return;
        }
    }
    waiting_.emplace_back(std::move(request.correlation), std::move(request.line));
    start_waiting();
}

void MqttBridge::start_waiting() {
    while (running_ < requests_max_ && !waiting_.empty() && !stopped_) {
        std::string id = std::move(waiting_.front().first);
        std::string line = std::move(waiting_.front().second);
        waiting_.pop_front();
        ++running_;
        std::weak_ptr<bool> alive = alive_;
        // Runs when the request ends: it frees a running slot, publishes the reply and starts the
        // next waiting request from a posted handler.
        auto answered = [this, alive, id](std::string reply) {
            if (alive.expired()) return;
            --running_;
            publish_reply(id, reply);
            // Not from inside the request that just ended.
            asio::post(io_, [this, alive] {
                if (!alive.expired()) start_waiting();
            });
        };
        // The label given to serve is "mqtt <id>", or "mqtt -" without a correlation.
        service_.serve(std::move(line), "mqtt " + (id.empty() ? std::string("-") : id),
                       std::move(answered));
    }
}

void MqttBridge::publish_reply(const std::string& correlation, const std::string& reply) {
    std::string payload = reply_payload(correlation, reply);
    if (online_) {
        publish(settings_.topic("reply"), payload, 1, false);
        return;
    }
    if (unsent_replies_.size() == kUnsentRepliesMax) {
        log_->warn("MQTT reply dropped while the broker is away: {}",
                   escape_control(unsent_replies_.front()));
        unsent_replies_.pop_front();
    }
    unsent_replies_.push_back(std::move(payload));
}

void MqttBridge::publish(const std::string& topic, const std::string& payload, int qos,
                         bool retain) {
    int rc = ::mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                                 payload.data(), qos, retain);
    // Failures at QoS 0 go unlogged.
    if (rc != MOSQ_ERR_SUCCESS && qos > 0)
        log_->warn("MQTT publish to {} failed: {}", topic, ::mosquitto_strerror(rc));
    arm_write();
}

void MqttBridge::publish_modules(bool always) {
    std::string shape = service_.modules_shape();
    // The module list is published only when its shape has changed, unless always is set.
    if (!always && shape == modules_shape_) return;
    modules_shape_ = std::move(shape);
    publish(settings_.topic("modules"), service_.modules_text(), 1, true);
}

void MqttBridge::stop() {
    // A second call does nothing.
    if (stopped_) return;
    stopped_ = true;
    // From here on, the service no longer sends pushes to the bridge.
    service_.on_push = nullptr;
    timer_.cancel();
    tick_.cancel();
    if (lookup_ && ::gai_cancel(&lookup_->request) != EAI_CANCELED)
        (void)lookup_.release();  // still in glibc's hands: left to it
    lookup_.reset();
    // While online, a retained "offline" and a disconnect are queued, then written out for at most
    // one second by blocking polls before the socket is released.
    if (online_) {
        publish(settings_.topic("status"), "offline", 1, true);
        ::mosquitto_disconnect(client_);
        // What is queued leaves within a second, the disconnect last.
        const auto deadline = std::chrono::steady_clock::now() + 1s;
        int fd = ::mosquitto_socket(client_);
        while (fd >= 0 && ::mosquitto_want_write(client_) &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd writable{fd, POLLOUT, 0};
            if (::poll(&writable, 1, 100) < 0) break;
            if (::mosquitto_loop_write(client_, 1) != MOSQ_ERR_SUCCESS) break;
            fd = ::mosquitto_socket(client_);
        }
        online_ = false;
        log_->info("MQTT disconnected");
    }
    forget_socket();
}

}  // namespace kelm
