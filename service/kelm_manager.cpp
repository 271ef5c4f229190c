/*
 * Runs the service: a loopback TCP listener accepts clients, and a discovery task looks at the
 * serial ports once a second, giving each module a channel with one receive and one transmit task.
 * Every client line becomes a request task under a supervisor, which bounds it by a time limit and
 * a cancel and makes sure it gets exactly one reply. Replies reach the client through its bounded
 * queue and a paced writer. Tasks and handlers all run on io_ and share the module list, the
 * client list and the task signals. stop() releases ports, cancels tasks, closes channels,
 * acceptor and clients, then clears the lists.
 */
#include "kelm_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cctype>
#include <cstdio>

#include "ZarnixLib/driver_models.h"
#include "error_codes.h"
#include "logging.h"
#include "scan_json.h"
#include "systemd_notify.h"
#include "text.h"
#include "upgrader_stm.h"

namespace kelm {

using asio::ip::tcp;

namespace {

// The read buffer allows one byte more, so a line of exactly 64 KiB plus its newline still fits;
// anything longer ends read_until with not_found.
constexpr std::size_t kMaxRequestLine = 64 * 1024;

// Under use_awaitable a cancelled wait throws operation_aborted, so a task cancelled while
// sleeping leaves through an exception.
asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

// The text of an exception that ended a task, with its kind for the log.
std::string exception_text(const std::exception_ptr& error, bool with_kind) {
    // Rethrowing is the only way to reach the stored object; with_kind prefixes error_kind's name
    // for task logs.
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        if (!with_kind) return e.what();
        return error_kind(e) + ": " + e.what();
    } catch (...) {
        return "an exception of unknown type";
    }
}

bool is_cancellation(const std::exception_ptr& error) {
    // Only an asio system_error holding operation_aborted counts, which is what a cancelled wait
    // throws; escaped() uses it to keep stop-time cancellations out of the error log.
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// A firmware update: the upgrader's work, with its own bound.
bool is_upgrade(const ParsedRequest& request) {
    return request.function == "FWUpdate";
}

// Completes when the timer expires or is cancelled, never with an error.
asio::awaitable<void> timer_wait(asio::steady_timer& timer) {
    // redirect_error keeps the error out of an exception, so request_done.cancel() can wake
    // client_handler without unwinding it.
    boost::system::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

std::string peer_text(const tcp::socket& socket) {
    boost::system::error_code ec;
    auto endpoint = socket.remote_endpoint(ec);
    // An endpoint that cannot be read, for example because the peer already reset, is logged as
    // "(unknown)".
    if (ec) return "(unknown)";
    return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

KelmService::KelmService(asio::io_context& io, Settings settings, std::unique_ptr<PortLister> ports,
                         SerialOpener opener, FlowLoader* flows)
    : io_(io),
      settings_(std::move(settings)),
      ports_(std::move(ports)),
      opener_(std::move(opener)),
      flows_(flows),
      log_(unit_logger("kelm_manager")) {
    // These are static members, so every driver built after this point, by discovery or bus
    // enumeration, starts with the configured limits.
    ZarnixSerialComm::default_exchange_limit = settings_.exchange_limit;
    ZarnixSerialComm::default_move_limit = settings_.move_limit;
}

KelmService::~KelmService() = default;

int KelmService::run() {
    log_->info("Service running ...");
    // The listener opens before any module: a second instance ends here
    // without taking the ports the first one serves.
    tcp::acceptor acceptor(io_);
    // Bound to loopback only: no other host can reach the service.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), settings_.port);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    // Both failures return 1 before io_ runs, so no discovery task has started and no port is
    // opened.
    if (ec == asio::error::address_in_use) {
        std::fprintf(stderr, "port %u is in use\n", static_cast<unsigned>(settings_.port));
        return 1;
    }
    if (ec) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1:%u: %s\n",
                     static_cast<unsigned>(settings_.port), ec.message().c_str());
        return 1;
    }
    const std::string serving =
        "Serving on 127.0.0.1:" + std::to_string(acceptor.local_endpoint().port());
    log_->info(serving);
    // Sent only once the socket listens, so systemd sees the service ready when clients can
    // already connect.
    notify("READY=1\nSTATUS=" + serving);
    // An exception escaping main_routine ends the whole service: exit code 1, stop() to release
    // everything, and io_.stop() so that run() returns.
    asio::co_spawn(io_, main_routine(std::move(acceptor)), [this](std::exception_ptr error) {
        if (!error) return;
        log_->error("KXR Exception: {}", exception_text(error, false));
        exit_code_ = 1;
        stop();
        io_.stop();
    });
    io_.run();
    return exit_code_;
}

void KelmService::spawn_task(asio::awaitable<void> task) {
    // Each task gets its own signal. stop() emits every one kept in iom_task_list_, while
    // retired_signals_ holds a second reference that stop() does not clear.
    auto signal = std::make_shared<asio::cancellation_signal>();
    iom_task_list_.push_back(signal);
    retired_signals_.push_back(signal);
    asio::co_spawn(io_, std::move(task),
                   asio::bind_cancellation_slot(signal->slot(), [this](std::exception_ptr error) {
                       escaped("A service task", error);
                   }));
}

bool KelmService::escaped(std::string_view task, const std::exception_ptr& error) {
    // The result tells callers whether something went wrong: no error, or a cancellation after
    // stop, yields false and no log line.
    if (!error || (stopped_ && is_cancellation(error))) return false;
    log_->error("{} ended by an exception: {}", task, exception_text(error, true));
    return true;
}

void KelmService::notify(const std::string& state) {
    std::string problem;
    // A failed notification is only logged; the service keeps running either way.
    if (!notify_service_manager(state, problem))
        log_->warn("Could not tell systemd {}: {}", escape_control(state), problem);
}

asio::awaitable<void> KelmService::main_routine(tcp::acceptor acceptor) {
    // acceptor_ points at this frame's acceptor only while the loop runs; stop() closes it through
    // the pointer, ending async_accept with operation_aborted.
    acceptor_ = &acceptor;
    spawn_task(watch_ports());
    while (!stopped_) {
        auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (stopped_ || ec == asio::error::operation_aborted) break;
            log_->error("Accept failed: {}", ec.message());
            // Any other accept error is retried after 100 ms instead of spinning at full speed.
            co_await sleep_for(std::chrono::milliseconds(100));  // e.g. out of descriptors
            continue;
        }
        boost::system::error_code ignored;
        // Replies are short lines, so Nagle's delay is turned off.
        socket.set_option(tcp::no_delay(true), ignored);
        start_client(
            std::make_shared<ClientConnection>(std::move(socket), settings_.client_queue_max));
    }
    acceptor_ = nullptr;
}

// ---------------------------------------------------------------- discovery

asio::awaitable<void> KelmService::watch_ports() {
    log_->info("Discovery started.");
    // The first look awaits each port's discovery in turn, so the count logged next covers every
    // port present at start.
    co_await look_at_ports(true);
    log_->info("Discovery ended: {} modules registered.", modules_list_.size());
    // A look a second: a module plugged in is served within about a second
    // (listing sysfs and the ports file costs well under a millisecond).
    while (!stopped_) {
        co_await sleep_for(std::chrono::seconds(1));
        co_await look_at_ports(false);
    }
}

asio::awaitable<void> KelmService::look_at_ports(bool first) {
    const auto ports = ports_->list();
    // replug_ is consulted only while some registered module is lost.
    if (replug_.any_lost()) replug_.check(ports);
    // A port gone from the listing, or listed with another hardware id, may
    // be tried again.
    for (auto known = looked_at_.begin(); known != looked_at_.end();) {
        auto listed = std::find_if(ports.begin(), ports.end(), [&](const PortInfo& port) {
            return port.device == known->first && port.hwid == known->second;
        });
        // A port vanishing for at least one look, or reappearing under another hwid, drops its
        // entry and can be tried again.
        known = listed == ports.end() ? looked_at_.erase(known) : std::next(known);
    }
    for (const auto& port : ports) {
        if (stopped_) co_return;
        if (looked_at_.count(port.device) || port_taken(port)) continue;
        looked_at_[port.device] = port.hwid;
        // The first look is sequential; later ones spawn, so a silent port, which costs its whole
        // bound, does not hold up the once-a-second look.
        if (first)
            co_await discover_port(port);
        else
            spawn_task(discover_port(port));
    }
}

bool KelmService::port_taken(const PortInfo& port) const {
    return discovering_.count(port.device) > 0 || replug_.holds(port);
}

asio::awaitable<void> KelmService::discover_port(PortInfo port) {
    // A hardware id with no driver model is not a module port and is skipped.
    const DriverModel* model = model_of_port(port.hwid);
    if (!model || port_taken(port)) co_return;
    // The counter advances even if opening fails below, so each attempt uses a new number.
    const int counter = ++iom_device_counter_;
    std::shared_ptr<SerialLine> line;
    try {
        line = opener_(port.device);
        line->discard_pending();
    } catch (const std::exception& error) {
        log_->warn("Device [{}] connected without reply: {}.", port.hwid, error.what());
        co_return;
    }
    // With its connection given, the driver asks the module nothing itself.
    auto driver = model->make(port.device, opener_, line);
    driver->connected = true;
    // Nothing is awaited between the port_taken check above and this insert, so two spawned
    // discoveries of one port cannot both get this far.
    discovering_.insert(port.device);
    auto tasks = start_port_tasks(driver);
    // An answer after its bound is not waited for: a silent port costs the bound.
    driver->channel->set_late_window(std::chrono::milliseconds(0));
    bool registered = false;
    try {
        if (model->bus)
            registered = co_await enumerate_bus(driver, port, tasks, counter);
        else
            registered = co_await identify_single_module(driver, port, counter);
    } catch (const std::exception& error) {
        // An exception from identification is logged, and the port is treated as not registered.
        log_->error("Exception: {}", error.what());
    }
    discovering_.erase(port.device);
    // The late-answer window goes back to the configured one for normal traffic, whether or not
    // registration succeeded.
    driver->channel->set_late_window(settings_.late_answer_window);
    if (registered) co_return;
    // Closing the channel ends the tx task and the rx loop, so nothing keeps reading the port once
    // it is released.
    driver->channel->close();  // ends the port's tasks
    driver->release_port(false);
}

bool KelmService::id_taken(const std::string& id) const {
    // Comparison ignores case, matching find_module, so "kxr-0a" and "KXR-0A" collide.
    for (const auto& entry : modules_list_)
        if (equal_ignoring_case(entry.id, id)) return true;
    return false;
}

std::string KelmService::counter_id(int counter) const {
    char text[16];
    // Only the low byte is used: counter 5 gives "KXR-05", counter 0x105 also gives "KXR-05"; if
    // that id is taken, "KXR-06", "KXR-07" and so on are tried.
    std::snprintf(text, sizeof text, "KXR-%02X", counter & 0xFF);
    // A board of an enumerated bus may hold the counter's id already.
    for (int next = counter + 1; id_taken(text) && next < counter + 256; ++next)
        std::snprintf(text, sizeof text, "KXR-%02X", next & 0xFF);
    return text;
}

asio::awaitable<bool> KelmService::identify_single_module(std::shared_ptr<ZarnixSerialComm> driver,
                                                          PortInfo port, int counter) {
    const bool answered = co_await driver->identify();
    // A port unplugged during identify counts as no reply, even if identify returned true.
    if (!answered || driver->unplugged) {
        log_->warn("Device [{}] connected without reply.", port.hwid);
        co_return false;
    }
    std::string id = counter_id(counter);
    // A node id other than "00" names the module; "00" or none keeps the counter id.
    if (driver->identity.node_id && *driver->identity.node_id != "00")
        id = "KXR-" + *driver->identity.node_id;
    // Requests find a module by its id: a second module under it would never be reached.
    if (id_taken(id)) {
        log_->warn("Device [{}] answers as {}, which another module holds: not registered.",
                   port.hwid, id);
        co_return false;
    }
    register_module(driver, id, port);
    log_->info("{} [{}] connected.", id, port.hwid);
    co_return true;
}

void KelmService::register_module(const std::shared_ptr<ZarnixSerialComm>& driver,
                                  const std::string& id, const PortInfo& port) {
    // No duplicate check here; every caller checks id_taken first. replug_ then follows the driver
    // on this port.
    driver->identity.iom_id = id;
    driver->connected = true;
    modules_list_.push_back({id, driver});
    replug_.watch(driver, port);
}

namespace {

AnswerRules answer_rules(ZarnixSerialComm* raw) {
    AnswerRules rules;
    // Each rule calls the driver through its raw pointer, so the channel asks the current
    // speaker's own methods whether a reply fits a request, whether two clash, and so on.
    rules.fits = [raw](const std::string& request, const std::string& reply) {
        return raw->reply_fits(request, reply);
    };
    rules.clash = [raw](const std::string& a, const std::string& b) {
        return raw->answers_clash(a, b);
    };
    rules.order_key = [raw](const std::string& line) { return raw->answer_order_key(line); };
    rules.probe = [raw](const std::string& line, const std::vector<std::string>& owed) {
        return raw->probe_line(line, owed);
    };
    rules.bound = [raw](const std::string& line) {
        // The driver's bound is always given, so the channel never falls back to its own default
        // here.
        return std::optional<std::chrono::milliseconds>(raw->answer_bound(line));
    };
    return rules;
}

}  // namespace

std::shared_ptr<PortTasks> KelmService::start_port_tasks(
    const std::shared_ptr<ZarnixSerialComm>& driver) {
    // The channel lives in the driver: its rules may point at it.
    driver->channel =
        std::make_shared<ModuleChannel>(io_.get_executor(), answer_rules(driver.get()),
                                        settings_.exchange_limit, settings_.late_answer_window);
    // The driver's unclaimed-line store is pruned by age and line count.
    driver->rxl->set_limits(settings_.rx_prune_age, settings_.rx_max_lines);
    // Both tasks reach the module only through tasks->speaker, re-read each turn, so speak_for can
    // change which driver they act for without restarting them.
    auto tasks = std::make_shared<PortTasks>(PortTasks{driver});
    spawn_task(rx_from_module(tasks));
    spawn_task(tx_to_module(tasks));
    return tasks;
}

void KelmService::speak_for(PortTasks& tasks, const std::shared_ptr<ZarnixSerialComm>& driver) {
    // The new speaker takes the channel the tasks already hold and then swaps in its own rules;
    // the speaker changes last.
    driver->channel = tasks.speaker->channel;
    driver->channel->set_rules(answer_rules(driver.get()));
    tasks.speaker = driver;
}

asio::awaitable<void> KelmService::rx_from_module(std::shared_ptr<PortTasks> tasks) {
    // The channel is captured once, so a speaker change never moves this task to another channel.
    const auto channel = tasks->speaker->channel;
    std::shared_ptr<SerialLine> failed;  // a connection that failed is not read again
    while (!stopped_ && !channel->closed()) {
        const auto& module = tasks->speaker;
        const std::string name = module->get_module_name();
        auto connection = module->connection();
        // With no usable connection, for example while a port is released and reopened, the task
        // polls every 10 ms rather than exit.
        if (!connection || !connection->is_open() || connection == failed) {
            co_await sleep_for(std::chrono::milliseconds(10));
            continue;
        }
        std::string raw;
        try {
            raw = co_await connection->read_line();
        } catch (const std::exception& error) {
            // The failed connection is never read again; replug_ hears of it and an error is
            // logged only if the module still uses that connection, so a port released on purpose
            // stays quiet.
            failed = connection;
            if (!stopped_ && module->connection() == connection) replug_.port_lost(module);
            // A port released on purpose (Reset) ends its read quietly.
            if (!stopped_ && module->connection() == connection)
                log_->error("Module RX {} problem - {}", name, error.what());
            continue;
        }
        std::string line = drop_invalid_utf8(strip_line_end(raw));
        if (line.empty()) continue;
        log_->debug("{} ({}) -> {}", name, module->identity.iom_id.value_or("None"),
                    escape_control(raw));
        if (module->is_push_line(line)) {
            // Iterates a copy, since reply() may close a slow client and remove it from
            // client_queues_.
            for (const auto& client : std::list(client_queues_)) reply(client, line, true);
            if (on_push) on_push(module->identity.iom_id.value_or(name), trim(reply_text(line)));
            continue;
        }
        // A claimed line answers a waiting request; a discarded one answered a request already cut
        // off; an unclaimed one is kept in rxl with its arrival time.
        auto delivery = channel->deliver(line);
        if (delivery == ModuleChannel::Delivery::discarded) {
            log_->debug("{} ({}): answer of a cut request dropped: {}", name,
                        module->identity.iom_id.value_or("None"), escape_control(line));
        } else if (delivery == ModuleChannel::Delivery::unclaimed) {
            log_->debug("{} ({}): line that answers no request: {}", name,
                        module->identity.iom_id.value_or("None"), escape_control(line));
            module->rxl->append(line, MonoClock::now());
        }
    }
}

asio::awaitable<void> KelmService::tx_to_module(std::shared_ptr<PortTasks> tasks) {
    const auto channel = tasks->speaker->channel;
    // The pause after every line paces the device.
    MonoClock::time_point next_send = MonoClock::time_point::min();
    while (!stopped_) {
        // next_to_send waits until next_send has passed and an exchange is queued; an empty result
        // means the channel closed.
        auto exchange = co_await channel->next_to_send(next_send);
        if (!exchange) break;
        const auto& module = tasks->speaker;
        log_->debug("{} ({}) <- {}", module->get_module_name(),
                    module->identity.iom_id.value_or("None"), escape_control(exchange->line));
        // sent() learns whether the line went out; a missing connection counts as a failed send
        // without calling transmit.
        channel->sent(exchange, module->connection() && module->transmit(exchange->line));
        // At least 2 ms pass between two lines to the device.
        next_send = MonoClock::now() + std::chrono::milliseconds(2);
    }
}

// ---------------------------------------------------------------- clients

void KelmService::reply(const std::shared_ptr<ClientConnection>& client, std::string line,
                        bool logged) {
    // Replies to a closed client are dropped without a trace.
    if (!client->open) return;
    // A sink client, made by serve(), gets the trimmed text directly, with no queue and no pacing.
    if (client->sink) {
        std::string text = trim(reply_text(line));
        log_->debug("Client {} <-= {}", client->peer, escape_control(text));
        client->sink(std::move(text));
        return;
    }
    // Every line leaves as one line, whatever client or device text it echoes.
    if (!client->queue.push(ClientLine{reply_text(line), logged})) {
        log_->warn("Client {} does not read its replies ({} waiting); closing connection {}",
                   client->peer, client->queue.size(), client->peer);
        // A full queue means the client stopped reading; it is closed, which also cancels its
        // running requests.
        close_client(client);
    }
}

void KelmService::close_client(const std::shared_ptr<ClientConnection>& client) {
    // Idempotent: only the first call shuts down the socket and cancels the client's requests.
    if (!client->open) return;
    client->open = false;
    client->reading = false;
    boost::system::error_code ignored;
    client->socket.shutdown(tcp::socket::shutdown_both, ignored);
    client->socket.close(ignored);
    client->queue.close();
    client_queues_.remove(client);
    // Nobody reads their replies: their lines leave the modules' queues.
    auto running = client->running;
    for (auto& [id, cancel] : running) cancel();
    // Wakes client_handler if it waits at the request bound, so it sees open is false and ends.
    client->request_done.cancel();
}

void KelmService::finish_if_done(const std::shared_ptr<ClientConnection>& client) {
    // Closes only when input ended, no request is still running and every queued reply is written;
    // it is called after each write, at end of input and when a request ends.
    if (client->open && !client->reading && client->in_flight == 0 && client->queue.empty()) {
        if (!client->sink) log_->info("Closing connection {}", client->peer);
        close_client(client);
    }
}

// Its reader and its reply writer; a connection whose task failed is closed,
// never left half served.
void KelmService::start_client(std::shared_ptr<ClientConnection> client) {
    client->peer = peer_text(client->socket);
    log_->info("Client connected {}", client->peer);
    client_queues_.push_back(client);
    auto ended = [this, client](std::exception_ptr error) {
        // Either coroutine failing closes the connection, which also ends the other one.
        if (error && escaped("Connection " + client->peer, error)) close_client(client);
    };
    asio::co_spawn(io_, client_handler(client), ended);
    asio::co_spawn(io_, reply_to_client(client), ended);
}

asio::awaitable<void> KelmService::client_handler(std::shared_ptr<ClientConnection> client) {
    std::string buffer;
    while (client->open) {
        auto [ec, length] = co_await asio::async_read_until(
            client->socket, asio::dynamic_buffer(buffer, kMaxRequestLine + 1), '\n',
            asio::as_tuple(asio::use_awaitable));
        // close_client may have run during the read, so the buffer's contents are ignored then.
        if (!client->open) co_return;
        if (ec) {
            if (ec == asio::error::not_found)
                log_->warn("Client {} sent a line longer than 64 KiB; reading stopped",
                           client->peer);
            else if (ec != asio::error::eof)
                log_->warn("Client {} read failed: {}", client->peer, ec.message());
            break;
        }
        // length counts the newline, so length - 1 drops it; a trailing '\r' goes with trim below.
        std::string raw = buffer.substr(0, length - 1);
        buffer.erase(0, length);
        // Invalid UTF-8 ends reading as end of input does: requests already started still get
        // their replies.
        if (!is_valid_utf8(raw)) {
            log_->warn("Client {} sent a line that is not valid UTF-8; reading stopped",
                       client->peer);
            break;
        }
        std::string request = trim(raw);
        // An empty line closes at once, cancelling the client's running requests and dropping
        // their replies.
        if (request.empty()) {
            log_->info("Received empty from {}", client->peer);
            log_->info("Closing connection {}", client->peer);
            close_client(client);
            co_return;
        }
        log_->debug("Client {} =-> {}", client->peer, escape_control(request));
        serve_line(std::move(request), client);
        // At the bound, the next line waits in the socket until a request ends.
        while (client->open && client->in_flight >= settings_.client_requests_max) {
            client->request_done.expires_at(asio::steady_timer::time_point::max());
            co_await timer_wait(client->request_done);
        }
    }
    // End of input: requests already started still get their replies.
    client->reading = false;
    boost::system::error_code ignored;
    // Only receiving is shut; the writer still sends the remaining replies.
    client->socket.shutdown(tcp::socket::shutdown_receive, ignored);
    finish_if_done(client);
}

asio::awaitable<void> KelmService::reply_to_client(std::shared_ptr<ClientConnection> client) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    MonoClock::time_point next_write;  // 2 ms after the last line written
    while (client->open) {
        auto line = co_await client->queue.pop();
        // An empty pop means the queue was closed by close_client.
        if (!line || !client->open) break;
        // 2 ms between two lines to a client: a timer only when the next
        // line comes sooner.
        if (MonoClock::now() < next_write) {
            pause.expires_at(next_write);
            co_await pause.async_wait(asio::use_awaitable);
            if (!client->open) break;
        }
        std::string text = trim(line->text);
        if (!line->logged) log_->debug("Client {} <-= {}", client->peer, escape_control(text));
        text += '\n';
        auto [ec, written] = co_await asio::async_write(client->socket, asio::buffer(text),
                                                        asio::as_tuple(asio::use_awaitable));
        if (ec) {
            if (client->open)
                log_->warn("Client {} write failed: {}; closing connection", client->peer,
                           ec.message());
            close_client(client);
            break;
        }
        // The pause runs from the write's completion, not from when it started.
        next_write = MonoClock::now() + std::chrono::milliseconds(2);
        finish_if_done(client);
    }
}

