// The realtime connection against a real WebSocket server on loopback. Delays
// and time-outs are configured short, and the channel's reports say what it did,
// so nothing here waits on the wall clock for something that may not happen.
#include "ws/realtime_channel.hpp"

#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core/error.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/async.hpp"
#include "support/event_reader.hpp"
#include "support/ws_peer.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test::Clock;
using test::UpgradeMode;
using test::WsPeer;
using Kind = RealtimeReport::Kind;

// The tests compare frames as exact text, so key order and the lack of spaces count: "payload"
// comes before "type".
constexpr std::string_view kPresenceActive = R"({"payload":{"reason":"console"},"type":"presence.active"})";
constexpr std::string_view kPresenceInactive = R"({"payload":{"reason":"console_exit"},"type":"presence.inactive"})";

// Used just for failure messages. The cast drops fractions, so 19.9 ms prints as 19; the checks
// themselves compare the unrounded durations.
std::chrono::milliseconds ms(Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d); }

// Everything a channel reported, with the time it arrived, in order.
class Reports {
 public:
  struct Entry {
    RealtimeReport report;
    Clock::time_point at;
  };

  // The returned function holds a plain pointer to this object, so the Reports must live until the
  // last task of every channel given this observer has ended.
  std::function<void(const RealtimeReport&)> observer() {
    return [this](const RealtimeReport& report) {
      // Notified under the lock: a test may destroy these Reports as soon as it
      // sees the last report, while this channel thread would still be notifying.
      std::lock_guard lock(mutex_);
      // The time is taken while the lock is held, so entries are stamped in the order they are
      // stored, even if two pool threads report at once.
      entries_.push_back({report, Clock::now()});
      changed_.notify_all();
    };
  }

  // Waits until `count` reports of `kind` have arrived.
  bool wait_for(Kind kind, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    // The count runs over everything since construction, not since this call. Reports that came
    // earlier satisfy the wait at once, so a test waiting for the next one must ask for the old
    // count plus one. On a time-out the result is false.
    return changed_.wait_for(lock, timeout, [&] { return count_locked(kind) >= count; });
  }

  // Returns copies, so a test can index the result without the lock while the channel goes on
  // reporting. Entries are not removed, so the nth report of a kind keeps its index in later
  // calls.
  std::vector<Entry> of(Kind kind) {
    std::lock_guard lock(mutex_);
    std::vector<Entry> found;
    for (const Entry& e : entries_) {
      if (e.report.kind == kind) found.push_back(e);
    }
    return found;
  }

  std::size_t count(Kind kind) {
    std::lock_guard lock(mutex_);
    return count_locked(kind);
  }

 private:
  // The caller must hold mutex_. The predicate in wait_for runs with the lock already taken, and
  // calling count() there would lock a non-recursive mutex twice.
  std::size_t count_locked(Kind kind) const {
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.report.kind == kind; }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
};

// Each test starts with a channel built from the fast defaults but not started. A test that needs
// other options calls make_channel again before start, which replaces that idle channel.
class RealtimeChannelTest : public ::testing::Test {
 protected:
  // Short enough to keep the suite fast, long enough to be told apart.
  static constexpr auto kInitialDelay = 20ms;

  RealtimeChannelTest() { make_channel({}); }

  // A fresh channel whose options are the fast defaults changed by `adjust`.
  void make_channel(const std::function<void(RealtimeOptions&)>& adjust) {
    RealtimeOptions options;
    options.reconnect_initial_delay = kInitialDelay;
    // With a first delay of 20 ms the cap is 160 ms, reached after three doublings: 20, 40, 80,
    // 160.
    options.reconnect_max_delay = 8 * kInitialDelay;
    options.connect_timeout = 5s;
    // The constructor passes an empty function, and calling one would throw
    // std::bad_function_call.
    if (adjust) adjust(options);
    // Set after `adjust` has run, so no test can detach the fixture's reports by accident.
    options.observer = reports.observer();
    // The queue is shared by the channel and the reader, so tests can take events through
    // `inbound` while `events` just stands for the receiver being alive.
    auto queue = std::make_shared<EventQueue>();
    auto created = RealtimeChannel::create(pool.get_executor(), std::move(options), queue);
    channel = std::move(created.channel);
    events = std::move(created.events);
    inbound = test::EventReader(queue);
  }

