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
#include <thread>

#include "ZarnixLib/exchange.h"

namespace kelm {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// A reply "Rx" fits the request "Qx"; two requests with the same tag clash.
bool same_tag(const std::string& request, const std::string& reply) {
    return request.substr(1) == reply.substr(1);
}

AnswerRules tag_rules() {
    AnswerRules rules;
    rules.fits = same_tag;
    rules.clash = same_tag;
    return rules;
}

// Lines in order, probes "P" + a tag no owed line has.
AnswerRules ordered_rules() {
    AnswerRules rules = tag_rules();
    rules.order_key = [](const std::string&) { return std::optional<std::string>("module"); };
    rules.probe = [](const std::string&, const std::vector<std::string>& owed) {
        for (char tag = 'a'; tag <= 'z'; ++tag) {
            bool used = false;
            for (const auto& line : owed) used = used || line.substr(1) == std::string(1, tag);
            if (!used) return std::optional<std::string>(std::string("P") + tag);
        }
        return std::optional<std::string>();
    };
    return rules;
}

class ChannelBase : public ::testing::Test {
  protected:
    explicit ChannelBase(AnswerRules rules)
        : channel(io.get_executor(), std::move(rules), 100ms, 200ms, 30ms) {}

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
    // What the transmit task writes next (none while nothing may go; the
    // transmit side keeps waiting and a later call takes what it got).
    std::shared_ptr<Exchange> send_next() {
        if (!sending && !next) {
            sending = true;
            boost::asio::co_spawn(
                io,
                [this]() -> boost::asio::awaitable<void> {
                    next = co_await channel.next_to_send();
                    sending = false;
                },
                boost::asio::detached);
        }
        poll();
        if (sending || !next) return nullptr;
        auto line = std::move(next);
        channel.sent(line, true);
        poll();
        return line;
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
    ModuleChannel channel;
    std::map<std::string, ExchangeResult> results;
    std::vector<std::string> cut;
    bool sending = false;
    std::shared_ptr<Exchange> next;
};

class Channel : public ChannelBase {
  protected:
    Channel() : ChannelBase(tag_rules()) {}
};

class OrderedChannel : public ChannelBase {
  protected:
    OrderedChannel() : ChannelBase(ordered_rules()) {}
};

TEST_F(Channel, RepliesGoToTheLineTheyFitInSendOrder) {
    ask("a", "Qx");
    ask("b", "Qy");
    ask("c", "Qx");
    poll();
    ASSERT_EQ(send_next()->line, "Qx");
    ASSERT_EQ(send_next()->line, "Qy");
    EXPECT_EQ(send_next(), nullptr);  // "Qx" is owed: a second one waits
    EXPECT_EQ(channel.deliver("Ry"), ModuleChannel::Delivery::taken);
    poll();
    EXPECT_EQ(results.count("a"), 0u);  // woken only the waiter the line fits
    EXPECT_EQ(results["b"].reply, "Ry");
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);
    poll();
    EXPECT_EQ(results["a"].reply, "Rx");
    ASSERT_EQ(send_next()->line, "Qx");
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);
    EXPECT_EQ(channel.deliver("Rz"), ModuleChannel::Delivery::unclaimed);
    poll();
    EXPECT_EQ(results["c"].reply, "Rx");
}

TEST_F(Channel, CutRequestsLineIsNotSentAndItsLateAnswerIsDropped) {
    ask_with_limit("late", "Qx", 10ms);
    poll();
    ASSERT_EQ(send_next()->line, "Qx");
    run_for(30ms);  // cut by its limit, its answer not come yet
    EXPECT_EQ(cut, std::vector<std::string>{"late"});
    ask("next", "Qx");
    ask("other", "Qy");
    poll();
    // The next "Qx" would take the cut one's answer: it waits, and the
    // queue behind it keeps its order.
    EXPECT_EQ(send_next(), nullptr);
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::discarded);
    poll();
    ASSERT_EQ(send_next()->line, "Qx");
    ASSERT_EQ(send_next()->line, "Qy");
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);
    poll();
    EXPECT_EQ(results["next"].reply, "Rx");

    // A line cut before it was sent never leaves.
    ask_with_limit("queued", "Qq", 5ms);
    run_for(20ms);
    EXPECT_EQ(cut.back(), "queued");
    EXPECT_EQ(send_next(), nullptr);
}

