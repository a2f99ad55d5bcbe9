#pragma once
// Inbound realtime events one at a time, for tests: waits on the event queue's
// own condition, never sleeps.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "ws/event_queue.hpp"

namespace kc::test {

class EventReader {
 public:
  explicit EventReader(std::shared_ptr<EventQueue> queue) : queue_(std::move(queue)) {}

  // The next event, waiting up to `timeout` for one.
  std::optional<protocol::Event> next(std::chrono::milliseconds timeout);
  // The next event already waiting, if any, without waiting.
  std::optional<protocol::Event> next_waiting() { return next(std::chrono::milliseconds::zero()); }

 private:
  std::shared_ptr<EventQueue> queue_;
  std::vector<protocol::Event> batch_;
  std::size_t taken_ = 0;  // events of batch_ handed out so far
};

}  // namespace kc::test
