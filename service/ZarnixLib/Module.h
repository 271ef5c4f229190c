#pragma once

// The serial base of every module driver and the record that every driver
// operation returns.

#include <spdlog/logger.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "ZarnixLib/exchange.h"
#include "ZarnixLib/serial_line.h"
#include "port_listing.h"

namespace kelm {

using Json = nlohmann::json;
using Args = std::vector<std::string>;
using MonoClock = std::chrono::steady_clock;

// A wrong number or kind of arguments (ends a request with E06).
struct TypeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A bad argument value (ends a request with E07).
struct ValueError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// A flow ran past its request's time limit without yielding (E03).
struct TimeLimitError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ZarnixReturnStruct {
    bool status = false;
    Json retval;  // null: none
    std::optional<std::string> access_id;
    std::optional<std::string> fw_error;
    std::optional<std::string> rettype;  // set: retval still to be converted for the reply
    std::string optype = "read";
    bool timed_out = false;  // the module did not answer within the exchange bound
};

// Lines a module sent that answered no request, with their monotonic arrival
// time (kept for a while, bounded).
class ReceiveList {
  public:
    struct Entry {
        std::string line;
        MonoClock::time_point time;
    };

    // Lines older than max_age, and the oldest beyond max_lines, are pruned.
    ReceiveList(std::chrono::seconds max_age = std::chrono::seconds(180),
                std::size_t max_lines = 10000)
        : max_age_(max_age), max_lines_(max_lines) {}

    void append(std::string line, MonoClock::time_point time);
    std::deque<Entry>& entries() { return entries_; }
    void set_limits(std::chrono::seconds max_age, std::size_t max_lines) {
        max_age_ = max_age;
        max_lines_ = max_lines;
    }

  private:
    std::deque<Entry> entries_;
    std::chrono::seconds max_age_;
    std::size_t max_lines_;
};

// A request task running for a module; cancel ends it with E02.
struct RunningTask {
    std::string name;
    std::function<void()> cancel;
};

// The open connection of one port, one for every driver of that port (the
// boards of a bus): reopening it through any of them serves them all.
struct PortConnection {
    std::shared_ptr<SerialLine> line;  // none while closed
};

// A model's operations by name (ZarnixLib/operation_table.h).
struct DriverOperation;
using OperationTable = std::map<std::string, DriverOperation>;

// Opens a serial line; throws std::system_error on failure. Tests hand in their
// own to serve a module from memory.
// Who a module is: its port and what it told about itself at discovery, and
// the id clients call it by. Discovery and registration fill it; the scan
// reply, the log, the flows and the upgrader read it.
struct ModuleIdentity {
    std::optional<std::string> port;       // serial device path
    std::optional<std::string> model;      // board name it reports
    std::optional<std::string> uuid;       // or the USB serial number
    std::optional<std::string> fw_ver;     // application version
    std::optional<std::string> board_rev;  // board serial / revision
    // How a board of a bus is reached: "USB", "RS485", or "SUBM-<node>"
    // behind another board.
    std::string node = "Node";
    std::optional<std::string> iom_id;   // the id clients use, "KXR-01"
    std::optional<std::string> node_id;  // its node on the line, two hex digits
    std::vector<std::string> node_list;  // a bus's first board: the nodes behind it
};

using SerialOpener = std::function<std::shared_ptr<SerialLine>(const std::string& path)>;
SerialOpener asio_serial_opener(boost::asio::any_io_executor executor);

class ZarnixSerialComm {
  public:
    ZarnixSerialComm(std::optional<std::string> port_path, SerialOpener opener,
                     std::shared_ptr<SerialLine> connection);
    virtual ~ZarnixSerialComm() = default;

    virtual std::string get_module_name() const = 0;

    // The driver operations clients may name: the model's table, looked up,
    // counted and run here (operation_table.cpp). An operation's exchanges go
    // through the module's channel while the service runs the module (other
    // requests are served meanwhile), else straight over the port, bounded.
    // Throws TypeError or ValueError for bad arguments (a wrong count before
    // anything is sent). No record: the operation has nothing to report.
    virtual const OperationTable& operations() const = 0;
    bool has_operation(const std::string& name) const;
    // Operations a client may ask outside a flow (a single exchange).
    bool is_one_shot(const std::string& name) const;
    boost::asio::awaitable<std::optional<ZarnixReturnStruct>> call(const std::string& name,
                                                                   Args args);
    // call() run to its end on a private event loop: for a driver used
    // outside the service's loop (no channel).
    std::optional<ZarnixReturnStruct> call_blocking(const std::string& name, const Args& args);

