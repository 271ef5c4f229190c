// The service in-process with a test flow: the flow path of the request
// processor (status, errors, precedence over the driver), a flow that cannot
// be loaded, cancellation of running requests through the module's task list
// (E02), a work's end, limit and cancel in one turn, and works that throw what
// nobody expects.

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <thread>

#include "e2e_harness.h"
#include "kelm_manager.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;

class TestFlow : public Flow {
  public:
    explicit TestFlow(std::shared_ptr<ZarnixSerialComm> driver) : driver_(std::move(driver)) {}
    bool has(const std::string& function) const override {
        return function == "FlowOp" || function == "GetFWVersion" || function == "CancelAll" ||
               function == "SetAndRead";
    }
    boost::asio::awaitable<FlowResult> call(const std::string& function,
                                            const Args& args) override {
        if (function == "SetAndRead") {
            // Several driver exchanges, awaited through the module's channel.
            const std::string set_name = "SetTargetTemp", get_name = "GetTargetTemp";
            Args set_args{args.at(0), args.at(1), std::string("1")};
            auto set = co_await driver_->call(set_name, set_args);
            if (!set || !set->status) co_return FlowResult{std::string("E08"), set};
            Args get_args{args.at(0)};
            auto read = co_await driver_->call(get_name, get_args);
            std::string status = read && read->status ? "E00" : "E08";
            co_return FlowResult{status, read};
        }
        if (function == "GetFWVersion") {
            ZarnixReturnStruct record;
            record.retval = "from-flow";
            co_return FlowResult{std::string("E00"), record};
        }
        if (function == "CancelAll") {
            for (auto& [id, task] : *driver_->task_list)
                if (task.name != "CancelAll") task.cancel();
            co_return FlowResult{std::string("E00"), std::nullopt};
        }
        const std::string what = args.empty() ? "" : args[0];
        if (what == "alien") throw 42;  // not a std::exception: no handler expects it
        if (what == "hold") {
            // Holds the thread past a 1 s limit: the limit, and the cancels
            // asked for, fall in the turn in which this work ends.
            std::this_thread::sleep_for(1100ms);
            if (args.size() > 1 && args[1] == "cancel")
                for (auto& [id, task] : *driver_->task_list) task.cancel();
        }
        if (what == "type") throw TypeError("wrong count");
        if (what == "value") throw ValueError("bad value");
        if (what == "boom") throw std::runtime_error("boom");
        if (what == "E99") co_return FlowResult{std::string("E99"), std::nullopt};
        if (what == "wait") {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, 30s);
            co_await timer.async_wait(boost::asio::use_awaitable);
        }
        ZarnixReturnStruct record;
        record.status = true;
        record.retval = "0000c841";
        record.rettype = "float";
        co_return FlowResult{std::string("E00"), record};
    }

  private:
    std::shared_ptr<ZarnixSerialComm> driver_;
};

class TestLoader : public FlowLoader {
  public:
    std::unique_ptr<Flow> load(const std::string& model, std::optional<long long>,
                               std::shared_ptr<ZarnixSerialComm> driver) override {
        if (broken) throw std::runtime_error("script error in " + model);
        if (alien) throw 42;
        return std::make_unique<TestFlow>(std::move(driver));
    }
    bool broken = false;
    bool alien = false;
};

class ListedPorts : public PortLister {
  public:
    explicit ListedPorts(std::vector<PortInfo> ports) : ports_(std::move(ports)) {}
    std::vector<PortInfo> list() override { return ports_; }

  private:
    std::vector<PortInfo> ports_;
};

class InProcessService : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelm_flow_XXXXXX";
        dir = mkdtemp(pattern);
        sim = std::make_unique<e2e::Simulator>(dir, 1, "node1");
        settings.port = e2e::free_port();
        settings.home = dir.string();
        settings.exchange_limit = 1000ms;
        auto ports = std::make_unique<ListedPorts>(
            std::vector<PortInfo>{{sim->path(), "USB VID:PID=0483:5740 SER=SIM", "SIM"}});
        service = std::make_unique<KelmService>(*io, settings, std::move(ports),
                                                asio_serial_opener(io->get_executor()), &loader);
        spdlog::get("kelm_manager")->sinks().push_back(log);
        runner = std::thread([this] { service->run(); });
        ASSERT_TRUE(e2e::wait_for([&] { return e2e::Client(settings.port).connected(); }));
        ASSERT_TRUE(logged("Discovery ended"));  // clients are served while it looks
    }
    void TearDown() override {
        boost::asio::post(*io, [this] {
            service->stop();
            io->stop();
        });
        runner.join();
        io.reset();  // tasks end before the service they refer to
        service.reset();
        auto& sinks = spdlog::get("kelm_manager")->sinks();
        sinks.erase(std::find(sinks.begin(), sinks.end(), log));
        sim.reset();
        std::filesystem::remove_all(dir);
    }
    std::filesystem::path dir;
    std::unique_ptr<e2e::Simulator> sim;
    Settings settings;
    TestLoader loader;
    std::unique_ptr<boost::asio::io_context> io = std::make_unique<boost::asio::io_context>();
    std::unique_ptr<KelmService> service;
    std::thread runner;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> log =
        std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);

    bool logged(const std::string& text) {
        return e2e::wait_for([&] {
            for (const auto& line : log->last_formatted())
                if (line.find(text) != std::string::npos) return true;
            return false;
        });
    }
};

