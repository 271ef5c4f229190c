#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <deque>
#include <limits>
#include <optional>

namespace kelm {

namespace asio = boost::asio;

// A queue of lines (text, or text with what the reader needs to know of it)
// with one waiting reader (the reply writer of a client). Single-threaded:
// push wakes the reader at once.
template <class Line>
class LineQueue {
  public:
    explicit LineQueue(asio::any_io_executor executor,
                       std::size_t max_lines = std::numeric_limits<std::size_t>::max())
        : signal_(executor), max_lines_(max_lines) {}

    // False when the queue is closed or already holds max_lines lines.
    bool push(Line line) {
        if (closed_ || lines_.size() >= max_lines_) return false;
        lines_.push_back(std::move(line));
        signal_.cancel();
        return true;
    }

    // The next line, or none once the queue is closed.
    asio::awaitable<std::optional<Line>> pop() {
        while (lines_.empty() && !closed_) {
            signal_.expires_at(asio::steady_timer::time_point::max());
            boost::system::error_code ec;
            co_await signal_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            auto state = co_await asio::this_coro::cancellation_state;
            if (state.cancelled() != asio::cancellation_type::none) co_return std::nullopt;
        }
        if (closed_) co_return std::nullopt;
        Line line = std::move(lines_.front());
        lines_.pop_front();
        co_return line;
    }

    // Drops the waiting lines and ends the reader's wait.
    void close() {
        closed_ = true;
        lines_.clear();
        signal_.cancel();
    }

    bool closed() const { return closed_; }
    std::size_t size() const { return lines_.size(); }
    bool empty() const { return lines_.empty(); }

  private:
    std::deque<Line> lines_;
    asio::steady_timer signal_;
    std::size_t max_lines_;
    bool closed_ = false;
};

}  // namespace kelm
