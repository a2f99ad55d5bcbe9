#pragma once
// A WebSocket server for tests, on loopback: accepts upgrades on the realtime
// path, records every handshake and every frame the client sends with its arrival
// time, and sends text, binary, ping and close frames or drops the connection on
// demand.
//
// It listens on its own port (127.0.0.1, chosen by the system). A session can also
// be started from an HTTP server's upgrade hook with `accept_upgrade`, given the
// accepted socket and the upgrade request that server has already read.

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace kc::test {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline constexpr std::string_view WS_PEER_PATH = "/api/v1/ws";

struct WsHandshake {
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  Clock::time_point at;
  bool accepted = false;  // answered with 101

  bool has_header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> header(std::string_view name) const;
  // The raw (undecoded) value of the access_token query parameter, if any.
  std::optional<std::string> access_token() const;
};

struct WsFrame {
  std::string data;
  bool text = true;        // false for a binary frame
  std::size_t session = 0;  // index of the session, counted from 0 in accept order
  Clock::time_point at;
};

enum class UpgradeMode {
  Accept,  // answer 101 and run the session
  Refuse,  // answer 403 and close
  Drop,    // close the TCP connection without answering
  Hold,    // answer nothing until release_held(), then go on as Accept
  // Accept, record the first frame, then never read again: pings go unanswered
  // and the connection looks half-open to the client.
  AcceptThenMute,
};

// Certificate chain and private key (PEM) for a wss:// peer.
struct WsPeerTls {
  std::string certificate_chain_pem;
  std::string private_key_pem;
};

class WsPeer {
 public:
  // Plain ws:// on its own port, or wss:// when `tls` is given.
  explicit WsPeer(std::optional<WsPeerTls> tls = std::nullopt);
  ~WsPeer();
  WsPeer(const WsPeer&) = delete;
  WsPeer& operator=(const WsPeer&) = delete;

  unsigned short port() const { return port_; }
  // "http://127.0.0.1:<port>" ("https://..." with TLS), the form the client
  // gets as its server URL.
  std::string server_url() const;

  // Runs the WebSocket side of a connection whose upgrade request has been read
  // already (for an HTTP server's upgrade hook). The plain session runs on a
  // strand of the socket's executor; the TLS one on the stream's executor, which
  // must then be single-threaded. Callable from any thread.
  void accept_upgrade(boost::asio::ip::tcp::socket socket,
                      boost::beast::http::request<boost::beast::http::string_body> request);
  void accept_upgrade(boost::asio::ssl::stream<boost::asio::ip::tcp::socket> stream,
                      boost::beast::http::request<boost::beast::http::string_body> request);

  void set_upgrade_mode(UpgradeMode mode);
  // An upgrade on the realtime path whose access token fails `accepts` is
  // answered 401, as a server answers an expired or revoked token, whatever the
  // mode. Called on the peer's threads. Empty (the default): every token passes.
  void set_token_check(std::function<bool(const std::string& token)> accepts);
  // Lets every held upgrade request go on as Accept.
  void release_held();
  // Closes the listening socket (connections are refused) and opens it again on
  // the same port. Live sessions are not touched.
  void stop_listening();
  bool resume_listening();

  // What has been seen so far.
  std::size_t tcp_connections() const;  // accepted on the own port
  std::vector<WsHandshake> handshakes() const;
  std::vector<WsFrame> frames() const;
  std::vector<WsFrame> frames_of(std::size_t session) const;
  std::size_t sessions() const;  // upgrades accepted
  bool session_open(std::size_t session) const;
  // When the peer saw the session end (its read failed or the close handshake
  // finished); nothing while it is open.
  std::optional<Clock::time_point> session_closed_at(std::size_t session) const;
  std::size_t pongs() const;  // pong frames received
  std::size_t pings() const;  // ping frames received
  // Held upgrade requests whose connection the client closed while held.
  std::size_t held_closed() const;

  // Waits for a condition; false on time-out.
  bool wait_for_tcp_connections(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_handshakes(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_session_frames(std::size_t session, std::size_t count,
                               std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_sessions(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_session_closed(std::size_t session, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_pongs(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_pings(std::size_t count, std::chrono::milliseconds timeout = 10s) const;
  bool wait_for_held_closed(std::size_t count, std::chrono::milliseconds timeout = 10s) const;

  // Actions on one session (the latest accepted one when none is named). Each
  // waits until the frame has been written; false when that failed.
  bool send_text(std::string text, std::optional<std::size_t> session = std::nullopt);
  // One text frame per line of `lines`, written back to back as fast as the
  // connection takes them.
  bool send_text_burst(std::string lines, std::optional<std::size_t> session = std::nullopt);
  bool send_binary(std::string data, std::optional<std::size_t> session = std::nullopt);
  bool send_ping(std::string payload = {}, std::optional<std::size_t> session = std::nullopt);
  bool send_close(std::optional<std::size_t> session = std::nullopt);
  // Resets the TCP connection at once, without a Close frame.
  bool drop(std::optional<std::size_t> session = std::nullopt);

  struct State;
  struct Session;
  struct Loop;
  enum class Action { Text, TextBurst, Binary, Ping, Close, Drop };

 private:
  bool act(std::optional<std::size_t> session, Action action, std::string payload);
  boost::asio::ssl::context* tls_context();

  std::shared_ptr<State> state_;
  std::unique_ptr<Loop> loop_;
  unsigned short port_ = 0;
  bool tls_ = false;
};

}  // namespace kc::test