std::shared_ptr<ZarnixSerialComm> KelmService::find_module(const std::string& id) const {
    for (const auto& entry : modules_list_)
        if (equal_ignoring_case(entry.id, id) && entry.driver->connected) return entry.driver;
    return nullptr;
}

std::string KelmService::scan_reply() {
    // The suffix counts scans, for example "Connected+3" on the third.
    return scan_json(scan_entries("Connected+" + std::to_string(connected_counter_)));
}

std::string KelmService::modules_text() {
    return scan_reply();
}

std::string KelmService::modules_shape() {
    // The same list without the scan count.
    return scan_json(scan_entries("Connected"));
}

std::vector<ScanEntry> KelmService::scan_entries(const std::string& connected) {
    std::vector<ScanEntry> entries;
    for (const auto& [id, driver] : modules_list_) {
        // Submodules reached through a composite board are left out of the list.
        if (driver->identity.node.find("SUBM-") != std::string::npos) continue;
        entries.push_back({id, driver->identity.model.value_or(driver->get_module_name()),
                           port_field(driver->identity.port.value_or("None")),
                           driver->identity.board_rev.value_or("N.A."),
                           driver->identity.fw_ver.value_or("N.A."),
                           driver->identity.uuid.value_or("N.A."),
                           driver->connected ? connected : std::string("Disconnected")});
    }
    return entries;
}

