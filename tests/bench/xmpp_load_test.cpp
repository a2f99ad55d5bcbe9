// The XMPP load client against a scripted server on loopback: both run as
// coroutines on one io_context driven by the test's thread.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <functional>
#include <optional>
#include <random>
#include <regex>

#include "xml_stream.hpp"
#include "xmpp_session.hpp"

namespace kc::bench::xmpp {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
// Awaits made with this token yield the error code as a value beside the result instead of
// throwing, so a dropped connection or a cancelled timer is an ordinary branch in the coroutines
// below.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The same domain is spelled out again in SERVER_HEADER and in the addresses the scripts send, so
// a change here has to be made there too.
constexpr std::string_view DOMAIN_NAME = "example.test";
// The stream element is left open on purpose: in XMPP the stanzas are its children, and its end
// tag closes the whole stream.
constexpr std::string_view SERVER_HEADER =
    "<?xml version='1.0'?><stream:stream from='example.test' id='s1' version='1.0' xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams'>";
// Offered before authentication. SCRAM-SHA-1 stands first, yet serve_login accepts just the PLAIN
// credentials, so the client has to pick the mechanism rather than take the first one.
constexpr std::string_view SASL_FEATURES =
    "<stream:features><mechanisms xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><mechanism>SCRAM-SHA-1</mechanism>"
    "<mechanism>PLAIN</mechanism></mechanisms><register xmlns='http://jabber.org/features/iq-register'/>"
    "</stream:features>";
// Offered on the second stream, after authentication. serve_login cuts the sm element out by its
// exact spelling, so the two texts must stay identical.
constexpr std::string_view BOUND_FEATURES =
    "<stream:features><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'/>"
    "<session xmlns='urn:ietf:params:xml:ns:xmpp-session'/><sm xmlns='urn:xmpp:sm:3'/></stream:features>";
// The end of the client's stream header.
constexpr std::string_view CLIENT_HEADER_END = "xml:lang='en'>";

// The server's side of one connection, as a test scripts it.
class Peer {
 public:
  explicit Peer(tcp::socket socket) : socket_(std::move(socket)) {}

  // Reads until the client has sent `text`; returns what it sent since the last expect.
  asio::awaitable<std::optional<std::string>> expect(std::string_view text) {
    for (;;) {
      // The search restarts at consumed_ over all that has arrived, not just the latest read, so a
      // text split between two reads is still found. With "<a/><b/>" received, expecting "<a/>"
      // returns it and sets consumed_ to 4; expecting "<b/>" then succeeds without touching the
      // socket.
      if (auto at = received_.find(text, consumed_); at != std::string::npos) {
        // The slice runs from the previous match through the end of this one, so it also holds
        // whatever the client sent in between. Tests rely on that to search one returned string
        // for details.
        std::string sent = received_.substr(consumed_, at + text.size() - consumed_);
        consumed_ = at + text.size();
        co_return sent;
      }
      char buffer[4096];
      // The limit is created anew for each read, so it bounds a silence of the client and not the
      // whole wait for the text.
      asio::steady_timer limit(socket_.get_executor(), 5s);
      limit.async_wait([this](boost::system::error_code ec) {
        // Cancelling the timer after a read runs this handler with an error set, which leaves the
        // socket alone. On real expiry the pending read is aborted and expect returns nullopt,
        // just as it does when the client hangs up.
        if (!ec) socket_.cancel();
      });
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), use_tuple);
      limit.cancel();
      if (ec) co_return std::nullopt;
      received_.append(buffer, n);
    }
  }

  asio::awaitable<void> say(std::string_view text) {
    // The buffer refers to the caller's characters without copying them. Temporary strings passed
    // in are fine as long as the call is awaited in the same expression, since they live until it
    // ends. The write's result is dropped, so a client that has already gone does not throw out of
    // the script.
    co_await asio::async_write(socket_, asio::buffer(text.data(), text.size()), use_tuple);
  }
  // Each piece in a write of its own, the client given a turn in between.
  asio::awaitable<void> say_in_pieces(std::string_view text, std::size_t pieces) {
    // Rounds up, so there are at most `pieces` writes and the last may be shorter: 11 characters
    // in 5 pieces give a size of 3 and writes of 3, 3, 3 and 2. `pieces` must not be zero.
    std::size_t size = (text.size() + pieces - 1) / pieces;
    for (std::size_t at = 0; at < text.size(); at += size) {
      co_await say(text.substr(at, size));
      // Posting to the shared io_context puts this coroutine behind the handlers already queued,
      // which gives the client's coroutine a chance to read the piece before the next one is
      // written.
      co_await asio::post(socket_.get_executor(), asio::use_awaitable);
    }
  }
  void close() {
    boost::system::error_code ignored;
    socket_.close(ignored);
  }

 private:
  tcp::socket socket_;
  // Grows for the life of the connection and is not trimmed, which keeps consumed_ valid as an
  // offset into it.
  std::string received_;
  // Offset just past the last match; the text before it has already been returned by expect.
  std::size_t consumed_ = 0;
};

