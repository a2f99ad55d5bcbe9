#include "ws/channels.hpp"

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

// ---- EventChannel ----------------------------------------------------------

void EventChannel::send(WsEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return;
    pending_.push_back(std::move(event));
  }
  arrived_.notify_one();
}

std::optional<WsEvent> EventChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (pending_.empty()) return std::nullopt;
  WsEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

std::optional<WsEvent> EventChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, timeout, [this] { return !pending_.empty(); })) return std::nullopt;
  WsEvent event = std::move(pending_.front());
  pending_.pop_front();
  return event;
}

void EventChannel::close_receiver() {
  std::deque<WsEvent> dropped;
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  dropped.swap(pending_);  // destroyed after the lock is released
}

// ---- Notice ----------------------------------------------------------------

struct Notice::State {
  explicit State(asio::any_io_executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> channel;
};

Notice::Notice(asio::any_io_executor executor) : state_(std::make_unique<State>(std::move(executor))) {}
Notice::~Notice() = default;

void Notice::raise() { state_->channel.try_send(error_code{}); }

asio::awaitable<bool> Notice::wait_for(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (state_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

}  // namespace kc
