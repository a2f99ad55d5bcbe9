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
#include <string>
#include <string_view>
#include <vector>

#include "util/json.hpp"
#include "protocol/events.hpp"

namespace kc {

// Unbounded queue of inbound events in arrival order. The producer hands over
// each frame's text as it came; the receiver decodes it. So every allocation of
// a decoded event is made and freed on the receiver's thread, and the texts
// travel in one buffer that the two sides swap and reuse. Sending never waits
// and wakes the receiver only when it is waiting; once the receiver is closed,
// pending and later texts are dropped without notice. Text that is not JSON
// yields no event.
class EventChannel {
 public:
  void send(std::string_view text);
  std::optional<protocol::Event> try_receive();
  // Replaces `into` with every waiting event, oldest first, without waiting.
  // Handing `into` back each time lets the receiver reuse its storage.
  void receive_all(std::vector<protocol::Event>& into);
  // Waits up to `timeout` for an event; for tests and tools.
  std::optional<protocol::Event> receive_for(std::chrono::milliseconds timeout);
  // As receive_all, after waiting up to `timeout` for at least one text.
  void receive_all_for(std::vector<protocol::Event>& into, std::chrono::milliseconds timeout);
  void close_receiver();

 private:
  // Texts, back to back; bytes[ends[i-1]..ends[i]) is the i-th.
  struct Texts {
    std::string bytes;
    std::vector<std::size_t> ends;
    std::size_t head = 0;  // texts [head..] are waiting
    bool has_pending() const { return head < ends.size(); }
    std::string_view at(std::size_t i) const {
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    void clear() {
      bytes.clear();
      ends.clear();
      head = 0;
    }
  };

  // Under the lock: moves every waiting text to taken_.
  void take_all();
  // Under the lock: copies out the oldest waiting text; has_pending() holds.
  std::string take_one();
  void decode_taken(std::vector<protocol::Event>& into);

  std::mutex mutex_;
  std::condition_variable arrived_;
  Texts pending_;
  Texts taken_;  // the receiver's side; only the receiver touches it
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