  void send(std::string type, Json payload) {
    // Any type and payload, as the envelope carries them.
    channel->send_event(protocol::OtherEvent{std::move(type), std::move(payload)});
  }

  // Starts and waits until session `index` has sent its first frame.
  void start_and_wait_for_session(std::size_t index, const std::string& token = "T") {
    channel->start(peer.server_url(), token);
    // A failed ASSERT returns from this helper only. The calling test records the failure but
    // carries on with its next line.
    ASSERT_TRUE(peer.wait_for_session_frames(index, 1));
  }

  Reports reports;  // outlives the channel, whose tasks report into it
  asio::thread_pool pool{2};
  WsPeer peer;
  std::shared_ptr<RealtimeChannel> channel;
  EventReceiver events{nullptr};
  test::EventReader inbound{nullptr};  // what reaches `events`

  ~RealtimeChannelTest() override {
    // The channel goes first because that stops its task. join() waits for the pool's outstanding
    // work, so with a live channel still reconnecting it would not return. Once it has, no task
    // can touch the peer or the reports while the members are destroyed.
    channel.reset();
    pool.join();
  }
};

TEST_F(RealtimeChannelTest, FirstFrameOfEverySessionIsThePresenceAnnouncement) {
  start_and_wait_for_session(0);
  ASSERT_TRUE(peer.drop());
  ASSERT_TRUE(peer.wait_for_session_frames(1, 1));
  ASSERT_TRUE(peer.send_close());
  ASSERT_TRUE(peer.wait_for_session_frames(2, 1));
  // Session 0 is the first connection, session 1 follows the dropped one, and session 2 follows
  // the close frame, so both kinds of reconnection are covered.
  for (std::size_t session = 0; session < 3; ++session) {
    auto frames = peer.frames_of(session);
    ASSERT_FALSE(frames.empty());
    EXPECT_TRUE(frames[0].text);
    EXPECT_EQ(frames[0].data, kPresenceActive) << "session " << session;
  }
}

TEST_F(RealtimeChannelTest, HandshakeCarriesOnlyWhatTheProtocolRequires) {
  // The token holds characters with a meaning of their own in a query string. The expected target
  // below shows that they go out as given, without percent-encoding.
  start_and_wait_for_session(0, "a+b&c=d/e==");
  auto handshakes = peer.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  const auto& request = handshakes[0];
  EXPECT_EQ(request.target, "/api/v1/ws?access_token=a+b&c=d/e==");
  EXPECT_EQ(request.header("Host"), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(request.header("Sec-WebSocket-Version"), "13");
  EXPECT_TRUE(request.has_header("Sec-WebSocket-Key"));
  for (const char* absent : {"User-Agent", "Authorization", "Origin", "Cookie", "Sec-WebSocket-Protocol",
                             "Sec-WebSocket-Extensions"}) {
    EXPECT_FALSE(request.has_header(absent)) << absent;
  }
  // The list above names headers that must be missing; this loop closes the set. Any header
  // outside these five fails the test, including one that a library might add by itself.
  for (const auto& [name, value] : request.headers) {
    EXPECT_TRUE(name == "Host" || name == "Upgrade" || name == "Connection" || name == "Sec-WebSocket-Key" ||
                name == "Sec-WebSocket-Version")
        << name << ": " << value;
  }
}

TEST_F(RealtimeChannelTest, OutgoingEventsFollowThePresenceInQueueOrder) {
  start_and_wait_for_session(0);
  // The keys are given as z, then a, but the frame is expected with a before z: objects are
  // written with sorted keys and without spaces.
  send("typing", Json::object({{"z", 1}, {"a", Json::array({true, nullptr})}}));
  // An empty Json is null, and the frame must still carry it as "payload":null instead of leaving
  // the key out.
  send("second", Json());
  channel->send_presence_inactive();
  ASSERT_TRUE(peer.wait_for_session_frames(0, 4));
  std::vector<std::string> texts;
  for (const auto& frame : peer.frames_of(0)) texts.push_back(frame.data);
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(kPresenceActive),
                                             R"({"payload":{"a":[true,null],"z":1},"type":"typing"})",
                                             R"({"payload":null,"type":"second"})", std::string(kPresenceInactive)}));
}