void KelmService::answer_service_request(const std::string& request,
                                         const std::shared_ptr<ClientConnection>& client) {
    // Only the two service requests reach this point, so anything else is the version request. The
    // counter advances before the reply is built, so each scan reports its own number.
    if (request == "ScanForDevices()") {
        ++connected_counter_;
        reply(client, scan_reply());
    } else {
        reply(client, std::string("GetMWVersion(v") + kVersion + ")");
    }
}

void KelmService::serve_line(std::string request, const std::shared_ptr<ClientConnection>& client) {
    // The two service requests finish at once: answered here without a task.
    if (request == "ScanForDevices()" || request == "GetMWVersion()")
        answer_service_request(request, client);
    else
        start_request(std::move(request), client);
}

void KelmService::serve(std::string line, std::string peer,
                        std::function<void(std::string)> reply) {
    // The socket is never opened; the sink carries replies, and with reading false the client
    // closes once its request is done.
    auto client = std::make_shared<ClientConnection>(tcp::socket(io_), 1);
    client->peer = std::move(peer);
    client->reading = false;
    client->sink = std::move(reply);
    std::string request = trim(line);
    log_->debug("Client {} =-> {}", client->peer, escape_control(request));
    serve_line(std::move(request), client);
}

void KelmService::start_request(std::string line, const std::shared_ptr<ClientConnection>& client) {
    // Counted before the task starts, so client_handler's bound sees the new request at once.
    ++client->in_flight;
    auto request = std::make_shared<ClientRequest>(parse_request(line), client);
    // Reached however the supervisor ends. An escaped exception sends E08 unless a reply already
    // went out, and the count drops, waking a reader that waits at the bound.
    auto ended = [this, request](std::exception_ptr error) {
        // Whatever ended it, the request has its reply.
        if (error && escaped(escape_control(request->parsed.function), error) && !request->answered)
            error_reply(*request, StatusCode::Failed, " Raised an unexpected error");
        auto& client = request->client;
        --client->in_flight;
        client->request_done.cancel();
        if (!stopped_) finish_if_done(client);
    };
    asio::co_spawn(io_, supervisor(request),
                   asio::bind_cancellation_slot(request->stop_work.slot(), std::move(ended)));
}