// Takes the first single-quoted id in the text, so the slice passed in should hold no earlier
// stanza with an id of its own. Without a match the result is empty, and a reply built from it
// carries an empty id.
std::string id_of(const std::string& sent) {
  std::smatch match;
  return std::regex_search(sent, match, std::regex("id='([^']*)'")) ? match[1].str() : std::string();
}

using Script = std::function<asio::awaitable<void>(Peer&)>;

// One io_context; the scripted server takes one connection, the client runs `client`.
class XmppLoadTest : public ::testing::Test {
 protected:
  // The default limit stays below the 5 s a Peer waits for a read, so a stuck exchange tends to
  // surface as the client's own failure value first.
  SessionOptions options(std::chrono::milliseconds step_limit = 2s) const {
    return SessionOptions{std::string(DOMAIN_NAME), step_limit, {}};
  }

  // Runs both sides to the client's result on the calling thread. The coroutine lambdas keep their
  // captures in the two std::function parameters, and the spawned coroutines refer to locals of
  // this call, so both sides are meant to finish before it returns.
  template <class T>
  T run(Script script, std::function<asio::awaitable<T>()> client) {
    // A previous run may have left the context stopped for want of work, and it would then refuse
    // to run handlers. Tests that loop over cases call run several times on the one fixture.
    ioc_.restart();
    // Port 0 lets the system choose a free port. The acceptor is listening as soon as it is built,
    // so the client may connect before the accept coroutine has had its first turn.
    tcp::acceptor acceptor(ioc_, {asio::ip::make_address_v4("127.0.0.1"), 0});
    // Must be set before the client starts: the client lambdas capture the fixture and read
    // endpoint_ when they run, not when they are written.
    endpoint_ = acceptor.local_endpoint();
    bool script_done = false;
    asio::co_spawn(
        ioc_,
        [&]() -> asio::awaitable<void> {
          auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
          if (ec) co_return;
          // Without this the small writes of say_in_pieces could be merged on the way and reach
          // the client as fewer reads.
          socket.set_option(tcp::no_delay(true), ec);
          Peer peer(std::move(socket));
          co_await script(peer);
          // Set when the script returns, even if it gave up early with co_return. It says nothing
          // about what was exchanged, so tests record that in variables of their own.
          script_done = true;
          // Keeps the connection until the client is done, unless the script closed it.
          asio::steady_timer hold(ioc_, 10s);
          hold_ = &hold;
          co_await hold.async_wait(use_tuple);
          hold_ = nullptr;
        },
        asio::detached);
    std::optional<T> out;
    asio::co_spawn(ioc_, [&]() -> asio::awaitable<void> { out.emplace(co_await client()); }, asio::detached);
    // Runs one handler at a time so that the loop ends as soon as the client has its result,
    // without waiting out the 10 s hold. run_one returns 0 when no work is left.
    while (!out && ioc_.run_one() > 0) {
    }
    // Wakes the server from its hold; the poll after it then runs the ready handlers without
    // blocking, which lets that coroutine end and its socket close while the acceptor still
    // exists.
    if (hold_ != nullptr) hold_->cancel();
    ioc_.poll();
    EXPECT_TRUE(script_done) << "the scripted server did not finish its script";
    return std::move(*out);
  }

