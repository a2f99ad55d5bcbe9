/*
 * Forwards batch reads to the shared queue and closes its receiving side on destruction; a
 * moved-from receiver holds no queue, so it closes nothing and reads as empty.
 */
#include "ws/event_receiver.hpp"

#include <utility>

#include "ws/event_queue.hpp"

namespace kc {

EventReceiver::EventReceiver(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

EventReceiver::~EventReceiver() {
  if (queue_) queue_->close_receiver();
}

EventReceiver::EventReceiver(EventReceiver&&) noexcept = default;

EventReceiver& EventReceiver::operator=(EventReceiver&& other) noexcept {
  if (this != &other) {
    // The queue being replaced loses its receiver here, so it is closed first.
    if (queue_) queue_->close_receiver();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

void EventReceiver::receive_all(std::vector<protocol::Event>& into) {
  if (queue_) {
    queue_->receive_all(into);
  } else {
    into.clear();
  }
}

}  // namespace kc