TEST_F(RealtimeChannelTest, InboundTextEventsArriveInOrderAndEverythingElseIsSkipped) {
  start_and_wait_for_session(0);
  ASSERT_TRUE(peer.send_text(R"({"type":"message.new","payload":{"chat_id":"c1","id":"m1"}})"));
  ASSERT_TRUE(peer.send_text("not json"));
  // The content is a well-formed event, so only the frame's binary type can be the reason for
  // skipping it.
  ASSERT_TRUE(peer.send_binary(R"({"type":"binary","payload":{}})"));
  ASSERT_TRUE(peer.send_ping("are you there"));
  ASSERT_TRUE(peer.send_text("[1,2]"));
  ASSERT_TRUE(peer.send_text(R"({"type":"message.deleted","payload":{"id":"m1"}})"));

  struct Expected {
    std::string type;
    Json payload;
  };
  // Six sends give three events. The broken text, the binary frame and the ping leave nothing,
  // while the array [1,2] is valid JSON and arrives as an event with an empty type and a null
  // payload.
  const Expected expected[] = {
      {"message.new", Json::parse(R"({"chat_id":"c1","id":"m1"})")},
      {"", Json()},
      {"message.deleted", Json::parse(R"({"id":"m1"})")},
  };
  // Order does part of the checking: the deleted message was sent last, so an event wrongly made
  // from an earlier frame would turn up before it and fail the comparison.
  for (const Expected& e : expected) {
    auto event = inbound.next(10s);
    ASSERT_TRUE(event) << e.type;
    EXPECT_EQ(protocol::event_type(*event), e.type);
    EXPECT_EQ(protocol::event_payload(*event), e.payload);
  }
  EXPECT_FALSE(inbound.next_waiting());
  // The ping was answered by the WebSocket layer and the session goes on.
  EXPECT_TRUE(peer.wait_for_pongs(1));
  EXPECT_TRUE(peer.session_open(0));
  EXPECT_EQ(peer.handshakes().size(), 1u);
}

// A burst of 100,000 events while the user's side sends: every event arrives once
// and in order, the outbound frame goes out meanwhile, and the session stays up.
TEST_F(RealtimeChannelTest, ABurstOfAHundredThousandEventsArrivesWholeWhileFramesGoOut) {
  constexpr int kBurst = 100'000;
  start_and_wait_for_session(0);
  std::string lines;
  for (int i = 0; i < kBurst; ++i) {
    lines += R"({"type":"message.new","payload":{"chat_id":"c1","id":"m)" + std::to_string(i) + "\"}}\n";
  }
  // Sent from a second thread so that the outbound event competes with the burst instead of going
  // out before or after it.
  std::thread typing([&] { send("typing", Json{{"chat_id", "c1"}}); });
  ASSERT_TRUE(peer.send_text_burst(std::move(lines)));
  typing.join();
  EXPECT_TRUE(peer.wait_for_session_frames(0, 2));

  int in_order = 0;
  // The loop ends in three ways: no event for ten seconds, the first event out of place, or a full
  // count. The last exit spares a final ten-second wait on an empty queue.
  while (std::optional<protocol::Event> event = inbound.next(10s)) {
    // The ids run from m0 to m99999, so in_order is both the count so far and the next id
    // expected. If m5 were lost, m6 would arrive while in_order is 5, and the check below would
    // report 5, the place of the gap.
    if (protocol::event_type(*event) != "message.new" || protocol::event_payload(*event)["id"] != "m" + std::to_string(in_order)) break;
    if (++in_order == kBurst) break;
  }
  EXPECT_EQ(in_order, kBurst);
  // A duplicate of the last event would pass the loop, which has stopped counting by then, and is
  // looked for here.
  EXPECT_FALSE(inbound.next_waiting());
  EXPECT_TRUE(peer.session_open(0));
  EXPECT_EQ(peer.handshakes().size(), 1u);
}