  // Serves a login of alice/secret up to initial presence; `sm` offers and enables stream management.
  static asio::awaitable<bool> serve_login(Peer& peer, bool sm) {
    // The client sends this text twice, once per stream. Since expect moves past each match, the
    // first header cannot satisfy the second wait below.
    if (!co_await peer.expect(CLIENT_HEADER_END)) co_return false;
    // Header and features split inside tags, to arrive in several reads.
    std::string opening = std::string(SERVER_HEADER) + std::string(SASL_FEATURES);
    co_await peer.say_in_pieces(opening, 5);
    auto auth = co_await peer.expect("</auth>");
    // PLAIN carries NUL, user, NUL, password. The length is given because a C string would end at
    // the first NUL: 1 + 5 + 1 + 6 = 13 bytes.
    if (!auth || auth->find(base64(std::string("\0alice\0secret", 13))) == std::string::npos) co_return false;
    co_await peer.say("<success xmlns='urn:ietf:params:xml:ns:xmpp-sasl'/>");
    // SASL success discards the first stream, so the client has to send a fresh header before the
    // server may offer the next features.
    if (!co_await peer.expect(CLIENT_HEADER_END)) co_return false;
    std::string features(BOUND_FEATURES);
    // Leaves the bind and session features in place and removes just the offer of stream
    // management, so a client that asks for it finds it missing.
    if (!sm) features.erase(features.find("<sm "), std::string_view("<sm xmlns='urn:xmpp:sm:3'/>").size());
    co_await peer.say(std::string(SERVER_HEADER) + features);
    auto bind = co_await peer.expect("</iq>");
    if (!bind || bind->find("<resource>desk</resource>") == std::string::npos) co_return false;
    // The reply repeats the request's id, which is how an XMPP client pairs a result with its
    // query. The address given here is the one the login test expects from jid().
    auto session = std::string("<iq type='result' id='") + id_of(*bind) +
                   "'><bind xmlns='urn:ietf:params:xml:ns:xmpp-bind'><jid>alice@example.test/desk</jid></bind></iq>";
    co_await peer.say(session);
    auto establish = co_await peer.expect("</iq>");
    if (!establish || establish->find("xmpp-session") == std::string::npos) co_return false;
    // The session's result and an unrelated stanza in one write.
    co_await peer.say("<message from='x@example.test' type='headline'><body>hi</body></message><iq type='result' id='" +
                      id_of(*establish) + "'/>");
    if (sm) {
      if (!co_await peer.expect("<enable xmlns='urn:xmpp:sm:3'/>")) co_return false;
      co_await peer.say("<enabled xmlns='urn:xmpp:sm:3'/>");
    }
    // Presence closes the login. True means each step above matched; a false return leaves the
    // client without further answers, and its step limit ends the wait.
    co_return (co_await peer.expect("<presence/>")).has_value();
  }

  // The user, password and resource are checked literally in serve_login, so they have to change
  // together.
  static LoginSteps alice(bool sm) { return LoginSteps{"alice", "secret", "desk", sm, true}; }

  asio::io_context ioc_;
  tcp::endpoint endpoint_;
  // Points at a timer in the server coroutine's frame, and is set just while that coroutine waits
  // on it, so that run can end the wait early.
  asio::steady_timer* hold_ = nullptr;
};