TEST_F(InProcessService, FlowResultsAndErrorsBecomeStatusCodes) {
    e2e::Client client(settings.port);
    const std::pair<const char*, const char*> cases[] = {
        {"KXR-01:FlowOp(ok)", "KXR-01:FlowOp(E00,25.0)"},  // record converted by its type
        {"KXR-01:FlowOp(type)", "KXR-01:FlowOp(E06)"},
        {"KXR-01:FlowOp(value)", "KXR-01:FlowOp(E07)"},
        {"KXR-01:FlowOp(boom)", "KXR-01:FlowOp(E08)"},
        {"KXR-01:FlowOp(E99)", "KXR-01:FlowOp(E08)"},  // not a status code of the table
        {"KXR-01:GetFWVersion()", "KXR-01:GetFWVersion(E00,from-flow)"},  // the flow wins
        {"KXR-01:GetUUID()", "KXR-01:GetUUID(E00,4B5152000001)"},         // the driver's
        {"KXR-01:1:FlowOp(wait)", "KXR-01:FlowOp(E03)"},
    };
    for (auto [request, reply] : cases) EXPECT_EQ(client.request(request), reply) << request;
}

TEST_F(InProcessService, FlowRunsMultiStepDriverOperations) {
    e2e::Client client(settings.port);
    EXPECT_EQ(client.request("KXR-01:SetAndRead(2,31.5)"), "KXR-01:SetAndRead(E00,31.5)");
    EXPECT_EQ(client.request("KXR-01:GetTargetTemp(2)"), "KXR-01:GetTargetTemp(E00,31.5)");
    EXPECT_EQ(client.request("KXR-01:modbus_read(01,41,2D,1)"), "KXR-01:modbus_read(E00,B255)");
}

TEST_F(InProcessService, CancelledRequestsEndWithE02) {
    e2e::Client waiting(settings.port), other(settings.port);
    waiting.send("kxr-01:FlowOp(wait)");
    waiting.send("KXR-01:20:FlowOp(wait)");
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(other.request("KXR-01:CancelAll()"), "KXR-01:CancelAll(E00)");
    auto first = waiting.read_reply(), second = waiting.read_reply();
    ASSERT_TRUE(first && second);
    std::vector<std::string> replies = {*first, *second};
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies[0], "KXR-01:FlowOp(E02)");
    EXPECT_EQ(replies[1], "kxr-01:FlowOp(E02)");  // named as the client wrote it
}

TEST_F(InProcessService, FlowThatCannotLoadAnswersE08) {
    boost::asio::post(*io, [this] { loader.broken = true; });
    e2e::Client client(settings.port);
    EXPECT_EQ(client.request("KXR-01:GetFWVersion()"), "KXR-01:GetFWVersion(E08)");
}

// Each request has one reply, the work's when it put one: a limit or a cancel
// that comes in the same turn adds none.
TEST_F(InProcessService, EndLimitAndCancelInOneTurnGiveOneReplyEach) {
    struct Case {
        std::vector<std::string> requests;  // sent 200 ms apart
        std::vector<std::string> replies;   // sorted
    };
    const Case cases[] = {
        {{"KXR-01:1:FlowOp(hold)"}, {"KXR-01:FlowOp(E00,25.0)"}},
        {{"KXR-01:1:FlowOp(hold,cancel)"}, {"KXR-01:FlowOp(E00,25.0)"}},
        // A cancel outweighs the limit that passed while the thread was held.
        {{"KXR-01:1:FlowOp(wait)", "KXR-01:FlowOp(hold,cancel)"},
         {"KXR-01:FlowOp(E00,25.0)", "KXR-01:FlowOp(E02)"}},
    };
    e2e::Client client(settings.port);
    for (const auto& c : cases) {
        for (const auto& request : c.requests) {
            client.send(request);
            std::this_thread::sleep_for(200ms);
        }
        std::vector<std::string> replies;
        for (std::size_t i = 0; i < c.replies.size(); ++i)
            replies.push_back(client.read_reply(5000ms).value_or("(none)"));
        std::sort(replies.begin(), replies.end());
        EXPECT_EQ(replies, c.replies) << c.requests.back();
        // A second reply would come before the answer to this.
        EXPECT_EQ(client.request("GetMWVersion()"), "GetMWVersion(v0.8.9)") << c.requests.back();
    }
}

// What a work throws that no handler expects still ends its request with a
// reply, and the log says what it was.
TEST_F(InProcessService, UnexpectedThrowIsAnsweredAndLogged) {
    e2e::Client client(settings.port);
    EXPECT_EQ(client.request("KXR-01:FlowOp(alien)"), "KXR-01:FlowOp(E08)");
    EXPECT_TRUE(logged("FlowOp ended by an exception: an exception of unknown type"));
    boost::asio::post(*io, [this] { loader.alien = true; });
    EXPECT_EQ(client.request("KXR-01:GetUUID()"), "KXR-01:GetUUID(E08)");
    EXPECT_TRUE(logged("GetUUID ended by an exception: an exception of unknown type"));
    boost::asio::post(*io, [this] { loader.alien = false; });
    EXPECT_EQ(client.request("KXR-01:GetUUID()"), "KXR-01:GetUUID(E00,4B5152000001)");
}

}  // namespace
}  // namespace kelm
