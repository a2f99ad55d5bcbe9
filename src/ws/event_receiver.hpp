#pragma once
// The shell's end of the event queue.

#include <memory>
#include <vector>

#include "protocol/events.hpp"

namespace kc {

class EventQueue;

// Owns the receiving end: once it is gone, the queue drops what is waiting and
// whatever arrives later.
class EventReceiver {
 public:
  explicit EventReceiver(std::shared_ptr<EventQueue> queue);
  ~EventReceiver();
  EventReceiver(EventReceiver&&) noexcept;
  EventReceiver& operator=(EventReceiver&&) noexcept;

  // Replaces `into` with every waiting event, oldest first, without waiting.
  void receive_all(std::vector<protocol::Event>& into);

 private:
  std::shared_ptr<EventQueue> queue_;
};

}  // namespace kc
