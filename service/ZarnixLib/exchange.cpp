#include "ZarnixLib/exchange.h"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kelm {

ModuleChannel::ModuleChannel(asio::any_io_executor executor, Fits fits,
                             std::chrono::milliseconds limit)
    : signal_(std::move(executor)), fits_(std::move(fits)), limit_(limit) {}

asio::awaitable<ExchangeResult> ModuleChannel::exchange(std::string line, bool expects_reply) {
    auto entry = std::make_shared<Exchange>();
    entry->line = std::move(line);
    entry->expects_reply = expects_reply;
    if (closed_) co_return ExchangeResult{};
    outbox_.push_back(entry);
    signal_.cancel();

    asio::steady_timer timer(co_await asio::this_coro::executor);
    entry->waiter = &timer;
    // Runs however the wait ends, also when the requester is destroyed.
    struct Leave {
        Exchange& entry;
        ~Leave() {
            entry.waiter = nullptr;
            if (!entry.done) entry.cut = true;
        }
    } leave{*entry};
    while (!entry->done) {
        timer.expires_at(entry->sent ? *entry->sent + limit_ : MonoClock::time_point::max());
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return ExchangeResult{};
        if (!entry->done && entry->sent && MonoClock::now() >= *entry->sent + limit_) {
            entry->cut = true;  // its answer may still come: it is taken and dropped
            entry->done = true;
        }
    }
    co_return ExchangeResult{entry->written, entry->reply};
}

asio::awaitable<std::shared_ptr<Exchange>> ModuleChannel::next_to_send() {
    while (true) {
        while (!outbox_.empty() && outbox_.front()->cut) outbox_.pop_front();
        if (closed_) co_return nullptr;
        if (!outbox_.empty()) {
            auto entry = outbox_.front();
            outbox_.pop_front();
            co_return entry;
        }
        signal_.expires_at(asio::steady_timer::time_point::max());
        boost::system::error_code ec;
        co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return nullptr;
    }
}

void ModuleChannel::sent(const std::shared_ptr<Exchange>& entry, bool written) {
    auto now = MonoClock::now();
    prune(now);
    entry->written = written;
    if (!written || !entry->expects_reply) {
        entry->finish();
        return;
    }
    entry->sent = now;
    awaiting_.push_back(entry);
    if (entry->waiter) entry->waiter->cancel();  // to wait with the exchange bound from now
}

ModuleChannel::Delivery ModuleChannel::deliver(const std::string& line) {
    prune(MonoClock::now());
    for (auto it = awaiting_.begin(); it != awaiting_.end(); ++it) {
        if (!fits_((*it)->line, line)) continue;
        auto entry = *it;
        awaiting_.erase(it);
        if (entry->cut) return Delivery::discarded;
        entry->reply = line;
        entry->finish();
        return Delivery::taken;
    }
    return Delivery::unclaimed;
}

void ModuleChannel::prune(MonoClock::time_point now) {
    while (!awaiting_.empty() && now >= *awaiting_.front()->sent + limit_) {
        awaiting_.front()->finish();
        awaiting_.pop_front();
    }
}

void ModuleChannel::close() {
    closed_ = true;
    for (auto* list : {&outbox_, &awaiting_}) {
        for (auto& entry : *list) entry->finish();
        list->clear();
    }
    signal_.cancel();
}

}  // namespace kelm
