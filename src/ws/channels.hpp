#pragma once
// The thread-safe pieces of the realtime channel:
// - EventChannel: inbound events, many producers, one consumer that never waits;
// - Notice: a one-shot signal awaited with a time limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "util/json.hpp"
#include "ws/event.hpp"

namespace kc {

// Unbounded queue of inbound events in arrival order. Sending never waits and
// wakes the receiver only when it is waiting; once the receiver is closed,
// pending and later events are dropped without notice.
class EventChannel {
 public:
  void send(WsEvent event);
  std::optional<WsEvent> try_receive();
  // Replaces `into` with every waiting event, oldest first, without waiting.
  // Handing `into` back each time lets both sides reuse their storage.
  void receive_all(std::vector<WsEvent>& into);
  // Waits up to `timeout` for an event; for tests and tools.
  std::optional<WsEvent> receive_for(std::chrono::milliseconds timeout);
  // As receive_all, after waiting up to `timeout` for at least one event.
  void receive_all_for(std::vector<WsEvent>& into, std::chrono::milliseconds timeout);
  void close_receiver();

 private:
  bool has_pending() const { return head_ < pending_.size(); }
  WsEvent take_one();  // the oldest waiting event; has_pending() holds
  void take_all(std::vector<WsEvent>& into);

  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<WsEvent> pending_;  // pending_[head_..] are waiting
  std::size_t head_ = 0;
  int waiting_ = 0;  // receivers blocked in a wait
  bool receiver_closed_ = false;
};

// A one-shot signal: raised once from any thread, awaited from any executor.
class Notice {
 public:
  explicit Notice(boost::asio::any_io_executor executor);
  ~Notice();
  Notice(const Notice&) = delete;
  Notice& operator=(const Notice&) = delete;

  void raise();
  // True when the notice was raised before `limit` ran out.
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kc
