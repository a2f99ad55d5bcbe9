#pragma once
// A scriptable HTTP/1.1 server on loopback for tests, on its own thread.
//
//   test::TestServer server;                                   // 127.0.0.1, ephemeral port
//   server.script({test::Reply::json(401, ""), test::Reply::json(200, R"({"ok":true})")});
//   server.set_handler([](const test::RecordedRequest& r) { return test::Reply::json(200, "{}"); });
//   ... point a client at server.url() ...
//   server.wait_for_requests(2);
//   EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer t");
//
// Each request is answered by the next scripted reply, or by the handler once the
// script is used up (by default: 404 with a JSON error). Every accepted TCP
// connection and every request (method, target, headers, body) is recorded.
// Handlers run on the server's one thread: keep them quick, and use
// Reply::delay or Reply::stall rather than blocking in them.
//
// TLS: pass an identity from support/test_tls.hpp (e.g. &test::localhost_identity())
// and give clients test::test_ca().certificate_pem() as an extra trust anchor.
//
// WebSocket: when a request is an upgrade (boost::beast::websocket::is_upgrade)
// and an upgrade handler is set, the request is recorded and then the handler is
// called on the server's thread with the connection moved out of the server
// (the plain socket, or for a TLS server the TLS stream after its handshake) and
// the request; the server no longer touches that connection. The socket's
// executor is the server's io_context: work started on it runs on the server's
// thread and is destroyed by stop(). Bytes sent by the client after the upgrade
// request and before the handshake answer are not expected and would be lost.
// Without a handler an upgrade request is answered like any other request.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/test_tls.hpp"

namespace kc::test {

using namespace std::chrono_literals;

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string target;
  Headers headers;  // in the order received
  std::string body;
  std::size_t connection = 0;  // the accepted connection that carried it, counted from 1
  std::chrono::steady_clock::time_point received;  // when its last byte was read

  // The first value of header `name` (any letter case); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

// What the server does with one request.
struct Reply {
  enum class Action {
    Answer,  // write the answer
    Close,   // close the connection without answering
    Stall,   // never answer; the connection stays open until the client or stop() closes it
  };

  Action action = Action::Answer;
  unsigned status = 200;
  Headers headers;
  std::string body;
  // Exact bytes written instead of a status line, headers and body.
  std::optional<std::string> raw;
  // Adds Content-Length unless `headers` has one. Without it (and without
  // chunked encoding) the body ends when the connection closes.
  bool content_length = true;
  // Closes the connection after the answer, without saying so in a header.
  bool close_after = false;
  // Waits this long before answering (or closing).
  std::chrono::milliseconds delay{0};

  static Reply json(unsigned status, std::string body);  // Content-Type: application/json
  static Reply text(unsigned status, std::string body);  // Content-Type: text/plain
  static Reply bytes(std::string raw);
  static Reply close();
  static Reply stall();
};

using Handler = std::function<Reply(const RecordedRequest&)>;
using UpgradeRequest = boost::beast::http::request<boost::beast::http::string_body>;
using UpgradeHandler = std::function<void(boost::asio::ip::tcp::socket, UpgradeRequest)>;
using TlsUpgradeHandler = std::function<void(boost::asio::ssl::stream<boost::asio::ip::tcp::socket>, UpgradeRequest)>;

struct TestServerOptions {
  std::uint16_t port = 0;            // 0: an ephemeral port
  const TlsIdentity* tls = nullptr;  // serve HTTPS with this certificate and key
};

class TestServer {
 public:
  // Listens on 127.0.0.1 at once; throws boost::system::system_error when the port is taken.
  explicit TestServer(TestServerOptions options = {});
  ~TestServer();  // stop()
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Stops listening, ends the server's thread and closes every connection,
  // including those handed to an upgrade handler. Idempotent.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>" ("https://..." with TLS); `host` replaces 127.0.0.1.
  std::string url(std::string_view host = "127.0.0.1") const;

  // Replies for the next requests, in order, before the handler is asked.
  void script(std::vector<Reply> replies);
  void set_handler(Handler handler);
  void set_upgrade_handler(UpgradeHandler handler);
  void set_tls_upgrade_handler(TlsUpgradeHandler handler);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t connection_count() const;
  // Wait until at least `count` requests (connections) have been recorded.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_connections(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  // Wait until the server itself has closed at least `count` connections.
  bool wait_for_closed_connections(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

  // The executor of the server's io_context, run by its thread; empty after stop().
  boost::asio::any_io_executor executor() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A loopback port nothing listens on: bound once, then released.
std::uint16_t unused_port();

}  // namespace kc::test
