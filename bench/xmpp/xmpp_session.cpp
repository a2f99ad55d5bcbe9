/*
 * Drives one client's XMPP stream over TCP as coroutines, from connecting and logging in to
 * messages, acknowledgements and group rooms. Outgoing text is gathered by queue and written by
 * flush; incoming bytes pass from read_some through the XML reader to next_event, and next_stanza
 * hands complete elements to the request methods. Those methods read the one shared stream until
 * their own answer appears and drop whatever else arrives, so two of them must not wait at the
 * same time. The first lasting failure is kept in failure_ and ends later steps. A stream has to
 * be opened, authenticated and bound in that order, as log_in does.
 */
#include "xmpp_session.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>

namespace kc::bench::xmpp {

namespace {

using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Failures come back as an error code beside the result rather than as an exception, which lets
// each step ask its guard whether a time-out caused the error.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// These are compared with what the server sends. The requests further down spell their namespaces
// out as literals, so a changed namespace has to be changed in both places.
constexpr std::string_view NS_SASL = "urn:ietf:params:xml:ns:xmpp-sasl";
constexpr std::string_view NS_BIND = "urn:ietf:params:xml:ns:xmpp-bind";
constexpr std::string_view NS_SESSION = "urn:ietf:params:xml:ns:xmpp-session";
constexpr std::string_view NS_SM = "urn:xmpp:sm:3";
constexpr std::string_view NS_STANZAS = "urn:ietf:params:xml:ns:xmpp-stanzas";
constexpr std::string_view NS_MUC = "http://jabber.org/protocol/muc";
constexpr std::string_view NS_MUC_USER = "http://jabber.org/protocol/muc#user";
constexpr std::string_view NS_MUC_OWNER = "http://jabber.org/protocol/muc#owner";
constexpr std::string_view NS_DATA = "jabber:x:data";

// Fractions of a millisecond are cut off, not rounded: 1500 microseconds gives "1 ms".
std::string millis_text(Clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Adds the single quotes itself, so a caller writes to= and then the quoted value, with no quotes
// of its own.
std::string quoted(std::string_view value) { return "'" + escape_xml(value) + "'"; }

// The defined condition of an error stanza or stream error: its first child
// other than <text/>, with the text when there is one.
std::string condition_of(const Element& error) {
  // A <not-authorized/> with the text "bad login" becomes "not-authorized (bad login)". The text
  // may stand before or after the condition, so the loop goes through all children.
  std::string condition;
  std::string text;
  for (const auto& c : error.children) {
    if (c.local_name() == "text") {
      text = c.text;
    } else if (condition.empty()) {
      condition = std::string(c.local_name());
    }
  }
  if (condition.empty()) condition = "undefined-condition";
  return text.empty() ? condition : condition + " (" + text + ")";
}

std::string stanza_error(const Element& stanza) {
  const Element* error = stanza.child("error");
  return error == nullptr ? "an error without a condition" : condition_of(*error);
}

// Looks only at the start of the text, so one queue call should carry one stanza with nothing
// before it; two stanzas in one string would count as one. Stream management's own <r>, <a> and
// <enable> do not match and stay uncounted, as the protocol requires.
bool is_counted_stanza(std::string_view xml) {
  return xml.starts_with("<message") || xml.starts_with("<presence") || xml.starts_with("<iq");
}

bool is_counted_stanza(const Element& e) {
  return e.name == "message" || e.name == "presence" || e.name == "iq";
}

}  // namespace

std::string base64(std::string_view bytes) {
  static constexpr char ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    auto n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
             static_cast<unsigned char>(bytes[i + 2]);
    out += {ALPHABET[(n >> 18) & 63], ALPHABET[(n >> 12) & 63], ALPHABET[(n >> 6) & 63], ALPHABET[n & 63]};
  }
  // One or two bytes are left over. They are placed at the top of the 24 bits and the missing
  // characters become '='. The single byte "M" (0x4D) gives the indexes 19 and 16, hence "TQ==".
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    auto n = static_cast<unsigned char>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += ALPHABET[(n >> 18) & 63];
    out += ALPHABET[(n >> 12) & 63];
    out += rest == 2 ? ALPHABET[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// An empty id leaves the attribute out. The result starts with "<message", which is what makes
// queue count it for stream management.
std::string message_xml(std::string_view to, std::string_view type, std::string_view body, std::string_view id) {
  std::string xml = "<message to=" + quoted(to) + " type=" + quoted(type);
  if (!id.empty()) xml += " id=" + quoted(id);
  return xml + "><body>" + escape_xml(body) + "</body></message>";
}

std::string presence_xml() { return "<presence/>"; }

// What the time-out handlers share with the session; they may run after it is gone.
struct XmppSession::Core {
  // Bounds one step on the socket: a connect, a write or a read.
  struct Guard {
    explicit Guard(const asio::any_io_executor& executor) : timer(executor) {}
    asio::steady_timer timer;
    std::uint64_t round = 0;  // which step a firing timer belongs to
    bool timed_out = false;
  };
  explicit Core(const asio::any_io_executor& executor) : socket(executor), read(executor), write(executor) {}
  tcp::socket socket;
  // Reading and writing have a guard each because a read may be waiting while a write starts and
  // ends; with a shared timer the write would disarm the read's limit.
  Guard read;
  Guard write;
};

namespace {

// At `limit` the step counts as timed out and what waits on the socket ends:
// `close` for a connect, which a cancel does not end.
void arm(const std::shared_ptr<XmppSession::Core>& core, XmppSession::Core::Guard& guard, Clock::duration limit,
         bool close = false) {
  guard.timed_out = false;
  guard.timer.expires_after(limit);
  // The handler holds the core, which keeps the guard it refers to alive even when the session has
  // been destroyed. The round is raised before it is captured, so each handler knows the step it
  // was started for.
  guard.timer.async_wait([core, &guard, round = ++guard.round, close](const error_code& ec) {
    // A timer that has already expired can have its handler queued when the step ends, and
    // cancelling no longer reaches it. It then arrives without an error, and only the changed
    // round keeps it from ending the next step.
    if (ec || guard.round != round) return;
    guard.timed_out = true;
    error_code ignored;
    if (close) {
      core->socket.close(ignored);
    } else {
      // This ends whatever is waiting on the socket, in both directions, while the socket itself
      // stays open.
      core->socket.cancel(ignored);
    }
  });
}

// Leaves timed_out as it is, because callers look at it after disarming to choose their error
// text. Raising the round turns a handler that is already queued into a no-op.
void disarm(XmppSession::Core::Guard& guard) {
  ++guard.round;
  guard.timer.cancel();
}

}  // namespace

XmppSession::XmppSession(const asio::any_io_executor& executor, SessionOptions options)
    : core_(std::make_shared<Core>(executor)), options_(std::move(options)), reader_(options_.limits) {}

// Time-out handlers may outlive the session, since they hold only the core. The coroutines use the
// session's own buffers and flags, so they have to be finished before it is destroyed.
XmppSession::~XmppSession() { close(); }

// The first failure wins: later ones are discarded and the caller gets the first one back, so the
// original cause is reported rather than its consequences.
Failure XmppSession::broken(Failure failure) {
  if (!failure_) failure_ = std::move(failure);
  return *failure_;
}

std::string XmppSession::next_id() { return "kc" + std::to_string(++ids_); }

bool XmppSession::stream_management_offered() const { return features_.child("sm", NS_SM) != nullptr; }

asio::awaitable<Status> XmppSession::connect(const tcp::endpoint& server) {
  auto core = core_;
  // A connect borrows the write guard, as nothing can be written yet. The last argument makes a
  // time-out close the socket instead of cancelling.
  arm(core, core->write, options_.step_limit, true);
  auto [ec] = co_await core->socket.async_connect(server, use_tuple);
  disarm(core->write);
  if (ec) {
    co_return broken(fail(Fault::Unavailable, core->write.timed_out ? "connect: no answer within " +
                                                                          millis_text(options_.step_limit)
                                                                    : "connect: " + ec.message()));
  }
  // Small stanzas leave at once instead of being held back to be joined with later ones, which
  // would distort measured latency. A failure to set the option is ignored.
  core->socket.set_option(tcp::no_delay(true), ec);
  co_return Status{};
}

// Counts a stanza when it is queued, not when it is written, and sends nothing until flush runs.
// The text is copied, so the view need not outlive the call.
void XmppSession::queue(std::string_view xml) {
  if (sm_enabled_ && is_counted_stanza(xml)) ++sm_sent_;
  outbox_ += xml;
}

// Only one coroutine writes at a time. A caller that finds a write under way gets success at once,
// which means its text will be taken along, not that it has been sent; a later write error shows
// up in failure_.
asio::awaitable<Status> XmppSession::flush() {
  if (failure_) co_return *failure_;
  if (writing_) co_return Status{};  // the write under way takes what is queued
  writing_ = true;
  auto core = core_;
  // Text queued during a write lands in outbox_ while in_flight_ stays untouched under the running
  // operation. If B is queued while A is being written, the next round of this loop sends B.
  while (!outbox_.empty() && !failure_) {
    in_flight_.clear();
    std::swap(in_flight_, outbox_);
    arm(core, core->write, options_.step_limit);
    auto [ec, n] = co_await asio::async_write(core->socket, asio::buffer(in_flight_), use_tuple);
    disarm(core->write);
    if (ec) {
      broken(fail(Fault::Unavailable, core->write.timed_out
                                          ? "write: not taken within " + millis_text(options_.step_limit)
                                          : "write: " + ec.message()));
    }
  }
  writing_ = false;
  if (failure_) co_return *failure_;
  co_return Status{};
}

asio::awaitable<Status> XmppSession::send(std::string_view xml) {
  queue(xml);
  co_return co_await flush();
}

// Reports a failure without recording it; next_event does that through broken. The bytes stay in
// read_buffer_ until the next read, so they must be fed to the reader first.
asio::awaitable<Result<std::size_t>> XmppSession::read_some(Clock::duration limit) {
  auto core = core_;
  arm(core, core->read, limit);
  auto [ec, n] = co_await core->socket.async_read_some(asio::buffer(read_buffer_), use_tuple);
  disarm(core->read);
  if (!ec) co_return n;
  if (core->read.timed_out) co_return fail(Fault::Unavailable, "no answer within " + millis_text(limit));
  if (ec == asio::error::eof) co_return fail(Fault::Unavailable, "the server closed the connection");
  co_return fail(Fault::Unavailable, "read: " + ec.message());
}

// The limit applies to each read, not to the whole wait, so an event arriving in several pieces
// can take longer than the limit.
asio::awaitable<Result<XmlEvent>> XmppSession::next_event(Clock::duration limit) {
  for (;;) {
    // Events already parsed are handed out before a recorded failure is looked at. When feed
    // rejects some input, the loop comes back here, so what the reader still yields is delivered
    // first.
    if (auto event = reader_.next()) co_return std::move(*event);
    if (failure_) co_return *failure_;
    auto n = co_await read_some(limit);
    if (!n) co_return broken(n.error());
    if (auto fed = reader_.feed(std::string_view(read_buffer_.data(), *n)); !fed) broken(fed.error());
  }
}

asio::awaitable<Result<Element>> XmppSession::next_stanza() { co_return co_await next_stanza(options_.step_limit); }

asio::awaitable<Result<Element>> XmppSession::next_stanza(Clock::duration limit) {
  for (;;) {
    auto event = co_await next_event(limit);
    if (!event) co_return event.error();
    switch (event->kind) {
      case XmlEvent::Kind::StreamOpened:
        co_return broken(fail(Fault::Invalid, "a second stream header"));
      case XmlEvent::Kind::StreamClosed:
        co_return broken(fail(Fault::Unavailable, "the server closed the stream"));
      case XmlEvent::Kind::Stanza:
        break;
    }
    Element& stanza = event->element;
    if (stanza.name == "stream:error") {
      co_return broken(fail(Fault::Unavailable, "stream error: " + condition_of(stanza)));
    }
    // Counted before the stanza is handed over, so an answer to a following <r> includes it, even
    // if the caller then drops it.
    if (sm_enabled_ && is_counted_stanza(stanza)) ++sm_received_;
    if (stanza.name == "r" && stanza.attribute_or_empty("xmlns") == NS_SM) {
      // The count on the wire is 32 bits wide and wraps: after 4294967297 stanzas h is 1. Callers
      // never see an <r>, as it is answered here and reading goes on.
      std::string answer = "<a xmlns='urn:xmpp:sm:3' h='" + std::to_string(sm_received_ & 0xffffffffu) + "'/>";
      if (auto sent = co_await send(answer); !sent) co_return sent.error();
      continue;
    }
    co_return std::move(stanza);
  }
}

asio::awaitable<Status> XmppSession::open_stream() {
  // The stream element is left open on purpose: it encloses the whole session, and close sends its
  // end tag.
  std::string header = "<?xml version='1.0'?><stream:stream to=" + quoted(options_.domain) +
                       " version='1.0' xmlns='jabber:client' xmlns:stream='http://etherx.jabber.org/streams'"
                       " xml:lang='en'>";
  if (auto sent = co_await send(header); !sent) co_return sent.error();
  auto opened = co_await next_event(options_.step_limit);
  if (!opened) co_return opened.error();
  if (opened->kind != XmlEvent::Kind::StreamOpened || opened->element.local_name() != "stream") {
    co_return broken(fail(Fault::Invalid, "the server did not open a stream"));
  }
  auto features = co_await next_stanza();
  if (!features) co_return features.error();
  if (features->name != "stream:features") {
    co_return broken(fail(Fault::Invalid, "expected stream features, got <" + features->name + ">"));
  }
  // Runs once after connecting and again after authentication, and each run replaces the features.
  // The first set carries the login mechanisms, the second what bind and stream management look
  // for.
  features_ = std::move(*features);
  co_return Status{};
}

asio::awaitable<Status> XmppSession::authenticate(const std::string& user, const std::string& password) {
  const Element* mechanisms = features_.child("mechanisms", NS_SASL);
  bool plain = false;
  if (mechanisms != nullptr) {
    for (const auto& m : mechanisms->children) plain = plain || (m.local_name() == "mechanism" && m.text == "PLAIN");
  }
  if (!plain) co_return broken(fail(Fault::Invalid, "the server offers no SASL PLAIN"));
  std::string credentials;
  // PLAIN is an empty authorization identity, the user and the password, separated by zero bytes.
  // User "a" with password "b" gives the bytes 00 61 00 62, encoded as "AGEAYg==".
  credentials += '\0';
  credentials += user;
  credentials += '\0';
  credentials += password;
  std::string auth = "<auth xmlns='urn:ietf:params:xml:ns:xmpp-sasl' mechanism='PLAIN'>" + base64(credentials) + "</auth>";
  if (auto sent = co_await send(auth); !sent) co_return sent.error();
  auto answer = co_await next_stanza();
  if (!answer) co_return answer.error();
  if (answer->local_name() == "failure") {
    co_return broken(fail(Fault::Unauthorized, "SASL PLAIN of " + user + " refused: " + condition_of(*answer)));
  }
  if (answer->local_name() != "success") {
    co_return broken(fail(Fault::Invalid, "unexpected answer to SASL PLAIN: <" + answer->name + ">"));
  }
  // After success both sides begin a new XML document on the same connection. The reader has to
  // forget the old one, or the server's new header would be parsed as part of it.
  reader_.restart();
  co_return co_await open_stream();
}

// The id must be the one written inside xml, or the answer is never recognised. An error answer
// fails just this request and does not go through broken, so the session stays usable;
// configure_room relies on that.
asio::awaitable<Result<Element>> XmppSession::iq(std::string_view xml, const std::string& id) {
  if (auto sent = co_await send(xml); !sent) co_return sent.error();
  for (;;) {
    auto stanza = co_await next_stanza();
    if (!stanza) co_return stanza.error();
    if (stanza->name != "iq" || stanza->attribute_or_empty("id") != id) continue;
    auto type = stanza->attribute_or_empty("type");
    if (type == "result") co_return std::move(*stanza);
    if (type == "error") co_return fail(Fault::Invalid, "IQ " + id + " failed: " + stanza_error(*stanza));
  }
}

asio::awaitable<Status> XmppSession::bind(const std::string& resource) {
  if (features_.child("bind", NS_BIND) == nullptr) co_return broken(fail(Fault::Invalid, "the server offers no binding"));
  std::string id = next_id();
  std::string request = "<iq type='set' id=" + quoted(id) + "><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><resource>" +
                        escape_xml(resource) + "</resource></bind></iq>";
  auto bound = co_await iq(request, id);
  if (!bound) co_return bound.error();
  const Element* bind = bound->child("bind", NS_BIND);
  const Element* jid = bind == nullptr ? nullptr : bind->child("jid");
  if (jid == nullptr || jid->text.empty()) co_return broken(fail(Fault::Invalid, "the binding gave no JID"));
  // The address is taken from the answer, not put together from the request, because the server
  // may assign a different resource.
  jid_ = jid->text;
  // RFC 3921 sessions: only when offered and not marked optional.
  if (const Element* session = features_.child("session", NS_SESSION); session != nullptr && !session->child("optional")) {
    std::string session_id = next_id();
    std::string establish = "<iq type='set' id=" + quoted(session_id) +
                            "><session xmlns='urn:ietf:params:xml:ns:xmpp-session'/></iq>";
    auto established = co_await iq(establish, session_id);
    if (!established) co_return established.error();
  }
  co_return Status{};
}

asio::awaitable<Status> XmppSession::enable_stream_management() {
  // A server without the feature is no failure: sm_enabled_ stays false and acknowledge uses a
  // ping instead.
  if (!stream_management_offered()) co_return Status{};
  std::string enable = "<enable xmlns='urn:xmpp:sm:3'/>";
  if (auto sent = co_await send(enable); !sent) co_return sent.error();
  for (;;) {
    auto answer = co_await next_stanza();
    if (!answer) co_return answer.error();
    if (answer->attribute_or_empty("xmlns") != NS_SM) continue;
    if (answer->name == "enabled") {
      sm_enabled_ = true;
      // Both counts start at nothing here, so the login and binding requests are not part of them.
      sm_sent_ = 0;
      sm_received_ = 0;
      co_return Status{};
    }
    if (answer->name == "failed") co_return broken(fail(Fault::Invalid, "stream management refused: " + condition_of(*answer)));
  }
}

asio::awaitable<Status> XmppSession::log_in(const tcp::endpoint& server, const LoginSteps& steps) {
  if (auto done = co_await connect(server); !done) co_return done;
  if (auto done = co_await open_stream(); !done) co_return done;
  if (auto done = co_await authenticate(steps.user, steps.password); !done) co_return done;
  if (auto done = co_await bind(steps.resource); !done) co_return done;
  if (steps.stream_management) {
    if (auto done = co_await enable_stream_management(); !done) co_return done;
  }
  // Presence comes after stream management, so with that enabled it is the first counted stanza
  // and the next acknowledge waits for an h of at least 1.
  if (steps.presence) {
    std::string presence = presence_xml();
    if (auto done = co_await send(presence); !done) co_return done;
  }
  co_return Status{};
}

// Gives true for a new account and false for one that already exists, so repeated runs can go on.
// It reads the answer itself because iq would reduce the conflict to an error text.
asio::awaitable<Result<bool>> XmppSession::register_account(const std::string& user, const std::string& password) {
  std::string id = next_id();
  std::string request = "<iq type='set' id=" + quoted(id) + "><query xmlns='jabber:iq:register'><username>" +
                        escape_xml(user) + "</username><password>" + escape_xml(password) + "</password></query></iq>";
  if (auto sent = co_await send(request); !sent) co_return sent.error();
  for (;;) {
    auto stanza = co_await next_stanza();
    if (!stanza) co_return stanza.error();
    if (stanza->name != "iq" || stanza->attribute_or_empty("id") != id) continue;
    if (stanza->attribute_or_empty("type") == "result") co_return true;
    const Element* error = stanza->child("error");
    if (error != nullptr && error->child("conflict", NS_STANZAS) != nullptr) co_return false;
    co_return fail(Fault::Invalid, "registration of " + user + " refused: " + stanza_error(*stanza));
  }
}

asio::awaitable<Status> XmppSession::ping() {
  std::string id = next_id();
  std::string request = "<iq type='get' id=" + quoted(id) + " to=" + quoted(options_.domain) +
                        "><ping xmlns='urn:xmpp:ping'/></iq>";
  auto answer = co_await iq(request, id);
  if (!answer) co_return answer.error();
  co_return Status{};
}

asio::awaitable<Status> XmppSession::acknowledge() {
  // To answer a ping the server must have read everything sent before it on this stream, which
  // makes the reply usable as an acknowledgement.
  if (!sm_enabled_) co_return co_await ping();
  std::string request = "<r xmlns='urn:xmpp:sm:3'/>";
  if (auto sent = co_await send(request); !sent) co_return sent.error();
  for (;;) {
    auto stanza = co_await next_stanza();
    if (!stanza) co_return stanza.error();
    if (stanza->name != "a" || stanza->attribute_or_empty("xmlns") != NS_SM) continue;
    auto h_text = stanza->attribute_or_empty("h");
    std::uint64_t h = 0;
    auto [end, ec] = std::from_chars(h_text.data(), h_text.data() + h_text.size(), h);
    // The whole attribute has to be a number: a missing h or "5x" breaks the session.
    if (ec != std::errc{} || end != h_text.data() + h_text.size()) {
      co_return broken(fail(Fault::Invalid, "stream management answer without a count"));
    }
    // An answer may cover only part of what was sent. With 5 stanzas sent, h = 3 is passed over
    // and h = 5 ends the wait.
    if (h >= (sm_sent_ & 0xffffffffu)) co_return Status{};
  }
}

// Gives true when the join created the room, which then still needs configure_room. Presences of
// other occupants come from other addresses and are skipped, and no history is requested, so old
// messages do not arrive.
asio::awaitable<Result<bool>> XmppSession::join_room(const std::string& room, const std::string& nick) {
  std::string occupant = room + "/" + nick;
  std::string join = "<presence to=" + quoted(occupant) +
                     "><x xmlns='http://jabber.org/protocol/muc'><history maxstanzas='0'/></x></presence>";
  if (auto sent = co_await send(join); !sent) co_return sent.error();
  for (;;) {
    auto stanza = co_await next_stanza();
    if (!stanza) co_return stanza.error();
    if (stanza->name != "presence" || stanza->attribute_or_empty("from") != occupant) continue;
    if (stanza->attribute_or_empty("type") == "error") {
      co_return fail(Fault::Invalid, "joining " + room + " refused: " + stanza_error(*stanza));
    }
    const Element* x = stanza->child("x", NS_MUC_USER);
    if (x == nullptr) continue;
    // The joiner's own presence (status 110, not every server marks it); 201: a new room.
    bool created = false;
    for (const auto& status : x->children) {
      created = created || (status.local_name() == "status" && status.attribute_or_empty("code") == "201");
    }
    co_return created;
  }
}

namespace {

struct FormField {
  std::string var;
  std::string type;
  std::vector<std::string> options;
};

// The value for a room's occupant limit: the smallest offered limit that fits
// `wanted`, else "none" or the largest offered.
std::string max_users_value(const FormField& field, int wanted) {
  // With no list to choose from, the wanted number is used as it is. With the options 10, 50 and
  // "none", a wanted 30 gives 50 and a wanted 100 gives "none"; without "none", 100 gives 50.
  if (field.options.empty()) return std::to_string(wanted);
  long best = -1;
  long largest = -1;
  bool unlimited = false;
  for (const auto& option : field.options) {
    long n = 0;
    auto [end, ec] = std::from_chars(option.data(), option.data() + option.size(), n);
    if (ec != std::errc{} || end != option.data() + option.size()) {
      unlimited = unlimited || option == "none";
      continue;
    }
    if (n >= wanted && (best < 0 || n < best)) best = n;
    largest = std::max(largest, n);
  }
  if (best >= 0) return std::to_string(best);
  if (unlimited) return "none";
  return std::to_string(largest);
}

}  // namespace

asio::awaitable<Result<std::string>> XmppSession::configure_room(const std::string& room, const RoomSettings& settings) {
  std::string get_id = next_id();
  std::string get = "<iq type='get' id=" + quoted(get_id) + " to=" + quoted(room) +
                    "><query xmlns='http://jabber.org/protocol/muc#owner'/></iq>";
  auto form = co_await iq(get, get_id);
  std::vector<FormField> offered;
  // A form that cannot be fetched is not fatal. Nothing counts as offered then, and the submission
  // below carries just FORM_TYPE, which accepts the room with its defaults.
  if (form) {
    const Element* query = form->child("query", NS_MUC_OWNER);
    const Element* x = query == nullptr ? nullptr : query->child("x", NS_DATA);
    if (x != nullptr) {
      for (const auto& field : x->children) {
        if (field.local_name() != "field") continue;
        FormField parsed{std::string(field.attribute_or_empty("var")), std::string(field.attribute_or_empty("type")), {}};
        for (const auto& option : field.children) {
          if (option.local_name() != "option") continue;
          if (const Element* value = option.child("value")) parsed.options.push_back(value->text);
        }
        offered.push_back(std::move(parsed));
      }
    }
  }
  // Gives pointers into offered, so that list must not grow once this is in use.
  auto find = [&](std::string_view var) -> const FormField* {
    for (const auto& f : offered) {
      if (f.var == var) return &f;
    }
    return nullptr;
  };
  std::string fields = "<field var='FORM_TYPE'><value>http://jabber.org/protocol/muc#roomconfig</value></field>";
  std::string applied;
  // Adds a field to the submission and to the summary together, so the returned text lists what
  // was sent, such as "muc#roomconfig_maxusers=50, mam=1". Only the first value is shown.
  auto set = [&](const std::string& var, const std::vector<std::string>& values) {
    fields += "<field var=" + quoted(var) + ">";
    for (const auto& v : values) fields += "<value>" + escape_xml(v) + "</value>";
    fields += "</field>";
    applied += (applied.empty() ? "" : ", ") + var + "=" + (values.empty() ? std::string("(none)") : values.front());
  };
  if (settings.max_users > 0) {
    if (const FormField* f = find("muc#roomconfig_maxusers")) set(f->var, {max_users_value(*f, settings.max_users)});
  }
  if (settings.presence_to_moderators_only) {
    if (const FormField* f = find("muc#roomconfig_presencebroadcast")) set(f->var, {"moderator"});
  }
  if (settings.archiving) {
    // Servers name the archive setting differently; whichever of the two the form offers is set.
    for (std::string_view var : {"muc#roomconfig_enablearchiving", "mam"}) {
      if (const FormField* f = find(var)) set(f->var, {"1"});
    }
  }
  std::string set_id = next_id();
  std::string submit = "<iq type='set' id=" + quoted(set_id) + " to=" + quoted(room) +
                       "><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='submit'>" +
                       fields + "</x></query></iq>";
  auto done = co_await iq(submit, set_id);
  if (!done) co_return done.error();
  if (!form) co_return "instant room (the form could not be read: " + form.error().message + ")";
  co_return applied.empty() ? std::string("instant room, no settings offered") : applied;
}

void XmppSession::close() {
  // Makes a second call harmless, including the destructor's after an explicit close.
  if (!core_->socket.is_open()) return;
  error_code ignored;
  // An end tag written during an unfinished write could land in the middle of a stanza, and on a
  // failed session it serves no purpose.
  if (!failure_ && !writing_) {
    // Best effort, without waiting: the server sees a closed stream rather than a lost connection.
    core_->socket.non_blocking(true, ignored);
    std::string_view end = "</stream:stream>";
    core_->socket.write_some(asio::buffer(end.data(), end.size()), ignored);
  }
  core_->socket.shutdown(tcp::socket::shutdown_both, ignored);
  core_->socket.close(ignored);
  core_->read.timer.cancel();
  core_->write.timer.cancel();
  // Set directly, not through broken, so it replaces any earlier cause: after closing, steps
  // report the closed session.
  failure_ = fail(Fault::Unavailable, "the session is closed");
}

}  // namespace kc::bench::xmpp