void KelmService::answer(ClientRequest& request, std::string line) {
    // Each request gets exactly one reply: later ones are logged and dropped.
    if (request.answered) {
        log_->error("{}: a second reply dropped: {}", escape_control(request.parsed.function),
                    escape_control(line));
        return;
    }
    request.answered = true;
    reply(request.client, std::move(line));
}

void KelmService::error_reply(ClientRequest& request, StatusCode code, const char* detail) {
    const ParsedRequest& parsed = request.parsed;
    log_->info("{} returned with status {}: {}.{}", escape_control(parsed.function),
               code_text(code), status_text(code), detail);
    // For example, client id "KXR-01", function "Home" and Timeout give "KXR-01:Home(E03)".
    answer(request, parsed.client_id + ":" + parsed.function + "(" + code_text(code) + ")");
}

std::shared_ptr<ZarnixSerialComm> KelmService::runnable_module(ClientRequest& request) {
    const ParsedRequest& parsed = request.parsed;
    // A malformed or non-module line gets the error reply parse_request prepared.
    if (parsed.kind != ParsedRequest::Kind::Module) {
        log_->info("Returned with status {}: {}. ", code_text(StatusCode::InvalidCommand),
                   status_text(StatusCode::InvalidCommand));
        answer(request, parsed.error_reply);
        return nullptr;
    }
    // The checks run in order and the first failing one answers; answered then means no module to
    // run.
    auto module = find_module(parsed.client_id);
    if (!module) {
        error_reply(request, StatusCode::Failed, "");
    } else if (is_upgrade(parsed) && !module->has_bootloader()) {
        error_reply(request, StatusCode::InvalidCommand, " No bootloader for this model.");
    } else if (parsed.timeout && *parsed.timeout <= 0) {
        error_reply(request, StatusCode::Timeout, " Time limit of 0 s.");
    }
    if (request.answered) return nullptr;
    return module;
}

