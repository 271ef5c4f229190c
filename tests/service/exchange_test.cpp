// The module channel: replies in send order to the line they fit, cut
// requests' lines never sent or their answers dropped, only the waiter a line
// belongs to woken, and the exchange bound.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ZarnixLib/exchange.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A reply "R:x" fits the request "Q:x".
bool same_tag(const std::string& request, const std::string& reply) {
    return request.substr(1) == reply.substr(1);
}

class Channel : public ::testing::Test {
  protected:
    // Starts an exchange whose outcome lands in results[name].
    void ask(const std::string& name, std::string line, bool expects_reply = true) {
        boost::asio::co_spawn(
            io,
            [this, name, line, expects_reply]() -> boost::asio::awaitable<void> {
                results[name] = co_await channel.exchange(line, expects_reply);
            },
            boost::asio::detached);
    }
    // The same, cut after the given time (a client's time limit).
    void ask_with_limit(const std::string& name, std::string line,
                        std::chrono::milliseconds limit) {
        boost::asio::co_spawn(
            io,
            [this, name, line, limit]() -> boost::asio::awaitable<void> {
                boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
                auto result = co_await (channel.exchange(line, true) ||
                                        timer.async_wait(boost::asio::use_awaitable));
                if (result.index() == 0)
                    results[name] = std::get<0>(result);
                else
                    cut.push_back(name);
            },
            boost::asio::detached);
    }
    // What the transmit task would write next (none when nothing is wanted).
    std::shared_ptr<Exchange> send_next() {
        std::shared_ptr<Exchange> next;
        bool done = false;
        boost::asio::co_spawn(
            io,
            [&]() -> boost::asio::awaitable<void> {
                next = co_await channel.next_to_send();
                done = true;
            },
            boost::asio::detached);
        poll();
        if (!done) {
            channel.close();  // ends the wait
            poll();
            return nullptr;
        }
        channel.sent(next, true);
        poll();
        return next;
    }
    // The loop stops whenever it runs out of work: start it anew each time.
    void run_for(std::chrono::milliseconds time) {
        io.restart();
        io.run_for(time);
    }
    void poll() {
        io.restart();
        io.poll();
    }

    boost::asio::io_context io;
    ModuleChannel channel{io.get_executor(), same_tag, 100ms};
    std::map<std::string, ExchangeResult> results;
    std::vector<std::string> cut;
};

TEST_F(Channel, RepliesGoToTheLineTheyFitInSendOrder) {
    ask("a", "Qx");
    ask("b", "Qy");
    ask("c", "Qx");
    poll();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(send_next());
    EXPECT_EQ(channel.deliver("Ry"), ModuleChannel::Delivery::taken);
    poll();
    EXPECT_EQ(results.count("a"), 0u);  // woken only the waiter the line fits
    EXPECT_EQ(results["b"].reply, "Ry");
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);
    EXPECT_EQ(channel.deliver("Rz"), ModuleChannel::Delivery::unclaimed);
    poll();
    EXPECT_EQ(results["a"].reply, "Rx");
    EXPECT_EQ(results["c"].reply, "Rx");
}

TEST_F(Channel, CutRequestsLineIsNotSentAndItsLateAnswerIsDropped) {
    ask_with_limit("late", "Qx", 10ms);
    poll();
    ASSERT_EQ(send_next()->line, "Qx");
    run_for(30ms);  // cut by its limit, its answer not come yet
    EXPECT_EQ(cut, std::vector<std::string>{"late"});
    ask("next", "Qx");
    poll();
    ASSERT_EQ(send_next()->line, "Qx");
    // The late answer of the cut "Qx" comes first and is dropped; the next
    // answer is the new request's.
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::discarded);
    poll();
    EXPECT_EQ(results.count("next"), 0u);
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);
    poll();
    EXPECT_EQ(results["next"].reply, "Rx");

    // A line cut before it was sent never leaves.
    ask_with_limit("queued", "Qq", 5ms);
    run_for(20ms);
    EXPECT_EQ(cut.back(), "queued");
    EXPECT_EQ(send_next(), nullptr);
}

TEST_F(Channel, ExchangeBoundEndsTheWaitAndThenLateAnswersAreUnclaimed) {
    ask("silent", "Qs");
    poll();
    ASSERT_TRUE(send_next());
    run_for(150ms);  // the bound is 100 ms from sending
    ASSERT_EQ(results.count("silent"), 1u);
    EXPECT_TRUE(results["silent"].written);
    EXPECT_FALSE(results["silent"].reply);
    EXPECT_EQ(channel.deliver("Rs"), ModuleChannel::Delivery::unclaimed);
}

TEST_F(Channel, LinesWithoutReplyEndWhenWrittenAndCloseEndsEveryWait) {
    ask("restart", "Qr", false);
    ask("waiting", "Qw");
    poll();
    ASSERT_TRUE(send_next());
    EXPECT_TRUE(results["restart"].written);
    channel.close();
    poll();
    ASSERT_EQ(results.count("waiting"), 1u);
    EXPECT_FALSE(results["waiting"].written);
    ask("after", "Qa");
    poll();
    EXPECT_FALSE(results["after"].written);
}

}  // namespace
}  // namespace kelm
