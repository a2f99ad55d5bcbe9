// The realtime connection against a real WebSocket server on loopback.
#include "ws/manager.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "async_run.hpp"
#include "support/ws_peer.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Clock;
using test::UpgradeMode;
using test::WsPeer;

// Written out here rather than built with the encoder, so a change in the encoder cannot alter
// both sides of the comparison.
constexpr std::string_view kPresenceActive = R"({"payload":{"reason":"console"},"type":"presence.active"})";
constexpr std::string_view kPresenceInactive = R"({"payload":{"reason":"console_exit"},"type":"presence.inactive"})";

// Timer margins: a wait of d seconds must show up between d - kEarly and d + kLate.
constexpr auto kEarly = 100ms;
constexpr auto kLate = 1500ms;  // generous: the machine may be busy with other tests

std::chrono::milliseconds ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// Gives each test its own pool, server, manager and receiver. Members are destroyed in reverse
// order, so the receiver and the manager go before the pool whose threads run the manager's work;
// keep the pool first.
class WsManagerTest : public ::testing::Test {
 protected:
  WsManagerTest() {
    // The manager and the receiver are made as a pair: what the manager's sessions read comes out
    // of this receiver.
    auto created = WsManager::create(pool.get_executor());
    manager = std::move(created.manager);
    events = std::move(created.events);
  }

  // Blocks until the coroutine has finished, so consecutive calls from a test hand over their
  // events in the order written.
  void send(std::string type, Json payload) {
    test::run_awaitable(pool.get_executor(), manager->send_event(std::move(type), std::move(payload)));
  }

  // Starts and waits until session `index` has sent its first frame.
  void start_and_wait_for_session(std::size_t index, const std::string& token = "T") {
    manager->start(peer.server_url(), token);
    // Waiting for the first frame, and not just the handshake, means the presence announcement is
    // already out, so whatever a test sends next comes after it.
    ASSERT_TRUE(peer.wait_for_session_frames(index, 1));
  }

  asio::thread_pool pool{2};
  WsPeer peer;
  std::shared_ptr<WsManager> manager;
  // Holds nothing until the constructor moves the real receiver in.
  EventReceiver events{nullptr};
};

TEST_F(WsManagerTest, FirstFrameOfEverySessionIsThePresenceAnnouncement) {
  start_and_wait_for_session(0);
  ASSERT_TRUE(peer.drop());
  ASSERT_TRUE(peer.wait_for_session_frames(1, 1));
  // The first session ended by a dropped connection and this one ends by a close frame, so the
  // announcement is checked after both kinds of ending.
  ASSERT_TRUE(peer.send_close());
  ASSERT_TRUE(peer.wait_for_session_frames(2, 1));
  for (std::size_t session = 0; session < 3; ++session) {
    auto frames = peer.frames_of(session);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].text);
    EXPECT_EQ(frames[0].data, kPresenceActive) << "session " << session;
  }
}

TEST_F(WsManagerTest, HandshakeCarriesOnlyWhatTheProtocolRequires) {
  start_and_wait_for_session(0, "a+b&c=d/e==");
  auto handshakes = peer.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& request = handshakes[0];
  // The token appears exactly as given, with its +, & and = unescaped.
  EXPECT_EQ(request.target, "/api/v1/ws?access_token=a+b&c=d/e==");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
  EXPECT_TRUE(request.has_header("Sec-WebSocket-Key"));
  for (const char* absent : {"User-Agent", "Authorization", "Origin", "Cookie", "Sec-WebSocket-Protocol",
                             "Sec-WebSocket-Extensions"}) {
    EXPECT_FALSE(request.has_header(absent)) << absent;
  }
  // The list above names likely extras; this loop turns the check around and rejects any header
  // outside the five allowed.
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(name == "Host" || name == "Upgrade" || name == "Connection" || name == "Sec-WebSocket-Key" ||
                name == "Sec-WebSocket-Version")
        << name << ": " << value;
  }
}

