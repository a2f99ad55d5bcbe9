#pragma once
// A one-shot signal: raised once from any thread, awaited from any executor
// with a time limit.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>

namespace kc {

class OneShotSignal {
 public:
  explicit OneShotSignal(boost::asio::any_io_executor executor);
  ~OneShotSignal();
  OneShotSignal(const OneShotSignal&) = delete;
  OneShotSignal& operator=(const OneShotSignal&) = delete;

  void raise();
  // True when the signal was raised before `limit` ran out.
  boost::asio::awaitable<bool> wait_for(std::chrono::milliseconds limit);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace kc
