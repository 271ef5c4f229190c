/*
 * Drives a module that speaks plain "command(arguments)" lines. Each table entry formats one line
 * from the caller's arguments and awaits a record through exchange_record. Replies are matched by
 * command name only. parse_reply finds the status and result by position, depending on the
 * command.
 */
#include "ZarnixLib/JND.h"

#include <spdlog/spdlog.h>

namespace kelm {

namespace {

// command "(" arguments ")" LF
std::string plain_line(const char* command, const Args& args) {
    // plain_line("Move", {"1","2"}) gives "Move(1,2)\n".
    std::string line = std::string(command) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i > 0) line += ",";
        line += args[i];
    }
    return line + ")\n";
}

}  // namespace

JND::JND(std::optional<std::string> port_path, SerialOpener opener,
         std::shared_ptr<SerialLine> line)
    : ZarnixSerialComm(std::move(port_path), std::move(opener), std::move(line)) {
    if (auto logger = spdlog::get("JND")) log = logger;
    if (!identity.port) detect_port(SystemPortLister().list());
    if (!connection()) assign_port();
}

const OperationTable& JND::operations() const {
    // Each sends one plain command line with the arguments as given.
    auto op = [](const char* command, std::size_t count, const char* optype) {
        // Arguments go out unchecked; the minimum and maximum counts are equal.
        auto send = [command, optype](ZarnixSerialComm& d, Args a) -> OpTask {
            co_return co_await exchange_record(d, plain_line(command, a), optype, "TX:", "RX:");
        };
        return DriverOperation{send, count, count};
    };
    // Some keys differ from the wire command: GetData sends GetKelmData and PrepareForDownload
    // sends PrepareForDownloadv2.
    static const OperationTable table = {
        {"GetFWVersion", op("GetFWVersion", 0, "read")},
        {"Move", op("Move", 5, "write")},
        {"Home", op("Home", 3, "write")},
        {"GetData", op("GetKelmData", 1, "read")},
        {"SetData", op("SetKelmData", 2, "write")},
        {"PrepareForDownload", op("PrepareForDownloadv2", 0, "write")},
        {"DeleteProject", op("DeleteProject", 0, "write")},
    };
    return table;
}

ZarnixReturnStruct JND::parse_reply(const std::string& raw) {
    ZarnixReturnStruct record;
    const std::string line = strip_line_end(raw);
    auto values = reply_values(line);
    const std::string command = reply_command(line);
    std::size_t status_at = 0, result_at = 0;
    bool has_result = true;
    if (values && names_command(command, "GetFWVersion")) {
        status_at = 0, result_at = 1;
    } else if (values && names_command(command, "GetKelmData")) {
        status_at = 1, result_at = 2;
    } else if (values) {
        // An empty value list makes size() - 1 wrap around, and the bounds check below rejects it.
        status_at = values->size() - 1, has_result = false;
    }
    // Any failure logs a warning and returns a default record.
    if (!values || status_at >= values->size() || (has_result && result_at >= values->size()) ||
        !is_status_text((*values)[status_at])) {
        log->warn("{}: Failed to parse reply. RX = {} IndexError", identity.port.value_or("None"),
                  escape_control(line));
        return record;
    }
    record.fw_error = (*values)[status_at];
    if (has_result) record.retval = (*values)[result_at];
    record.status = record.fw_error == "0x0000";
    return record;
}

bool JND::reply_fits(const std::string& request, const std::string& reply) const {
    // Uses the same names_command test as parse_reply; no node or object is compared.
    return names_command(reply_command(reply), reply_command(request));
}

bool JND::moves_hardware(const std::string& line) const {
    auto command = reply_command(line);
    return command == "Move" || command == "Home";
}

bool JND::answers_clash(const std::string& a, const std::string& b) const {
    // A reply naming one command at its end names the other too.
    const std::string command_a = reply_command(a), command_b = reply_command(b);
    // Tested both ways, so the order of a and b never matters.
    return names_command(command_a, command_b) || names_command(command_b, command_a);
}

std::string JND::format_reply(const std::string& module_id, const std::string& function,
                              const std::string& status,
                              const std::optional<ZarnixReturnStruct>& record) const {
    return value_and_status_reply(module_id, function, status, record);
}

}  // namespace kelm
