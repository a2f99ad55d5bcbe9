// The event channel to the shell and the one-shot notice under the realtime channel.
#include "ws/channels.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/event_frame.hpp"
#include "support/async.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The payload is a null Json, because the cases built on this helper tell events apart by type
// alone.
std::string event_named(std::string_view type) { return test::event_frame(type, Json()); }

// ---- EventChannel ----------------------------------------------------------

TEST(WsEventChannelTest, DeliversInOrderWithoutWaiting) {
  EventChannel channel;
  // A channel with nothing in it answers at once with an empty result, so this call would not hang
  // even though no event is on its way.
  EXPECT_FALSE(channel.try_receive());
  for (const char* name : {"a", "b", "c"}) channel.send(event_named(name));
  for (const char* name : {"a", "b", "c"}) {
    auto event = channel.try_receive();
    ASSERT_TRUE(event);
    EXPECT_EQ(protocol::event_type(*event), name);
  }
  EXPECT_FALSE(channel.try_receive());
}

// Copies each type into a string of its own, so the list stays valid after the batch it was read
// from is replaced.
std::vector<std::string> types_of(const std::vector<protocol::Event>& events) {
  std::vector<std::string> types;
  for (const protocol::Event& e : events) types.emplace_back(protocol::event_type(e));
  return types;
}

TEST(WsEventChannelTest, ReceiveAllTakesWhatIsWaitingInOrderAfterSingleReceives) {
  EventChannel channel;
  // The batch starts out holding an event that was never sent. If receive_all appended, or
  // returned early on an empty channel without touching its argument, that event would still be
  // there.
  std::vector<protocol::Event> batch{protocol::OtherEvent{"stale", Json()}};
  channel.receive_all(batch);
  EXPECT_TRUE(batch.empty()) << "the previous batch is replaced, not appended to";

  for (const char* name : {"a", "b", "c", "d"}) channel.send(event_named(name));
  // Taking "a" on its own first checks that both ways of receiving draw on the same sequence: the
  // batch has to go on with "b", neither repeating "a" nor skipping ahead.
  ASSERT_EQ(protocol::event_type(*channel.try_receive()), "a");
  channel.receive_all(batch);
  EXPECT_EQ(types_of(batch), (std::vector<std::string>{"b", "c", "d"}));

  // The storage handed back is reused; nothing is delivered twice.
  channel.send(event_named("e"));
  // The batch still holds b, c and d when it is passed in again, so a result of just "e" shows
  // that the old contents were cleared before the vector was filled.
  channel.receive_all(batch);
  EXPECT_EQ(types_of(batch), (std::vector<std::string>{"e"}));
  EXPECT_FALSE(channel.try_receive());
}

// Waiting for one event, then for a batch.
TEST(WsEventChannelTest, WaitingReceivesWakeOnSendAndTimeOutWhenNothingComes) {
  for (bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "batch" : "one");
    EventChannel channel;
    // Brings both ways of receiving down to a list of types, so the checks below serve either one.
    // An empty list stands for a wait that ran out.
    auto receive = [&](std::chrono::milliseconds limit) {
      std::vector<std::string> types;
      if (batches) {
        std::vector<protocol::Event> batch;
        channel.receive_all_for(batch, limit);
        types = types_of(batch);
      } else if (auto event = channel.receive_for(limit)) {
        types.emplace_back(protocol::event_type(*event));
      }
      return types;
    };
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(receive(50ms).empty());
    // Only the lower bound is checked: a busy machine may stretch the wait, but it must not end
    // early. The steady clock keeps changes to the system time out of the measurement.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // The send may happen before the wait begins or during it, and both orders must deliver the
    // event. The 10 s below is a ceiling for a failing run, not an expected duration.
    std::thread producer([&] { channel.send(event_named("late")); });
    std::vector<std::string> received = receive(10s);
    producer.join();
    EXPECT_EQ(received, (std::vector<std::string>{"late"}));
  }
}

