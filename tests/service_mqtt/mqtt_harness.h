#pragma once

// A mosquitto broker of a test's own and an MQTT client that keeps what it
// receives, for the bridge's tests and figures.

#include <mosquitto.h>

#include <condition_variable>
#include <mutex>

#include "../service/e2e_harness.h"

namespace kelm::e2e {

inline constexpr const char* kMosquitto = "/usr/sbin/mosquitto";

// A broker of its own on a free loopback port, started again on the same port
// when asked. extra_config: further lines of mosquitto.conf.
class Broker {
  public:
    Broker(const fs::path& dir, const std::string& extra_config = "allow_anonymous true\n")
        : dir_(dir), port_(free_port()) {
        fs::create_directories(dir);
        std::ofstream(dir / "mosquitto.conf")
            << "listener " << port_ << " 127.0.0.1\npersistence false\nset_tcp_nodelay true\n"
            << extra_config;
        start();
    }
    void start() {
        process_ = std::make_unique<Process>(
            std::vector<std::string>{kMosquitto, "-c", (dir_ / "mosquitto.conf").string()},
            std::map<std::string, std::string>{}, dir_ / "broker.out", dir_ / "broker.err");
        ready_ = wait_for([&] { return accepts(); }, 5000ms);
    }
    void stop() { process_.reset(); }
    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    std::string url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

  private:
    bool accepts() const {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        ::close(fd);
        return ok;
    }
    fs::path dir_;
    unsigned short port_;
    std::unique_ptr<Process> process_;
    bool ready_ = false;
};

// A CA and a broker certificate for localhost and 127.0.0.1, made with the
// openssl program in `dir` (ca.crt, server.crt, server.key); false when it failed.
inline bool make_certificates(const fs::path& dir, const std::string& ca_name = "ca") {
    fs::create_directories(dir);
    const std::string d = dir.string() + "/";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string commands[] = {
        "openssl req -x509" + key + " -keyout " + d + ca_name + ".key -out " + d + ca_name +
            ".crt -days 2 -subj /CN=kelm-test-" + ca_name,
        "openssl req" + key + " -keyout " + d + "server.key -out " + d +
            "server.csr -subj /CN=localhost",
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > " + d + "san.ext",
        "openssl x509 -req -in " + d + "server.csr -CA " + d + ca_name + ".crt -CAkey " + d +
            ca_name + ".key -CAcreateserial -out " + d + "server.crt -days 2 -extfile " + d +
            "san.ext",
    };
    for (const auto& command : commands)
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) return false;
    // The broker reads its key after it has left root for its own user.
    fs::permissions(dir / "server.key",
                    fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    return true;
}

struct Message {
    std::string topic;
    std::string payload;
    bool retained = false;
};

// A test's own MQTT client (the library's thread), keeping every message of
// the topics it subscribed to.
class Watcher {
  public:
    // ca_file: the broker speaks TLS, its certificate signed by this CA.
    explicit Watcher(unsigned short port, const std::string& topics = "kelm/#",
                     const std::string& ca_file = "") {
        client_ = ::mosquitto_new(nullptr, true, this);
        ::mosquitto_int_option(client_, MOSQ_OPT_TCP_NODELAY, 1);
        ::mosquitto_message_callback_set(client_,
                                         [](mosquitto*, void* self, const mosquitto_message* m) {
                                             static_cast<Watcher*>(self)->keep(*m);
                                         });
        ::mosquitto_connect_callback_set(client_, [](mosquitto* client, void* self, int rc) {
            auto* watcher = static_cast<Watcher*>(self);
            if (rc == 0) ::mosquitto_subscribe(client, nullptr, watcher->topics_.c_str(), 1);
        });
        topics_ = topics;
        if (!ca_file.empty())
            ::mosquitto_tls_set(client_, ca_file.c_str(), nullptr, nullptr, nullptr, nullptr);
        // Over TLS by name: the library checks the certificate's DNS name only.
        const char* host = ca_file.empty() ? "127.0.0.1" : "localhost";
        connected_ = ::mosquitto_connect(client_, host, port, 30) == MOSQ_ERR_SUCCESS;
        ::mosquitto_loop_start(client_);
    }
    ~Watcher() {
        ::mosquitto_disconnect(client_);
        ::mosquitto_loop_stop(client_, false);
        ::mosquitto_destroy(client_);
    }
    bool connected() const { return connected_; }
    void publish(const std::string& topic, const std::string& payload) {
        ::mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                            payload.data(), 1, false);
    }
    // The first message from `from` on (an index into all kept) that matches.
    std::optional<Message> wait(const std::function<bool(const Message&)>& match,
                                std::size_t from = 0, std::chrono::milliseconds limit = 8000ms) {
        std::unique_lock lock(mutex_);
        std::optional<Message> found;
        changed_.wait_for(lock, limit, [&] {
            for (std::size_t i = from; i < messages_.size(); ++i)
                if (match(messages_[i])) {
                    found = messages_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<Message> wait_topic(const std::string& topic, const std::string& payload,
                                      std::size_t from = 0,
                                      std::chrono::milliseconds limit = 8000ms) {
        return wait([&](const Message& m) { return m.topic == topic && m.payload == payload; },
                    from, limit);
    }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }
    std::vector<Message> all() {
        std::lock_guard lock(mutex_);
        return messages_;
    }

  private:
    void keep(const mosquitto_message& m) {
        std::lock_guard lock(mutex_);
        messages_.push_back({m.topic,
                             std::string(static_cast<const char*>(m.payload),
                                         static_cast<std::size_t>(m.payloadlen)),
                             m.retain});
        changed_.notify_all();
    }
    mosquitto* client_;
    std::string topics_;
    bool connected_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Message> messages_;
};

}  // namespace kelm::e2e