TEST_F(XmppLoadTest, LogsInThroughSaslBindSessionAndStreamManagement) {
  bool served = false;
  XmppSession session(ioc_.get_executor(), options());
  auto steps = alice(true);
  // The outcome is kept apart because run merely checks that the script returned, which it also
  // does after a failed serve_login.
  auto done = run<Status>([&](Peer& peer) -> asio::awaitable<void> { served = co_await serve_login(peer, true); },
                          [&]() -> asio::awaitable<Status> { co_return co_await session.log_in(endpoint_, steps); });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(served);
  EXPECT_EQ(session.jid(), "alice@example.test/desk");
  EXPECT_TRUE(session.stream_management());
}

TEST_F(XmppLoadTest, RefusedSaslIsAnUnauthorizedFailure) {
  XmppSession session(ioc_.get_executor(), options());
  auto steps = alice(false);
  auto done = run<Status>(
      [](Peer& peer) -> asio::awaitable<void> {
        co_await peer.expect(CLIENT_HEADER_END);
        co_await peer.say(std::string(SERVER_HEADER) + std::string(SASL_FEATURES));
        co_await peer.expect("</auth>");
        co_await peer.say(
            "<failure xmlns='urn:ietf:params:xml:ns:xmpp-sasl'><not-authorized/><text>bad password</text></failure>");
      },
      [&]() -> asio::awaitable<Status> { co_return co_await session.log_in(endpoint_, steps); });
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().fault, Fault::Unauthorized);
  // The failure text joins the SASL condition with the server's own explanation in brackets, so a
  // load report shows both.
  EXPECT_NE(done.error().message.find("not-authorized (bad password)"), std::string::npos) << done.error().message;
}

// A message each way, the server's <r/> answered with what was received, and the
// client's acknowledgement awaited until the server counts everything it sent.
TEST_F(XmppLoadTest, MessagesTravelBothWaysAndStreamManagementAcknowledges) {
  std::optional<std::string> sent_message, answered_request, acknowledgement_request;
  XmppSession session(ioc_.get_executor(), options());
  auto steps = alice(true);
  auto done = run<Result<std::string>>(
      [&](Peer& peer) -> asio::awaitable<void> {
        if (!co_await serve_login(peer, true)) co_return;
        // Matched after the login's presence, so the slice starts with what the client sent next.
        sent_message = co_await peer.expect("</message>");
        // Message and request share one write, so the request can already be in the client's
        // buffer when next_stanza hands over the message.
        co_await peer.say("<message from='bob@example.test/a' type='chat'><body>pong &amp; more</body></message>"
                          "<r xmlns='urn:xmpp:sm:3'/>");
        // The client asks first, then meets the server's request while it waits.
        acknowledgement_request = co_await peer.expect("<r xmlns='urn:xmpp:sm:3'/>");
        // The next empty element the client closes is its answer. Its count is 1 because the
        // message above is the one stanza sent since enabling; the enabled and r elements are not
        // stanzas and do not count.
        answered_request = co_await peer.expect("/>");
        // Presence and message were sent after enabling: only h=2 covers both.
        co_await peer.say("<a xmlns='urn:xmpp:sm:3' h='1'/>");
        co_await peer.say("<a xmlns='urn:xmpp:sm:3' h='2'/>");
      },
      [&]() -> asio::awaitable<Result<std::string>> {
        if (auto in = co_await session.log_in(endpoint_, steps); !in) co_return in.error();
        // The angle brackets check escaping on the way out: the server must see "ping &lt;1&gt;",
        // just as the reply's "&amp;" must come back as a plain ampersand.
        std::string message = message_xml("bob@example.test", "chat", "ping <1>");
        if (auto sent = co_await session.send(message); !sent) co_return sent.error();
        std::string body;
        for (;;) {
          auto stanza = co_await session.next_stanza();
          if (!stanza) co_return stanza.error();
          // The type check keeps the headline message sent during the login from being taken for
          // the reply.
          if (stanza->name == "message" && stanza->attribute_or_empty("type") == "chat") {
            body = stanza->child("body")->text;
            break;
          }
        }
        if (auto acked = co_await session.acknowledge(); !acked) co_return acked.error();
        co_return body;
      });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_EQ(*done, "pong & more");
  ASSERT_TRUE(sent_message);
  EXPECT_NE(sent_message->find("<message to='bob@example.test' type='chat'><body>ping &lt;1&gt;</body></message>"),
            std::string::npos);
  ASSERT_TRUE(answered_request);
  EXPECT_NE(answered_request->find("<a xmlns='urn:xmpp:sm:3' h='1'/>"), std::string::npos) << *answered_request;
  EXPECT_TRUE(acknowledgement_request);
}