// Past its bound (100 ms) a line's answer may still come within the late
// window (200 ms): its requester, still waiting, takes it.
TEST_F(Channel, AnswerPastItsBoundReachesItsRequesterUntilTheLateWindowEnds) {
    ask("slow", "Qs");
    poll();
    ASSERT_TRUE(send_next());
    const auto slow_sent = std::chrono::steady_clock::now();
    run_for(150ms);
    // Checked only while the window (300 ms after the send) is open: a loaded
    // machine may have let it pass during the 150 ms.
    if (std::chrono::steady_clock::now() - slow_sent < 290ms) {
        EXPECT_EQ(results.count("slow"), 0u);
        EXPECT_EQ(channel.deliver("Rs"), ModuleChannel::Delivery::taken);
        poll();
        EXPECT_EQ(results["slow"].reply, "Rs");
    }

    ask("silent", "Qt");
    ask("again", "Qt");
    poll();
    ASSERT_EQ(send_next()->line, "Qt");
    const auto sent = std::chrono::steady_clock::now();
    EXPECT_EQ(send_next(), nullptr);  // its answer could be the silent line's
    run_for(200ms);
    // Past its bound, not past the window (unless a loaded machine let the
    // 300 ms go by meanwhile).
    if (std::chrono::steady_clock::now() - sent < 290ms) EXPECT_EQ(results.count("silent"), 0u);
    for (int i = 0; i < 40 && results.count("silent") == 0; ++i) run_for(50ms);
    ASSERT_EQ(results.count("silent"), 1u);
    EXPECT_TRUE(results["silent"].written);
    EXPECT_FALSE(results["silent"].reply);
    ASSERT_EQ(send_next()->line, "Qt");
    EXPECT_EQ(channel.deliver("Rt"), ModuleChannel::Delivery::taken);
    poll();
    EXPECT_EQ(results["again"].reply, "Rt");
}

// A line that moves hardware has its own bound: its answer, long after the
// channel's limit and late window, still reaches its requester.
TEST(ChannelBound, LineWithItsOwnBoundWaitsForIt) {
    boost::asio::io_context io;
    AnswerRules rules = tag_rules();
    rules.bound = [](const std::string& line) {
        return line[0] == 'M' ? std::optional<std::chrono::milliseconds>(600ms) : std::nullopt;
    };
    ModuleChannel channel(io.get_executor(), rules, 100ms, 200ms);
    std::optional<ExchangeResult> move, read;
    auto ask = [&](std::string line, std::optional<ExchangeResult>& result) {
        boost::asio::co_spawn(
            io,
            [&, line]() -> boost::asio::awaitable<void> {
                result = co_await channel.exchange(line, true);
            },
            boost::asio::detached);
    };
    auto send = [&] {
        std::shared_ptr<Exchange> line;
        boost::asio::co_spawn(
            io, [&]() -> boost::asio::awaitable<void> { line = co_await channel.next_to_send(); },
            boost::asio::detached);
        io.restart();
        io.poll();
        channel.sent(line, true);
    };
    ask("Mm", move);
    ask("Qr", read);
    send();
    send();
    io.restart();
    io.run_for(400ms);  // past the channel's 100 + 200 ms
    EXPECT_FALSE(move);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->reply);
    EXPECT_EQ(channel.deliver("Rm"), ModuleChannel::Delivery::taken);
    io.restart();
    io.poll();
    ASSERT_TRUE(move);
    EXPECT_EQ(move->reply, "Rm");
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

// The device's pause after a line: a line queued meanwhile leaves when the
// pause ends, not before, and stays cancellable until then.
TEST_F(Channel, LinesQueuedInThePauseWaitForItsEndAndCanBeCutMeanwhile) {
    ask_with_limit("cut", "Qx", 10ms);
    ask("kept", "Qy");
    poll();
    const auto pause_end = MonoClock::now() + 60ms;
    std::shared_ptr<Exchange> written;
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
            written = co_await channel.next_to_send(pause_end);
        },
        boost::asio::detached);
    run_for(30ms);
    EXPECT_EQ(written, nullptr);
    EXPECT_EQ(cut, std::vector<std::string>{"cut"});
    for (int i = 0; i < 40 && !written; ++i) run_for(10ms);
    ASSERT_NE(written, nullptr);
    EXPECT_EQ(written->line, "Qy");  // the cut line never left
    EXPECT_GE(MonoClock::now(), pause_end);
}

