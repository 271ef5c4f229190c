// Fuzz entry for kelm_manager's text parsing: the client request grammar and
// the drivers' reply parsers. An input is lines:
//   line 1  the model whose driver answers (KQR, DLQ, JND, HXR, YOL, ZOK,
//           WIB, GEQ, NAX; anything else is KQR)
//   line 2  a client request line, as a client sends it
//   then    the lines the module sends back, in order
// The request runs through the request processor (one-shot or the model's Lua
// flow) against a driver whose port serves those lines; every line is also
// given to each reply parser and conversion directly.
// An input whose line 1 is FLOW is instead the seed of a generated flows file
// (flow_script.h) whose operation F runs against the controller's driver.

#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ZarnixLib/DLQ.h"
#include "ZarnixLib/GEQ.h"
#include "ZarnixLib/HXR.h"
#include "ZarnixLib/JND.h"
#include "ZarnixLib/KQR.h"
#include "ZarnixLib/NAX.h"
#include "ZarnixLib/WIB.h"
#include "ZarnixLib/YOL.h"
#include "ZarnixLib/ZOK.h"
#include "flow_script.h"
#include "kelm_utils.h"
#include "lua_flows.h"
#include "tests/service/fake_line.h"
#include "text.h"

namespace {

using namespace kelm;

struct Rig {
    std::shared_ptr<test::FakeLine> line = std::make_shared<test::FakeLine>();
    std::map<std::string, std::shared_ptr<ZarnixSerialComm>> drivers;
    std::shared_ptr<KQR> kqr;
    LuaFlowLoader flows;

    template <class D>
    void add(const std::string& node) {
        auto driver = std::make_shared<D>("/dev/fuzz", SerialOpener(), line);
        driver->identity.node_id = node;
        driver->identity.iom_id = "KXR-" + node;
        // A reply that never fits must not hold the run.
        driver->exchange_limit = std::chrono::milliseconds(1);
        driver->move_limit = std::chrono::milliseconds(1);  // a move's answer waits longer
        drivers[driver->get_module_name()] = driver;
    }

    Rig() {
        spdlog::set_level(spdlog::level::off);
        setenv("KELM_RESOURCE_DIR", KELM_FLOWS_DIR, 0);
        add<KQR>("01");
        add<DLQ>("02");
        add<JND>("03");
        add<HXR>("05");
        add<YOL>("06");
        add<ZOK>("07");
        add<WIB>("08");
        add<GEQ>("09");
        add<NAX>("0A");
        kqr = std::static_pointer_cast<KQR>(drivers["KQR"]);
        kqr->restart_wait = std::chrono::milliseconds(0);
    }
};

const char* const kReturnTypes[] = {"short", "word",    "short10", "lbyte",  "lbyte10",
                                    "ubyte", "ubyte10", "2word",   "lint16", "uint",
                                    "float", "hex",     "string",  "list",   "other"};

// Every parser and conversion on one line, outside any exchange.
void parse_alone(Rig& rig, const std::string& line) {
    for (auto& [name, driver] : rig.drivers) {
        auto record = driver->parse_reply(line);
        driver->reply_value(record);
        driver->format_reply("KXR-01", "F", "E00", record);
    }
    auto text_record = rig.kqr->parse_reply_(line);
    rig.kqr->reply_value(text_record);
    auto record = rig.kqr->parse_reply(line);
    for (const char* type : kReturnTypes) {
        record.rettype = type;
        rig.kqr->reply_value(record);
        try_convert_format(Json(line), std::string(type));
    }
    to_integer(line);
    to_number(line);
    split_keep_empty(trim(line), ',');
    escape_control(line);
    drop_invalid_utf8(line);
}

void run_request(const std::shared_ptr<ZarnixSerialComm>& driver, const std::string& line,
                 FlowLoader& flows) {
    auto request = parse_request(trim(line));
    if (request.kind != ParsedRequest::Kind::Module) return;
    std::vector<std::string> replies;
    ProcessClientRequest processor(
        request.function, request.args_text, request.timeout, driver, request.client_id,
        [&replies](std::string reply) { replies.push_back(std::move(reply)); }, &flows);
    auto run = [&]() -> boost::asio::awaitable<int> {
        co_await processor.run();
        co_return 0;
    };
    run_blocking(run());
    // For writing seeds: KELM_FUZZ_PRINT=1 shows what each input was answered.
    static const bool print = std::getenv("KELM_FUZZ_PRINT") != nullptr;
    for (const auto& reply : replies)
        if (print) std::fprintf(stderr, "%s -> %s\n", line.c_str(), reply.c_str());
    if (replies.size() != 1) std::abort();  // exactly one reply per request
    // The reply is the request's: its function, and the request's id or the
    // module's own (this rig hands every request to the driver, whatever its id).
    const std::string& reply = replies[0];
    const std::size_t colon = reply.find(':');
    // A control character in the request comes back written as \xHH.
    const std::string id = reply.substr(0, colon), call = ":" + reply_text(request.function) + "(";
    const bool own_id = equal_ignoring_case(id, reply_text(request.client_id)) ||
                        equal_ignoring_case(id, driver->identity.iom_id.value_or(""));
    if (colon == std::string::npos || !own_id || reply.compare(colon, call.size(), call) != 0)
        std::abort();
}

// A generated flows file in a resource folder of its own, read by a loader
// of its own; the controller's driver serves a few canned replies.
void run_generated_flow(Rig& rig, const std::uint8_t* data, std::size_t size) {
    static const std::filesystem::path folder = [] {
        auto path = std::filesystem::temp_directory_path() /
                    ("kelm_fuzz_flows_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path / "Flows");
        return path;
    }();
    std::ofstream(folder / "Flows" / "kqr_flows.lua", std::ios::trunc)
        << fuzz::FlowScript(data, size).text();
    setenv("KELM_RESOURCE_DIR", folder.c_str(), 1);
    rig.line->written.clear();
    rig.line->incoming = {"#0104020426\n", "E00\n", "garbage\n"};
    LuaFlowLoader flows;
    run_request(rig.kqr, "KXR-01:1:F(1,x)", flows);
    setenv("KELM_RESOURCE_DIR", KELM_FLOWS_DIR, 1);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Rig rig;
    constexpr std::string_view kFlow = "FLOW\n";
    if (size >= kFlow.size() &&
        std::string_view(reinterpret_cast<const char*>(data), kFlow.size()) == kFlow) {
        run_generated_flow(rig, data + kFlow.size(), size - kFlow.size());
        return 0;
    }
    auto lines = split_keep_empty(std::string(reinterpret_cast<const char*>(data), size), '\n');
    if (lines.size() < 2) lines.resize(2);
    auto found = rig.drivers.find(trim(lines[0]));
    auto driver = found != rig.drivers.end() ? found->second : rig.drivers["KQR"];

    rig.line->written.clear();
    rig.line->incoming.clear();
    for (std::size_t i = 2; i < lines.size(); ++i) {
        rig.line->incoming.push_back(lines[i] + "\n");
        parse_alone(rig, lines[i]);
    }
    split_args(lines[1]);
    run_request(driver, lines[1], rig.flows);
    return 0;
}