asio::awaitable<void> KelmService::supervisor(std::shared_ptr<ClientRequest> request) {
    auto module = runnable_module(*request);
    if (!module) co_return;
    const ParsedRequest& parsed = request->parsed;
    // The time limit ends the work as a cancel does: without a limit of its
    // own a request ends after the default one; an upgrade bounds its own steps.
    asio::steady_timer limit(io_);
    // Every other request gets a limit, the default one if it names none; an upgrade is limited
    // only when it names one.
    if (!is_upgrade(parsed) || parsed.timeout) {
        limit.expires_after(
            std::chrono::seconds(parsed.timeout.value_or(kDefaultTimeLimitSeconds)));
        limit.async_wait([this, request](const boost::system::error_code& ec) {
            // A cancelled timer reports operation_aborted, so only a real expiry ends the request.
            if (!ec) end_request(request, ClientRequest::Ending::limit);
        });
    }
    auto cancel = [this, request] { end_request(request, ClientRequest::Ending::cancel); };
    const std::uint64_t task_id = next_task_id_++;
    auto tasks = module->task_list;
    // Registered under a fresh id with its module and its client, so a cancel from either side
    // reaches this request.
    tasks->emplace(task_id, RunningTask{parsed.function, cancel});
    request->client->running.emplace(task_id, cancel);
    // Runs in this task, so that one signal stops it; the supervisor awaits
    // nothing after it, as a stopped task's next wait would throw.
    std::exception_ptr work_error;
    try {
        co_await run_work(request, module);
    } catch (...) {
        work_error = std::current_exception();
    }
    // Set before cleanup, so an end_request still posted finds the work done and emits nothing.
    request->work_done = true;
    limit.cancel();
    tasks->erase(task_id);
    request->client->running.erase(task_id);
    // What a stopped work throws on its way out is its stop, not a fault.
    if (work_error && !request->stopped) std::rethrow_exception(work_error);
    // A work that put its reply has no other, even when a limit or a cancel
    // came in the same turn.
    if (request->answered) co_return;
    // No reply and no ending gives E08, a cancel gives E02, the limit gives E03.
    if (request->ending == ClientRequest::Ending::none)
        error_reply(*request, StatusCode::Failed, " The request ended without a reply");
    else if (request->ending == ClientRequest::Ending::cancel)
        error_reply(*request, StatusCode::Cancelled, " Raised CancelledError");
    else
        error_reply(*request, StatusCode::Timeout, " Raised TimeoutError");
}

