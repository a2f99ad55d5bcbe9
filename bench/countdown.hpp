#pragma once
// Waits on one thread's io_context until `count` parties have arrived, or a deadline.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstddef>

namespace kc::bench {

class Countdown {
 public:
  using Clock = std::chrono::steady_clock;
  Countdown(const boost::asio::any_io_executor& executor, std::size_t count) : timer_(executor), left_(count) {}
  void arrive() {
    last_ = Clock::now();
    if (left_ > 0 && --left_ == 0) timer_.cancel();
  }
  // False when the deadline came first.
  boost::asio::awaitable<bool> wait(Clock::duration limit) {
    if (left_ == 0) co_return true;
    timer_.expires_after(limit);
    co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));  // cancelled by the last arrival
    co_return left_ == 0;
  }
  void reset(std::size_t count) { left_ = count; }
  std::size_t left() const { return left_; }
  // When the last party arrived.
  Clock::time_point last() const { return last_; }

 private:
  boost::asio::steady_timer timer_;
  std::size_t left_;
  Clock::time_point last_{};
};

}  // namespace kc::bench
