// Limits on what one connection may take: header size, the request deadline for
// slow clients, the keep-alive idle time, the connection cap, and WebSocket peers
// that stop answering pings.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "server_support.hpp"

namespace kc::server::test {
namespace {

ServeSettings tight_settings() {
  ServeSettings settings = ServerFixture::fixture_settings();
  settings.http.request_timeout = 300ms;
  settings.http.idle_timeout = 300ms;
  settings.http.ws_idle_timeout = 400ms;
  settings.http.max_connections = 3;
  return settings;
}

constexpr std::string_view HEALTH = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

class LimitsTest : public testing::Test {
 protected:
  ServerFixture server_{tight_settings()};
};

TEST_F(LimitsTest, HeadersOver8KiBAreRefusedWith431) {
  RawConnection client(server_.port());
  client.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(9000, 'a') + "\r\n\r\n");
  EXPECT_TRUE(client.closed_within(5s));
  EXPECT_EQ(client.received().rfind("HTTP/1.1 431 ", 0), 0u) << client.received();
}

TEST_F(LimitsTest, SlowRequestsAndIdleConnectionsAreClosedAfterTheirTime) {
  RawConnection slow(server_.port());
  slow.send("GET /health HTTP/1.1\r\nHost:");  // and nothing more
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(slow.closed_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(slow.received().find("200"), std::string::npos);

  RawConnection idle(server_.port());
  idle.send(HEALTH);
  ASSERT_TRUE(idle.read_until(HEALTH_END));
  idle.send(HEALTH);  // the connection is kept alive for a second request
  ASSERT_TRUE(idle.read_until(HEALTH_END + "HTTP/1.1 200"));
  ASSERT_TRUE(idle.read_until(HEALTH_END, 5s));
  EXPECT_TRUE(idle.closed_within(5s));  // then silence ends it
}

// A client trickling its request a byte at a time is cut at the request
// deadline, and one that vanishes mid-request costs nothing; meanwhile other
// clients are served.
TEST_F(LimitsTest, TricklingAndVanishingClientsDoNotHoldUpOthers) {
  {
    RawConnection vanishing(server_.port());
    vanishing.send("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"user");
  }  // closed with the body half sent

  RawConnection trickling(server_.port());
  const std::string request(HEALTH);
  const auto started = std::chrono::steady_clock::now();
  bool cut = false;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    trickling.send(request.substr(i, 1));
    // Waiting for the close doubles as the pause between bytes.
    cut = trickling.closed_within(50ms);
    if (i == 2) {
      RawConnection other(server_.port());
      other.send(HEALTH);
      EXPECT_TRUE(other.read_until(HEALTH_END));
    }
  }
  EXPECT_TRUE(cut || trickling.closed_within(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(trickling.received().find("200"), std::string::npos) << trickling.received();
}

TEST_F(LimitsTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 3; ++i) {
    open.push_back(std::make_unique<RawConnection>(server_.port()));
    open.back()->send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(open.back()->read_until(HEALTH_END));  // accepted and counted
  }
  RawConnection extra(server_.port());
  extra.send(HEALTH);
  EXPECT_TRUE(extra.closed_within(5s));
  EXPECT_TRUE(extra.received().empty()) << extra.received();
}

TEST_F(LimitsTest, SocketThatStopsAnsweringPingsIsClosedWhileAnAnsweringOneStays) {
  server_.add_user("olga");
  auto olga = server_.login("olga");
  RawConnection silent(server_.port());
  ASSERT_TRUE(silent.upgrade_to_websocket(olga.access)) << silent.received();

  ClientLoop loop;
  auto answering = WsClient::connect(loop, server_.port(), olga.access);
  ASSERT_NE(answering, nullptr);

  EXPECT_TRUE(silent.closed_within(5s));
  EXPECT_NE(silent.received().find('\x89'), std::string::npos) << "a ping was sent first";
  EXPECT_FALSE(answering->wait_closed(1200ms));
}

// A thousand connections that never send a byte: each is cut at its deadline,
// and a client arriving meanwhile is served at once.
TEST(SilentConnectionsTest, AThousandSilentConnectionsAreCutWhileOthersAreServed) {
  constexpr int kSilent = 1000;
  // Both ends of every connection live in this process.
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlimit saved = files;
  files.rlim_cur = std::min<rlim_t>(files.rlim_max, 4096);
  if (files.rlim_cur < 2 * kSilent + 100) GTEST_SKIP() << "the file limit here is " << files.rlim_max;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  {
    ServeSettings settings = ServerFixture::fixture_settings();
    settings.http.request_timeout = 3s;
    settings.http.idle_timeout = 3s;
    settings.http.max_connections = kSilent + 10;
    settings.http.max_connections_per_source = kSilent + 10;  // all of them come from 127.0.0.1
    ServerFixture server(settings);

    std::vector<std::unique_ptr<RawConnection>> silent;
    for (int i = 0; i < kSilent; ++i) silent.push_back(std::make_unique<RawConnection>(server.port()));

    const auto asked = std::chrono::steady_clock::now();
    RawConnection other(server.port());
    other.send(HEALTH);
    EXPECT_TRUE(other.read_until(HEALTH_END, 5s));
    // Well before the silent ones' deadline: nobody waited for them.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 1500ms);

    int cut = 0;
    for (auto& connection : silent) {
      if (connection->closed_within(10s) && connection->received().empty()) ++cut;
    }
    EXPECT_EQ(cut, kSilent);
  }
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace
}  // namespace kc::server::test
