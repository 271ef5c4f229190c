// The service in-process with a test flow: the flow path of the request
// processor (status, errors, precedence over the driver), a flow that cannot
// be loaded, and cancellation of running requests through the module's
// task list (E02).

#include <gtest/gtest.h>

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
        return std::make_unique<TestFlow>(std::move(driver));
    }
    bool broken = false;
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
        runner = std::thread([this] { service->run(); });
        ASSERT_TRUE(e2e::wait_for([&] { return e2e::Client(settings.port).connected(); }));
    }
    void TearDown() override {
        boost::asio::post(*io, [this] {
            service->stop();
            io->stop();
        });
        runner.join();
        io.reset();  // tasks end before the service they refer to
        service.reset();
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

}  // namespace
}  // namespace kelm