TEST_F(XmppLoadTest, WithoutStreamManagementTheAcknowledgementIsAPing) {
  std::optional<std::string> ping;
  XmppSession session(ioc_.get_executor(), options());
  auto steps = alice(true);  // asked for, not offered
  auto done = run<Status>(
      [&](Peer& peer) -> asio::awaitable<void> {
        if (!co_await serve_login(peer, false)) co_return;
        // The slice begins after the login's presence, so the id taken from it is the ping's own.
        ping = co_await peer.expect("</iq>");
        if (ping) co_await peer.say("<iq type='result' from='example.test' id='" + id_of(*ping) + "'/>");
      },
      [&]() -> asio::awaitable<Status> {
        if (auto in = co_await session.log_in(endpoint_, steps); !in) co_return in;
        co_return co_await session.acknowledge();
      });
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_FALSE(session.stream_management());
  ASSERT_TRUE(ping);
  EXPECT_NE(ping->find("<ping xmlns='urn:xmpp:ping'/>"), std::string::npos) << *ping;
}

// Registration's answers: created, already there, refused.
TEST_F(XmppLoadTest, RegistrationTellsCreatedFromExisting) {
  struct Case {
    // Pasted straight after the id's value, so each text starts with the quote that closes it: id
    // 7 and the first case give "<iq id='7' type='result'/>".
    std::string answer_after_id;
    std::optional<bool> created;  // nullopt: a failure
  };
  const std::vector<Case> cases = {
      {"' type='result'/>", true},
      {"' type='error'><error type='cancel'><conflict xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>", false},
      {"' type='error'><error type='modify'><not-acceptable xmlns='urn:ietf:params:xml:ns:xmpp-stanzas'/></error></iq>",
       std::nullopt},
  };
  for (const auto& c : cases) {
    XmppSession session(ioc_.get_executor(), options());
    auto registered = run<Result<bool>>(
        [&](Peer& peer) -> asio::awaitable<void> {
          co_await peer.expect(CLIENT_HEADER_END);
          co_await peer.say(std::string(SERVER_HEADER) + std::string(SASL_FEATURES));
          auto request = co_await peer.expect("</iq>");
          // The password "pw &" must arrive escaped. On any other request the script sends
          // nothing, and the client is left to its step limit.
          if (request && request->find("<username>carol</username><password>pw &amp;</password>") != std::string::npos) {
            co_await peer.say("<iq id='" + id_of(*request) + c.answer_after_id);
          }
        },
        [&]() -> asio::awaitable<Result<bool>> {
          // Registration comes before authentication, so the test opens the stream by itself
          // rather than through log_in.
          if (auto c1 = co_await session.connect(endpoint_); !c1) co_return c1.error();
          if (auto opened = co_await session.open_stream(); !opened) co_return opened.error();
          std::string user = "carol", password = "pw &";
          co_return co_await session.register_account(user, password);
        });
    // A conflict counts as success with the value false, since the account is there to be used;
    // just the third case is a failure, and it has no value to compare.
    ASSERT_EQ(registered.ok(), c.created.has_value()) << c.answer_after_id;
    if (c.created) {
      EXPECT_EQ(*registered, *c.created);
    }
  }
}

