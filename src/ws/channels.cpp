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
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return;
    pending_.push_back(std::move(event));
    wake = waiting_ > 0;
  }
  if (wake) arrived_.notify_one();
}

std::optional<WsEvent> EventChannel::try_receive() {
  std::lock_guard lock(mutex_);
  if (!has_pending()) return std::nullopt;
  return take_one();
}

WsEvent EventChannel::take_one() {
  WsEvent event = std::move(pending_[head_++]);
  if (head_ == pending_.size()) {
    pending_.clear();
    head_ = 0;
  }
  return event;
}

void EventChannel::take_all(std::vector<WsEvent>& into) {
  if (head_ > 0) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(head_));
  head_ = 0;
  into.swap(pending_);
}

void EventChannel::receive_all(std::vector<WsEvent>& into) {
  into.clear();  // the previous batch is freed outside the lock
  std::lock_guard lock(mutex_);
  take_all(into);
}

std::optional<WsEvent> EventChannel::receive_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  const bool arrived = arrived_.wait_for(lock, timeout, [this] { return has_pending(); });
  --waiting_;
  if (!arrived) return std::nullopt;
  return take_one();
}

void EventChannel::receive_all_for(std::vector<WsEvent>& into, std::chrono::milliseconds timeout) {
  into.clear();
  std::unique_lock lock(mutex_);
  ++waiting_;
  arrived_.wait_for(lock, timeout, [this] { return has_pending(); });
  --waiting_;
  take_all(into);
}

void EventChannel::close_receiver() {
  std::vector<WsEvent> dropped;
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  dropped.swap(pending_);  // destroyed after the lock is released
  head_ = 0;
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
