/*
 * Parses a client's request line into a ParsedRequest, and then runs one module operation through
 * ProcessClientRequest, which writes exactly one reply line. The constructor loads the model's
 * flow when a loader is given. run() checks the function and its arguments, then calls the flow's
 * operation if the flow offers it and the driver's otherwise. It maps exceptions and module
 * records to status codes and reads the record's value as its type. It sends the formatted line
 * through the reply sink with control characters escaped. parse_seconds bounds client time limits,
 * and resource_path finds files under KELM_RESOURCE_DIR or the program's folder.
 */
#include "kelm_utils.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include "ZarnixLib/KQR.h"
#include "error_codes.h"
#include "text.h"

namespace kelm {

namespace asio = boost::asio;

namespace {

// Whole seconds as a decimal integer with optional sign and surrounding blanks.
std::optional<long long> parse_seconds(const std::string& text) {
    if (!is_integer_text(text)) return std::nullopt;
    const std::string t = trim(text);
    // Beyond a few decades a limit means no limit; keep it representable.
    const std::size_t digits = t.size() - ((t[0] == '+' || t[0] == '-') ? 1 : 0);
    // Only the digit count is checked, so any longer text saturates: "+1234567890" has 10 digits
    // and becomes 999999999.
    if (digits > 9) return t[0] == '-' ? -999999999LL : 999999999LL;
    return to_integer(t);
}

}  // namespace

ParsedRequest parse_request(const std::string& line) {
    ParsedRequest request;
    if (line == "ScanForDevices()") {
        request.kind = ParsedRequest::Kind::Scan;
        return request;
    }
    if (line == "GetMWVersion()") {
        request.kind = ParsedRequest::Kind::Version;
        return request;
    }
    std::vector<std::string> fields;
    // Trace for "id:30:FWUpdate(/a:b)": the fields become "id", "30" and "FWUpdate(/a:b)". For
    // "id:FWUpdate(/a:b)", the next ':' comes after '(', so the whole rest is one field.
    if (line.find("FWUpdate(") != std::string::npos) {
        // The path may hold ':'; a time limit may stand before the call.
        auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon != std::string::npos) {
            std::string rest = line.substr(colon + 1);
            auto limit_end = rest.find(':');
            // When rest holds no further ':', limit_end is npos, which is never less than the '('
            // position, so no limit is split off.
            if (limit_end < rest.find('(')) {
                fields.push_back(rest.substr(0, limit_end));
                rest.erase(0, limit_end + 1);
            }
            fields.push_back(rest);
        }
    } else {
        // Empty pieces are kept, so "id::Fn()" has three fields, the middle one empty.
        fields = split_keep_empty(line, ':');
    }
    // A line without ':' (one field) or with too many fields is Malformed, and the whole line is
    // echoed in the E04 reply.
    if (fields.size() < 2 || fields.size() > 3) {
        request.error_reply = line + "(" + code_text(StatusCode::InvalidCommand) + ")";
        return request;
    }
    request.client_id = fields[0];
    std::string call = fields[1];
    if (fields.size() == 3) {
        // With three fields the middle one is the time limit. When it is not an integer, the reply
        // names the function "None".
        request.timeout = parse_seconds(fields[1]);
        if (!request.timeout) {
            request.function = "None";
            request.error_reply =
                request.client_id + ":None(" + code_text(StatusCode::InvalidCommand) + ")";
            return request;
        }
        call = fields[2];
    }
    auto open = call.find('(');
    if (open == std::string::npos) {
        request.function = call;
        request.error_reply =
            request.client_id + ":" + call + "(" + code_text(StatusCode::InvalidCommand) + ")";
        return request;
    }
    request.function = call.substr(0, open);
    // A missing ')' takes everything after '('. Text after ')' is dropped: "Fn(a,b)x" gives args
    // "a,b".
    auto close = call.find(')', open + 1);
    request.args_text =
        call.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    request.kind = ParsedRequest::Kind::Module;
    return request;
}