// Whatever the server sends, the client ends with a failure value naming it.
TEST_F(XmppLoadTest, HostileServersGiveFailureValues) {
  std::string deep;
  // Forty open tags take 120 bytes, well under the 1024 set below, so the depth limit of 32 is
  // what stops them.
  for (int i = 0; i < 40; ++i) deep += "<a>";
  struct Case {
    std::string name;
    std::string bytes;  // after the client's stream header
    bool close_after = false;
    std::string expected;  // in the failure's text
  };
  const std::string header(SERVER_HEADER);
  // The entity case would grow tenfold per level: a is 10 characters, b 100, c 1000, d 10000, so
  // three d make 30000. Its expected text shows that the declaration itself is refused. The
  // unfinished tag shows that the size limit also covers bytes that do not yet form an element.
  const std::vector<Case> cases = {
      {"mismatched tags", header + "<stream:features><a></b></stream:features>", false, "malformed XML"},
      {"invalid UTF-8", header + "<stream:features>\xff\xfe</stream:features>", false, "malformed XML"},
      {"undefined entity", header + "<stream:features>&lol;</stream:features>", false, "malformed XML"},
      {"entity expansion",
       "<?xml version='1.0'?><!DOCTYPE s [<!ENTITY a 'aaaaaaaaaa'><!ENTITY b '&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;'>"
       "<!ENTITY c '&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;'><!ENTITY d '&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;'>]>"
       "<stream:stream xmlns:stream='http://etherx.jabber.org/streams'><stream:features>&d;&d;&d;</stream:features>",
       false, "document type"},
      {"comment", header + "<!-- hello --><stream:features/>", false, "comment"},
      {"processing instruction", header + "<?php x?><stream:features/>", false, "processing instruction"},
      {"oversized stanza", header + "<stream:features>" + std::string(4096, 'x') + "</stream:features>", false,
       "larger than 1024"},
      {"oversized unfinished tag", header + "<stream:features a='" + std::string(4096, 'x'), false, "larger than 1024"},
      {"deep nesting", header + "<stream:features>" + deep, false, "deeper than 32"},
      {"closed mid-stanza", header + "<stream:features><mechanisms", true, "closed the connection"},
      {"stream error",
       header + "<stream:error><host-unknown xmlns='urn:ietf:params:xml:ns:xmpp-streams'/></stream:error>", false,
       "stream error: host-unknown"},
      {"stream closed", header + "</stream:stream>", false, "closed the stream"},
      {"no stream", "<message/>", false, "did not open a stream"},
      {"silence", header, false, "no answer within 40 ms"},
      {"nothing at all", "", false, "no answer within 40 ms"},
  };
  for (const auto& c : cases) {
    // Short enough that the two silent cases end quickly. Both this limit and the 1024 bytes below
    // appear in the expected texts and must match them.
    SessionOptions small = options(40ms);
    small.limits.max_stanza_bytes = 1024;
    XmppSession session(ioc_.get_executor(), small);
    auto outcome = run<std::pair<Status, Status>>(
        [&](Peer& peer) -> asio::awaitable<void> {
          co_await peer.expect(CLIENT_HEADER_END);
          if (!c.bytes.empty()) co_await peer.say(c.bytes);
          // Without a close the connection stays open, so the failure has to come from the bytes
          // themselves or from the step limit.
          if (c.close_after) peer.close();
        },
        [&]() -> asio::awaitable<std::pair<Status, Status>> {
          // A failed connect fills both halves, so the message check reports it instead of leaving
          // an empty second status.
          if (auto connected = co_await session.connect(endpoint_); !connected) co_return std::pair{connected, connected};
          auto opened = co_await session.open_stream();
          // A failed session stays failed.
          auto again = co_await session.next_stanza();
          // A stanza read after the failure would become a successful status here and trip the
          // second expectation.
          co_return std::pair{opened, again ? Status{} : Status{again.error()}};
        });
    ASSERT_FALSE(outcome.first) << c.name;
    EXPECT_NE(outcome.first.error().message.find(c.expected), std::string::npos)
        << c.name << ": " << outcome.first.error().message;
    EXPECT_FALSE(outcome.second) << c.name;
  }
}

