// The realtime channel and the token pair it shares with the API client: each
// attempt takes the newest access token, an upgrade refused with 401 leads to
// one renewal and an attempt at once, a refused renewal ends the task. And,
// against a server that rotates refresh tokens, the API client and the channel
// meeting an expired token at the same moment renew the pair only once.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "support/test_server.hpp"
#include "support/ws_peer.hpp"
#include "ws/realtime_channel.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = RealtimeReport::Kind;
using test::WsPeer;

// The reports of one channel, in order, with a wait for a condition on them.
class Reports {
 public:
  std::function<void(const RealtimeReport&)> observer() {
    return [this](const RealtimeReport& report) {
      std::lock_guard lock(mutex_);  // notified under the lock: see realtime_channel_test.cpp
      reports_.push_back(report);
      changed_.notify_all();
    };
  }

  bool wait_for(Kind kind, std::size_t count = 1, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_locked(kind) >= count; });
  }

  std::size_t count(Kind kind) {
    std::lock_guard lock(mutex_);
    return count_locked(kind);
  }

  std::vector<RealtimeReport> all() {
    std::lock_guard lock(mutex_);
    return reports_;
  }

 private:
  std::size_t count_locked(Kind kind) const {
    return static_cast<std::size_t>(
        std::count_if(reports_.begin(), reports_.end(), [&](const RealtimeReport& r) { return r.kind == kind; }));
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<RealtimeReport> reports_;
};

// How the test's token pair answers one renewal.
enum class Renewal {
  Renewed,   // a new access token: "T2", then "T3", ...
  Refused,   // the server refused the refresh token
  NoAnswer,  // the server did not answer
  Held,      // waits until release(), then renews
};

// The client's token pair as the channel sees it, with renewals answered as
// scripted (Renewed once the script is used up) and recorded.
class ScriptedTokens final : public net::TokenSource {
 public:
  explicit ScriptedTokens(std::vector<Renewal> script) : script_(script.begin(), script.end()) {}

  std::string access_token() const override {
    std::lock_guard lock(mutex_);
    return access_;
  }

  // As a renewal by an API request would leave it.
  void set(std::string access) {
    std::lock_guard lock(mutex_);
    access_ = std::move(access);
  }

  asio::awaitable<Status> renew(std::string rejected) override {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    Renewal outcome = Renewal::Renewed;
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lock(mutex_);
      rejected_.push_back(rejected);
      if (!script_.empty()) {
        outcome = script_.front();
        script_.pop_front();
      }
      if (outcome == Renewal::Held) {
        hold = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
        held_ = hold;
      }
      changed_.notify_all();
    }
    // release() cancels through the executor, so not before this wait has begun.
    if (hold) co_await hold->async_wait(asio::as_tuple(asio::use_awaitable));
    switch (outcome) {
      case Renewal::Refused:
        co_return ApiError::unauthorized();
      case Renewal::NoAnswer:
        co_return ApiError::network("connection refused");
      case Renewal::Renewed:
      case Renewal::Held:
        break;
    }
    std::lock_guard lock(mutex_);
    access_ = "T" + std::to_string(++renewed_ + 1);
    co_return Status{};
  }

  // The tokens each renewal was asked for, in order.
  std::vector<std::string> rejected() const {
    std::lock_guard lock(mutex_);
    return rejected_;
  }

  bool wait_for_renewals(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return rejected_.size() >= count; });
  }

  // Lets a held renewal finish.
  void release() {
    std::shared_ptr<asio::steady_timer> hold;
    {
      std::lock_guard lock(mutex_);
      hold = held_;
    }
    if (hold) asio::post(hold->get_executor(), [hold] { hold->cancel(); });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Renewal> script_;
  std::string access_ = "T1";
  int renewed_ = 0;
  std::vector<std::string> rejected_;
  std::shared_ptr<asio::steady_timer> held_;
};

// A peer that accepts only the tokens in `good` and refuses the rest with 401.
class TokenRenewalTest : public testing::Test {
 protected:
  static constexpr auto kInitialDelay = 20ms;

