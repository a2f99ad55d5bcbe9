#pragma once
// The queues and the lock of the realtime channel:
// - EventChannel: inbound events, many producers, one consumer that never waits;
// - the outgoing queue of one session: texts for its writer, awaitable receive;
// - AsyncLock: the first-come first-served lock around the sender slot;
// - Notice: a one-shot signal awaited with a time limit.
// Every send and every unlock may come from any thread.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.hpp"
#include "ws/event.hpp"

namespace kc {

// Unbounded queue of inbound events in arrival order. Sending never waits; once the
// receiver is closed, pending and later events are dropped without notice.
class EventChannel {
 public:
  void send(WsEvent event);
  std::optional<WsEvent> try_receive();
  // Waits up to `timeout` for an event; for tests and tools.
  std::optional<WsEvent> receive_for(std::chrono::milliseconds timeout);
  void close_receiver();

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<WsEvent> pending_;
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

// One queued text; `on_sent` (optional) is raised once the writer has sent it.
struct OutgoingText {
  std::string text;
  std::shared_ptr<Notice> on_sent;
};

class OutgoingQueue;
struct OutgoingQueuePair;
OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor executor);

// Sending end of one session's outgoing queue. Copies share one link: when the
// last copy is gone the queue counts as closed for its receiver, which then ends.
class OutgoingSender {
 public:
  // Never waits. Discarded without notice once the receiving end is closed.
  void push(OutgoingText item) const;
  bool same_queue(const OutgoingSender& other) const;

 private:
  friend OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor executor);
  struct Link;
  std::shared_ptr<Link> link_;
};

// Receiving end, used by exactly one writer.
class OutgoingReceiver {
 public:
  OutgoingReceiver() = default;
  ~OutgoingReceiver();
  OutgoingReceiver(OutgoingReceiver&&) noexcept = default;
  OutgoingReceiver& operator=(OutgoingReceiver&&) noexcept;

  // The next text; nothing once every sender is gone or the wait is cancelled.
  boost::asio::awaitable<std::optional<OutgoingText>> receive();
  // Gives up the queue: what is waiting is never sent, later pushes are dropped.
  void close();

 private:
  friend OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor executor);
  std::shared_ptr<OutgoingQueue> queue_;
};

struct OutgoingQueuePair {
  OutgoingSender sender;
  OutgoingReceiver receiver;
};

// An unbounded queue; the executor is only where the queue's waits complete by default.
OutgoingQueuePair make_outgoing_queue(boost::asio::any_io_executor executor);

// Pushes the compact envelope {"payload": payload, "type": event_type} onto the queue.
void enqueue_event(const OutgoingSender& sender, std::string_view event_type, const Json& payload,
                   std::shared_ptr<Notice> on_sent = nullptr);

// First-come first-served mutual exclusion for coroutines on any executor.
class AsyncLock {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* owner) : owner_(owner) {}
    AsyncLock* owner_;
  };

  explicit AsyncLock(boost::asio::any_io_executor executor);
  ~AsyncLock();
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

  // Waits in line for the lock; nothing when the wait was cancelled.
  boost::asio::awaitable<std::optional<Guard>> lock();
  // Takes the lock only if it is free at this moment.
  std::optional<Guard> try_lock();

 private:
  void unlock();
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kc
