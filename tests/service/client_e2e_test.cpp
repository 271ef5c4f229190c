// kelm_client, the program, against the real kelm_manager and a simulated
// controller: it ends when every request has its reply, not before (a slow
// flow) and not never (a controller that pushes), and says by its exit status
// whether every reply was E00.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "e2e_harness.h"

namespace kelm::e2e {
namespace {

// A flow that answers after its pause, for requests that outlast a quick wait.
const char* const kSlowFlow = R"(
KQRFlows = {}
KQRFlows.__index = KQRFlows
function KQRFlows.new(timeout, driver) return setmetatable({driver = driver}, KQRFlows) end
function KQRFlows:Slow(ms) self.driver:sleep(tonumber(ms)) return "E00", "late" end
function KQRFlows:SetDataMonitoring(...)
    local ok, value = self.driver:call("SetDataMonitoring", ...)
    if ok then return "E00", value end
    return "E08", value
end
)";

class ClientProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelm_client_e2e_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir = pattern;
        fs::create_directories(dir / "res" / "Flows");
        std::ofstream(dir / "res" / "Flows" / "kqr_flows.lua") << kSlowFlow;
        node = std::make_unique<Simulator>(dir, 1, "node1");
        service = std::make_unique<Service>(
            dir, Service::PortsText{Service::controller_ports({node->path()})},
            std::map<std::string, std::string>{{"KELM_RESOURCE_DIR", (dir / "res").string()}});
        ASSERT_TRUE(service->ready()) << service->console();
    }
    void TearDown() override {
        service.reset();
        node.reset();
        fs::remove_all(dir);
    }

    struct Run {
        int code = -1;
        std::string out;
        double seconds = 0;
    };
    // kelm_client with these arguments against the service, to its end.
    Run client(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(),
                         {KELM_CLIENT_PATH, "--port", std::to_string(service->port())});
        const fs::path out = dir / "client.out";
        const auto start = std::chrono::steady_clock::now();
        Process process(arguments, {}, out);
        Run run;
        run.code = process.wait(30000ms);
        run.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        run.out = read_file(out);
        return run;
    }

    fs::path dir;
    std::unique_ptr<Simulator> node;
    std::unique_ptr<Service> service;
};

TEST_F(ClientProgram, EndsWhenEveryRequestHasItsReplyAndTellsWhetherAllWereE00) {
    Run run = client({"GetMWVersion()", "KXR-01:GetFWVersion()", "kxr-01:GetActualTemp(1)"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_NE(run.out.find("GetMWVersion(v"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("KXR-01:GetFWVersion(E00,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("KXR-01:GetActualTemp(E00,"), std::string::npos) << run.out;

    // A reply that is not E00, and a line the service cannot read, exit 1.
    for (const char* request : {"KXR-01:GetActualTemp(9)", "KXR-01:NoSuchThing()", "bogus"}) {
        run = client({request});
        EXPECT_EQ(run.code, 1) << request << "\n" << run.out;
        EXPECT_NE(run.out.find("(E0"), std::string::npos) << request << "\n" << run.out;
    }

    // A slow request is waited for (its reply came 1.5 s later than a quiet second).
    run = client({"KXR-01:Slow(1500)"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "KXR-01:Slow(E00,late)\n");
    // Unless --timeout says less: then the missing reply is a failure.
    run = client({"--timeout", "0.3", "KXR-01:Slow(1500)"});
    EXPECT_EQ(run.code, 1) << run.out;
    EXPECT_EQ(run.out, "");
}

// While the controller pushes, the client still ends at its reply; --push
// prints the pushed lines too.
TEST_F(ClientProgram, PushedLinesNeitherHoldNorMixWithTheReplies) {
    ASSERT_EQ(client({"KXR-01:SetDataMonitoring(1,100)"}).code, 0);
    Run run = client({"KXR-01:Slow(1000)"});
    EXPECT_EQ(run.code, 0) << run.out;
    EXPECT_EQ(run.out, "KXR-01:Slow(E00,late)\n");
    run = client({"--push", "KXR-01:Slow(1000)"});
    EXPECT_EQ(run.code, 0) << run.out;
    std::istringstream lines(run.out);
    int pushed = 0, replies = 0;
    for (std::string line; std::getline(lines, line);)
        (line == "KXR-01:Slow(E00,late)" ? replies : pushed) += 1;
    EXPECT_EQ(replies, 1) << run.out;
    EXPECT_GE(pushed, 3) << run.out;  // ten a second for a second
    EXPECT_EQ(client({"KXR-01:SetDataMonitoring(0,100)"}).code, 0);
}

// Usage errors exit 2 and send nothing: an unknown option is not a request.
TEST_F(ClientProgram, UsageErrorsExitTwoAndSendNothing) {
    const std::vector<std::vector<std::string>> cases = {
        {"--port", "abc", "KXR-01:GetFWVersion()"},
        {"--frob", "KXR-01:GetFWVersion()"},
        {"--timeout", "-1", "KXR-01:GetFWVersion()"},
        {"--timeout"},
    };
    for (const auto& arguments : cases) {
        std::vector<std::string> argv = {KELM_CLIENT_PATH};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        Process process(argv, {{"KELM_PORT", std::to_string(service->port())}}, dir / "usage.out");
        EXPECT_EQ(process.wait(10000ms), 2) << arguments[0];
    }
    EXPECT_EQ(service->log().find("--frob"), std::string::npos) << service->log();
}

}  // namespace
}  // namespace kelm::e2e
