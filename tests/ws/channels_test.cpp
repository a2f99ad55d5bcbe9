// The queues and the lock under the realtime channel, and the properties of
// Asio's concurrent channel they rely on.
#include "ws/channels.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "async_run.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;
using test::run_awaitable;

WsEvent event_named(std::string type) { return WsEvent{std::move(type), Json()}; }

// ---- What the code assumes of Asio 1.81 ------------------------------------

TEST(WsAsioChannelTest, UnlimitedCapacityMakesTrySendAnUnboundedQueue) {
  asio::io_context context;
  asio::experimental::concurrent_channel<void(error_code, std::string)> channel(context, SIZE_MAX);
  for (int i = 0; i < 100000; ++i) ASSERT_TRUE(channel.try_send(error_code{}, std::to_string(i)));
  std::string first;
  ASSERT_TRUE(channel.try_receive([&](error_code, std::string s) { first = std::move(s); }));
  EXPECT_EQ(first, "0");
}

TEST(WsAsioChannelTest, CloseDiscardsBufferedMessagesAndRefusesLaterOnes) {
  asio::io_context context;
  asio::experimental::concurrent_channel<void(error_code, std::string)> channel(context, SIZE_MAX);
  ASSERT_TRUE(channel.try_send(error_code{}, "kept?"));
  channel.close();
  EXPECT_FALSE(channel.try_receive([](error_code, std::string) {}));
  EXPECT_FALSE(channel.try_send(error_code{}, "late"));
}

// ---- EventChannel ----------------------------------------------------------

TEST(WsEventChannelTest, DeliversInOrderWithoutWaiting) {
  EventChannel channel;
  EXPECT_FALSE(channel.try_receive());
  for (const char* name : {"a", "b", "c"}) channel.send(event_named(name));
  for (const char* name : {"a", "b", "c"}) {
    auto event = channel.try_receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->event_type, name);
  }
  EXPECT_FALSE(channel.try_receive());
}

TEST(WsEventChannelTest, ReceiveForWakesOnSendAndTimesOutWhenNothingComes) {
  EventChannel channel;
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(channel.receive_for(50ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  std::thread producer([&] { channel.send(event_named("late")); });
  auto event = channel.receive_for(10s);
  producer.join();
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "late");
}

TEST(WsEventChannelTest, ClosedReceiverDropsPendingAndLaterEvents) {
  EventChannel channel;
  channel.send(event_named("pending"));
  channel.close_receiver();
  channel.send(event_named("later"));
  EXPECT_FALSE(channel.try_receive());
}

TEST(WsEventChannelTest, ManyProducersLoseNothingAndKeepTheirOwnOrder) {
  EventChannel channel;
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) channel.send(WsEvent{std::to_string(p), Json(i)});
    });
  }
  std::vector<int> next(kProducers, 0);
  int received = 0;
  while (received < kProducers * kEach) {
    auto event = channel.receive_for(10s);
    ASSERT_TRUE(event);
    int producer = std::stoi(event->event_type);
    ASSERT_EQ(event->payload.get<int>(), next[producer]);
    ++next[producer];
    ++received;
  }
  for (auto& t : producers) t.join();
  EXPECT_FALSE(channel.try_receive());
}

// ---- Outgoing queue --------------------------------------------------------

TEST(WsOutgoingQueueTest, TextsComeOutInOrderAndTheReceiverEndsWhenEverySenderIsGone) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_outgoing_queue(pool.get_executor());
  OutgoingSender copy = sender;
  EXPECT_TRUE(copy.same_queue(sender));
  enqueue_event(sender, "first", Json::object({{"n", 1}}));
  copy.push(OutgoingText{"second", nullptr});

  auto drain = [](OutgoingReceiver r) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> texts;
    while (auto item = co_await r.receive()) texts.push_back(item->text);
    co_return texts;
  };
  std::future<std::vector<std::string>> texts =
      asio::co_spawn(pool.get_executor(), drain(std::move(receiver)), asio::use_future);
  // The receiver waits for more as long as a sender remains.
  EXPECT_EQ(texts.wait_for(100ms), std::future_status::timeout);
  { [[maybe_unused]] OutgoingSender gone = std::move(sender); }
  EXPECT_EQ(texts.wait_for(100ms), std::future_status::timeout);
  { [[maybe_unused]] OutgoingSender gone = std::move(copy); }
  ASSERT_EQ(texts.wait_for(10s), std::future_status::ready);
  // Asio's close() drops what was still buffered; both texts were taken before.
  EXPECT_EQ(texts.get(), (std::vector<std::string>{R"({"payload":{"n":1},"type":"first"})", "second"}));
}

