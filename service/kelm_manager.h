#pragma once

// The service core: module registry and discovery, the per-module receive and
// transmit tasks, the client server with its reply writers and the request
// supervisor.

#include <spdlog/logger.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ZarnixLib/Module.h"
#include "ZarnixLib/line_queue.h"
#include "kelm_utils.h"
#include "port_listing.h"
#include "replug.h"
#include "scan_json.h"
#include "settings.h"

namespace kelm {

namespace asio = boost::asio;

// The receive and transmit tasks of one port speak for one driver: the port's
// own, or once its bus is enumerated, the board that owns the bus.
struct PortTasks {
    std::shared_ptr<ZarnixSerialComm> speaker;
};

struct ModuleEntry {
    std::string id;
    std::shared_ptr<ZarnixSerialComm> driver;
};

// A line for a client. A module's push line goes to every client and is
// logged once, where it came in, not again by each client's writer.
struct ClientLine {
    std::string text;
    bool logged = false;
};

// One client connection: its socket, its bounded reply queue and the state
// that decides when it closes.
struct ClientConnection {
    ClientConnection(asio::ip::tcp::socket s, std::size_t max_replies)
        : socket(std::move(s)),
          queue(socket.get_executor(), max_replies),
          request_done(socket.get_executor()) {}
    asio::ip::tcp::socket socket;
    LineQueue<ClientLine> queue;
    std::string peer;
    bool open = true;
    bool reading = true;
    std::size_t in_flight = 0;  // requests started and not yet answered
    // Cancels each running request (their replies would have no reader).
    std::map<std::uint64_t, std::function<void()>> running;
    asio::steady_timer request_done;  // wakes a reader held at the in-flight bound
    // A client of another transport (the MQTT bridge) has no socket: each
    // reply goes to this at once instead of the queue.
    std::function<void(std::string)> sink;
};

// A module request under supervision and the one reply it owes its client.
struct ClientRequest {
    ClientRequest(ParsedRequest p, std::shared_ptr<ClientConnection> c)
        : parsed(std::move(p)), client(std::move(c)) {}
    // What ended the work before it replied: its time limit or a cancel.
    enum class Ending { none, limit, cancel };

    ParsedRequest parsed;
    std::shared_ptr<ClientConnection> client;
    bool answered = false;
    Ending ending = Ending::none;  // the first one counts
    bool work_done = false;
    bool stopped = false;                 // the ending reached the work
    asio::cancellation_signal stop_work;  // bound to the request's task
};

class KelmService {
  public:
    KelmService(asio::io_context& io, Settings settings, std::unique_ptr<PortLister> ports,
                SerialOpener opener, FlowLoader* flows = nullptr);
    ~KelmService();

    // Logs "Service running ...", opens the listener and runs the main
    // routine until the service stops. Returns 0, or 1 when the listener
    // could not be opened (said on stderr; no module is opened then) or the
    // main routine failed.
    int run();
    // The stop sequence: close ports, cancel tasks, clear the registries.
    void stop();

    const std::vector<ModuleEntry>& modules_list() const { return modules_list_; }

    // What a bridge to another transport uses (mqtt_bridge.h).
    // The ScanForDevices text, without counting a scan.
    std::string modules_text();
    // The same without the scan counter: it changes only when modules come,
    // go, connect or lose their port.
    std::string modules_shape();
    // Serves one request line as a TCP client's, under the same supervisor and
    // limits; its one reply goes to `reply`. `peer` names the client in the log.
    void serve(std::string line, std::string peer, std::function<void(std::string)> reply);
    // Each line a module pushes, with the module's id, as it goes to TCP clients.
    std::function<void(const std::string& module_id, const std::string& line)> on_push;

