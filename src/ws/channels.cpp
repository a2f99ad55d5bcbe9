#include "ws/channels.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <utility>

namespace kc {

namespace asio = boost::asio;
using boost::system::error_code;

// Asio's concurrent channel with unlimited capacity is the unbounded queue. Two of
// its properties shape the code below: the element type must be default-
// constructible, and close() throws away whatever is still buffered.
constexpr std::size_t kUnbounded = SIZE_MAX;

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

// ---- Outgoing queue --------------------------------------------------------

class OutgoingQueue {
 public:
  explicit OutgoingQueue(asio::any_io_executor ex) : channel(std::move(ex), kUnbounded) {}

  asio::experimental::concurrent_channel<void(error_code, OutgoingText)> channel;
  // Set once the receiver is gone. The receiver never calls into the channel to
  // close it: a send or close that completes the writer's wait while its executor
  // is shutting down destroys the writer, and with it the receiver, from inside
  // the channel's (non-recursive) lock. What is still buffered then is never sent
  // and goes with the queue.
  std::atomic<bool> receiver_closed{false};
};

// Shared by all copies of one sender; the last copy to go closes the queue so that
// the waiting writer ends.
struct OutgoingSender::Link {
  explicit Link(std::shared_ptr<OutgoingQueue> q) : queue(std::move(q)) {}
  ~Link() { queue->channel.close(); }
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;
  std::shared_ptr<OutgoingQueue> queue;
};

void OutgoingSender::push(OutgoingText item) const {
  if (!link_ || link_->queue->receiver_closed.load()) return;
  // With unlimited capacity this fails only on a closed queue, and the queue
  // closes only when the last sender is gone.
  link_->queue->channel.try_send(error_code{}, std::move(item));
}

bool OutgoingSender::same_queue(const OutgoingSender& other) const {
  return link_ != nullptr && link_ == other.link_;
}

OutgoingReceiver::~OutgoingReceiver() { close(); }

OutgoingReceiver& OutgoingReceiver::operator=(OutgoingReceiver&& other) noexcept {
  if (this != &other) {
    close();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

asio::awaitable<std::optional<OutgoingText>> OutgoingReceiver::receive() {
  if (!queue_) co_return std::nullopt;
  auto [ec, item] = co_await queue_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return std::move(item);
}

void OutgoingReceiver::close() {
  if (queue_) queue_->receiver_closed.store(true);
  queue_.reset();
}

OutgoingQueuePair make_outgoing_queue(asio::any_io_executor executor) {
  auto queue = std::make_shared<OutgoingQueue>(std::move(executor));
  OutgoingQueuePair pair;
  pair.sender.link_ = std::make_shared<OutgoingSender::Link>(queue);
  pair.receiver.queue_ = std::move(queue);
  return pair;
}

void enqueue_event(const OutgoingSender& sender, std::string_view event_type, const Json& payload,
                   std::shared_ptr<Notice> on_sent) {
  sender.push(OutgoingText{encode_event(event_type, payload), std::move(on_sent)});
}

// ---- AsyncLock -------------------------------------------------------------

// A channel with room for one token: the token in the buffer means "locked".
// Sending waits while it is there, senders wait in arrival order, and taking the
// token out hands the lock to the first waiter. A waiter whose wait is cancelled
// leaves the line without taking the lock.
struct AsyncLock::State {
  explicit State(asio::any_io_executor ex) : channel(std::move(ex), 1) {}
  asio::experimental::concurrent_channel<void(error_code)> channel;
};

AsyncLock::AsyncLock(asio::any_io_executor executor) : state_(std::make_unique<State>(std::move(executor))) {}
AsyncLock::~AsyncLock() = default;

asio::awaitable<std::optional<AsyncLock::Guard>> AsyncLock::lock() {
  auto [ec] = co_await state_->channel.async_send(error_code{}, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  co_return Guard(this);
}

std::optional<AsyncLock::Guard> AsyncLock::try_lock() {
  if (!state_->channel.try_send(error_code{})) return std::nullopt;
  return Guard(this);
}

void AsyncLock::unlock() {
  state_->channel.try_receive([](error_code) {});
}

AsyncLock::Guard::Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}

AsyncLock::Guard& AsyncLock::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    if (owner_ != nullptr) owner_->unlock();
    owner_ = std::exchange(other.owner_, nullptr);
  }
  return *this;
}

AsyncLock::Guard::~Guard() {
  if (owner_ != nullptr) owner_->unlock();
}

}  // namespace kc
