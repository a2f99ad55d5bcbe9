/*
 * Passes inbound texts to one receiver in whole batches. Senders append to pending_ under the
 * lock; both receive calls swap that batch into taken_ and decode it after unlocking, so parsing
 * does not hold up senders.
 */
#include "ws/event_queue.hpp"

#include <optional>
#include <utility>

namespace kc {

void EventQueue::send(std::string_view text) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (receiver_closed_) return;
    pending_.bytes.append(text);
    pending_.ends.push_back(pending_.bytes.size());
    wake = waiting_ > 0;
  }
  if (wake) arrived_.notify_one();
}

void EventQueue::take_all() {
  // Emptied before the swap, or old texts would land in pending_ and be delivered again.
  taken_.clear();
  // The producer goes on in the buffer the receiver had, keeping its capacity.
  std::swap(taken_, pending_);
}

void EventQueue::decode_taken(std::vector<protocol::Event>& into) {
  into.reserve(taken_.ends.size());
  for (std::size_t i = 0; i < taken_.ends.size(); ++i) {
    if (std::optional<protocol::Event> event = protocol::decode_event(taken_.at(i))) into.push_back(std::move(*event));
  }
}

void EventQueue::receive_all(std::vector<protocol::Event>& into) {
  into.clear();
  {
    std::lock_guard lock(mutex_);
    take_all();
  }
  decode_taken(into);
}

void EventQueue::receive_all_for(std::vector<protocol::Event>& into, std::chrono::milliseconds timeout) {
  into.clear();
  {
    std::unique_lock lock(mutex_);
    ++waiting_;
    // A time-out needs no branch: the batch taken is then empty, and so is into.
    arrived_.wait_for(lock, timeout, [this] { return !pending_.empty(); });
    --waiting_;
    take_all();
  }
  decode_taken(into);
}

void EventQueue::close_receiver() {
  Texts dropped;
  std::lock_guard lock(mutex_);
  receiver_closed_ = true;
  std::swap(dropped, pending_);  // freed after the lock is released
}

}  // namespace kc