  private:
    asio::awaitable<void> main_routine(asio::ip::tcp::acceptor acceptor);
    // The first look over the listed ports, one port after the other, then a
    // look every second for ports plugged in since and for lost modules back.
    asio::awaitable<void> watch_ports();
    // One look: lost modules whose port is listed again are reopened, and
    // each listed port no module holds and not looked at before is
    // discovered (awaited in turn on the first look, else each in a task of
    // its own, so that a silent port does not hold a module plugged in after it).
    asio::awaitable<void> look_at_ports(bool first);
    // One port: its model by its USB ids, its driver and tasks, and the
    // module or the boards of its bus registered; the port is closed again
    // when nothing answers. Clients are served meanwhile.
    asio::awaitable<void> discover_port(PortInfo port);
    bool port_taken(const PortInfo& port) const;
    // A bus of node-addressed boards behind one port (bus_enumeration.cpp).
    // Each returns whether it registered a module; `counter` is the port's
    // discovery counter, the id of a module that gives no node of its own.
    asio::awaitable<bool> enumerate_bus(std::shared_ptr<ZarnixSerialComm> probe, PortInfo port,
                                        std::shared_ptr<PortTasks> tasks, int counter);
    asio::awaitable<bool> identify_single_module(std::shared_ptr<ZarnixSerialComm> driver,
                                                 PortInfo port, int counter);
    bool id_taken(const std::string& id) const;
    // "KXR-" and the counter in hex, or the next counter whose id is free.
    std::string counter_id(int counter) const;
    void register_module(const std::shared_ptr<ZarnixSerialComm>& driver, const std::string& id,
                         const PortInfo& port);
    std::shared_ptr<PortTasks> start_port_tasks(const std::shared_ptr<ZarnixSerialComm>& driver);
    // The port's tasks speak for `driver` and its channel answers by its rules.
    void speak_for(PortTasks& tasks, const std::shared_ptr<ZarnixSerialComm>& driver);
    asio::awaitable<void> rx_from_module(std::shared_ptr<PortTasks> tasks);
    asio::awaitable<void> tx_to_module(std::shared_ptr<PortTasks> tasks);

    asio::awaitable<void> client_handler(std::shared_ptr<ClientConnection> client);
    asio::awaitable<void> reply_to_client(std::shared_ptr<ClientConnection> client);
    // A request line from a client: the service requests answered at once, a
    // module request started under its supervisor.
    void serve_line(std::string request, const std::shared_ptr<ClientConnection>& client);
    void start_request(std::string line, const std::shared_ptr<ClientConnection>& client);
    // The module a request may run on; none when the request was answered
    // (malformed, unknown module, no bootloader, a limit of 0 s).
    std::shared_ptr<ZarnixSerialComm> runnable_module(ClientRequest& request);
    asio::awaitable<void> supervisor(std::shared_ptr<ClientRequest> request);
    // Ends a request's work by its limit or a cancel, from the next turn on:
    // a work that replies in this turn keeps its reply.
    void end_request(const std::shared_ptr<ClientRequest>& request, ClientRequest::Ending why);
    asio::awaitable<void> run_work(std::shared_ptr<ClientRequest> request,
                                   std::shared_ptr<ZarnixSerialComm> module);
    void answer(ClientRequest& request, std::string line);
    void error_reply(ClientRequest& request, StatusCode code, const char* detail);
    void answer_service_request(const std::string& request,
                                const std::shared_ptr<ClientConnection>& client);
    void reply(const std::shared_ptr<ClientConnection>& client, std::string line,
               bool logged = false);
    void close_client(const std::shared_ptr<ClientConnection>& client);
    void finish_if_done(const std::shared_ptr<ClientConnection>& client);
    std::string scan_reply();
    std::vector<ScanEntry> scan_entries(const std::string& connected);
    std::shared_ptr<ZarnixSerialComm> find_module(const std::string& id) const;

    void spawn_task(asio::awaitable<void> task);
    // Whether an exception ended a task, logged with the task's name (one
    // that ends it because the service stops is its normal end).
    bool escaped(std::string_view task, const std::exception_ptr& error);
    void start_client(std::shared_ptr<ClientConnection> client);
    // Tells systemd (Type=notify) a state; a failure is logged.
    void notify(const std::string& state);

    asio::io_context& io_;
    Settings settings_;
    std::unique_ptr<PortLister> ports_;
    SerialOpener opener_;
    FlowLoader* flows_;
    std::shared_ptr<spdlog::logger> log_;

    std::vector<ModuleEntry> modules_list_;
    std::list<std::shared_ptr<ClientConnection>> client_queues_;  // open connections
    std::vector<std::shared_ptr<asio::cancellation_signal>> iom_task_list_;
    // Signals outlive the tasks that hold their slots.
    std::vector<std::shared_ptr<asio::cancellation_signal>> retired_signals_;
    int iom_device_counter_ = 0;
    std::set<std::string> discovering_;  // port paths being looked at
    // Ports handed to discovery, by path with their hardware id, while they
    // stay listed: a port that did not answer is tried again only once it
    // was gone from the listing (or its hardware id changed).
    std::map<std::string, std::string> looked_at_;
    ReplugWatch replug_;  // modules whose port went away, found again by USB serial number
    long long connected_counter_ = 0;
    std::uint64_t next_task_id_ = 0;
    asio::ip::tcp::acceptor* acceptor_ = nullptr;
    bool stopped_ = false;
    int exit_code_ = 0;
};

}  // namespace kelm
