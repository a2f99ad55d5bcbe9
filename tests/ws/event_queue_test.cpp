// The queue of inbound events on their way to the shell.
#include "ws/event_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/event_frame.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;

// The type is what tells these events apart; the payload stays a null Json.
std::string event_named(std::string_view type) { return test::event_frame(type, Json()); }

// The strings are copies, so a list taken from a batch survives the next receive into it.
std::vector<std::string> types_of(const std::vector<protocol::Event>& events) {
  std::vector<std::string> types;
  for (const protocol::Event& e : events) types.emplace_back(protocol::event_type(e));
  return types;
}

TEST(EventQueueTest, ReceiveAllTakesWhatIsWaitingInOrderWithoutWaiting) {
  EventQueue queue;
  // Starting with an event that never went through the queue exposes a receive that leaves its
  // argument untouched when nothing is waiting.
  std::vector<protocol::Event> batch{protocol::OtherEvent{"stale", Json()}};
  queue.receive_all(batch);
  EXPECT_TRUE(batch.empty()) << "the previous batch is replaced, not appended to";

  for (const char* name : {"a", "b", "c", "d"}) queue.send(event_named(name));
  queue.receive_all(batch);
  EXPECT_EQ(types_of(batch), (std::vector<std::string>{"a", "b", "c", "d"}));

  // The storage handed back is reused; nothing is delivered twice.
  queue.send(event_named("e"));
  queue.receive_all(batch);
  EXPECT_EQ(types_of(batch), (std::vector<std::string>{"e"}));
  // Receiving again with "e" still in the vector must empty it, which also shows that "e" left the
  // queue the first time.
  queue.receive_all(batch);
  EXPECT_TRUE(batch.empty());
}

TEST(EventQueueTest, WaitingReceiveWakesOnSendAndTimesOutWhenNothingComes) {
  EventQueue queue;
  std::vector<protocol::Event> batch;
  auto start = std::chrono::steady_clock::now();
  queue.receive_all_for(batch, 50ms);
  EXPECT_TRUE(batch.empty());
  // The wait may overrun on a loaded machine but must not fall short, so there is no upper bound
  // here.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

  // Whether the send comes before the wait or wakes it depends on scheduling; the result has to be
  // the same.
  std::thread producer([&] { queue.send(event_named("late")); });
  queue.receive_all_for(batch, 10s);
  producer.join();
  EXPECT_EQ(types_of(batch), (std::vector<std::string>{"late"}));
}

TEST(EventQueueTest, TextsThatAreNotJsonYieldNoEvent) {
  EventQueue queue;
  // The bad texts surround the good one on both sides, so one receive has to skip them at the
  // front and at the end and still return "kept".
  for (const char* text : {"{", "", "\xff", "a"}) queue.send(text);
  queue.send(event_named("kept"));
  queue.send("}");
  std::vector<protocol::Event> batch;
  queue.receive_all(batch);
  EXPECT_EQ(types_of(batch), (std::vector<std::string>{"kept"}));

  queue.send("nope");
  // The batch still holds "kept" at this point, so it must be cleared even when the one waiting
  // text yields no event. How long the call takes is not checked.
  queue.receive_all_for(batch, 10s);
  EXPECT_TRUE(batch.empty());
}

TEST(EventQueueTest, ClosedReceiverDropsPendingAndLaterEvents) {
  EventQueue queue;
  queue.send(event_named("pending"));
  // The close falls between the two sends, so one event is discarded from the queue and the other
  // is refused on arrival.
  queue.close_receiver();
  queue.send(event_named("later"));
  std::vector<protocol::Event> batch;
  queue.receive_all(batch);
  EXPECT_TRUE(batch.empty());
}

TEST(EventQueueTest, ManyProducersLoseNothingAndKeepTheirOwnOrder) {
  EventQueue queue;
  constexpr int kProducers = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Each event names its producer in the type and its position in the payload, which is all
      // the receiver needs to check order.
      for (int i = 0; i < kEach; ++i) queue.send(test::event_frame(std::to_string(p), Json(i)));
    });
  }
  // Holds the next index due from each producer. If producer 1 has delivered 0, 1 and 2, next[1]
  // is 3, and any other index from it fails the test. Order between producers is not fixed.
  std::vector<int> next(kProducers, 0);
  std::vector<protocol::Event> batch;
  int received = 0;
  while (received < kProducers * kEach) {
    queue.receive_all_for(batch, 10s);
    // The loop still expects events here, so an empty batch after ten seconds means that some were
    // lost.
    ASSERT_FALSE(batch.empty());
    for (const protocol::Event& event : batch) {
      int producer = std::stoi(std::string(protocol::event_type(event)));
      ASSERT_EQ(protocol::event_payload(event).get<int>(), next[producer]);
      ++next[producer];
      ++received;
    }
  }
  for (auto& t : producers) t.join();
  // With the producers joined and all 80000 events counted, this last receive would turn up
  // anything delivered twice.
  queue.receive_all(batch);
  EXPECT_TRUE(batch.empty());
}

}  // namespace
}  // namespace kc