std::string reply_text(const std::string& text) {
    auto control = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
    // Text without control bytes is returned unchanged, so the common case builds no new string.
    if (std::none_of(text.begin(), text.end(), control)) return text;
    std::string out;
    for (unsigned char c : text) {
        if (!control(c)) {
            out += static_cast<char>(c);
            continue;
        }
        char escape[8];
        // Example: a line feed (0x0A) becomes the four characters "\x0a". Eight bytes hold those
        // four and the terminator.
        std::snprintf(escape, sizeof escape, "\\x%02x", c);
        out += escape;
    }
    return out;
}

std::vector<std::string> split_args(const std::string& args_text) {
    return split(args_text, ',');
}

std::string resource_path(const std::string& name) {
    std::string base;
    // A set but empty variable counts as unset.
    if (const char* dir = std::getenv("KELM_RESOURCE_DIR"); dir && *dir) {
        base = dir;
    } else {
        // The program's folder stays where it is while it runs.
        static const std::string program_folder = [] {
            std::error_code ec;
            // Read once, on first use. If the link cannot be read, the folder is empty and the
            // name is returned unchanged.
            return std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
        }();
        base = program_folder;
    }
    // Joined as std::filesystem::path joins (asked once per request).
    if (base.empty() || name.starts_with('/')) return name;
    return base.back() == '/' ? base + name : base + "/" + name;
}

ProcessClientRequest::ProcessClientRequest(std::string function, std::string args_text,
                                           std::optional<long long> timeout,
                                           std::shared_ptr<ZarnixSerialComm> driver,
                                           std::string client_id, ReplySink reply,
                                           FlowLoader* flows)
    : function_(std::move(function)),
      args_text_(std::move(args_text)),
      limit_(timeout && *timeout > 0 ? *timeout : kDefaultTimeLimitSeconds),
      timeout_(timeout),
      driver_(std::move(driver)),
      client_id_(std::move(client_id)),
      reply_(std::move(reply)) {
    log_ = spdlog::get("kelm_utils");
    if (!log_) log_ = spdlog::default_logger();
    // Without a loader only driver operations are offered.
    if (!flows) return;
    try {
        // Null when the model has no flow or its flow lacks this function. A throw makes run()
        // reply Failed without calling anything.
        flow_ = flows->load_for(driver_->get_module_name(), function_, timeout_, driver_);
    } catch (const std::exception& error) {
        flow_failed_ = true;
        log_->error("Flow of {} could not be loaded: {}", driver_->get_module_name(), error.what());
    }
}

namespace {

// The status of an exception that ended an operation, logged.
StatusCode failure_status(const std::string& function, spdlog::logger& log) {
    try {
        // Rethrows the exception being handled, so this may only be called from inside a catch
        // block. The specific kinds are caught before std::exception.
        throw;
    } catch (const TypeError& error) {
        log.error("{}: {}", function, error.what());
        return StatusCode::WrongArgumentCount;
    } catch (const ValueError& error) {
        log.error("{}: {}", function, error.what());
        return StatusCode::InvalidArguments;
    } catch (const TimeLimitError& error) {
        log.error("{}: {}", function, error.what());
        return StatusCode::Timeout;
    } catch (const std::exception& error) {
        log.error("{}: Raised {}: {}", function, error_kind(error), error.what());
        return StatusCode::Failed;
    }
}

StatusCode record_status(const ZarnixReturnStruct& record) {
    // Example: status false with timed_out true gives Timeout. Status false alone gives Failed.
    if (record.status) return StatusCode::Success;
    return record.timed_out ? StatusCode::Timeout : StatusCode::Failed;
}

}  // namespace

asio::awaitable<ProcessClientRequest::Outcome> ProcessClientRequest::run_flow(const Args& args) {
    Outcome outcome;
    try {
        auto result = co_await flow_->call(function_, args);
        auto code = status_code(result.status);
        // A status text outside the table, such as "X99", becomes Failed but keeps the flow's
        // record.
        outcome = {code.value_or(StatusCode::Failed), result.record};
        if (!code)
            log_->error("{} returned the unknown status {}", escape_control(function_),
                        escape_control(result.status));
    } catch (...) {
        outcome.status = failure_status(escape_control(function_), *log_);
    }
    co_return outcome;
}

