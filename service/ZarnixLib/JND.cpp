#include "ZarnixLib/JND.h"

#include <spdlog/spdlog.h>

namespace kelm {

JND::JND(std::optional<std::string> port_path, SerialOpener opener,
         std::shared_ptr<SerialLine> line)
    : ZarnixSerialComm(std::move(port_path), std::move(opener), std::move(line)) {
    if (auto logger = spdlog::get("JND")) log = logger;
    pid = "0500";
    vid = "0A71";
    if (!port) detect_port(SystemPortLister().list());
    if (!connection()) assign_port();
}

const std::map<std::string, JND::Spec>& JND::operations() {
    static const std::map<std::string, Spec> table = {
        {"GetFWVersion", {"GetFWVersion", 0, "read"}},
        {"Move", {"Move", 5, "write"}},
        {"Home", {"Home", 3, "write"}},
        {"GetData", {"GetKelmData", 1, "read"}},
        {"SetData", {"SetKelmData", 2, "write"}},
        {"PrepareForDownload", {"PrepareForDownloadv2", 0, "write"}},
        {"DeleteProject", {"DeleteProject", 0, "write"}},
    };
    return table;
}

bool JND::has_operation(const std::string& name) const {
    return operations().count(name) != 0;
}

bool JND::is_one_shot(const std::string& name) const {
    return has_operation(name);
}

OpTask JND::call(const std::string& name, Args args) {
    auto it = operations().find(name);
    if (it == operations().end()) throw std::runtime_error("no operation " + name);
    check_arg_count(name, args, it->second.args, it->second.args);
    std::string line = std::string(it->second.command) + "(";
    for (std::size_t i = 0; i < args.size(); ++i) line += (i ? "," : "") + args[i];
    line += ")\n";
    co_return co_await exchange_record(*this, std::move(line), it->second.optype, "TX:", "RX:");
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
        status_at = values->size() - 1, has_result = false;
    }
    if (!values || status_at >= values->size() || (has_result && result_at >= values->size()) ||
        !is_status_text((*values)[status_at])) {
        log->warn("{}: Failed to parse reply. RX = {} IndexError", port.value_or("None"),
                  escape_control(line));
        return record;
    }
    record.fw_error = (*values)[status_at];
    if (has_result) record.retval = (*values)[result_at];
    record.status = record.fw_error == "0x0000";
    return record;
}

bool JND::reply_fits(const std::string& request, const std::string& reply) const {
    return names_command(reply_command(reply), reply_command(request));
}

bool JND::moves_hardware(const std::string& line) const {
    auto command = reply_command(line);
    return command == "Move" || command == "Home";
}

bool JND::answers_clash(const std::string& a, const std::string& b) const {
    // A reply naming one command at its end names the other too.
    const std::string command_a = reply_command(a), command_b = reply_command(b);
    return names_command(command_a, command_b) || names_command(command_b, command_a);
}

std::string JND::format_reply(const std::string& module_id, const std::string& function,
                              const std::string& status,
                              const std::optional<ZarnixReturnStruct>& record) const {
    return value_and_status_reply(module_id, function, status, record);
}

}  // namespace kelm
