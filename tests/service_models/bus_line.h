#pragma once

// A module stand-in of module_sim reached by the service drivers in-process:
// a SerialLine onto the simulator's bus whose reads run the bus clock, so a
// move of seconds answers in microseconds. Every line written is kept.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "ZarnixLib/Module.h"
#include "kelm_utils.h"
#include "sim/bus.h"
#include "sim/modules/module_line.h"

namespace kelm::test {

class BusLine : public SerialLine {
  public:
    BusLine(kqr::sim::Bus& bus, std::vector<std::string>& written)
        : bus_(bus), written_(written), generation_(bus.port_generation()) {}

    bool is_open() const override {
        return open_ && bus_.port_present() && generation_ == bus_.port_generation();
    }
    void close() override { open_ = false; }
    std::size_t write(std::string_view text, std::chrono::milliseconds) override {
        if (!is_open()) throw std::system_error(ENODEV, std::generic_category());
        written_.emplace_back(text);
        bus_.host_write(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
        return text.size();
    }
    std::string receive(std::chrono::milliseconds limit) override {
        for (long waited = 0;; ++waited) {
            if (!is_open()) throw std::system_error(ENODEV, std::generic_category());
            std::uint8_t buffer[4096];
            while (std::size_t n = bus_.host_read(buffer, sizeof buffer))
                pending_.append(reinterpret_cast<char*>(buffer), n);
            if (auto end = pending_.find('\n'); end != std::string::npos) {
                std::string line = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                return line;
            }
            if (waited >= limit.count()) break;
            bus_.advance_ms(1.0);
        }
        std::string partial;
        partial.swap(pending_);
        return partial;
    }
    boost::asio::awaitable<std::string> read_line() override {
        throw std::logic_error("in-process lines are read by receive()");
        co_return std::string();
    }
    void discard_pending() override {
        pending_.clear();
        std::uint8_t buffer[4096];
        while (bus_.host_read(buffer, sizeof buffer) > 0) {
        }
    }

  private:
    kqr::sim::Bus& bus_;
    std::vector<std::string>& written_;
    std::uint64_t generation_;
    bool open_ = true;
    std::string pending_;
};

// A module of module_sim on its own bus, and the opener the drivers use for
// it: an open attempt takes 200 ms of bus time (the re-open pause) and fails
// while the port is away.
struct SimModule {
    kqr::sim::Bus bus;
    std::unique_ptr<kqr::sim::modules::ModuleLine> module;
    std::vector<std::string> written;
    int opens = 0;

    explicit SimModule(const std::string& model, std::vector<int> nodes = {}) {
        module = kqr::sim::modules::make_module({model, std::move(nodes), 1}, bus);
    }
    SerialOpener opener() {
        return [this](const std::string&) -> std::shared_ptr<SerialLine> {
            if (opens++ > 0) bus.advance_ms(200);
            if (!bus.port_present()) throw std::system_error(ENOENT, std::generic_category());
            return std::make_shared<BusLine>(bus, written);
        };
    }
    // Lines written that start with text (node part included).
    int count_sent(const std::string& text) const {
        int n = 0;
        for (const auto& line : written) n += line.rfind(text, 0) == 0;
        return n;
    }
};

// The reply line of one client request to a module, run to its end (with
// the flows of the loader, if any).
inline std::string request_reply(const std::shared_ptr<ZarnixSerialComm>& module,
                                 const std::string& function, const std::string& args = "",
                                 FlowLoader* flows = nullptr) {
    std::string reply;
    ProcessClientRequest request(
        function, args, std::nullopt, module, "kxr-01",
        [&](std::string line) { reply = std::move(line); }, flows);
    boost::asio::io_context context;
    boost::asio::co_spawn(context, request.run(), boost::asio::detached);
    context.run();
    return reply;
}

// The folder that holds the service's Flows/ in the source tree. Not from
// __FILE__: that path may be relative to the build folder, not the test's.
inline std::string service_resources() { return KELM_FLOWS_DIR; }

}  // namespace kelm::test