asio::awaitable<ProcessClientRequest::Outcome> ProcessClientRequest::run_driver(const Args& args) {
    Outcome outcome;
    // A multi-exchange operation with no flow to run it is refused before any exchange with the
    // module.
    if (!driver_->is_one_shot(function_)) {
        log_->error("{}() runs several exchanges: it is offered through the flow only",
                    escape_control(function_));
        outcome.status = StatusCode::WrongArgumentCount;
        co_return outcome;
    }
    try {
        outcome.record = co_await driver_->call(function_, args);
        if (!outcome.record) throw std::runtime_error("no record");
        // A failure status from the module keeps its record (E08 with the record).
        outcome.status = record_status(*outcome.record);
        // A timed-out reply carries no value.
        if (outcome.status == StatusCode::Timeout) outcome.record.reset();
    } catch (...) {
        outcome.status = failure_status(escape_control(function_), *log_);
        outcome.record.reset();
    }
    co_return outcome;
}

namespace {

bool has_control(const Args& args) {
    for (const auto& arg : args)
        for (unsigned char c : arg)
            if (c < 0x20 || c == 0x7F) return true;
    return false;
}

}  // namespace

asio::awaitable<void> ProcessClientRequest::run() {
    auto args = split_args(args_text_);
    Outcome outcome;
    // The checks run in this order: the flow failed to load, the function is unknown to both flow
    // and driver, an argument holds a control byte, the module is unplugged.
    bool flow_has = flow_ && flow_->has(function_);
    if (flow_failed_) {
        outcome.status = StatusCode::Failed;
    } else if (!flow_has && !driver_->has_operation(function_)) {
        outcome.status = StatusCode::InvalidCommand;
    } else if (has_control(args)) {
        // A CR, LF or NUL in an argument would reach the device as part of
        // its command line.
        log_->warn("{}: control character in an argument", escape_control(function_));
        outcome.status = StatusCode::InvalidArguments;
    } else if (driver_->unplugged) {
        log_->warn("{}: the module is unplugged", escape_control(function_));
        outcome.status = StatusCode::Timeout;
    } else {
        if (flow_has)
            outcome = co_await run_flow(args);
        else
            outcome = co_await run_driver(args);
        // A cancelled request ends quietly: its supervisor replies.
        auto state = co_await asio::this_coro::cancellation_state;
        // The outcome is discarded without a reply.
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        // Its port went away meanwhile: the line could not be written or answered.
        if (outcome.status == StatusCode::Failed && driver_->unplugged) {
            outcome.status = StatusCode::Timeout;
            outcome.record.reset();
        }
    }
    auto& [status, record] = outcome;
    // Only successful records are converted. Clearing rettype makes format_reply see the converted
    // value.
    if (record && status == StatusCode::Success) {
        // A value that cannot be read as its type is a failure, never a success.
        auto value = driver_->reply_value(*record);
        if (value) {
            record->retval = *value;
            record->rettype.reset();
        } else {
            log_->error("{}: the reply {} cannot be read as {}", escape_control(function_),
                        value_text(record->retval), record->rettype.value_or("None"));
            status = StatusCode::Failed;
            record.reset();
        }
    }
    // The module's own id is used when it is known, else the id the client wrote.
    reply_(reply_text(driver_->format_reply(driver_->identity.iom_id.value_or(client_id_),
                                            function_, code_text(status), record)));
    std::string value = record ? value_text(record->retval) : "None";
    // Outcomes without a record log at info, and the rest log at debug.
    if (record)
        log_->debug("{} returned with status {}: {}. Return value: {}", escape_control(function_),
                    code_text(status), status_text(status), value);
    else
        log_->info("{} returned with status {}: {}. Return value: None", escape_control(function_),
                   code_text(status), status_text(status));
}

}  // namespace kelm
