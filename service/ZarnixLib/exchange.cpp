/*
 * Keeps one module's command lines in two queues: exchange() puts a line in outbox_ and suspends
 * its requester on a timer of its own, next_to_send() hands the transmit side the next line the
 * clash rules allow (or a probe), sent() moves a written line that wants a reply into awaiting_
 * with its deadline and expiry, and deliver() gives an arriving line to the oldest owed line it
 * fits. Requesters wake when Exchange::finish() or sent() cancels their timer, and the transmit
 * side sleeps on signal_, which state changes cancel. Everything runs on one executor with no
 * locks, and each pass of next_to_send re-reads the whole state rather than trusting what woke it.
 */
#include "ZarnixLib/exchange.h"

#include <algorithm>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm {

ModuleChannel::ModuleChannel(asio::any_io_executor executor, AnswerRules rules,
                             std::chrono::milliseconds limit, std::chrono::milliseconds late,
                             std::chrono::milliseconds probe_after)
    : signal_(std::move(executor)),
      rules_(std::move(rules)),
      limit_(limit),
      late_(late),
      probe_after_(probe_after) {}

asio::awaitable<ExchangeResult> ModuleChannel::exchange(std::string line, bool expects_reply) {
    auto entry = std::make_shared<Exchange>();
    entry->line = std::move(line);
    entry->expects_reply = expects_reply;
    // A closed channel answers at once with an unwritten result and no reply, and the entry is
    // never queued.
    if (closed_) co_return ExchangeResult{};
    outbox_.push_back(entry);
    signal_.cancel();

    asio::steady_timer timer(co_await asio::this_coro::executor);
    // finish() and sent() cancel this timer through the pointer, to end the wait or re-arm it;
    // Leave clears the pointer before the timer goes out of scope.
    entry->waiter = &timer;
    // Runs however the wait ends, also when the requester is destroyed.
    struct Leave {
        Exchange& entry;
        asio::steady_timer& signal;
        ~Leave() {
            entry.waiter = nullptr;
            if (entry.done) return;
            // Cut: an unsent line is dropped once it reaches the outbox front, while a sent one
            // stays in awaiting_ so its late answer is still matched and thrown away.
            entry.cut = true;
            signal.cancel();  // an unsent line no longer holds the queue
        }
    } leave{*entry, signal_};
    // Until the answer comes, the line is known lost, or no answer can come
    // any more; the requester's own limit cancels the wait sooner.
    while (!entry->done) {
        // Until sent() runs, expiry is the time_point maximum, so this waits only for sent() or
        // finish() to cancel the timer; after that it waits until the expiry that sent() set.
        timer.expires_at(entry->expiry);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return ExchangeResult{};
        // A wakeup may only be sent() re-arming the wait, so only a real pass of expiry ends the
        // exchange here; prune drops the entry from awaiting_ later.
        if (!entry->done && MonoClock::now() >= entry->expiry) {
            entry->cut = true;
            entry->done = true;
        }
    }
    co_return ExchangeResult{entry->written, entry->reply};
}

std::shared_ptr<Exchange> ModuleChannel::clashing(const Exchange& queued) const {
    for (const auto& owed : awaiting_)
        if (rules_.clash(owed->line, queued.line)) return owed;
    return nullptr;
}

std::shared_ptr<Exchange> ModuleChannel::make_probe(const Exchange& owed, const Exchange* queued,
                                                    MonoClock::time_point now) const {
    // Without an order key a probe's answer could not clear older lines in forget_older, so both
    // rules are required; a probe is never probed itself.
    if (!rules_.probe || !rules_.order_key || owed.probe) return nullptr;
    // A line held back waits a little for the answer it waits on; a line
    // alone is probed once its bound has passed.
    const bool due = queued ? owed.cut || now >= *owed.sent + probe_after_ : now >= owed.deadline;
    // With probe_after_ at 100 ms, a blocker sent at t is probed from t+100 ms, or at once if it
    // is already cut; an owed line blocking nothing waits for its deadline. Every owed line has
    // sent set, because sent() sets it before the push.
    if (!due) return nullptr;
    auto key = rules_.order_key(owed.line);
    if (!key) return nullptr;
    std::vector<std::string> lines;
    if (queued) lines.push_back(queued->line);
    for (const auto& entry : awaiting_) {
        // One probe at a time: its answer tells what another would.
        if (entry->probe && now < entry->deadline && rules_.order_key(entry->line) == key)
            return nullptr;
        lines.push_back(entry->line);
    }
    auto line = rules_.probe(owed.line, lines);
    if (!line) return nullptr;
    auto probe = std::make_shared<Exchange>();
    probe->line = std::move(*line);
    probe->probe = true;
    // expects_reply stays true and there is no waiter: after sent() the probe is owed like any
    // line, and deliver() discards its answer.
    return probe;
}

std::shared_ptr<Exchange> ModuleChannel::overdue_probe(MonoClock::time_point now) const {
    for (const auto& entry : awaiting_) {
        if (entry->cut || now < entry->deadline) continue;  // nobody to tell, or not yet
        if (auto probe = make_probe(*entry, nullptr, now)) return probe;
    }
    return nullptr;
}

