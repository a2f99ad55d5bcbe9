// The one-shot signal the leave announcement's flush waits on.
#include "ws/one_shot_signal.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include <thread>

#include "support/async.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

TEST(OneShotSignalTest, WaitEndsWhenRaisedOrWhenTheLimitRunsOut) {
  asio::thread_pool pool(2);
  {
    OneShotSignal signal(pool.get_executor());
    signal.raise();
    signal.raise();  // a second raise changes nothing
    EXPECT_TRUE(test::run_async([&](asio::any_io_executor) { return signal.wait_for(10s); }));
  }
  {
    OneShotSignal signal(pool.get_executor());
    auto start = std::chrono::steady_clock::now();
    // A wait that gave up too early would return false as well, so the elapsed time is checked
    // too. Only the lower bound is tested, since a busy machine may wake the waiter late.
    EXPECT_FALSE(test::run_async([&](asio::any_io_executor) { return signal.wait_for(50ms); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
  {
    OneShotSignal signal(pool.get_executor());
    // Nothing orders the spawned wait and the raising thread: the raise may land before the wait
    // begins or while it is suspended. Both orders must end in true.
    std::future<bool> waited = asio::co_spawn(pool.get_executor(), signal.wait_for(10s), asio::use_future);
    std::thread raiser([&] { signal.raise(); });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    raiser.join();
    EXPECT_TRUE(waited.get());
  }
}

}  // namespace
}  // namespace kc
