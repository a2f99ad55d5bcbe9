#pragma once
// Inbound realtime events on their way from the connection to the shell.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/events.hpp"

namespace kc {

// Unbounded queue of inbound events in arrival order, many producers, one
// consumer that never waits. The producer hands over each frame's text as it
// came; the receiver decodes it. So every allocation of a decoded event is made
// and freed on the receiver's thread, and the texts travel in one buffer that
// the two sides swap and reuse. Sending never waits and wakes the receiver only
// when it is waiting; once the receiver is closed, pending and later texts are
// dropped without notice. Text that is not JSON yields no event.
class EventQueue {
 public:
  void send(std::string_view text);
  // Replaces `into` with every waiting event, oldest first, without waiting.
  // Handing `into` back each time lets the receiver reuse its storage.
  void receive_all(std::vector<protocol::Event>& into);
  // As receive_all, after waiting up to `timeout` for at least one text; for
  // tests and tools (the shell never waits).
  void receive_all_for(std::vector<protocol::Event>& into, std::chrono::milliseconds timeout);
  void close_receiver();

 private:
  // Texts, back to back; bytes[ends[i-1]..ends[i]) is the i-th.
  struct Texts {
    std::string bytes;
    std::vector<std::size_t> ends;
    bool empty() const { return ends.empty(); }
    std::string_view at(std::size_t i) const {
      const std::size_t begin = i == 0 ? 0 : ends[i - 1];
      return std::string_view(bytes).substr(begin, ends[i] - begin);
    }
    void clear() {
      bytes.clear();
      ends.clear();
    }
  };

  // Under the lock: moves every waiting text to taken_.
  void take_all();
  void decode_taken(std::vector<protocol::Event>& into);

  std::mutex mutex_;
  std::condition_variable arrived_;
  Texts pending_;
  Texts taken_;  // the receiver's side; only the receiver touches it
  int waiting_ = 0;  // receivers blocked in a wait
  bool receiver_closed_ = false;
};

}  // namespace kc