TEST(WsOutgoingQueueTest, ReceiveWaitsForAPushFromAnotherThread) {
  asio::thread_pool pool(2);
  auto [sender, receiver] = make_outgoing_queue(pool.get_executor());
  auto take = [](OutgoingReceiver& r) -> asio::awaitable<std::optional<OutgoingText>> { co_return co_await r.receive(); };
  std::future<std::optional<OutgoingText>> item = asio::co_spawn(pool.get_executor(), take(receiver), asio::use_future);
  std::thread producer([&] { sender.push(OutgoingText{"hello", nullptr}); });
  ASSERT_EQ(item.wait_for(10s), std::future_status::ready);
  producer.join();
  auto got = item.get();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "hello");
}

TEST(WsOutgoingQueueTest, PushAfterTheReceiverClosedIsDiscarded) {
  asio::thread_pool pool(1);
  auto [sender, receiver] = make_outgoing_queue(pool.get_executor());
  sender.push(OutgoingText{"before", nullptr});
  receiver.close();
  sender.push(OutgoingText{"after", nullptr});
  auto item = run_awaitable(pool.get_executor(), receiver.receive());
  EXPECT_FALSE(item);
  OutgoingSender other = make_outgoing_queue(pool.get_executor()).sender;
  EXPECT_FALSE(other.same_queue(sender));
  EXPECT_FALSE(OutgoingSender{}.same_queue(OutgoingSender{}));
}

// ---- AsyncLock -------------------------------------------------------------

TEST(WsAsyncLockTest, TryLockSucceedsOnlyWhileFree) {
  asio::io_context context;
  AsyncLock lock(context.get_executor());
  {
    auto held = lock.try_lock();
    ASSERT_TRUE(held);
    EXPECT_FALSE(lock.try_lock());
  }
  EXPECT_TRUE(lock.try_lock());
}

TEST(WsAsyncLockTest, WaitersGetTheLockInArrivalOrder) {
  // Driven by hand: after poll() every spawned waiter is certainly in line.
  asio::io_context context;
  AsyncLock lock(context.get_executor());
  auto held = lock.try_lock();
  ASSERT_TRUE(held);

  std::vector<int> order;
  auto waiter = [&](int id) -> asio::awaitable<void> {
    auto guard = co_await lock.lock();
    if (guard) order.push_back(id);
  };
  for (int id = 0; id < 4; ++id) {
    asio::co_spawn(context, waiter(id), asio::detached);
    context.poll();
  }
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(lock.try_lock());
  held.reset();
  context.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_TRUE(lock.try_lock());
}

TEST(WsAsyncLockTest, ReleaseOnOneThreadWakesAWaiterOnAnotherExecutor) {
  asio::thread_pool pool(2);
  asio::io_context main_like;  // single-threaded, like the shell's
  AsyncLock lock(pool.get_executor());
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  auto take = [&]() -> asio::awaitable<bool> { co_return (co_await lock.lock()).has_value(); };
  std::future<bool> taken = asio::co_spawn(main_like, take(), asio::use_future);
  std::thread runner([&] { main_like.run(); });
  std::thread releaser([&] { held.reset(); });
  ASSERT_EQ(taken.wait_for(10s), std::future_status::ready);
  releaser.join();
  runner.join();
  EXPECT_TRUE(taken.get());
  EXPECT_TRUE(lock.try_lock());
}

TEST(WsAsyncLockTest, AWaiterThatGivesUpDoesNotKeepTheLock) {
  asio::thread_pool pool(2);
  AsyncLock lock(pool.get_executor());
  auto held = lock.try_lock();
  ASSERT_TRUE(held);
  auto impatient = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto outcome = co_await (lock.lock() || timer.async_wait(asio::use_awaitable));
    co_return outcome.index() == 0;
  };
  EXPECT_FALSE(run_awaitable(pool.get_executor(), impatient()));
  held.reset();
  EXPECT_TRUE(lock.try_lock());
}

// ---- Notice ----------------------------------------------------------------

TEST(WsNoticeTest, WaitEndsWhenRaisedOrWhenTheLimitRunsOut) {
  asio::thread_pool pool(2);
  {
    Notice notice(pool.get_executor());
    notice.raise();
    notice.raise();  // a second raise changes nothing
    EXPECT_TRUE(run_awaitable(pool.get_executor(), notice.wait_for(10s)));
  }
  {
    Notice notice(pool.get_executor());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(run_awaitable(pool.get_executor(), notice.wait_for(50ms)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
  {
    Notice notice(pool.get_executor());
    std::future<bool> waited = asio::co_spawn(pool.get_executor(), notice.wait_for(10s), asio::use_future);
    std::thread raiser([&] { notice.raise(); });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    raiser.join();
    EXPECT_TRUE(waited.get());
  }
}

}  // namespace
}  // namespace kc