TEST_F(RealtimeChannelTest, EverySessionEndIsFollowedByTheInitialDelayAndANewSession) {
  struct Ending {
    const char* name;
    std::function<bool(WsPeer&)> end;
  };
  // In the UTF-8 case, byte 0xC3 opens a two-byte sequence and 0x28 is not a continuation byte, so
  // the text is malformed from its first character.
  const Ending endings[] = {
      {"close frame", [](WsPeer& p) { return p.send_close(); }},
      {"connection reset", [](WsPeer& p) { return p.drop(); }},
      {"text that is not UTF-8", [](WsPeer& p) { return p.send_text("\xc3\x28"); }},
      {"message over the size limit",
       [](WsPeer& p) {
         // This is 16,777,217 bytes, one more than 16 MiB. The result is ignored because either
         // outcome of the send is fine: the reports checked later decide the case.
         p.send_text(std::string(16 * 1024 * 1024 + 1, 'x'));  // may fail once the client gives up
         return true;
       }},
  };
  start_and_wait_for_session(0);
  std::size_t session = 0;
  for (const Ending& ending : endings) {
    SCOPED_TRACE(ending.name);
    ASSERT_TRUE(ending.end(peer));
    // Reports pile up across the endings, so the first ending waits for one SessionEnded, the
    // second for two, and so on. The longer limit leaves time to push the oversized message
    // through.
    ASSERT_TRUE(reports.wait_for(Kind::SessionEnded, session + 1, 30s));
    ASSERT_TRUE(peer.wait_for_session_frames(session + 1, 1));
    auto ended = reports.of(Kind::SessionEnded)[session];
    EXPECT_TRUE(ended.report.error) << "a session end carries its cause";
    auto back_off = reports.of(Kind::BackOff)[session];
    // Each ending follows a session that was up, so the delay starts afresh. If it carried over,
    // the second ending would show 40 ms and the third 80 ms.
    EXPECT_EQ(back_off.report.delay, kInitialDelay);
    // Measured from the report of the end to the next handshake as the server saw it, which takes
    // in the whole wait. Only a lower bound is safe to check: connecting adds time of its own.
    auto gap = peer.handshakes()[session + 1].at - ended.at;
    EXPECT_GE(gap, kInitialDelay) << ms(gap).count() << " ms";
    EXPECT_EQ(peer.frames_of(session + 1)[0].data, kPresenceActive);
    ++session;
  }
}

TEST_F(RealtimeChannelTest, WhileTheServerRefusesTheWaitsDoubleUpToTheCap) {
  peer.set_upgrade_mode(UpgradeMode::Refuse);
  channel->start(peer.server_url(), "T");
  ASSERT_TRUE(reports.wait_for(Kind::BackOff, 6));
  ASSERT_TRUE(peer.wait_for_handshakes(6));
  // Each wait doubles the one before until 8 * 20 ms = 160 ms, where it stays.
  const std::chrono::milliseconds expected[] = {20ms, 40ms, 80ms, 160ms, 160ms, 160ms};
  auto back_offs = reports.of(Kind::BackOff);
  auto handshakes = peer.handshakes();
  // Six handshakes have five gaps between them. Gap i contains wait i plus the time of the
  // attempts around it, so it may be longer than the wait but not shorter.
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(back_offs[i].report.delay, expected[i]) << "wait " << i;
    auto gap = handshakes[i + 1].at - handshakes[i].at;
    EXPECT_GE(gap, expected[i]) << "gap " << i << ": " << ms(gap).count() << " ms";
  }
  EXPECT_EQ(peer.sessions(), 0u);
  EXPECT_EQ(reports.count(Kind::SessionStarted), 0u);
}

TEST_F(RealtimeChannelTest, ASuccessfulConnectionResetsTheBackOff) {
  peer.set_upgrade_mode(UpgradeMode::Drop);
  channel->start(peer.server_url(), "T");
  ASSERT_TRUE(reports.wait_for(Kind::BackOff, 2));
  peer.set_upgrade_mode(UpgradeMode::Accept);
  ASSERT_TRUE(reports.wait_for(Kind::SessionStarted));
  ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
  // More attempts may fail between the second back-off and the switch to Accept, so the number of
  // waits is not fixed. Counting while the session is up gives the index of the next one: with two
  // so far, the wait after the drop is back_offs[2].
  const std::size_t before_end = reports.count(Kind::BackOff);
  ASSERT_TRUE(peer.drop());
  ASSERT_TRUE(reports.wait_for(Kind::BackOff, before_end + 1));
  auto back_offs = reports.of(Kind::BackOff);
  EXPECT_EQ(back_offs[0].report.delay, kInitialDelay);
  EXPECT_EQ(back_offs[1].report.delay, 2 * kInitialDelay);
  // Without a reset this would be at least 80 ms, the step after the 20 and 40 ms checked above.
  EXPECT_EQ(back_offs[before_end].report.delay, kInitialDelay);
}

