#pragma once

// Client request processing: the request line grammar, the argument split
// and the request processor that runs one module request.

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ZarnixLib/Module.h"
#include "error_codes.h"

namespace kelm {

constexpr int kDefaultTimeLimitSeconds = 180;

// A request line after stripping, taken apart.
struct ParsedRequest {
    enum class Kind { Scan, Version, Module, Malformed };
    Kind kind = Kind::Malformed;
    std::string client_id;  // as the client wrote it
    std::string function;
    std::string args_text;
    std::optional<long long> timeout;  // seconds, when the client gave one
    std::string error_reply;           // for Malformed: the E04 reply line
};

ParsedRequest parse_request(const std::string& line);

// Device and client text placed in a reply line: a control character would
// end the line early or forge one, so each is written as \xHH.
std::string reply_text(const std::string& text);

// Comma-separated argument text; empty pieces are dropped.
std::vector<std::string> split_args(const std::string& args_text);

// A name inside the resource folder: KELM_RESOURCE_DIR if set, else the
// folder that holds the running program.
std::string resource_path(const std::string& name);

// A per-model flow: operations provided in place of, or besides, the driver's.
struct FlowResult {
    std::string status;  // a code's text ("E00"), mapped through the table; unknown: E08
    std::optional<ZarnixReturnStruct> record;
};

class Flow {
  public:
    virtual ~Flow() = default;
    virtual bool has(const std::string& function) const = 0;
    // Throws TypeError for a wrong argument count, ValueError for a bad value.
    virtual boost::asio::awaitable<FlowResult> call(const std::string& function,
                                                    const Args& args) = 0;
};

class FlowLoader {
  public:
    virtual ~FlowLoader() = default;
    // The flow of a model, or null when the model has none. Throws when the
    // model's flow exists but cannot be loaded.
    virtual std::unique_ptr<Flow> load(const std::string& model, std::optional<long long> timeout,
                                       std::shared_ptr<ZarnixSerialComm> driver) = 0;
    // The flow for one request of `function`: null when the model has none or
    // its flow does not offer the function. Throws as load() does.
    virtual std::unique_ptr<Flow> load_for(const std::string& model, const std::string& function,
                                           std::optional<long long> timeout,
                                           std::shared_ptr<ZarnixSerialComm> driver) {
        auto flow = load(model, timeout, std::move(driver));
        if (flow && !flow->has(function)) flow.reset();
        return flow;
    }
};

class ProcessClientRequest {
  public:
    using ReplySink = std::function<void(std::string)>;

    ProcessClientRequest(std::string function, std::string args_text,
                         std::optional<long long> timeout, std::shared_ptr<ZarnixSerialComm> driver,
                         std::string client_id, ReplySink reply, FlowLoader* flows);

    // Puts exactly one reply, unless cancelled (the supervisor replies then).
    boost::asio::awaitable<void> run();

  private:
    struct Outcome {
        StatusCode status = StatusCode::Success;
        std::optional<ZarnixReturnStruct> record;
    };
    boost::asio::awaitable<Outcome> run_flow(const Args& args);
    boost::asio::awaitable<Outcome> run_driver(const Args& args);

    std::string function_;
    std::string args_text_;
    std::chrono::seconds limit_;
    std::optional<long long> timeout_;
    std::shared_ptr<ZarnixSerialComm> driver_;
    std::string client_id_;
    ReplySink reply_;
    std::unique_ptr<Flow> flow_;
    bool flow_failed_ = false;
    std::shared_ptr<spdlog::logger> log_;
};

}  // namespace kelm