  TokenRenewalTest() {
    peer.set_token_check([this](const std::string& token) {
      std::lock_guard lock(good_mutex);
      return good.count(token) > 0;
    });
  }

  ~TokenRenewalTest() override {
    channel.reset();
    pool.join();
  }

  void accept_only(std::set<std::string> tokens) {
    std::lock_guard lock(good_mutex);
    good = std::move(tokens);
  }

  void start(std::shared_ptr<ScriptedTokens> source) {
    RealtimeOptions options;
    options.reconnect_initial_delay = kInitialDelay;
    options.reconnect_max_delay = 8 * kInitialDelay;
    options.observer = reports.observer();
    channel = RealtimeChannel::create(pool.get_executor(), std::move(options)).channel;
    channel->start(peer.server_url(), std::move(source));
  }

  std::vector<std::string> handshake_tokens() const {
    std::vector<std::string> tokens;
    for (const test::WsHandshake& h : peer.handshakes()) tokens.push_back(h.access_token().value_or("?"));
    return tokens;
  }

  std::mutex good_mutex;
  std::set<std::string> good;  // guarded by good_mutex
  Reports reports;             // outlives the channel, whose tasks report into it
  asio::thread_pool pool{2};
  WsPeer peer;
  std::shared_ptr<RealtimeChannel> channel;
};

struct RefusalCase {
  const char* name;
  friend void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }
  std::vector<Renewal> renewals;
  std::set<std::string> good;               // the tokens the server accepts
  std::vector<std::string> handshakes;      // the token of each attempt, in order
  std::vector<std::string> rejected;        // the token each renewal was asked about
  std::size_t back_offs;                    // waits before the session (or the end)
  bool session;                             // else the task ends: renewal refused
};

class UpgradeRefusedTest : public TokenRenewalTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(UpgradeRefusedTest, OneRenewalThenAnAttemptAtOnce) {
  const RefusalCase& c = GetParam();
  accept_only(c.good);
  auto tokens = std::make_shared<ScriptedTokens>(c.renewals);
  start(tokens);