    virtual ZarnixReturnStruct parse_reply(const std::string& line) = 0;
    // Reads what the service registers the module by: its firmware version (a
    // model may read more). False when the module did not answer.
    virtual boost::asio::awaitable<bool> identify();
    // Whether the model's firmware can be replaced through FWUpdate.
    virtual bool has_bootloader() const { return false; }
    // A line the module sends on its own, passed to every client as it came.
    virtual bool is_push_line(const std::string&) const { return false; }
    // Whether a line the module sent can be the answer to a line it was sent.
    virtual bool reply_fits(const std::string& request, const std::string& reply) const = 0;
    // Whether one line the module sends could answer both lines: such lines
    // are never owed at once. Without knowledge of the model, always.
    virtual bool answers_clash(const std::string&, const std::string&) const { return true; }
    // Lines the module answers in the order it got them share a key; none
    // when no order is known.
    virtual std::optional<std::string> answer_order_key(const std::string&) const {
        return std::nullopt;
    }
    // A line to the module of `line` whose answer none of `owed` can take.
    virtual std::optional<std::string> probe_line(const std::string&,
                                                  const std::vector<std::string>&) const {
        return std::nullopt;
    }
    // Whether a line moves hardware: the module answers it when the move ends.
    virtual bool moves_hardware(const std::string&) const { return false; }
    // How long the module may take to answer a line.
    std::chrono::milliseconds answer_bound(const std::string& line) const {
        return moves_hardware(line) ? move_limit : exchange_limit;
    }
    // A record's value as the client reads it; none when it cannot be converted.
    virtual std::optional<Json> reply_value(const ZarnixReturnStruct& record) const {
        return record.retval;
    }
    // The client's reply line: id ":" function "(" status ["," value] ")".
    virtual std::string format_reply(const std::string& module_id, const std::string& function,
                                     const std::string& status,
                                     const std::optional<ZarnixReturnStruct>& record) const;

    // Sends one line and waits for the line that answers it (none within the
    // exchange bound), or only sends it.
    boost::asio::awaitable<ExchangeResult> exchange(std::string line, bool expects_reply = true);

    // For a driver used on its own: takes the last listed port with the USB
    // ids of its model, setting port and uuid (its USB serial number). No
    // match changes nothing.
    void detect_port(const std::vector<PortInfo>& ports);
    // Opens the port; one that is open already stays as it is (its working
    // connection is not replaced).
    bool assign_port(bool log_it = true);
    // Opens the port again (after a restart of the module); when that fails
    // the port is reported lost, so that it is looked for again.
    bool reopen();
    void report_port_lost() {
        if (on_port_lost) on_port_lost();
    }
    // Set by whoever watches for the port to come back.
    std::function<void()> on_port_lost;
    void release_port(bool log_it = true);
    bool transmit(const std::string& line);
    // The next line the module sent that answered no request, waiting at most
    // `wait` (empty when none came): from the receive list while the service
    // runs the module, else straight from the port.
    boost::asio::awaitable<std::string> unclaimed_line(std::chrono::milliseconds wait);
    // A line without its line end (or a partial line), empty when nothing came
    // within the read time-out (or the given shorter wait).
    std::string receive();
    std::string receive(std::chrono::milliseconds wait);

    // The port's open connection, none while closed.
    const std::shared_ptr<SerialLine>& connection() const { return link_->line; }
    // The one way a connection changes: every driver of the port takes it.
    void rebind(std::shared_ptr<SerialLine> line) { link_->line = std::move(line); }
    // From now on this driver talks over the port of `other` (a board of its bus).
    void share_port(const ZarnixSerialComm& other) { link_ = other.link_; }

    std::shared_ptr<spdlog::logger> log;
    ModuleIdentity identity;
    bool connected = false;
    // Its port went away: requests end E03 until the port is reopened.
    bool unplugged = false;
    bool busy = false;
    std::shared_ptr<ModuleChannel> channel;  // set while the service runs the module
    std::shared_ptr<ReceiveList> rxl = std::make_shared<ReceiveList>();
    std::shared_ptr<std::map<std::uint64_t, RunningTask>> task_list =
        std::make_shared<std::map<std::uint64_t, RunningTask>>();

    // Bound of one blocking exchange (a silent module must not hold the service).
    static inline std::chrono::milliseconds default_exchange_limit{3000};
    std::chrono::milliseconds exchange_limit = default_exchange_limit;
    // Bound of a line that moves hardware.
    static inline std::chrono::milliseconds default_move_limit{180000};
    std::chrono::milliseconds move_limit = default_move_limit;
    // Wait of one receive call.
    std::chrono::milliseconds read_timeout{1000};
    std::chrono::milliseconds write_timeout{1000};

  protected:
    SerialOpener opener_;

  private:
    std::shared_ptr<PortConnection> link_;
    ExchangeResult exchange_on_port(const std::string& line, bool expects_reply);
};

// Runs a task to its end on a private event loop (it must not wait on the
// service's loop).
template <class T>
T run_blocking(boost::asio::awaitable<T> task) {
    boost::asio::io_context context;
    std::optional<T> result;
    std::exception_ptr error;
    boost::asio::co_spawn(context, std::move(task), [&](std::exception_ptr failure, T value) {
        error = failure;
        if (!failure) result = std::move(value);
    });
    context.run();
    if (error) std::rethrow_exception(error);
    return std::move(*result);
}

// Text rendering of a result value in a reply line: none as "None", floats
// in their shortest form with a decimal point, lists joined by ",".
std::string value_text(const Json& value);

// Control characters shown as escapes, for log lines of device traffic.
std::string escape_control(const std::string& text);

// Trailing CR and LF removed.
std::string strip_line_end(std::string line);

// Device text as UTF-8: bytes that do not decode are dropped.
std::string drop_invalid_utf8(const std::string& text);
inline bool is_valid_utf8(const std::string& text) {
    return drop_invalid_utf8(text).size() == text.size();
}

// The readable name of an exception's type, for "Raised" log lines.
std::string error_kind(const std::exception& error);

}  // namespace kelm
