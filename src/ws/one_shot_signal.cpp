/*
 * Passes one wake-up from the raising thread to a coroutine that waits with a time limit, through
 * a channel that buffers a single message, so a raise that comes before the wait is kept.
 */
#include "ws/one_shot_signal.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <utility>

namespace kc {

namespace asio = boost::asio;
using boost::system::error_code;

struct OneShotSignal::State {
  explicit State(asio::any_io_executor ex) : raised(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> raised;
};

OneShotSignal::OneShotSignal(asio::any_io_executor executor) : state_(std::make_unique<State>(std::move(executor))) {}
OneShotSignal::~OneShotSignal() = default;

// Never blocks; while an earlier raise is still unread the buffer is full and this one is dropped.
void OneShotSignal::raise() { state_->raised.try_send(error_code{}); }

asio::awaitable<bool> OneShotSignal::wait_for(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple turns errors into values, so whichever side completes first decides the outcome and
  // the other is cancelled.
  auto outcome = co_await (state_->raised.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

}  // namespace kc
