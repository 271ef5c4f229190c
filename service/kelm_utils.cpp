#include "kelm_utils.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <typeinfo>

#include "ZarnixLib/KQR.h"
#include "error_codes.h"

namespace kelm {

namespace asio = boost::asio;

std::string strip(const std::string& text) {
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && is_space(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

namespace {

std::vector<std::string> split_all(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto end = text.find(separator, start);
        parts.push_back(
            text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return parts;
}

// Whole seconds as a decimal integer with optional sign and surrounding blanks.
std::optional<long long> parse_seconds(const std::string& text) {
    std::string t = strip(text);
    std::size_t i = (!t.empty() && (t[0] == '+' || t[0] == '-')) ? 1 : 0;
    if (i >= t.size()) return std::nullopt;
    for (std::size_t k = i; k < t.size(); ++k)
        if (!std::isdigit(static_cast<unsigned char>(t[k]))) return std::nullopt;
    // Beyond a few decades a limit means no limit; keep it representable.
    if (t.size() - i > 9) return t[0] == '-' ? -999999999LL : 999999999LL;
    return std::stoll(t);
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
    if (line.find("FWUpdate(") != std::string::npos) {
        auto colon = line.find(':');
        fields.push_back(line.substr(0, colon));
        if (colon != std::string::npos) fields.push_back(line.substr(colon + 1));
    } else {
        fields = split_all(line, ':');
    }
    if (fields.size() < 2 || fields.size() > 3) {
        request.error_reply = line + "(E04)";
        return request;
    }
    request.client_id = fields[0];
    std::string call = fields[1];
    if (fields.size() == 3) {
        request.timeout = parse_seconds(fields[1]);
        if (!request.timeout) {
            request.function = "None";
            request.error_reply = request.client_id + ":None(E04)";
            return request;
        }
        call = fields[2];
    }
    auto open = call.find('(');
    if (open == std::string::npos) {
        request.function = call;
        request.error_reply = request.client_id + ":" + call + "(E04)";
        return request;
    }
    request.function = call.substr(0, open);
    auto close = call.find(')', open + 1);
    request.args_text =
        call.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    request.kind = ParsedRequest::Kind::Module;
    return request;
}

std::vector<std::string> split_args(const std::string& args_text) {
    std::vector<std::string> args;
    for (auto& piece : split_all(args_text, ','))
        if (!piece.empty()) args.push_back(piece);
    return args;
}

std::size_t find_reply(const std::deque<ReceiveList::Entry>& lines, const std::string& prefix,
                       MonoClock::time_point send_time, const std::string& model,
                       const std::vector<std::string>& node_list, const std::string& client_id) {
    static const std::vector<std::string> addressed = {"HXR", "WIB", "YOL", "GEQ", "NAX"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const auto& [line, time] = lines[i];
        if (time < send_time) continue;
        if (line.rfind(prefix, 0) != 0 && line.find(prefix) == std::string::npos) continue;
        if (model == "KQR") {
            if (line.rfind(":(x", 0) == 0) continue;
        } else if (model == "ZOK") {
            bool ours = false;
            for (const auto& node : node_list) ours = ours || line.rfind("@" + node + "#", 0) == 0;
            if (!ours) continue;
        } else if (std::find(addressed.begin(), addressed.end(), model) != addressed.end()) {
            std::string tail =
                client_id.size() >= 2 ? client_id.substr(client_id.size() - 2) : client_id;
            if (line.rfind("@" + tail + "#", 0) != 0) continue;
        }
        return i;
    }
    return std::string::npos;
}

std::string format_reply(const std::string& model, const std::string& module_id,
                         const std::string& function, const std::string& status,
                         const std::optional<ZarnixReturnStruct>& record,
                         const std::optional<std::string>& rettype, const std::string& optype) {
    std::string head = module_id + ":" + function + "(" + status;
    if (!record) return head + ")";
    static const std::vector<std::string> value_lists = {"HXR", "YOL", "NAX", "ZOK", "QMT"};
    if (std::find(value_lists.begin(), value_lists.end(), model) != value_lists.end())
        return head + "," + value_text(record->retval) + ")";
    if (model == "KQR")
        return head + "," + value_text(convert_format(record->retval, rettype)) + ")";
    Json value = optype == "write" ? Json() : record->retval;
    return head + "," + value_text(value) + "," + record->fw_error.value_or("None") + ")";
}

std::string resource_path(const std::string& name) {
    namespace fs = std::filesystem;
    fs::path base;
    if (const char* dir = std::getenv("KELM_RESOURCE_DIR"); dir && *dir) {
        base = dir;
    } else {
        std::error_code ec;
        base = fs::read_symlink("/proc/self/exe", ec).parent_path();
    }
    return (base / name).string();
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
    if (!flows) return;
    try {
        flow_ = flows->load(driver_->get_module_name(), timeout_, driver_);
    } catch (const std::exception& error) {
        flow_failed_ = true;
        log_->error("Flow of {} could not be loaded: {}", driver_->get_module_name(), error.what());
    }
}

asio::awaitable<std::optional<ZarnixReturnStruct>> ProcessClientRequest::wait_reply(
    const std::string& prefix, MonoClock::time_point send_time) {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    auto& rxl = *driver_->rxl;
    struct WaiterGuard {
        ReceiveList& list;
        asio::steady_timer* timer;
        ~WaiterGuard() { list.remove_waiter(timer); }
    } guard{rxl, &timer};
    const std::string model = driver_->get_module_name();
    while (MonoClock::now() - send_time <= limit_) {
        auto index =
            find_reply(rxl.entries(), prefix, send_time, model, driver_->node_list, client_id_);
        if (index != std::string::npos) {
            std::string line = rxl.entries()[index].line;
            rxl.entries().erase(rxl.entries().begin() + static_cast<std::ptrdiff_t>(index));
            auto* controller = dynamic_cast<KQR*>(driver_.get());
            co_return controller && !line.empty() && line[0] == '@' ? controller->parse_reply_(line)
                                                                    : driver_->parse_reply(line);
        }
        // Sleep until a line arrives (the receive list cancels the timer) or the limit.
        timer.expires_at(send_time + limit_ + std::chrono::milliseconds(1));
        rxl.add_waiter(&timer, send_time);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        rxl.remove_waiter(&timer);
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
    }
    co_return std::nullopt;
}

asio::awaitable<void> ProcessClientRequest::run() {
    auto args = split_args(args_text_);
    std::string status = "E00";
    std::optional<ZarnixReturnStruct> record;
    std::optional<std::string> rettype;
    std::string optype = "write";
    bool driver_has = driver_->has_operation(function_);
    bool flow_has = flow_ && flow_->has(function_);
    if (flow_failed_) {
        status = "E08";
    } else if (!driver_has && !flow_has) {
        status = "E04";
    } else if (flow_has) {
        std::string failure;
        try {
            auto result = co_await flow_->call(function_, args);
            status = result.status;
            record = result.record;
            if (record) rettype = record->rettype;
            if (!is_status_code(status)) {
                log_->error("{} returned the unknown status {}", function_, status);
                status = "E08";
            }
        } catch (const TypeError& error) {
            status = "E06";
            log_->error("{}: {}", function_, error.what());
        } catch (const ValueError& error) {
            status = "E07";
            log_->error("{}: {}", function_, error.what());
        } catch (const std::exception& error) {
            status = "E08";
            failure = error.what();
        }
        // A cancelled flow ends quietly: its supervisor replies.
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return;
        if (!failure.empty()) log_->error("{}: Raised {}", function_, failure);
    } else {
        auto send_time = MonoClock::now();
        std::optional<ZarnixReturnStruct> pending;
        try {
            pending = driver_->call(function_, args, driver_->txq.get());
            if (!pending) throw std::runtime_error("no record");
        } catch (const TypeError& error) {
            status = "E06";
            log_->error("{}: {}", function_, error.what());
        } catch (const ValueError& error) {
            status = "E07";
            log_->error("{}: {}", function_, error.what());
        } catch (const std::exception& error) {
            status = "E08";
            log_->error("Raised {}: {}", error_kind(error), error.what());
        }
        if (status == "E00") {
            rettype = pending->rettype;
            optype = pending->optype;
            if (pending->prefix.empty()) {
                // Nothing comes back (restart commands): the transmit result is the answer.
                record = pending;
                status = pending->status ? "E00" : "E08";
            } else {
                record = co_await wait_reply(pending->prefix, send_time);
                auto state = co_await asio::this_coro::cancellation_state;
                if (state.cancelled() != asio::cancellation_type::none) co_return;
                status = !record ? "E03" : record->status ? "E00" : "E08";
            }
        }
    }
    std::string model = driver_->get_module_name();
    std::string reply = format_reply(model, driver_->iom_id.value_or(client_id_), function_, status,
                                     record, rettype, optype);
    reply_(reply);
    if (record)
        log_->debug(
            "{} returned with status {}: {}. Return value: {}", function_, status,
            status_text(status),
            value_text(model == "KQR" ? convert_format(record->retval, rettype) : record->retval));
    else
        log_->info("{} returned with status {}: {}. Return value: None", function_, status,
                   status_text(status));
}

}  // namespace kelm