  if (c.session) {
    ASSERT_TRUE(peer.wait_for_sessions(1));
    ASSERT_TRUE(reports.wait_for(Kind::SessionStarted));
  } else {
    ASSERT_TRUE(reports.wait_for(Kind::TaskEnded));
    const std::vector<RealtimeReport> all = reports.all();
    EXPECT_EQ(all.back().kind, Kind::TaskEnded);
    EXPECT_EQ(all.back().error, RealtimeError::renewal_refused);
    EXPECT_EQ(peer.sessions(), 0u);
  }
  EXPECT_EQ(handshake_tokens(), c.handshakes);
  EXPECT_EQ(tokens->rejected(), c.rejected);
  EXPECT_EQ(reports.count(Kind::BackOff), c.back_offs);
  for (const RealtimeReport& report : reports.all()) {
    if (report.kind == Kind::AttemptFailed) {
      EXPECT_EQ(report.error, RealtimeError::unauthorized);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, UpgradeRefusedTest,
    testing::Values(
        RefusalCase{"RenewedTokenIsUsedWithoutWaiting", {Renewal::Renewed}, {"T2"}, {"T1", "T2"}, {"T1"}, 0, true},
        RefusalCase{"RefusedRenewalEndsTheTask", {Renewal::Refused}, {}, {"T1"}, {"T1"}, 0, false},
        RefusalCase{"UnansweredRenewalWaitsAndAsksAgain",
                    {Renewal::NoAnswer, Renewal::Renewed}, {"T2"}, {"T1", "T1", "T2"}, {"T1", "T1"}, 1, true},
        // A server that refuses the renewed token too is not asked again before a wait.
        RefusalCase{"TokenRefusedRightAfterARenewalWaitsFirst",
                    {Renewal::Renewed, Renewal::Renewed}, {"T3"}, {"T1", "T2", "T2", "T3"}, {"T1", "T2"}, 1, true},
        RefusalCase{"RefusalAfterAWaitEndsTheTask",
                    {Renewal::NoAnswer, Renewal::Refused}, {}, {"T1", "T1"}, {"T1", "T1"}, 1, false}),
    [](const testing::TestParamInfo<RefusalCase>& case_info) { return std::string(case_info.param.name); });

// A pair renewed elsewhere (by an API request) reaches the next attempt, with no
// renewal of the channel's own.
TEST_F(TokenRenewalTest, EveryReconnectionTakesTheNewestToken) {
  accept_only({"T1", "A2", "A3"});
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<Renewal>{});
  start(tokens);
  ASSERT_TRUE(peer.wait_for_sessions(1));
  for (const char* renewed : {"A2", "A3"}) {
    tokens->set(renewed);
    const std::size_t next = peer.sessions();
    ASSERT_TRUE(peer.drop());
    ASSERT_TRUE(peer.wait_for_sessions(next + 1));
  }
  EXPECT_EQ(handshake_tokens(), (std::vector<std::string>{"T1", "A2", "A3"}));
  EXPECT_TRUE(tokens->rejected().empty());
}

// The renewal is not cut short (the server may have rotated the pair already),
// but once it is over the stopped task makes no attempt with the new token.
TEST_F(TokenRenewalTest, AStopDuringARenewalEndsTheTaskOnceTheRenewalIsOver) {
  accept_only({"T2"});
  auto tokens = std::make_shared<ScriptedTokens>(std::vector<Renewal>{Renewal::Held});
  start(tokens);
  ASSERT_TRUE(tokens->wait_for_renewals(1));
  channel->stop();
  tokens->release();
  ASSERT_TRUE(reports.wait_for(Kind::TaskEnded));
  EXPECT_EQ(reports.all().back().error, RealtimeError::stopped);
  EXPECT_EQ(tokens->access_token(), "T2");
  EXPECT_EQ(handshake_tokens(), std::vector<std::string>{"T1"});
}

// ---------------------------------------------------------------------------

// A messaging server reduced to what renewals need, rotating refresh tokens as
// the real one does: a refresh token is good for one exchange, and a second use
// of one ends the login, so that none of its tokens works any more. Access
// tokens stop working when the test says so. The refresh answer comes after a
// pause, so a second renewal started meanwhile would overlap it.
class RotatingServer {
 public:
  static constexpr auto kRefreshAnswerDelay = 20ms;

  RotatingServer() {
    http_.set_handler([this](const test::RecordedRequest& request) { return handle(request); });
    http_.set_upgrade_handler([this](asio::ip::tcp::socket socket, test::UpgradeRequest request) {
      peer_.accept_upgrade(std::move(socket), std::move(request));
    });
    peer_.set_token_check([this](const std::string& token) {
      std::lock_guard lock(mutex_);
      return !login_ended_ && access_.count(token) > 0;
    });
  }

  std::string url() const { return http_.url(); }
  WsPeer& peer() { return peer_; }

  std::pair<std::string, std::string> login() {
    std::lock_guard lock(mutex_);
    return issue();
  }

  void expire_access_tokens() {
    std::lock_guard lock(mutex_);
    access_.clear();
  }

  std::size_t refreshes() const {
    std::lock_guard lock(mutex_);
    return refreshes_;
  }

  bool login_ended() const {
    std::lock_guard lock(mutex_);
    return login_ended_;
  }

 private:
  std::pair<std::string, std::string> issue() {
    ++issued_;
    std::string access = "access-" + std::to_string(issued_);
    std::string refresh = "refresh-" + std::to_string(issued_);
    access_.insert(access);
    refresh_ = refresh;
    return {access, refresh};
  }