TEST_F(RealtimeChannelTest, ConnectsOnceAnUnreachableServerComesBack) {
  peer.stop_listening();
  channel->start(peer.server_url(), "T");
  // Two failures, not one, show that the task goes on trying by itself. It is not started again
  // below, so the later session must come from one of its own retries.
  ASSERT_TRUE(reports.wait_for(Kind::AttemptFailed, 2));
  EXPECT_EQ(reports.of(Kind::AttemptFailed)[0].report.error, boost::asio::error::connection_refused);
  ASSERT_TRUE(peer.resume_listening());
  ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
  EXPECT_EQ(peer.frames_of(0)[0].data, kPresenceActive);
}

TEST_F(RealtimeChannelTest, UnusableTokensMakeNoAttemptAtAll) {
  // Holds the channels until their reports are in. Letting go of the last reference stops the
  // task, which could then end for that reason instead of the token.
  std::vector<std::shared_ptr<RealtimeChannel>> channels;
  Reports unusable;
  // The token with a NUL inside needs the explicit length 3; built from the literal alone it would
  // end at the NUL and become the usable token "a".
  for (std::string token : {std::string(""), std::string("a b"), std::string("a\r\nX-Injected: 1"), std::string("a\nb"),
                            std::string("a\tb"), std::string("a\0b", 3), std::string("a\x7f"), std::string("\x1b")}) {
    RealtimeOptions options;
    options.observer = unusable.observer();
    auto created = RealtimeChannel::create(pool.get_executor(), options);
    created.channel->start(peer.server_url(), token);
    channels.push_back(created.channel);
  }
  ASSERT_TRUE(unusable.wait_for(Kind::TaskEnded, channels.size()));
  for (const auto& ended : unusable.of(Kind::TaskEnded)) EXPECT_EQ(ended.report.error, RealtimeError::unusable_token);
  EXPECT_EQ(unusable.count(Kind::AttemptFailed), 0u);
  EXPECT_EQ(peer.tcp_connections(), 0u);
  // With no session, sending queues nothing and does not wait.
  for (auto& c : channels) c->send_presence_inactive();
  channels.clear();
  EXPECT_EQ(peer.tcp_connections(), 0u);
}

TEST_F(RealtimeChannelTest, AfterStopNothingIsSentAndTheConnectionCloses) {
  // With no session to go to, this event is discarded, not kept for the first session. The single
  // frame counted at the end proves it.
  send("never started", Json());
  start_and_wait_for_session(0);
  channel->stop();
  send("dropped", Json());
  channel->send_presence_inactive();
  ASSERT_TRUE(reports.wait_for(Kind::TaskEnded));
  // The frames are counted only after the server has seen the connection close, when no late frame
  // can still be on its way.
  ASSERT_TRUE(peer.wait_for_session_closed(0));
  auto frames = peer.frames_of(0);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].data, kPresenceActive);
  EXPECT_EQ(reports.of(Kind::SessionEnded)[0].report.error, RealtimeError::stopped);
}

TEST_F(RealtimeChannelTest, AFlushWaitsOnlyWhileThereIsASessionToSendOn) {
  // A limit no test could sit out: the flush must end because nothing can be sent.
  constexpr auto kForever = std::chrono::hours(1);
  auto flush = [&] {
    test::run_async([&](asio::any_io_executor) { return channel->send_presence_inactive_and_flush(kForever); });
  };
  flush();  // never started
  peer.set_upgrade_mode(UpgradeMode::Refuse);
  channel->start(peer.server_url(), "T");
  ASSERT_TRUE(reports.wait_for(Kind::AttemptFailed));
  flush();  // started, no session
  // The channel is not started again: the task already running finds the server willing on one of
  // its next attempts.
  peer.set_upgrade_mode(UpgradeMode::Accept);
  ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
  flush();  // live: returns once the announcement is out
  ASSERT_TRUE(peer.wait_for_session_frames(0, 2));
  EXPECT_EQ(peer.frames_of(0)[1].data, kPresenceInactive);
}