// A module that answers in order: a probe's answer shows that an older line's
// answer is lost, so the line that waited on it goes without waiting its bound.
TEST_F(OrderedChannel, ProbeAnswerEndsTheLostLineAndFreesTheNextOne) {
    ask("lost", "Qx");
    ask("next", "Qx");
    poll();
    ASSERT_EQ(send_next()->line, "Qx");
    EXPECT_EQ(send_next(), nullptr);  // not before the probe time (30 ms)
    run_for(40ms);
    auto probe = send_next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->line, "Pa");     // a tag neither "Qx" takes
    EXPECT_EQ(send_next(), nullptr);  // one probe at a time
    EXPECT_EQ(channel.deliver("Ra"), ModuleChannel::Delivery::discarded);
    poll();
    ASSERT_EQ(results.count("lost"), 1u);  // ended at once, without a reply
    EXPECT_FALSE(results["lost"].reply);
    ASSERT_EQ(send_next()->line, "Qx");
    // A late "Rx" now can only be the new line's: the old one was answered
    // before the probe or never.
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);
    poll();
    EXPECT_EQ(results["next"].reply, "Rx");
}

TEST_F(OrderedChannel, AnswerBeforeTheProbesKeepsItsLineAndLostProbesAreReplaced) {
    ask("slow", "Qx");
    ask("next", "Qx");
    ask("third", "Qx");
    poll();
    ASSERT_EQ(send_next()->line, "Qx");
    run_for(40ms);
    ASSERT_EQ(send_next()->line, "Pa");
    run_for(50ms);
    EXPECT_EQ(channel.deliver("Rx"), ModuleChannel::Delivery::taken);  // before the probe's
    poll();
    EXPECT_EQ(results["slow"].reply, "Rx");
    ASSERT_EQ(send_next()->line, "Qx");  // "next", bound 100 ms from now
    EXPECT_EQ(send_next(), nullptr);     // "Pa" still owed: no second probe
    run_for(60ms);  // "Pa" overdue (still taken if it comes); "next" waited past the probe time
    auto probe = send_next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->line, "Pb");
    EXPECT_EQ(channel.deliver("Ra"), ModuleChannel::Delivery::discarded);
    EXPECT_EQ(channel.deliver("Rb"), ModuleChannel::Delivery::discarded);
    poll();
    ASSERT_EQ(results.count("next"), 1u);  // before its bound: the probe showed it lost
    EXPECT_FALSE(results["next"].reply);
    ASSERT_EQ(send_next()->line, "Qx");
}

// A line alone past its bound is probed: the probe's answer first shows it
// lost long before its late window ends; its own answer first keeps it.
TEST_F(OrderedChannel, LineAlonePastItsBoundIsProbed) {
    ask("lost", "Qx");
    poll();
    ASSERT_TRUE(send_next());
    EXPECT_EQ(send_next(), nullptr);
    run_for(110ms);
    auto probe = send_next();
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->line, "Pa");
    EXPECT_EQ(channel.deliver("Ra"), ModuleChannel::Delivery::discarded);
    poll();
    ASSERT_EQ(results.count("lost"), 1u);
    EXPECT_FALSE(results["lost"].reply);

    ask("slow", "Qy");
    poll();
    ASSERT_EQ(send_next()->line, "Qy");
    run_for(110ms);
    ASSERT_EQ(send_next()->line, "Pa");
    EXPECT_EQ(channel.deliver("Ry"), ModuleChannel::Delivery::taken);
    EXPECT_EQ(channel.deliver("Ra"), ModuleChannel::Delivery::discarded);
    poll();
    EXPECT_EQ(results["slow"].reply, "Ry");
}

}  // namespace
}  // namespace kelm