// A text that is not JSON is dropped by every way of receiving, without ending
// a wait that another event can still satisfy.
TEST(WsEventChannelTest, TextsThatAreNotJsonYieldNoEvent) {
  EventChannel channel;
  // Four unreadable texts stand ahead of the good one: a cut-off object, an empty text, a byte
  // that is not UTF-8 and a bare word.
  for (const char* text : {"{", "", "\xff", "a"}) channel.send(text);
  channel.send(event_named("kept"));
  channel.send("}");
  // One call has to step over all four and return "kept". The lone brace behind it then leaves
  // nothing to receive.
  ASSERT_EQ(protocol::event_type(*channel.try_receive()), "kept");
  EXPECT_FALSE(channel.try_receive());

  channel.send("nope");
  std::vector<protocol::Event> batch;
  channel.receive_all(batch);
  EXPECT_TRUE(batch.empty());

  // The broken text is already waiting when receive_for starts. Had dropping it ended the wait,
  // the call could return empty before "late" arrives.
  channel.send("[1,");
  std::thread producer([&] { channel.send(event_named("late")); });
  auto event = channel.receive_for(10s);
  producer.join();
  ASSERT_TRUE(event);
  EXPECT_EQ(protocol::event_type(*event), "late");
}

// Closing discards what was already queued, and sending afterwards stays a legal call whose event
// simply goes nowhere.
TEST(WsEventChannelTest, ClosedReceiverDropsPendingAndLaterEvents) {
  EventChannel channel;
  channel.send(event_named("pending"));
  channel.close_receiver();
  channel.send(event_named("later"));
  EXPECT_FALSE(channel.try_receive());
}

// Received one at a time, then in batches.
TEST(WsEventChannelTest, ManyProducersLoseNothingAndKeepTheirOwnOrder) {
  for (bool batches : {false, true}) {
    SCOPED_TRACE(batches ? "batches" : "one at a time");
    EventChannel channel;
    constexpr int kProducers = 4;
    constexpr int kEach = 20000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        // The type carries the producer's number and the payload its running index, so the
        // receiver can check order from the events alone, with no state shared with the producers.
        for (int i = 0; i < kEach; ++i) channel.send(test::event_frame(std::to_string(p), Json(i)));
      });
    }
    // next[p] is the index expected from producer p. After indices 0 and 1 from producer 2,
    // next[2] is 2, so a lost, repeated or swapped event shows up as a mismatch. How the producers
    // interleave is left open.
    std::vector<int> next(kProducers, 0);
    std::vector<protocol::Event> batch;
    int received = 0;
    while (received < kProducers * kEach) {
      if (batches) {
        channel.receive_all_for(batch, 10s);
      } else {
        // Without this clear, a timed-out receive would leave the previous event in the batch and
        // the emptiness check below would miss it.
        batch.clear();
        if (auto event = channel.receive_for(10s)) batch.push_back(std::move(*event));
      }
      // An empty batch means ten seconds went by with no event although some are still owed, which
      // counts as a loss.
      ASSERT_FALSE(batch.empty());
      for (const protocol::Event& event : batch) {
        int producer = std::stoi(std::string(protocol::event_type(event)));
        ASSERT_EQ(protocol::event_payload(event).get<int>(), next[producer]);
        ++next[producer];
        ++received;
      }
    }
    // All 4 * 20000 = 80000 events have been taken by now. Once the producers are joined nothing
    // more can be sent, so anything still waiting would be a surplus.
    for (auto& t : producers) t.join();
    EXPECT_FALSE(channel.try_receive());
  }
}

// ---- Notice ----------------------------------------------------------------

TEST(WsNoticeTest, WaitEndsWhenRaisedOrWhenTheLimitRunsOut) {
  asio::thread_pool pool(2);
  {
    Notice notice(pool.get_executor());
    notice.raise();
    notice.raise();  // a second raise changes nothing
    // Both raises came before the wait, so the notice has to remember them. The executor passed to
    // the lambda goes unused, because the notice was given the pool's own.
    EXPECT_TRUE(test::run_async([&](asio::any_io_executor) { return notice.wait_for(10s); }));
  }
  {
    Notice notice(pool.get_executor());
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(test::run_async([&](asio::any_io_executor) { return notice.wait_for(50ms); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  }
  {
    Notice notice(pool.get_executor());
    // The wait runs on the pool while the test goes on, so the raise from a separate thread may
    // land before or during it.
    std::future<bool> waited = asio::co_spawn(pool.get_executor(), notice.wait_for(10s), asio::use_future);
    std::thread raiser([&] { notice.raise(); });
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    raiser.join();
    // A ready future alone proves little, since a wait that ran out would become ready too. The
    // value true is what tells a raise from a timeout.
    EXPECT_TRUE(waited.get());
  }
}

}  // namespace
}  // namespace kc
