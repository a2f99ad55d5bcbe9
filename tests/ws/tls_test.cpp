// wss:// against a loopback TLS peer: the same certificate checks as the API client.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <vector>

#include "support/event_reader.hpp"
#include "support/test_tls.hpp"
#include "support/ws_peer.hpp"
#include "ws/realtime_channel.hpp"

namespace kc {
namespace {

using namespace std::chrono_literals;

TEST(WsTlsTest, VerifiedServerGetsASessionAndUnverifiedOnesNever) {
  struct Case {
    const char* name;
    const test::TlsIdentity& identity;
    bool trusted;  // the test CA is among the client's trust anchors
    bool connects;
  };
  const Case cases[] = {
      {"trusted certificate for the address", test::localhost_identity(), true, true},
      {"unknown issuer", test::localhost_identity(), false, false},
      {"trusted certificate for another name", test::wrong_name_identity(), true, false},
  };
  boost::asio::thread_pool pool(2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WsPeer peer(test::WsPeerTls{c.identity.certificate_chain_pem, c.identity.private_key_pem});
    ASSERT_EQ(peer.server_url().rfind("https://", 0), 0u);
    // Reports may come after this iteration: the counter is shared with the observer.
    auto failed_attempts = std::make_shared<std::atomic<int>>(0);
    RealtimeOptions options;
    options.reconnect_initial_delay = 10ms;
    if (c.trusted) options.extra_trust_anchors_pem = test::test_ca().certificate_pem();
    options.observer = [failed_attempts](const RealtimeReport& report) {
      if (report.kind == RealtimeReport::Kind::AttemptFailed) ++*failed_attempts;
    };
    auto queue = std::make_shared<EventQueue>();
    auto [channel, events] = RealtimeChannel::create(pool.get_executor(), options, queue);
    test::EventReader inbound(queue);
    channel->start(peer.server_url(), "T");
    if (c.connects) {
      ASSERT_TRUE(peer.wait_for_session_frames(0, 1));
      EXPECT_EQ(peer.frames_of(0)[0].data, R"({"payload":{"reason":"console"},"type":"presence.active"})");
      EXPECT_EQ(peer.handshakes()[0].target, "/api/v1/ws?access_token=T");
      ASSERT_TRUE(peer.send_text(R"({"type":"message.new","payload":{}})"));
      auto event = inbound.next(10s);
      ASSERT_TRUE(event);
      EXPECT_EQ(protocol::event_type(*event), "message.new");
      EXPECT_EQ(failed_attempts->load(), 0);
    } else {
      // Two attempts, both refused in TLS before any WebSocket handshake.
      ASSERT_TRUE(peer.wait_for_tcp_connections(2));
      EXPECT_TRUE(peer.handshakes().empty());
    }
    channel->stop();
    channel.reset();
  }
  pool.join();
}

}  // namespace
}  // namespace kc