// The acceptance bound for a stop: whatever the task waits for, it ends within this.
constexpr auto kStopBound = 100ms;

TEST_F(RealtimeChannelTest, StopEndsTheTaskAtOnceWhateverItWaitsFor) {
  struct Phase {
    const char* name;
    UpgradeMode mode;
    std::function<bool(WsPeer&, Reports&)> reached;
  };
  const Phase phases[] = {
      {"a handshake the server never answers", UpgradeMode::Hold,
       [](WsPeer& p, Reports&) { return p.wait_for_handshakes(1); }},
      {"a read in a quiet session", UpgradeMode::Accept,
       [](WsPeer& p, Reports&) { return p.wait_for_session_frames(0, 1); }},
      {"the back-off wait", UpgradeMode::Refuse, [](WsPeer&, Reports& r) { return r.wait_for(Kind::BackOff); }},
  };
  for (const Phase& phase : phases) {
    SCOPED_TRACE(phase.name);
    // Declared before the channel so that it is destroyed after it, since the task reports into
    // it.
    Reports phase_reports;
    RealtimeOptions options;
    options.reconnect_initial_delay = 1h;  // a back-off that only a stop can cut short
    options.observer = phase_reports.observer();
    auto [phase_channel, phase_events] = RealtimeChannel::create(pool.get_executor(), options);
    WsPeer server;
    server.set_upgrade_mode(phase.mode);
    phase_channel->start(server.server_url(), "T");
    ASSERT_TRUE(phase.reached(server, phase_reports));

    auto stopped_at = Clock::now();
    phase_channel->stop();
    // The wait is far longer than the bound, so a stop that is merely slow still gives a measured
    // time in the failure message.
    ASSERT_TRUE(phase_reports.wait_for(Kind::TaskEnded, 1, 5s));
    // Uses the time stored with the report, so a delay in waking this test thread does not count
    // against the channel.
    auto took = phase_reports.of(Kind::TaskEnded)[0].at - stopped_at;
    EXPECT_LT(took, kStopBound) << ms(took).count() << " ms";
    EXPECT_EQ(phase_reports.of(Kind::TaskEnded)[0].report.error, RealtimeError::stopped);
    // A stop must not be taken for a failed attempt, which would lead to a second handshake.
    EXPECT_EQ(server.handshakes().size(), 1u);
  }
}

TEST_F(RealtimeChannelTest, AnAttemptLongerThanTheConnectBoundFailsAsATimeOut) {
  make_channel([](RealtimeOptions& o) { o.connect_timeout = 150ms; });
  // The connection is accepted and the upgrade request is read, but no answer comes, so the
  // attempt can end only by its own limit.
  peer.set_upgrade_mode(UpgradeMode::Hold);
  // The bound covers the whole attempt, which begins after start: it cannot end sooner.
  const Clock::time_point started_at = Clock::now();
  channel->start(peer.server_url(), "T");
  ASSERT_TRUE(reports.wait_for(Kind::AttemptFailed));
  auto failed = reports.of(Kind::AttemptFailed)[0];
  EXPECT_EQ(failed.report.error, RealtimeError::connect_timeout);
  EXPECT_GE(failed.at - started_at, 150ms);
  EXPECT_FALSE(peer.handshakes().empty()) << "the attempt reached the handshake";
  // The client gave up the connection, and tries again after the back-off.
  EXPECT_TRUE(peer.wait_for_held_closed(1));
  EXPECT_TRUE(peer.wait_for_handshakes(2));
}

