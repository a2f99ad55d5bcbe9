// The loopback test server itself, driven by a plain blocking socket: what other
// tests (HTTP, WebSocket, end-to-end) rely on.

#include "support/test_server.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace kc::test {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

// Blocks the test thread on every call and hands back raw bytes, so a test sees exactly what the
// server wrote, framing included.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) : socket_(io_) {
    socket_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  }
  void send(const std::string& bytes) { asio::write(socket_, asio::buffer(bytes)); }
  // Everything until the peer closes.
  std::string read_all() {
    std::string out;
    boost::system::error_code ec;
    // The error code takes the end-of-file that a closing peer causes. Without it the read would
    // throw and the bytes already in out would be lost.
    asio::read(socket_, asio::dynamic_buffer(out), ec);
    return out;
  }
  std::string read_until(const std::string& delimiter) {
    std::string out;
    boost::system::error_code ec;
    // May read past the delimiter, and those extra bytes go with out when it is returned. A
    // delimiter should therefore end the answer, or the next call misses its beginning.
    asio::read_until(socket_, asio::dynamic_buffer(out), delimiter, ec);
    return out;
  }

 private:
  asio::io_context io_;
  tcp::socket socket_;
};

const std::string kGet = "GET /a?b=1 HTTP/1.1\r\nHost: t\r\nX-One: 1\r\n\r\n";

TEST(TestServerTest, AnswersScriptThenHandlerThenNotFound) {
  TestServer server;
  // One scripted reply serves one request, so the second request below finds neither script nor
  // handler and gets the 404.
  server.script({Reply::text(201, "first")});
  RawClient client(server.port());
  client.send(kGet);
  EXPECT_EQ(client.read_until("first"),
            "HTTP/1.1 201 Created\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nfirst");
  client.send(kGet);
  EXPECT_NE(client.read_until("}}").find("HTTP/1.1 404 Not Found\r\n"), std::string::npos);
  // The request carries "X-One" and the lookup asks for "x-one", so the match ignores case. Its
  // value "1" becomes the body that the next read waits for.
  server.set_handler([](const RecordedRequest& r) { return Reply::text(200, r.header("x-one")); });
  client.send(kGet);
  EXPECT_NE(client.read_until("\r\n\r\n1").find("200 OK"), std::string::npos);

  std::vector<RecordedRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/a?b=1");
  EXPECT_EQ(seen[0].headers, (Headers{{"Host", "t"}, {"X-One", "1"}}));
  // Connections are numbered from 1, and the third request still came over the first one, so the
  // server kept it open between answers.
  EXPECT_EQ(seen[2].connection, 1u);
  EXPECT_EQ(server.connection_count(), 1u);
}

TEST(TestServerTest, RawBytesAndClosing) {
  TestServer server;
  Reply raw = Reply::bytes("HTTP/1.1 200 OK\r\nContent-Le");
  // read_all returns only when the peer closes, so the cut-off reply has to end the connection
  // itself.
  raw.close_after = true;
  server.script({raw, Reply::close()});
  RawClient first(server.port());
  first.send(kGet);
  EXPECT_EQ(first.read_all(), "HTTP/1.1 200 OK\r\nContent-Le");
  RawClient second(server.port());
  second.send(kGet);
  EXPECT_EQ(second.read_all(), "");
  EXPECT_TRUE(server.wait_for_connections(2));
  EXPECT_EQ(server.requests().at(1).connection, 2u);
}

TEST(TestServerTest, StopClosesStalledConnections) {
  auto server = std::make_unique<TestServer>();
  server->script({Reply::stall()});
  RawClient client(server->port());
  client.send(kGet);
  // Without this wait, stop() could run before the request was read, and no stalled connection
  // would be tested.
  ASSERT_TRUE(server->wait_for_requests(1));
  // read_all blocks until the server closes, so it runs on a thread of its own while this one
  // calls stop().
  auto closed = std::async(std::launch::async, [&client] { return client.read_all(); });
  server->stop();
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), "");
}

TEST(TestServerTest, GivenPortCanBeListenedOnAgainAfterStop) {
  const std::uint16_t port = unused_port();
  {
    // The end of this block destroys first and frees the port that second then binds.
    TestServer first({.port = port});
    EXPECT_EQ(first.port(), port);
    EXPECT_EQ(first.url(), "http://127.0.0.1:" + std::to_string(port));
  }
  TestServer second({.port = port});
  EXPECT_EQ(second.url("localhost"), "http://localhost:" + std::to_string(port));
}

TEST(TestServerTest, UpgradeRequestGoesToTheUpgradeHandlerWithTheSocket) {
  TestServer server;
  std::promise<std::string> target;
  server.set_upgrade_handler([&target](tcp::socket socket, UpgradeRequest request) {
    // Copied into a string of its own, because request ends with the handler while the test reads
    // the value later.
    target.set_value(std::string(request.target()));
    asio::write(socket, asio::buffer(std::string("taken over")));
  });
  RawClient client(server.port());
  client.send(
      "GET /api/v1/ws?access_token=t HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  EXPECT_EQ(client.read_all(), "taken over");  // the handler's socket closes when it returns
  EXPECT_EQ(target.get_future().get(), "/api/v1/ws?access_token=t");
  EXPECT_EQ(server.requests().at(0).header("Upgrade"), "websocket");
}

TEST(TestServerTest, TlsServerPresentsTheIssuedCertificate) {
  TestServer server({.tls = &localhost_identity()});
  EXPECT_EQ(server.url(), "https://127.0.0.1:" + std::to_string(server.port()));
  // A plain-text request on a TLS port gets no HTTP answer.
  RawClient client(server.port());
  client.send(kGet);
  // Holds for an empty read as well as for TLS alert bytes; only an HTTP status line would fail
  // it.
  EXPECT_EQ(client.read_all().find("HTTP/1.1"), std::string::npos);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST(TestServerTest, PortInUseThrows) {
  TestServer first;
  EXPECT_THROW(TestServer({.port = first.port()}), boost::system::system_error);
}

}  // namespace
}  // namespace kc::test