TEST_F(WsManagerTest, OutgoingEventsFollowThePresenceInQueueOrder) {
  start_and_wait_for_session(0);
  send("typing", Json::object({{"z", 1}, {"a", Json::array({true, nullptr})}}));
  send("second", Json());
  // The shell awaits the leave announcement on its own single-threaded context.
  asio::io_context main_thread;
  // Spawning only queues the coroutine, since nobody is running this context yet. The run below
  // drives it on the test's thread and returns once no work is left.
  auto announced = asio::co_spawn(main_thread, manager->send_presence_inactive(), asio::use_future);
  main_thread.run();
  // A zero wait is enough because run has already returned; a future that is not ready would mean
  // the coroutine never finished.
  ASSERT_EQ(announced.wait_for(0s), std::future_status::ready);
  // Four frames are due: the presence, the two events and the leave announcement. Handing an event
  // over does not mean the server has read it, hence the wait.
  ASSERT_TRUE(peer.wait_for_session_frames(0, 4));
  std::vector<std::string> texts;
  for (const auto& frame : peer.frames_of(0)) texts.push_back(frame.data);
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(kPresenceActive),
                                             R"({"payload":{"a":[true,null],"z":1},"type":"typing"})",
                                             R"({"payload":null,"type":"second"})", std::string(kPresenceInactive)}));
}

TEST_F(WsManagerTest, InboundTextEventsArriveInOrderAndEverythingElseIsSkipped) {
  start_and_wait_for_session(0);
  ASSERT_TRUE(peer.send_text(R"({"type":"message.new","payload":{"chat_id":"c1","id":"m1"}})"));
  ASSERT_TRUE(peer.send_text("not json"));
  // The content would decode well as text, so if it is missing from the events, the reason is the
  // frame's kind.
  ASSERT_TRUE(peer.send_binary(R"({"type":"binary","payload":{}})"));
  ASSERT_TRUE(peer.send_ping("are you there"));
  // Valid JSON that is not an object still counts as an event, with an empty type and null
  // payload. It is the middle entry expected below.
  ASSERT_TRUE(peer.send_text("[1,2]"));
  ASSERT_TRUE(peer.send_text(R"({"type":"message.deleted","payload":{"id":"m1"}})"));

  struct Expected {
    std::string type;
    Json payload;
  };
  const Expected expected[] = {
      {"message.new", Json::parse(R"({"chat_id":"c1","id":"m1"})")},
      {"", Json()},
      {"message.deleted", Json::parse(R"({"id":"m1"})")},
  };
  for (const Expected& e : expected) {
    auto event = events.receive_for(10s);
    ASSERT_TRUE(event) << e.type;
    EXPECT_EQ(event->event_type, e.type);
    EXPECT_EQ(event->payload, e.payload);
  }
  // The last text sent has been received and order is kept, so anything made from the skipped
  // frames would have shown up before now.
  EXPECT_FALSE(events.try_receive());
  // The ping was answered by the WebSocket layer and the session goes on.
  EXPECT_TRUE(peer.wait_for_pongs(1));
  EXPECT_TRUE(peer.session_open(0));
  // Still a single handshake, so none of the odd frames made the client reconnect.
  EXPECT_EQ(peer.handshakes().size(), 1u);
}

