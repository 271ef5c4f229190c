/*
 * Drives boards addressed by node on a shared serial bus. command_line builds each outgoing line
 * and parse_reply splits replies into access id, status and values. Because several boards answer
 * on one connection, reply_fits, answers_clash, answer_order_key and probe_line decide which
 * pending line a reply belongs to and when a probe can mark order. enumerate_bus sends one node-00
 * identity query and collects each fitting reply until a bound ends the round. Operation tables
 * are built once; model subclasses such as InitBoard merge theirs with the HXR table.
 */
#include "ZarnixLib/HXR.h"

#include <spdlog/spdlog.h>

#include <set>

#include "error_codes.h"

namespace kelm {

namespace {

// Commands whose replies carry a motor, object or item before the status; every other reply has
// the status first.
bool status_is_second(const std::string& command) {
    static const std::set<std::string> commands = {
        "Move",        "Wait",      "Home",    "Get_MT_Ramping", "Set_MT_Ramping",    "GetKelzData",
        "SetKelzData", "MT_Status", "Service", "Pump",           "Pump_Valve_Config", "F",
        "KQR_SET",     "Move_Limit"};
    return commands.count(command) != 0;
}

// Node part of an addressed line: the text between "/" or "@" and "#".
std::optional<std::string> line_node(const std::string& line) {
    // "/03#Move(1)" yields "03". No "#", or a "#" after the first "(", yields nullopt; substr
    // skips the leading "/" or "@".
    const auto hash = line.find('#');
    const auto open = line.find('(');
    if (hash == std::string::npos || hash > open) return std::nullopt;
    return line.substr(1, hash - 1);
}

}  // namespace

HXR::HXR(std::optional<std::string> port_path, SerialOpener opener,
         std::shared_ptr<SerialLine> line)
    : ZarnixSerialComm(std::move(port_path), std::move(opener), std::move(line)) {
    if (auto logger = spdlog::get("HXR")) log = logger;
    if (!identity.port) detect_port(SystemPortLister().list());
    if (!connection()) assign_port();
}

std::string HXR::command_line(const std::optional<std::string>& node, const std::string& command,
                              const Args& args) {
    // Node "03", "Move", {"1","2"} gives "/03#Move(1,2)\n"; without a node it gives
    // "/Move(1,2)\n".
    std::string line = "/" + (node ? *node + "#" : std::string()) + command + "(";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + args[i];
    return line + ")\n";
}

DriverOperation HXR::own_operation(const char* command, std::size_t count, const char* optype) {
    // The cast assumes these operations run only on HXR objects or their subclasses.
    auto send = [command, optype](ZarnixSerialComm& d, Args a) -> OpTask {
        co_return co_await static_cast<HXR&>(d).own(command, std::move(a), optype);
    };
    return DriverOperation{send, count, count};
}

const OperationTable& HXR::operations() const {
    return hxr_operations();
}

const OperationTable& HXR::hxr_operations() {
    // Some operation names differ from the wire command, such as GetRamping sending
    // Get_MT_Ramping. Service alone accepts one or two arguments.
    static const OperationTable table = {
        {"GetDeviceInfo", own_operation("GetDeviceInfo", 0, "read")},
        {"GetFWVersion", own_operation("GetFWVersion", 0, "read")},
        {"Home", own_operation("Home", 3, "write")},
        {"Move", own_operation("Move", 6, "write")},
        {"Wait", own_operation("Wait", 2, "write")},
        {"GetRamping", own_operation("Get_MT_Ramping", 1, "read")},
        {"SetRamping", own_operation("Set_MT_Ramping", 6, "write")},
        {"GetStatus", own_operation("MT_Status", 1, "read")},
        {"GetData", own_operation("GetKelzData", 1, "read")},
        {"SetData", own_operation("SetKelzData", 2, "write")},
        {"Service", DriverOperation{[](ZarnixSerialComm& d, Args a) -> OpTask {
                                        // An index "None" (or none) sends the type alone.
                                        if (a.size() > 1 && a[1] == "None") a.pop_back();
                                        co_return co_await static_cast<HXR&>(d).own(
                                            "Service", std::move(a), "write");
                                    },
                                    1, 2}},
    };
    return table;
}

OperationTable HXR::with_hxr_operations(OperationTable own) {
    // Range insert leaves keys already present untouched.
    own.insert(hxr_operations().begin(), hxr_operations().end());  // keeps the model's
    return own;
}

ZarnixReturnStruct HXR::parse_reply(const std::string& raw) {
    ZarnixReturnStruct record;
    const std::string line = strip_line_end(raw);
    // Replies that are empty or do not start with "@" return a default record.
    if (line.empty() || line[0] != '@') {
        log->warn("{}: Unknown reply or timeout. <= {}", identity.port.value_or("None"),
                  escape_control(line));
        return record;
    }
    const auto hash = line.find('#');
    auto values = reply_values(line);
    const std::string command = reply_command(line);
    // Move replies, for example, take their status from values[1]; GetFWVersion takes it from
    // values[0].
    const std::size_t status_at = status_is_second(command) ? 1 : 0;
    if (hash == std::string::npos || !values || status_at >= values->size() ||
        !is_status_text((*values)[status_at])) {
        log->warn("{}: Failed to parse reply. RX = {} IndexError", identity.port.value_or("None"),
                  escape_control(line));
        return record;
    }
    // "@03#Move(1,0x0000)" gives access id "03", status "0x0000" and retval holding both values.
    record.access_id = line.substr(1, hash - 1);
    record.fw_error = (*values)[status_at];
    // retval holds the whole value list, status included.
    record.retval = Json(*values);
    record.status = record.fw_error == "0x0000";
    return record;
}

bool HXR::reply_fits(const std::string& request, const std::string& reply) const {
    // The command must match exactly and the reply must start with "@".
    if (reply.empty() || reply[0] != '@' || reply_command(reply) != reply_command(request))
        return false;
    auto node = line_node(request);
    // A request without a node, or to node 00, accepts a reply from any board; otherwise the
    // reply's node must equal the request's.
    return !node || *node == "00" || line_node(reply) == node;
}

bool HXR::moves_hardware(const std::string& line) const {
    // A move with NOWACK is answered at once; a slack bound costs it nothing.
    static const std::set<std::string> commands = {"Init", "Home", "Move", "Move_Limit", "Wait"};
    return commands.count(reply_command(line)) != 0;
}

bool HXR::answers_clash(const std::string& a, const std::string& b) const {
    if (reply_command(a) != reply_command(b)) return false;
    // Node 00 and a line without node are answered by boards of any node.
    auto node_a = line_node(a), node_b = line_node(b);
    // Lines for the same command clash unless both name distinct specific nodes.
    return !node_a || !node_b || *node_a == "00" || *node_b == "00" || *node_a == *node_b;
}

namespace {

// Lines a board answers as soon as it has handled them, one after another:
// its identity queries (application and bootloader alike) and the
// bootloader's commands. A move or wait answers when it ends, after later lines.
bool answered_in_order(const std::string& command) {
    return command == "GetFWVersion" || command == "GetDeviceInfo" ||
           command == "PrepareForDownloadv3" || command == "DownloadFirmwareV3" ||
           command == "DownloadComplete";
}

}  // namespace

std::optional<std::string> HXR::answer_order_key(const std::string& line) const {
    auto node = line_node(line);
    // Only identity and bootloader commands to one specific node get a key.
    if (!node || *node == "00" || !answered_in_order(reply_command(line))) return std::nullopt;
    return node;
}

std::optional<std::string> HXR::probe_line(const std::string& line,
                                           const std::vector<std::string>& owed) const {
    auto node = answer_order_key(line);
    if (!node) return std::nullopt;
    // Tries GetDeviceInfo, then GetFWVersion, to the same node, taking the first one that no owed
    // line clashes with. If "/03#GetDeviceInfo()\n" is owed, the probe is "/03#GetFWVersion()\n".
    for (const char* command : {"GetDeviceInfo", "GetFWVersion"}) {
        std::string probe = command_line(node, command, {});
        bool taken = false;
        for (const auto& other : owed) taken = taken || answers_clash(other, probe);
        if (!taken) return probe;
    }
    return std::nullopt;
}

std::string HXR::format_reply(const std::string& module_id, const std::string& function,
                              const std::string& status,
                              const std::optional<ZarnixReturnStruct>& record) const {
    // A record present without a retval is answered with the failed code alone.
    if (record && record->retval.is_null())
        return module_id + ":" + function + "(" + code_text(StatusCode::Failed) + ")";
    return ZarnixSerialComm::format_reply(module_id, function, status, record);
}

RecordTask HXR::send_recv_status(std::optional<std::string> node, std::string command, Args args,
                                 std::string optype) {
    co_return co_await exchange_record(*this, command_line(node, command, args), std::move(optype),
                                       "S=>", "<=R");
}

boost::asio::awaitable<std::vector<ZarnixReturnStruct>> HXR::enumerate_bus(
    std::chrono::milliseconds limit, std::size_t max_lines) {
    std::vector<ZarnixReturnStruct> records;
    const std::string line = command_line(std::string("00"), "GetDeviceInfo", {});
    // Sent without waiting for a reply; if the write fails, the result is empty.
    auto sent = co_await exchange(line, false);
    if (!sent.written) co_return records;
    log->debug("{} S=> {}", identity.port.value_or("None"), escape_control(line));
    // The first answer may take the exchange bound; each further one a read.
    const auto start = MonoClock::now();
    // Empty reads are tolerated until this deadline, and only while no record has come.
    const auto first_deadline = start + exchange_limit;
    std::size_t lines = 0;
    while (true) {
        if (lines >= max_lines || MonoClock::now() - start >= limit) {
            log->warn(
                "{}: enumeration cut after {} lines in {} ms.", identity.port.value_or("None"),
                lines,
                std::chrono::duration_cast<std::chrono::milliseconds>(MonoClock::now() - start)
                    .count());
            break;
        }
        std::string reply = co_await unclaimed_line(read_timeout);
        if (reply.empty()) {
            if (records.empty() && MonoClock::now() < first_deadline) continue;
            break;
        }
        // Every line counts toward max_lines, including ones that do not fit, so a chattering
        // device ends the round.
        ++lines;
        log->debug("{} <=R {}", identity.port.value_or("None"), escape_control(reply));
        if (!reply_fits(line, reply)) continue;
        // Each fitting reply is parsed and kept, including one whose parse yields a default
        // record.
        records.push_back(parse_reply(reply));
    }
    co_return records;
}

const OperationTable& InitBoard::operations() const {
    // Init with no arguments on the board's own node, plus every HXR operation.
    static const OperationTable table = with_hxr_operations({
        {"Init", own_operation("Init", 0, "write")},
    });
    return table;
}

}  // namespace kelm