TEST_F(RealtimeChannelTest, ALateHandshakeOfAStoppedTaskLeavesTheNewerSessionAlone) {
  WsPeer slow;
  slow.set_upgrade_mode(UpgradeMode::Hold);
  channel->start(slow.server_url(), "old");
  ASSERT_TRUE(slow.wait_for_handshakes(1));

  // The newer start gets its session while the old handshake is still unanswered.
  start_and_wait_for_session(0, "new");
  ASSERT_TRUE(slow.wait_for_held_closed(1)) << "the stopped task gave up its connection at once";
  slow.release_held();  // the old server answers at last, to nobody

  channel->send_presence_inactive();
  ASSERT_TRUE(peer.wait_for_session_frames(0, 2));
  EXPECT_EQ(peer.frames_of(0)[1].data, kPresenceInactive);
  EXPECT_EQ(slow.sessions(), 0u);
  EXPECT_EQ(slow.frames().size(), 0u);
  // The one task that ended is the old one; the newer task is still running its session.
  EXPECT_EQ(reports.count(Kind::TaskEnded), 1u);
}

TEST_F(RealtimeChannelTest, RestartLeavesOneTaskAndTheOldSessionClosed) {
  start_and_wait_for_session(0, "old");
  channel->start(peer.server_url(), "new");
  ASSERT_TRUE(peer.wait_for_session_frames(1, 1));
  ASSERT_TRUE(peer.wait_for_session_closed(0));
  ASSERT_TRUE(reports.wait_for(Kind::TaskEnded));

  send("after restart", Json());
  ASSERT_TRUE(peer.wait_for_session_frames(1, 2));
  EXPECT_EQ(peer.frames_of(1)[1].data, R"({"payload":null,"type":"after restart"})");
  // The old session holds nothing but its own presence frame, so the event went to the new session
  // alone.
  EXPECT_EQ(peer.frames_of(0).size(), 1u);

  // Only the new task reconnects.
  ASSERT_TRUE(peer.drop(1));
  ASSERT_TRUE(peer.wait_for_session_frames(2, 1));
  auto handshakes = peer.handshakes();
  // One handshake for each start and one for the reconnection make three. An old task still alive
  // would add more, with the token "old".
  ASSERT_EQ(handshakes.size(), 3u);
  EXPECT_EQ(handshakes[0].access_token(), "old");
  EXPECT_EQ(handshakes[1].access_token(), "new");
  EXPECT_EQ(handshakes[2].access_token(), "new");
  EXPECT_EQ(reports.count(Kind::TaskEnded), 1u);
}

TEST_F(RealtimeChannelTest, NoFrameReadAfterStopReachesTheEventQueue) {
  start_and_wait_for_session(0);
  // The server sends without pause while the client stops.
  std::atomic<bool> sending{true};
  std::thread flood([&] {
    // The loop also ends when a send fails, so the thread finishes by itself if the connection
    // closes before the flag is cleared.
    while (sending.load() && peer.send_text(R"({"type":"flood"})")) {
    }
  });
  ASSERT_TRUE(inbound.next(10s)) << "frames are arriving";
  channel->stop();
  // Events forwarded before the stop may still be queued and are legitimate, so they are drained
  // and counted first. Whatever appears between this drain and the end of the task was forwarded
  // after stop() had returned, and fails the last check.
  std::size_t before_stop = 0;
  while (inbound.next_waiting()) ++before_stop;
  ASSERT_TRUE(reports.wait_for(Kind::TaskEnded));
  // Cleared only after the task has ended, so that frames keep coming during the whole stop.
  sending.store(false);
  flood.join();
  EXPECT_FALSE(inbound.next_waiting()) << "after " << before_stop << " events forwarded before the stop";
}

TEST_F(RealtimeChannelTest, APeerThatStopsAnsweringPingsIsDroppedAndReconnected) {
  constexpr auto kIdle = 400ms;
  make_channel([&](RealtimeOptions& o) { o.idle_timeout = kIdle; });
  peer.set_upgrade_mode(UpgradeMode::AcceptThenMute);
  channel->start(peer.server_url(), "T");
  ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
  // Applies to the next upgrade. Session 0 stays mute, while its successor gets a peer that
  // answers.
  peer.set_upgrade_mode(UpgradeMode::Accept);
  auto started = reports.of(Kind::SessionStarted);
  ASSERT_EQ(started.size(), 1u);

  // Within the keep-alive window plus the back-off, and not before the window.
  ASSERT_TRUE(peer.wait_for_session_frames(1, 1, kIdle + kInitialDelay + 2s));
  auto ended = reports.of(Kind::SessionEnded);
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0].report.error, boost::beast::error::timeout);
  EXPECT_GE(ended[0].at - started[0].at, kIdle) << ms(ended[0].at - started[0].at).count() << " ms";
}