TEST_F(WsManagerTest, EverySessionEndIsFollowedByANewAttemptAboutOneSecondLater) {
  struct Ending {
    const char* name;
    std::function<bool(WsPeer&)> end;
  };
  // Each way of ending is applied to the session that followed the one before. In the third, 0xC3
  // opens a two-byte sequence that 0x28 cannot continue, so the text frame is invalid.
  const Ending endings[] = {
      {"close frame", [](WsPeer& p) { return p.send_close(); }},
      {"connection reset", [](WsPeer& p) { return p.drop(); }},
      {"text that is not UTF-8", [](WsPeer& p) { return p.send_text("\xc3\x28"); }},
      {"message over the size limit",
       [](WsPeer& p) {
         // One byte more than 16 MiB, 16777217 in all. The result is ignored, since a failed send
         // is an acceptable outcome here.
         p.send_text(std::string(16 * 1024 * 1024 + 1, 'x'));  // may fail once the client gives up
         return true;
       }},
  };
  start_and_wait_for_session(0);
  std::size_t session = 0;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    ASSERT_TRUE(ending.end(peer));
    // Measured from the end of the session as the server saw it: an oversized
    // message is first read to its end and thrown away by the client.
    ASSERT_TRUE(peer.wait_for_session_closed(session, 30s));
    ASSERT_TRUE(peer.wait_for_session_frames(session + 1, 1));
    // Every handshake in this test is accepted, so handshakes and sessions share the same
    // numbering.
    auto gap = peer.handshakes()[session + 1].at - *peer.session_closed_at(session);
    // The accepted range is 900 ms to 2500 ms for all four endings. The wait does not grow from
    // one to the next, because each time a session was established in between.
    EXPECT_GE(gap, 1s - kEarly) << ms(gap).count() << " ms";
    EXPECT_LE(gap, 1s + kLate) << ms(gap).count() << " ms";
    EXPECT_EQ(peer.frames_of(session + 1)[0].data, kPresenceActive);
    ++session;
  }
}

TEST_F(WsManagerTest, WhileTheServerRefusesTheWaitsDouble) {
  peer.set_upgrade_mode(UpgradeMode::Refuse);
  manager->start(peer.server_url(), "T");
  // Four attempts give three gaps of 1, 2 and 4 s, about 7 s in total, so the 20 s limit leaves
  // room for delays.
  ASSERT_TRUE(peer.wait_for_handshakes(4, 20s));
  auto handshakes = peer.handshakes();
  const std::chrono::seconds expected[] = {1s, 2s, 4s};
  for (std::size_t i = 0; i < 3; ++i) {
    // Gap i lies between attempts i and i + 1. For i = 1 the expected wait is 2 s, which allows
    // 1900 ms to 3500 ms.
    auto gap = handshakes[i + 1].at - handshakes[i].at;
    EXPECT_GE(gap, expected[i] - kEarly) << "gap " << i << ": " << ms(gap).count() << " ms";
    EXPECT_LE(gap, expected[i] + kLate) << "gap " << i << ": " << ms(gap).count() << " ms";
  }
  EXPECT_EQ(peer.sessions(), 0u);
}

TEST_F(WsManagerTest, ASuccessfulConnectionResetsTheBackOff) {
  // Two failures grow the next wait to 4 s; a session in between brings it back to 1 s.
  peer.set_upgrade_mode(UpgradeMode::Drop);
  manager->start(peer.server_url(), "T");
  ASSERT_TRUE(peer.wait_for_handshakes(2, 10s));
  // The switch falls into the 2 s wait after the second dropped attempt, so the third attempt is
  // the first to be accepted.
  peer.set_upgrade_mode(UpgradeMode::Accept);
  ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
  // Taken before the drop, so the measured gap cannot come out shorter than the client's real
  // wait.
  auto ended_at = Clock::now();
  ASSERT_TRUE(peer.drop());
  ASSERT_TRUE(peer.wait_for_handshakes(4, 10s));
  // Handshakes 0 and 1 were dropped and 2 opened the session, so index 3 is the reconnect. Without
  // the reset it would come after about 4 s, well beyond the 2500 ms allowed.
  auto gap = peer.handshakes()[3].at - ended_at;
  EXPECT_GE(gap, 1s - kEarly) << ms(gap).count() << " ms";
  EXPECT_LE(gap, 1s + kLate) << ms(gap).count() << " ms";
}

