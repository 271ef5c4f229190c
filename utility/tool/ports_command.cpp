// kqr_tool ports: the host's serial ports, numbered as --port N takes them,
// with what tells them apart when several controllers are plugged in.

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "utility/tool/tool.h"

namespace {

using namespace kqr;
using namespace kqr::tool;

// A value as one word of the line. A device's texts are its maker's: one with
// spaces, quotes or control characters is quoted as JSON quotes it, in ASCII,
// so it can neither split the line nor reach the terminal as a control.
std::string word(const std::string& text) {
    const bool plain = std::all_of(text.begin(), text.end(), [](unsigned char c) {
        return c > ' ' && c < 0x7F && c != '"' && c != '\\';
    });
    return plain
               ? text
               : nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

int run_ports(Context& ctx) {
    ctx.args().finish();
    const std::vector<std::string> devices = ctx.ports().ports();
    for (std::size_t i = 0; i < devices.size(); ++i) {
        const PortDetails d = port_details(devices[i], ctx.port_folders());
        const std::string usb_id = d.vendor_id.empty() ? "" : d.vendor_id + ":" + d.product_id;
        const std::pair<std::string, std::string> fields[] = {{"by_id", d.by_id},
                                                              {"usb_id", usb_id},
                                                              {"serial", d.serial},
                                                              {"manufacturer", d.manufacturer},
                                                              {"product", d.product}};
        std::string line = word(devices[i]);
        nlohmann::ordered_json object = {{"device", devices[i]}};
        for (const auto& [name, value] : fields) {
            line += " " + name + "=" + word(value);
            object[name] = value;
        }
        ctx.result(std::to_string(i + 1), line, object);
    }
    if (devices.empty()) ctx.err() << "kqr_tool: no serial ports found\n";
    return 0;
}

const Command ports{
    "ports", "ports",
    "Lists the host's serial ports, a line each, numbered as --port N takes them.\n  Each line: "
    "the number, the device, then by_id (its /dev/serial/by-id name), usb_id (vendor:product),\n"
    "  serial, manufacturer and product, empty where the port has none (a pseudo-terminal, a "
    "built-in\n  UART). With --json one object with a member per number.",
    run_ports};

}  // namespace
