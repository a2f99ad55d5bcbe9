#pragma once
// One client connection to an XMPP server over plain TCP: stream, SASL PLAIN,
// resource binding, stream management, messages, IQs with id matching, ping,
// in-band registration and group chat rooms. Every wait is bounded by the
// options' step limit; every failure is a value, and after one the session
// stays failed.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "xml_stream.hpp"

namespace kc::bench::xmpp {

namespace asio = boost::asio;

struct SessionOptions {
  std::string domain;                              // the server's domain, the stream's "to"
  std::chrono::milliseconds step_limit{20000};     // the longest any single exchange may take
  XmlLimits limits;
};

// What a login does after the connection is made.
struct LoginSteps {
  std::string user;
  std::string password;
  std::string resource;
  bool stream_management = false;  // enable it when the server offers it
  bool presence = false;           // send initial presence
};

// The settings a room's creator asks for, where the room's form offers them.
struct RoomSettings {
  int max_users = 0;               // 0: leave as it is
  bool presence_to_moderators_only = false;
  bool archiving = false;
};

class XmppSession {
 public:
  XmppSession(const asio::any_io_executor& executor, SessionOptions options);
  ~XmppSession();
  XmppSession(const XmppSession&) = delete;
  XmppSession& operator=(const XmppSession&) = delete;

  asio::awaitable<Status> connect(const asio::ip::tcp::endpoint& server);
  // Sends the stream's opening tag and reads the server's and its features.
  asio::awaitable<Status> open_stream();
  // SASL PLAIN, then the restarted stream's features.
  asio::awaitable<Status> authenticate(const std::string& user, const std::string& password);
  // Binds the resource, then establishes a session when the server requires one.
  asio::awaitable<Status> bind(const std::string& resource);
  // Enables stream management when offered; stream_management() tells whether it is on.
  asio::awaitable<Status> enable_stream_management();
  // connect, open_stream, authenticate, bind and what `steps` asks for besides.
  asio::awaitable<Status> log_in(const asio::ip::tcp::endpoint& server, const LoginSteps& steps);

  // In-band registration on an unauthenticated stream: true when created, false
  // when the name exists already.
  asio::awaitable<Result<bool>> register_account(const std::string& user, const std::string& password);

  // Queues a stanza (or any XML of the stream) and writes what is queued.
  void queue(std::string_view xml);
  asio::awaitable<Status> flush();
  asio::awaitable<Status> send(std::string_view xml);

  // The next stanza, or a failure after `limit` (the step limit by default).
  // Stream management's requests are answered here and not returned.
  asio::awaitable<Result<Element>> next_stanza();
  asio::awaitable<Result<Element>> next_stanza(std::chrono::steady_clock::duration limit);
  // Sends an IQ with this id and waits for its result; other stanzas are dropped.
  asio::awaitable<Result<Element>> iq(std::string_view xml, const std::string& id);
  // A XEP-0199 ping to the server.
  asio::awaitable<Status> ping();
  // Asks for the server's acknowledgement of everything sent: stream management's
  // <r/> → <a/> when it is on, a ping otherwise.
  asio::awaitable<Status> acknowledge();

  // Joins `room` (bare JID) as `nick`: true when this join created the room.
  asio::awaitable<Result<bool>> join_room(const std::string& room, const std::string& nick);
  // Submits the owner form of a room this session created, with those of
  // `settings` the form offers; the text says which were set.
  asio::awaitable<Result<std::string>> configure_room(const std::string& room, const RoomSettings& settings);

  // Closes the stream and the connection; nothing is awaited.
  void close();

  const std::string& jid() const { return jid_; }
  const Element& features() const { return features_; }
  bool stream_management() const { return sm_enabled_; }
  bool stream_management_offered() const;
  // A fresh id for an IQ of this session.
  std::string next_id();

  struct Core;

 private:
  asio::awaitable<Result<XmlEvent>> next_event(std::chrono::steady_clock::duration limit);
  asio::awaitable<Result<std::size_t>> read_some(std::chrono::steady_clock::duration limit);
  Failure broken(Failure failure);

  std::shared_ptr<Core> core_;
  SessionOptions options_;
  XmlStreamReader reader_;
  std::array<char, 16 * 1024> read_buffer_{};
  std::string outbox_;
  std::string in_flight_;
  bool writing_ = false;
  std::optional<Failure> failure_;
  Element features_;
  std::string jid_;
  std::uint64_t ids_ = 0;
  bool sm_enabled_ = false;
  std::uint64_t sm_sent_ = 0;      // stanzas sent since stream management was enabled
  std::uint64_t sm_received_ = 0;  // stanzas received since then
};

// Stanza text builders; every value is escaped.
std::string message_xml(std::string_view to, std::string_view type, std::string_view body, std::string_view id = {});
std::string presence_xml();
std::string base64(std::string_view bytes);

}  // namespace kc::bench::xmpp