MonoClock::time_point ModuleChannel::next_change(const Exchange* blocker,
                                                 MonoClock::time_point now) const {
    auto wake = MonoClock::time_point::max();
    // An owed line turning overdue (a probe may go), or expiring.
    for (const auto& entry : awaiting_)
        wake = std::min(wake, now < entry->deadline ? entry->deadline : entry->expiry);
    // The blocker's probe_after_ mark counts only while it is still ahead; once it has passed,
    // make_probe was already tried on this pass.
    if (blocker && rules_.probe && now < *blocker->sent + probe_after_)
        wake = std::min(wake, *blocker->sent + probe_after_);
    return wake;  // an answer wakes the queue sooner
}

asio::awaitable<std::shared_ptr<Exchange>> ModuleChannel::next_to_send(
    MonoClock::time_point not_before) {
    while (true) {
        auto now = MonoClock::now();
        prune(now);
        while (!outbox_.empty() && outbox_.front()->cut) outbox_.pop_front();
        if (closed_) co_return nullptr;
        const bool paused = now < not_before;
        std::shared_ptr<Exchange> blocker;
        if (!outbox_.empty()) {
            auto head = outbox_.front();
            // The blocker is looked up even while paused, so that next_change can time its probe.
            blocker = clashing(*head);
            if (!blocker && !paused) {
                outbox_.pop_front();
                co_return head;
            }
            if (blocker && !paused) {
                auto probe = make_probe(*blocker, head.get(), now);
                if (probe) co_return probe;
            }
        }
        if (!paused) {
            auto probe = overdue_probe(now);
            if (probe) co_return probe;
        }
        auto wake = next_change(blocker.get(), now);
        // A timer for the pause only when a line waits for it.
        if (paused && !outbox_.empty()) wake = std::min(wake, not_before);
        signal_.expires_at(wake);
        boost::system::error_code ec;
        // A signal_.cancel() from exchange, deliver, Leave or close ends this wait early with an
        // error that is ignored; the loop then re-reads everything.
        co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return nullptr;
    }
}

void ModuleChannel::sent(const std::shared_ptr<Exchange>& entry, bool written) {
    auto now = MonoClock::now();
    prune(now);
    entry->written = written;
    // A line that was not written, or that wants no reply, is finished now, and its requester gets
    // the written flag with no reply.
    if (!written || !entry->expects_reply) {
        entry->finish();
        return;
    }
    auto bound = limit_;
    // Example: limit_ 1000 ms, late_ 200 ms and no bound rule give a deadline of now+1000 ms and
    // an expiry of now+1200 ms.
    if (rules_.bound) bound = rules_.bound(entry->line).value_or(limit_);
    entry->sent = now;
    entry->deadline = now + bound;
    entry->expiry = entry->deadline + late_;
    awaiting_.push_back(entry);
    if (entry->waiter) entry->waiter->cancel();  // to wait until its expiry from now
}

ModuleChannel::Delivery ModuleChannel::deliver(const std::string& line) {
    prune(MonoClock::now());
    for (std::size_t i = 0; i < awaiting_.size(); ++i) {
        if (!rules_.fits(awaiting_[i]->line, line)) continue;
        auto entry = awaiting_[i];
        awaiting_.erase(awaiting_.begin() + static_cast<std::ptrdiff_t>(i));
        // i is the entry's former index, and the entries older than it still sit below i after the
        // erase.
        forget_older(*entry, i);
        signal_.cancel();  // the line it held back may go
        // A cut line or a probe still takes up the answer, so the answer reaches no other
        // requester.
        if (entry->cut || entry->probe) {
            entry->finish();
            return Delivery::discarded;
        }
        entry->reply = line;
        entry->finish();
        return Delivery::taken;
    }
    return Delivery::unclaimed;
}

void ModuleChannel::forget_older(const Exchange& answered, std::size_t index) {
    if (!rules_.order_key) return;
    auto key = rules_.order_key(answered.line);
    if (!key) return;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < awaiting_.size(); ++i) {
        auto& entry = awaiting_[i];
        if (i < index && rules_.order_key(entry->line) == key) {
            entry->finish();  // its answer is lost: its requester ends without one
            continue;
        }
        awaiting_[kept++] = entry;
    }
    awaiting_.resize(kept);
}

void ModuleChannel::prune(MonoClock::time_point now) {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < awaiting_.size(); ++i) {
        auto& entry = awaiting_[i];
        if (now >= entry->expiry) {
            entry->finish();  // no answer comes any more
            continue;
        }
        awaiting_[kept++] = entry;
    }
    awaiting_.resize(kept);
}

void ModuleChannel::close() {
    closed_ = true;
    // Unsent lines finish unwritten and owed ones finish without a reply; the cancel makes
    // next_to_send see closed_ and return none.
    for (auto* list : {&outbox_, &awaiting_}) {
        for (auto& entry : *list) entry->finish();
        list->clear();
    }
    signal_.cancel();
}

}  // namespace kelm