void KelmService::end_request(const std::shared_ptr<ClientRequest>& request,
                              ClientRequest::Ending why) {
    // The first reason wins; a later limit or cancel, or one after the work finished, changes
    // nothing.
    if (request->ending != ClientRequest::Ending::none || request->work_done) return;
    request->ending = why;
    // Posted, so the emit runs outside the caller, such as a timer handler or close_client, and is
    // checked against work_done again.
    asio::post(io_, [request] {
        if (request->work_done) return;
        // Set before the emit so the supervisor can tell a stop's exception from a fault.
        request->stopped = true;
        request->stop_work.emit(asio::cancellation_type::all);
    });
}

// The request processor, or the upgrader for FWUpdate; its reply goes through
// answer(), where the supervisor sees it.
asio::awaitable<void> KelmService::run_work(std::shared_ptr<ClientRequest> request,
                                            std::shared_ptr<ZarnixSerialComm> module) {
    ClientRequest* owner = request.get();
    // The raw pointer is enough: the request is held by this frame and by the supervisor for as
    // long as the work runs.
    auto sink = [this, owner](std::string line) { answer(*owner, std::move(line)); };
    const ParsedRequest& parsed = request->parsed;
    if (is_upgrade(parsed)) {
        STMUpgrader upgrader(std::move(module), sink);
        // The upgrader gets the arguments up to the first comma: "a,b" gives "a", and text with no
        // comma is passed whole.
        co_await upgrader.upgrade_start(parsed.args_text.substr(0, parsed.args_text.find(',')));
        co_return;
    }
    ProcessClientRequest processor(parsed.function, parsed.args_text, parsed.timeout,
                                   std::move(module), parsed.client_id, sink, flows_);
    co_await processor.run();
}

// ---------------------------------------------------------------- stop

void KelmService::stop() {
    // Idempotent, so the run() handler and a signal may both call it.
    if (stopped_) return;
    stopped_ = true;
    notify("STOPPING=1");
    log_->info("Closing the serial port object ...");
    for (const auto& entry : modules_list_)
        if (entry.driver->connection()) entry.driver->release_port();
    log_->info("Received stop signal. Cancelling tasks ...");
    for (const auto& signal : iom_task_list_) signal->emit(asio::cancellation_type::all);
    for (const auto& entry : modules_list_)
        if (entry.driver->channel) entry.driver->channel->close();
    if (acceptor_) {
        boost::system::error_code ignored;
        acceptor_->close(ignored);
    }
    // Iterates a copy, since close_client removes each client from client_queues_.
    for (const auto& client : std::list(client_queues_)) close_client(client);
    modules_list_.clear();
    client_queues_.clear();
    iom_task_list_.clear();
    iom_device_counter_ = 0;
    log_->info("Exiting now ...");
}

}  // namespace kelm
