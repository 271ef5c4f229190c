// A reply always belongs to its request: the real kelm_manager against a
// simulated controller whose answers get lost, garbled or late. Two clients
// read registers whose answers look alike (same node, function and count);
// no success reply may carry the other client's value.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/un.h>

#include <atomic>
#include <thread>

#include "e2e_harness.h"

namespace kelm::e2e {
namespace {

// One line to the simulator's control socket; its answer line.
std::string control(const fs::path& socket_path, const std::string& command) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return "no control socket";
    }
    std::string line = command + "\n";
    (void)::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string answer;
    char c;
    pollfd pfd{fd, POLLIN, 0};
    while (::poll(&pfd, 1, 3000) > 0 && ::recv(fd, &c, 1, 0) == 1 && c != '\n') answer += c;
    ::close(fd);
    return answer;
}

class FaultyController : public ::testing::Test {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/kelm_match_XXXXXX";
        dir = mkdtemp(pattern);
        control_path = dir / "sim.ctl";
        sim = std::make_unique<Simulator>(
            dir, 1, "sim", std::vector<std::string>{"--control", control_path.string()});
        service = std::make_unique<Service>(
            dir, Service::PortsText{Service::controller_ports({sim->path()})},
            std::map<std::string, std::string>{{"KELM_EXCHANGE_TIMEOUT_MS", "3000"}});
        ASSERT_TRUE(service->ready()) << service->console();
        Client setup(service->port());
        // Channel 2's target 40.0 °C (float 0x42200000, wire order); channel 1 keeps 25.0.
        ASSERT_EQ(setup.request("KXR-01:modbus_write_multiple_reg(01,41,28,2,00002042)"),
                  "KXR-01:modbus_write_multiple_reg(E00,280002)");
        ASSERT_EQ(setup.request("KXR-01:GetTargetTemp(1)"), "KXR-01:GetTargetTemp(E00,25.0)");
        ASSERT_EQ(setup.request("KXR-01:GetTargetTemp(2)"), "KXR-01:GetTargetTemp(E00,40.0)");
    }
    void TearDown() override {
        service.reset();
        sim.reset();
        if (!getenv("KELM_KEEP")) fs::remove_all(dir);
    }
    void fault(const std::string& what) {
        ASSERT_EQ(control(control_path, "fault " + what).rfind("ok", 0), 0u) << what;
    }

    struct Tally {
        int own = 0;      // E00 with the request's own value
        int foreign = 0;  // E00 with another request's value
        int failed = 0;   // any other code
        int lost = 0;     // no reply at all
        std::vector<std::string> foreign_lines;
    };
    // One client reading a channel `count` times with up to `depth` requests
    // in flight; `limit` is the request's time-limit field ("" for none).
    static Tally read_channel(unsigned short port, int channel, int count, int depth,
                              const std::string& limit) {
        Client client(port);
        const std::string request =
            "KXR-01:" + limit + "GetTargetTemp(" + std::to_string(channel) + ")";
        const std::string own = channel == 1 ? "25.0" : "40.0";
        Tally tally;
        int sent = 0, answered = 0;
        while (answered < count) {
            while (sent < count && sent - answered < depth) {
                client.send(request);
                ++sent;
            }
            auto reply = client.read_reply(10000ms);
            if (!reply) {
                tally.lost += sent - answered;
                break;
            }
            ++answered;
            if (reply->rfind("KXR-01:GetTargetTemp(E00,", 0) != 0) {
                ++tally.failed;
            } else if (*reply == "KXR-01:GetTargetTemp(E00," + own + ")") {
                ++tally.own;
            } else {
                ++tally.foreign;
                tally.foreign_lines.push_back(*reply);
            }
        }
        return tally;
    }
    // Two clients, channels 1 and 2 at once.
    std::pair<Tally, Tally> both(int count, int depth, const std::string& limit1,
                                 const std::string& limit2) {
        Tally one, two;
        std::thread first([&] { one = read_channel(service->port(), 1, count, depth, limit1); });
        two = read_channel(service->port(), 2, count, depth, limit2);
        first.join();
        return {one, two};
    }
    static void expect_no_swap(const std::pair<Tally, Tally>& run, const char* phase) {
        for (const Tally* t : {&run.first, &run.second}) {
            EXPECT_EQ(t->foreign, 0) << phase << ": " << t->foreign_lines.front();
            EXPECT_EQ(t->lost, 0) << phase;
        }
    }

    fs::path dir, control_path;
    std::unique_ptr<Simulator> sim;
    std::unique_ptr<Service> service;
};

TEST_F(FaultyController, SameShapeReadsNeverTakeEachOthersAnswers) {
    // Junk before 5 % of the lines: their answers are lost.
    fault("garbage=0.05 on");
    auto garbled = both(1000, 4, "", "");
    fault("garbage off");
    expect_no_swap(garbled, "garbage");
    for (const Tally* t : {&garbled.first, &garbled.second}) {
        EXPECT_GT(t->own, 800);   // most answers survive the junk
        EXPECT_GT(t->failed, 0);  // and some were lost
    }

    // Every answer 1.2 s late: the first client gives up after 1 s, so each
    // of its answers arrives while the other client's read waits.
    fault("slow=1200 on");
    auto late = both(6, 2, "1:", "");
    fault("slow off");
    expect_no_swap(late, "slow");
    EXPECT_EQ(late.first.own, 0);
    EXPECT_EQ(late.first.failed, 6);
    EXPECT_EQ(late.second.own, 6);

    // Answers later than the exchange bound: a lost line's late answer.
    fault("slow=3500 on");
    auto later = both(2, 1, "", "");
    fault("slow off");
    expect_no_swap(later, "slower than the bound");

    // Single requests never answered, in the middle of a stream.
    for (int nth : {3, 10, 17}) {
        fault("drop-nth=" + std::to_string(nth) + " on");
        auto dropped = both(15, 3, "", "");
        expect_no_swap(dropped, "drop");
        EXPECT_GE(dropped.first.own + dropped.second.own, 29) << nth;
    }
    EXPECT_EQ(control(control_path, "fault slow off").rfind("ok", 0), 0u);
}

}  // namespace
}  // namespace kelm::e2e