// The room's creator asks for what the owner form offers, and only that.
TEST_F(XmppLoadTest, CreatorConfiguresTheRoomFromItsForm) {
  std::optional<std::string> join, submit;
  XmppSession session(ioc_.get_executor(), options());
  auto steps = alice(false);
  const std::string room = "bench@conference.example.test";
  auto done = run<Result<std::string>>(
      [&](Peer& peer) -> asio::awaitable<void> {
        if (!co_await serve_login(peer, false)) co_return;
        // The login's empty presence has no end tag, so this matches the join and nothing earlier.
        join = co_await peer.expect("</presence>");
        // Another occupant's presence and the room's subject first, then the joiner's own.
        co_await peer.say(
            "<presence from='bench@conference.example.test/zed'><x xmlns='http://jabber.org/protocol/muc#user'>"
            "<item role='participant'/></x></presence>"
            "<presence from='bench@conference.example.test/alice'><x xmlns='http://jabber.org/protocol/muc#user'>"
            "<item affiliation='owner' role='moderator'/><status code='110'/><status code='201'/></x></presence>"
            "<message from='bench@conference.example.test' type='groupchat'><subject/></message>");
        // The form is sent after the client asks for it, which it does once its own presence,
        // marked by status 110, has told it that the room is new (201).
        auto get = co_await peer.expect("</iq>");
        if (!get) co_return;
        co_await peer.say(
            "<iq type='result' from='bench@conference.example.test' id='" + id_of(*get) +
            "'><query xmlns='http://jabber.org/protocol/muc#owner'><x xmlns='jabber:x:data' type='form'>"
            "<field var='FORM_TYPE' type='hidden'><value>http://jabber.org/protocol/muc#roomconfig</value></field>"
            "<field var='muc#roomconfig_maxusers' type='list-single'><value>200</value>"
            "<option><value>200</value></option><option><value>1000</value></option>"
            "<option><value>5000</value></option><option><value>none</value></option></field>"
            "<field var='muc#roomconfig_presencebroadcast' type='list-multi'><value>moderator</value>"
            "<value>participant</value></field>"
            "<field var='mam' type='boolean'><value>0</value></field></x></query></iq>");
        submit = co_await peer.expect("</iq>");
        if (submit) co_await peer.say("<iq type='result' id='" + id_of(*submit) + "'/>");
      },
      [&]() -> asio::awaitable<Result<std::string>> {
        if (auto in = co_await session.log_in(endpoint_, steps); !in) co_return in.error();
        std::string nick = "alice";
        auto created = co_await session.join_room(room, nick);
        if (!created) co_return created.error();
        // Status 201 in the joiner's presence makes this true; an existing room would have no
        // owner form to fill in here.
        if (!*created) co_return fail(Fault::Invalid, "not created");
        // The form offers 200, 1000, 5000 and none. For 1010 occupants 200 and 1000 are too small,
        // so the submitted value is expected to be 5000.
        RoomSettings settings{1010, true, true};
        co_return co_await session.configure_room(room, settings);
      });
  ASSERT_TRUE(done) << done.error().message;
  ASSERT_TRUE(join);
  EXPECT_NE(join->find("<presence to='bench@conference.example.test/alice'><x xmlns='http://jabber.org/protocol/muc'>"
                       "<history maxstanzas='0'/></x></presence>"),
            std::string::npos)
      << *join;
  ASSERT_TRUE(submit);
  EXPECT_NE(submit->find("<x xmlns='jabber:x:data' type='submit'>"), std::string::npos) << *submit;
  EXPECT_NE(submit->find("<field var='muc#roomconfig_maxusers'><value>5000</value></field>"), std::string::npos)
      << *submit;
  // The closing field tag right after the first value matters: it shows that the participant
  // value, preset in the form, has been dropped.
  EXPECT_NE(submit->find("<field var='muc#roomconfig_presencebroadcast'><value>moderator</value></field>"),
            std::string::npos)
      << *submit;
  EXPECT_NE(submit->find("<field var='mam'><value>1</value></field>"), std::string::npos) << *submit;
  // The form offers archiving under the name mam alone, so a field it did not list must not be
  // sent.
  EXPECT_EQ(submit->find("enablearchiving"), std::string::npos) << *submit;
}