TEST_F(WsManagerTest, ConnectsOnceAnUnreachableServerComesBack) {
  peer.stop_listening();
  auto started_at = Clock::now();
  manager->start(peer.server_url(), "T");
  // The first attempt is refused within milliseconds; the next one follows 1 s later.
  std::this_thread::sleep_for(500ms);
  // The listener returns about halfway through the first wait, after the refused attempt and
  // before the next. The client keeps the address it was given at the start.
  ASSERT_TRUE(peer.resume_listening());
  ASSERT_TRUE(peer.wait_for_session_frames(0, 1, 20s));
  // The refused attempt never got as far as a handshake, so index 0 is already the second attempt,
  // due about 1 s after the start.
  auto gap = peer.handshakes()[0].at - started_at;
  EXPECT_GE(gap, 1s - kEarly) << ms(gap).count() << " ms";
  EXPECT_LE(gap, 1s + kLate) << ms(gap).count() << " ms";
  EXPECT_EQ(peer.frames_of(0)[0].data, kPresenceActive);
}

TEST_F(WsManagerTest, UnusableTokensMakeNoAttemptAtAll) {
  // Keeps the managers alive through the wait. Destroying the last reference stops the task, and
  // then the lack of connections would prove nothing about the tokens.
  std::vector<std::shared_ptr<WsManager>> managers;
  // The token with the zero byte needs its explicit length of 3. Built from the bare literal it
  // would end at the zero and become "a", which is not one of the characters under test.
  for (std::string token : {std::string(""), std::string("a b"), std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                            std::string("a\tb"), std::string("a\0b", 3), std::string("a\x7f"), std::string("\x1b")}) {
    auto created = WsManager::create(pool.get_executor());
    created.manager->start(peer.server_url(), token);
    managers.push_back(created.manager);
  }
  // Absence can only be watched for a while: longer than the first back-off.
  std::this_thread::sleep_for(1500ms);
  // Connections are counted below the handshake, so even an attempt given up before its request
  // would be noticed.
  EXPECT_EQ(peer.tcp_connections(), 0u);
  // With no session, sending queues nothing and does not wait.
  for (auto& m : managers) test::run_awaitable(pool.get_executor(), m->send_presence_inactive(), 5s);
  EXPECT_EQ(peer.tcp_connections(), 0u);
}

TEST_F(WsManagerTest, SendEventWithoutALiveSessionSendsNothing) {
  // Never started.
  send("ignored", Json());
  // Started, then stopped while the session waits in a read.
  start_and_wait_for_session(0);
  // Stopping does not break off the pending read, so the connection is still open while the next
  // two sends are made. They have to be dropped because of the stop, not because the connection is
  // gone.
  manager->stop();
  send("dropped", Json());
  test::run_awaitable(pool.get_executor(), manager->send_presence_inactive());
  // The next inbound frame lets the stopped session end; it is still delivered.
  ASSERT_TRUE(peer.send_text(R"({"type":"last"})"));
  // The one frame sent above wakes the read; the session then sees the stop and closes.
  ASSERT_TRUE(peer.wait_for_session_closed(0));
  auto event = events.receive_for(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "last");
  auto frames = peer.frames_of(0);
  // The presence frame alone arrived, so neither the events nor the leave announcement slipped out
  // on the connection that was still open.
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, kPresenceActive);
}

TEST_F(WsManagerTest, StopEndsTheTaskAtItsNextCheckPoint) {
  struct Phase {
    const char* name;
    UpgradeMode mode;
  };
  for (const Phase& phase : {Phase{"in a session", UpgradeMode::Accept}, Phase{"in the back-off", UpgradeMode::Refuse}}) {
    SCOPED_TRACE(phase.name);
    // A fresh server for each phase starts the handshake count at zero. The manager is shared, so
    // the second round also shows that it can be started again after a stop.
    WsPeer server;
    server.set_upgrade_mode(phase.mode);
    manager->start(server.server_url(), "T");
    if (phase.mode == UpgradeMode::Accept) {
      ASSERT_TRUE(server.wait_for_session_frames(0, 1));
      manager->stop();
      // The stopped task is still sitting in its read; dropping the connection ends that read and
      // brings it to the point where it notices the stop.
      ASSERT_TRUE(server.drop());
    } else {
      ASSERT_TRUE(server.wait_for_handshakes(1));
      // Here the task is in its 1 s wait after the refused attempt, so no help from the server is
      // needed.
      manager->stop();
    }
    // A running task would try again after 1 s.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(server.handshakes().size(), 1u);
  }
}