TEST_F(RealtimeChannelTest, AServerThatAnswersPingsKeepsItsSession) {
  // Half of this window is 100 ms, so the four pings awaited below take about 400 ms, twice the
  // time in which an unanswered session would have been given up.
  make_channel([](RealtimeOptions& o) { o.idle_timeout = 200ms; });
  start_and_wait_for_session(0);
  // Several keep-alive rounds: each ping went out after half an idle window.
  ASSERT_TRUE(peer.wait_for_pings(4));
  EXPECT_TRUE(peer.session_open(0));
  EXPECT_EQ(peer.sessions(), 1u);
  EXPECT_EQ(reports.count(Kind::SessionEnded), 0u);
}

TEST_F(RealtimeChannelTest, InboundFramesAloneKeepASessionAndItsSilenceEndsItAfterTheIdleBound) {
  constexpr auto kIdle = 300ms;
  make_channel([&](RealtimeOptions& o) { o.idle_timeout = kIdle; });
  // The peer never reads again, so no ping of the client is ever answered.
  peer.set_upgrade_mode(UpgradeMode::AcceptThenMute);
  channel->start(peer.server_url(), "T");
  ASSERT_TRUE(peer.wait_for_session_frames(0, 1));

  // Frames a quarter of the idle bound apart, over three whole bounds.
  Clock::time_point last_sent;
  // Twelve steps of 75 ms make 900 ms, three times the 300 ms bound. If only pongs counted as a
  // sign of life, the session would be gone long before the loop ends.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(kIdle / 4);  // the pace of the traffic is what is tested
    // Taken before the send: the client may read the frame before send_text returns.
    last_sent = Clock::now();
    ASSERT_TRUE(peer.send_text(R"({"type":"tick"})", 0));
  }
  ASSERT_TRUE(inbound.next(5s));
  EXPECT_EQ(reports.count(Kind::SessionEnded), 0u);
  EXPECT_TRUE(peer.session_open(0));

  // Then silence: the connection goes within the bound (plus a ping's half), not before.
  ASSERT_TRUE(reports.wait_for(Kind::SessionEnded, 1, 5s));
  auto ended = reports.of(Kind::SessionEnded);
  EXPECT_EQ(ended[0].report.error, boost::beast::error::timeout);
  // Counted from the last tick, the end must come no sooner than 300 ms and before 600 ms. An idle
  // clock that ignored the ticks would break the lower limit.
  EXPECT_GE(ended[0].at - last_sent, kIdle) << ms(ended[0].at - last_sent).count() << " ms";
  EXPECT_LT(ended[0].at - last_sent, 2 * kIdle) << ms(ended[0].at - last_sent).count() << " ms";
}

TEST_F(RealtimeChannelTest, EventsForADroppedReceiverAreDiscardedAndTheSessionGoesOn) {
  start_and_wait_for_session(0);
  { EventReceiver gone = std::move(events); }
  // The receiver was destroyed at the closing brace above, while the session was running, so this
  // event has nobody to go to.
  ASSERT_TRUE(peer.send_text(R"({"type":"nobody listens"})"));
  send("still sending", Json());
  ASSERT_TRUE(peer.wait_for_session_frames(0, 2));
  EXPECT_TRUE(peer.session_open(0));
  EXPECT_FALSE(inbound.next_waiting());
}

TEST_F(RealtimeChannelTest, DestroyingTheLastReferenceStopsTheTask) {
  start_and_wait_for_session(0);
  // This pointer is the last reference only if the running task does not own the channel too; if
  // it did, the reset would stop nothing and no TaskEnded would come. The fixture's destructor
  // resets the pointer again, which has no effect when it is empty.
  channel.reset();
  ASSERT_TRUE(reports.wait_for(Kind::TaskEnded));
  ASSERT_TRUE(peer.wait_for_session_closed(0));
  EXPECT_EQ(peer.handshakes().size(), 1u);
}

}  // namespace
}  // namespace kc