// The reader alone: byte by byte it reads what it reads whole, and no input crashes it.
TEST(XmlStreamReaderTest, ByteByByteReadsTheSameAsWhole) {
  const std::string stream = std::string(SERVER_HEADER) + std::string(BOUND_FEATURES) +
                             "<message to='a@b' type='chat'><body>x &amp; y &#x263A;</body><thread>t</thread></message>"
                             "  <iq type='result' id='1'/></stream:stream>";
  // Feeds the stream in chunks of `step` bytes and drains the events after each one, since a
  // single chunk may complete several. Events become strings so that two runs can be compared
  // directly.
  auto events_of = [&](std::size_t step) {
    XmlStreamReader reader;
    std::vector<std::string> out;
    for (std::size_t at = 0; at < stream.size(); at += step) {
      EXPECT_TRUE(reader.feed(std::string_view(stream).substr(at, step)));
      while (auto event = reader.next()) {
        switch (event->kind) {
          case XmlEvent::Kind::StreamOpened: out.push_back("opened " + event->element.name); break;
          case XmlEvent::Kind::Stanza: out.push_back(to_xml(event->element)); break;
          case XmlEvent::Kind::StreamClosed: out.push_back("closed"); break;
        }
      }
    }
    return out;
  };
  auto whole = events_of(stream.size());
  // Stream header, features, message, iq and stream end make five; the spaces between the message
  // and the iq must not produce an event.
  ASSERT_EQ(whole.size(), 5U);
  EXPECT_EQ(whole[0], "opened stream:stream");
  // Character references are decoded and written back as UTF-8, so &#x263A; returns as three
  // bytes, while the ampersand is escaped again.
  EXPECT_EQ(whole[2], "<message to='a@b' type='chat'><body>x &amp; y \xE2\x98\xBA</body><thread>t</thread></message>");
  EXPECT_EQ(whole[4], "closed");
  // One byte at a time puts a boundary inside each tag, entity and attribute; chunks of 7 mix
  // boundaries inside tokens with ones between them.
  EXPECT_EQ(events_of(1), whole);
  EXPECT_EQ(events_of(7), whole);
}

TEST(XmlStreamReaderTest, ArbitraryBytesEndInAValue) {
  const std::vector<std::string> pieces = {"<", ">", "/", "a", " x='", "'", "&", "&amp;", ";", "<!", "<?", "]]>",
                                           "<![CDATA[", "\xff", "\xc3", "\0", "stream:stream", "</", "=", "\""};
  // A fixed seed gives the same inputs on each run, so a failing round can be repeated.
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    // Small limits let inputs of at most 59 pieces run into them as well as into syntax errors.
    XmlStreamReader reader(XmlLimits{256, 4});
    std::string input = std::string(SERVER_HEADER);
    int length = static_cast<int>(random() % 60);
    for (int i = 0; i < length; ++i) input += pieces[random() % pieces.size()];
    (void)reader.feed(input);
    // Draining must come to an end whatever was fed. The extra input afterwards checks that a
    // reader which has already failed or closed can still be called.
    while (reader.next()) {
    }
    (void)reader.feed("<more/>");
  }
  // Getting here is the result: a crash, an escaping exception or an endless loop would have
  // stopped the test earlier.
  SUCCEED();
}

}  // namespace
}  // namespace kc::bench::xmpp