TEST_F(WsManagerTest, RestartWhileTheOldSessionWaitsInAReadLeavesOneTask) {
  start_and_wait_for_session(0, "old");
  manager->stop();
  // Starts while the old session is still blocked in its read, so for a time two connections exist
  // side by side, told apart by their tokens.
  manager->start(peer.server_url(), "new");
  ASSERT_TRUE(peer.wait_for_session_frames(1, 1));
  // Confirms the overlap: had the old session already ended, the steps below would not test what
  // they are meant to.
  EXPECT_TRUE(peer.session_open(0));

  // The old session reads one more frame, forwards it and ends without touching
  // the new session's slot.
  ASSERT_TRUE(peer.send_text(R"({"type":"for the old session"})", 0));
  ASSERT_TRUE(peer.wait_for_session_closed(0));
  auto old_closed_at = Clock::now();
  auto event = events.receive_for(10s);
  ASSERT_TRUE(event);
  EXPECT_EQ(event->event_type, "for the old session");

  send("after restart", Json());
  // The event must go out on session 1. If the old session had cleared the shared slot as it
  // ended, there would be no live session to send it on.
  ASSERT_TRUE(peer.wait_for_session_frames(1, 2));
  EXPECT_EQ(peer.frames_of(1)[1].data, R"({"payload":null,"type":"after restart"})");
  EXPECT_EQ(peer.frames_of(0).size(), 1u);

  // Only the new task reconnects.
  ASSERT_TRUE(peer.drop(1));
  ASSERT_TRUE(peer.wait_for_session_frames(2, 1));
  // An old task would have come back about 1 s after its session closed.
  std::this_thread::sleep_until(old_closed_at + 1s + kLate);
  auto handshakes = peer.handshakes();
  // The old start, the new start and the new task's reconnect make three. A fourth would come from
  // a task that outlived its stop.
  ASSERT_EQ(handshakes.size(), 3u);
  EXPECT_EQ(handshakes[0].access_token(), "old");
  EXPECT_EQ(handshakes[1].access_token(), "new");
  EXPECT_EQ(handshakes[2].access_token(), "new");
}

TEST_F(WsManagerTest, EventsForADroppedReceiverAreDiscardedAndTheSessionGoesOn) {
  start_and_wait_for_session(0);
  { EventReceiver gone = std::move(events); }
  // The receiver was moved into a local and destroyed at the closing brace above, so this event
  // arrives with nobody left to take it.
  ASSERT_TRUE(peer.send_text(R"({"type":"nobody listens"})"));
  send("still sending", Json());
  // The second frame shows that sending still works after an inbound event had to be thrown away.
  ASSERT_TRUE(peer.wait_for_session_frames(0, 2));
  EXPECT_TRUE(peer.session_open(0));
  EXPECT_FALSE(events.try_receive());
}

TEST_F(WsManagerTest, DestroyingTheLastReferenceStopsTheTask) {
  start_and_wait_for_session(0);
  // The test holds no other reference, so this destroys the manager while its session is still
  // waiting in a read.
  manager.reset();
  ASSERT_TRUE(peer.drop());
  // Twice the first back-off of 1 s, so a task that was still running would have reconnected by
  // now.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(peer.handshakes().size(), 1u);
}

}  // namespace
}  // namespace kc
