/*
 * Queues inbound texts between threads and carries a one-time signal into a coroutine. Senders
 * append to pending_ under mutex_. A receiver either copies out one text at a time or swaps the
 * whole batch into taken_, and in both cases decodes after releasing the lock, so parsing does not
 * hold up a sender. waiting_ changes under that same lock, which is how send knows whether a
 * notify is needed. The signal is a channel raced against a timer.
 */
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

void EventChannel::send(std::string_view text) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return;
    pending_.bytes.append(text);
    // The running total marks where this text stops: after "ab" and "cde", ends is {2, 5}.
    pending_.ends.push_back(pending_.bytes.size());
    wake = waiting_ > 0;
  }
  if (wake) arrived_.notify_one();
}

std::string EventChannel::take_one() {
  // Copied before the clear below, because at() only returns a view into bytes.
  std::string text(pending_.at(pending_.head++));
  if (!pending_.has_pending()) pending_.clear();
  return text;
}

void EventChannel::take_all() {
  taken_.clear();
  if (pending_.head > 0) {
    // Only after single receives: drop the texts already taken.
    const std::size_t consumed = pending_.ends[pending_.head - 1];
    // With ends {2, 5, 9} and head 1, consumed is 2: two bytes go and ends becomes {3, 7}.
    pending_.bytes.erase(0, consumed);
    pending_.ends.erase(pending_.ends.begin(), pending_.ends.begin() + static_cast<std::ptrdiff_t>(pending_.head));
    for (std::size_t& end : pending_.ends) end -= consumed;
    pending_.head = 0;
  }
  // The producer goes on in the buffer the receiver had, keeping its capacity.
  std::swap(taken_, pending_);
}

void EventChannel::decode_taken(std::vector<protocol::Event>& into) {
  into.reserve(taken_.ends.size());
  for (std::size_t i = 0; i < taken_.ends.size(); ++i) {
    if (std::optional<protocol::Event> event = protocol::decode_event(taken_.at(i))) into.push_back(std::move(*event));
  }
}

std::optional<protocol::Event> EventChannel::try_receive() {
  for (;;) {
    std::string text;
    {
      std::lock_guard lock(mutex_);
      if (!pending_.has_pending()) return std::nullopt;
      text = take_one();
    }
    // A text that does not decode is skipped and the next one tried, so nullopt means nothing was
    // left waiting.
    if (std::optional<protocol::Event> event = protocol::decode_event(text)) return event;
  }
}

void EventChannel::receive_all(std::vector<protocol::Event>& into) {
  into.clear();
  {
    std::lock_guard lock(mutex_);
    take_all();
  }
  decode_taken(into);
}

std::optional<protocol::Event> EventChannel::receive_for(std::chrono::milliseconds timeout) {
  // Fixed once, so texts that yield no event use up the same limit instead of restarting it.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::string text;
    {
      std::unique_lock lock(mutex_);
      ++waiting_;
      const bool arrived = arrived_.wait_until(lock, deadline, [this] { return pending_.has_pending(); });
      --waiting_;
      if (!arrived) return std::nullopt;
      text = take_one();
    }
    if (std::optional<protocol::Event> event = protocol::decode_event(text)) return event;
  }
}

void EventChannel::receive_all_for(std::vector<protocol::Event>& into, std::chrono::milliseconds timeout) {
  into.clear();
  {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // The result is not needed: after a time-out take_all swaps in an empty batch.
    arrived_.wait_for(lock, timeout, [this] { return pending_.has_pending(); });
    --waiting_;
    take_all();
  }
  decode_taken(into);
}

void EventChannel::close_receiver() {
  Texts dropped;
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  std::swap(dropped, pending_);  // freed after the lock is released
}

// ---- Notice ----------------------------------------------------------------

struct Notice::State {
  // Room for one signal, so a raise that comes before wait_for is kept.
  explicit State(asio::any_io_executor ex) : channel(ex, 1) {}
  asio::experimental::concurrent_channel<void(error_code)> channel;
};

Notice::Notice(asio::any_io_executor executor) : state_(std::make_unique<State>(std::move(executor))) {}
Notice::~Notice() = default;

void Notice::raise() { state_->channel.try_send(error_code{}); }

asio::awaitable<bool> Notice::wait_for(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  // as_tuple turns errors into plain results, so whichever side completes first wins and the other
  // is cancelled.
  auto outcome = co_await (state_->channel.async_receive(asio::as_tuple(asio::use_awaitable)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0) co_return false;
  auto [ec] = std::get<0>(outcome);
  co_return !ec;
}

}  // namespace kc