  test::Reply handle(const test::RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.method == "POST" && request.target == "/api/v1/auth/refresh") {
      ++refreshes_;
      const std::string presented = json_string_or_empty(Json::parse(request.body, nullptr, false), "refresh_token");
      if (login_ended_ || presented != refresh_) {
        login_ended_ = true;  // a spent (or unknown) refresh token: taken as theft
        return test::Reply::json(401, R"({"error":{"message":"refresh token reused"}})");
      }
      auto [access, refresh] = issue();
      test::Reply reply = test::Reply::json(
          200, Json{{"tokens", {{"access_token", access}, {"refresh_token", refresh}}}}.dump());
      reply.delay = kRefreshAnswerDelay;
      return reply;
    }
    const std::string bearer = request.header("Authorization");
    if (login_ended_ || !bearer.starts_with("Bearer ") || access_.count(bearer.substr(7)) == 0) {
      return test::Reply::json(401, R"({"error":{"message":"unauthorized"}})");
    }
    return test::Reply::json(200, R"({"id":"u1","username":"olga"})");
  }

  mutable std::mutex mutex_;
  std::set<std::string> access_;  // the access tokens that still work
  std::string refresh_;           // the one refresh token not yet spent
  int issued_ = 0;
  std::size_t refreshes_ = 0;
  bool login_ended_ = false;
  WsPeer peer_;
  test::TestServer http_;  // stopped before the peer it hands upgrades to
};

// `client.me()` on the screens' thread; its answer once it is there.
std::future<Result<Json>> me_on(asio::thread_pool& screens, ApiClient& client) {
  auto answer = std::make_shared<std::promise<Result<Json>>>();
  std::future<Result<Json>> future = answer->get_future();
  asio::co_spawn(
      screens, [&client, answer]() -> asio::awaitable<void> { answer->set_value(co_await client.me()); },
      asio::detached);
  return future;
}

// The API client's requests run on one thread, the channel on a pool, as in the
// program. In every round both meet the expired token together: the channel's
// session is cut as a request goes out, in either order. One renewal serves both.
TEST(SharedRenewalTest, ARequestAndAReconnectionMeetingAnExpiredTokenRenewThePairOnce) {
  constexpr std::size_t kRounds = 40;
  RotatingServer server;
  Reports reports;
  asio::thread_pool screens{1};
  asio::thread_pool workers{2};
  {
    ApiClient client(screens.get_executor(), server.url());
    auto [access, refresh] = server.login();
    client.set_tokens(access, refresh);
    std::atomic<std::size_t> told{0};
    client.on_tokens_renewed([&told](const std::string&, const std::string&) { ++told; });

    RealtimeOptions options;
    options.reconnect_initial_delay = 1ms;
    options.observer = reports.observer();
    std::shared_ptr<RealtimeChannel> channel =
        RealtimeChannel::create(workers.get_executor(), std::move(options)).channel;
    channel->start(server.url(), client.token_source());
    ASSERT_TRUE(server.peer().wait_for_sessions(1));

    for (std::size_t round = 0; round < kRounds; ++round) {
      SCOPED_TRACE("round " + std::to_string(round));
      server.expire_access_tokens();
      std::future<Result<Json>> me;
      if (round % 2 == 0) {
        ASSERT_TRUE(server.peer().drop());
        me = me_on(screens, client);
      } else {
        me = me_on(screens, client);
        ASSERT_TRUE(server.peer().drop());
      }
      Result<Json> answer = me.get();
      ASSERT_TRUE(answer.ok()) << answer.error().text();
      ASSERT_TRUE(server.peer().wait_for_sessions(round + 2)) << "the channel did not come back";
      ASSERT_FALSE(server.login_ended());
    }
    EXPECT_EQ(server.refreshes(), kRounds);
    EXPECT_EQ(told.load(), kRounds);
    // Every session after the first began on the first attempt with the renewed
    // token or on the one right after the refusal, never after a wait.
    EXPECT_EQ(reports.count(Kind::BackOff), kRounds) << "one per cut session, none for a refusal";
    const std::vector<test::WsHandshake> handshakes = server.peer().handshakes();
    EXPECT_EQ(handshakes.back().access_token(), client.access_token());
    channel.reset();
  }
  workers.join();
  screens.join();
}

}  // namespace
}  // namespace kc
