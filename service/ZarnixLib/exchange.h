#pragma once

// The lines a module is sent and the replies they wait for.
//
// A reply names little of its command (a register read echoes only node,
// function and byte count), so a line whose answer is lost, garbled or late
// would hand the next answer of the same shape to the wrong requester. So:
//
// - Two lines whose answers the frames cannot tell apart (AnswerRules::clash)
//   are never owed at once: the next line waits until the one it clashes with
//   is answered or known lost. Lines leave in the order they were queued.
// - An arriving line goes to the oldest owed line it fits and wakes only that
//   line's requester.
// - A sent line is owed until its answer comes, it is known lost, or the late
//   window has passed after its bound (AnswerRules::bound: the time the module
//   may take, longer for a line that moves hardware). Its requester waits as
//   long as the line is owed; only the requester's own limit ends it sooner.
// - A line whose requester is gone (time limit, cancellation, closed client)
//   stays owed: unsent, it is never written; sent, its late answer is taken in
//   its turn and thrown away.
// - A module that answers its lines in order (AnswerRules::order_key) shows
//   that an older line's answer is lost by answering a later one. When a line
//   waits on a clashing line that is slow or lost, or a line is past its
//   bound, the channel sends a probe (AnswerRules::probe) whose answer only it
//   can take, to learn that sooner.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelm {

namespace asio = boost::asio;
using MonoClock = std::chrono::steady_clock;

// One command line and what became of it.
struct Exchange {
    std::string line;
    bool expects_reply = true;
    std::optional<MonoClock::time_point> sent;                      // when it was written
    MonoClock::time_point deadline = MonoClock::time_point::max();  // its answer is due by
    MonoClock::time_point expiry = MonoClock::time_point::max();    // no answer comes after
    std::optional<std::string> reply;
    bool written = false;  // the whole line reached the port
    bool done = false;     // nothing more will come to the requester
    bool cut = false;      // nobody waits for it: an answer is discarded
    bool probe = false;    // sent by the channel itself
    asio::steady_timer* waiter = nullptr;

    void finish() {
        done = true;
        if (waiter) waiter->cancel();
    }
};

// What an exchange ended with.
struct ExchangeResult {
    bool written = false;
    std::optional<std::string> reply;  // none: the answer is lost or did not come
};

// What the module's lines and answers look like, from its driver.
struct AnswerRules {
    using Lines = std::function<bool(const std::string&, const std::string&)>;
    // fits(request line, reply line): whether the reply can answer the request.
    Lines fits;
    // clash(line, line): whether one reply could answer both lines.
    Lines clash;
    // Lines with the same key are answered in the order they were sent; none:
    // no order is known for that line.
    std::function<std::optional<std::string>(const std::string&)> order_key;
    // A line to the module of `line` whose answer no line of `owed` can take
    // (none when there is no such line).
    std::function<std::optional<std::string>(const std::string& line,
                                             const std::vector<std::string>& owed)>
        probe;
    // How long the module may take to answer a line; none: the channel's limit.
    std::function<std::optional<std::chrono::milliseconds>(const std::string&)> bound;
};

class ModuleChannel {
  public:
    // limit: the bound of a line without one of its own; late: how long after
    // its bound a line's answer may still come; probe_after: how long a line
    // waits on a clashing one before a probe is sent.
    ModuleChannel(asio::any_io_executor executor, AnswerRules rules,
                  std::chrono::milliseconds limit, std::chrono::milliseconds late,
                  std::chrono::milliseconds probe_after = std::chrono::milliseconds(100));

    // Queues a line and waits for its reply (or, without one, until it is
    // written). Cancelling the wait cuts the exchange.
    asio::awaitable<ExchangeResult> exchange(std::string line, bool expects_reply);

    // The transmit side: the next line to write, not before `not_before` (the
    // device's pause after the last line; a queued line stays cancellable
    // until then), none once closed; then the outcome of writing it.
    asio::awaitable<std::shared_ptr<Exchange>> next_to_send(
        MonoClock::time_point not_before = MonoClock::time_point::min());
    void sent(const std::shared_ptr<Exchange>& exchange, bool written);

    // The receive side: a line that answers a sent line is taken by it (and
    // dropped when nobody waits for it); unclaimed otherwise.
    enum class Delivery { taken, discarded, unclaimed };
    Delivery deliver(const std::string& line);

    // Ends every waiting exchange without a reply; nothing is sent any more.
    void close();
    bool closed() const { return closed_; }
    // For the lines queued from now on (a bus's owner takes over the rules of
    // its probe; discovery waits for no late answer).
    void set_rules(AnswerRules rules) { rules_ = std::move(rules); }
    void set_late_window(std::chrono::milliseconds late) { late_ = late; }

    std::size_t queued() const { return outbox_.size(); }
    std::size_t awaiting() const { return awaiting_.size(); }
    std::chrono::milliseconds limit() const { return limit_; }

  private:
    void prune(MonoClock::time_point now);
    // The owed line the queued line clashes with, if any.
    std::shared_ptr<Exchange> clashing(const Exchange& queued) const;
    // A probe for an owed line that holds `queued` back or is past its bound;
    // none when it is not time, one is out already, or the module has none.
    std::shared_ptr<Exchange> make_probe(const Exchange& owed, const Exchange* queued,
                                         MonoClock::time_point now) const;
    std::shared_ptr<Exchange> overdue_probe(MonoClock::time_point now) const;
    // When the owed lines, or the line that blocks the queue, may change by
    // themselves.
    MonoClock::time_point next_change(const Exchange* blocker, MonoClock::time_point now) const;
    // The module answered `answered` (at index): its older lines of the same
    // order will not be answered.
    void forget_older(const Exchange& answered, std::size_t index);

    asio::steady_timer signal_;  // wakes the transmit side
    AnswerRules rules_;
    std::chrono::milliseconds limit_, late_, probe_after_;
    std::deque<std::shared_ptr<Exchange>> outbox_;
    std::deque<std::shared_ptr<Exchange>> awaiting_;  // sent, in send order
    bool closed_ = false;
};

}  // namespace kelm
