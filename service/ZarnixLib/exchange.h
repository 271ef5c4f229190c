#pragma once

// The lines a module is sent and the replies they wait for.
//
// A module answers its command lines in the order it got them, but a reply
// names little of its command (a register read echoes only node, function and
// byte count). So replies are matched in the order the lines were sent: an
// arriving line goes to the oldest sent line it fits, and wakes only that
// line's requester. A requester that is gone (time limit, cancellation, closed
// client) leaves its line behind: unsent, it is never written; sent, its
// answer is still taken in its turn and thrown away, until the exchange bound
// passes. So a late answer can never be handed to the next request.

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

namespace kelm {

namespace asio = boost::asio;
using MonoClock = std::chrono::steady_clock;

// One command line and what became of it.
struct Exchange {
    std::string line;
    bool expects_reply = true;
    std::optional<MonoClock::time_point> sent;  // when it was written
    std::optional<std::string> reply;
    bool written = false;  // the whole line reached the port
    bool done = false;     // nothing more will come to the requester
    bool cut = false;      // the requester is gone: an answer is discarded
    asio::steady_timer* waiter = nullptr;

    void finish() {
        done = true;
        if (waiter) waiter->cancel();
    }
};

// What an exchange ended with.
struct ExchangeResult {
    bool written = false;
    std::optional<std::string> reply;  // none: no reply within the exchange bound
};

class ModuleChannel {
  public:
    // fits(request line, reply line): whether the reply can answer the request.
    using Fits = std::function<bool(const std::string&, const std::string&)>;

    ModuleChannel(asio::any_io_executor executor, Fits fits, std::chrono::milliseconds limit);

    // Queues a line and waits for its reply (or, without one, until it is
    // written). Cancelling the wait cuts the exchange.
    asio::awaitable<ExchangeResult> exchange(std::string line, bool expects_reply);

    // The transmit side: the next line still wanted (none once closed), then
    // the outcome of writing it.
    asio::awaitable<std::shared_ptr<Exchange>> next_to_send();
    void sent(const std::shared_ptr<Exchange>& exchange, bool written);

    // The receive side: a line that answers a sent line is taken by it (and
    // dropped when its requester is gone); unclaimed otherwise.
    enum class Delivery { taken, discarded, unclaimed };
    Delivery deliver(const std::string& line);

    // Ends every waiting exchange without a reply; nothing is sent any more.
    void close();

    std::size_t queued() const { return outbox_.size(); }
    std::size_t awaiting() const { return awaiting_.size(); }
    std::chrono::milliseconds limit() const { return limit_; }

  private:
    void prune(MonoClock::time_point now);

    asio::steady_timer signal_;  // wakes the transmit side
    Fits fits_;
    std::chrono::milliseconds limit_;
    std::deque<std::shared_ptr<Exchange>> outbox_;
    std::deque<std::shared_ptr<Exchange>> awaiting_;  // sent, in send order
    bool closed_ = false;
};

}  // namespace kelm
