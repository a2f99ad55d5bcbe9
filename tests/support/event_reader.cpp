#include "support/event_reader.hpp"

namespace kc::test {

std::optional<protocol::Event> EventReader::next(std::chrono::milliseconds timeout) {
  using std::chrono::milliseconds;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (taken_ == batch_.size()) {
    // A text that is not JSON ends a wait with no event: wait again for what is left.
    milliseconds left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left < milliseconds::zero()) left = milliseconds::zero();
    queue_->receive_all_for(batch_, left);
    taken_ = 0;
    if (batch_.empty() && left == milliseconds::zero()) return std::nullopt;
  }
  return std::move(batch_[taken_++]);
}

}  // namespace kc::test
