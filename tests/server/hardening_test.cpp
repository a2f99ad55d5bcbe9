// What an anonymous or hostile client can do, and what it must not: end the
// server, grow its memory, reach a route by a near-miss path, keep a user out,
// hold every connection, flood messages, read the log's terminal or outlive a
// login. The reader's faults are tried against the real executable.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "server/auth/tokens.hpp"
#include "server/core/log_text.hpp"
#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"
#include "support/test_tls.hpp"

namespace kc::server::test {
namespace {

// Sends the server broken, oversized and excessive traffic and checks that it refuses, stays up
// and goes on serving others. Where memory, file modes or exit codes matter, the server runs as a
// process of its own through start_server or run_server_command; elsewhere ServerFixture runs it
// with lowered limits and clocks that a test can move. RawConnection sends bytes that a proper
// HTTP client would not, and http_call makes the ordinary requests. Several tests go past a limit
// and then show that another user or address is still served.
constexpr std::string_view HEALTH = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";

// Writes the user into the folder directly and closes the store on return, so it is called before
// a server process starts there. A failed ASSERT leaves just this helper, and the calling test
// goes on.
void add_user(const std::filesystem::path& dir, const std::string& name) {
  auto store = open_data_dir(dir);
  ASSERT_TRUE(store);
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  ASSERT_TRUE((*store)->users().add_user(NewUser{name, name, "", *hasher.hash("password1")}));
}

// Opens a new connection each time, which shows that the server still accepts clients and not
// merely that an old connection lives.
bool healthy(std::uint16_t port) {
  RawConnection other(port);
  other.send(HEALTH);
  return other.read_until(HEALTH_END);
}

// The status of the first answer on `connection`, or 0.
unsigned status_of(const std::string& received) {
  // "HTTP/1.1 " takes 9 characters and the status 3, so fewer than 12 cannot hold a whole status.
  // "HTTP/1.1 400 Bad Request" gives 400.
  if (received.rfind("HTTP/1.1 ", 0) != 0 || received.size() < 12) return 0;
  return static_cast<unsigned>(std::stoi(received.substr(9, 3)));
}

// The mask drops the file type bits and keeps the permissions. A path that cannot be read gives 0,
// which matches no mode expected here.
unsigned mode_of(const std::filesystem::path& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

// The server's log lines, kept for a test to read.
struct CapturedLog {
  // Guards lines, as the server may log from its own thread while the test reads. A test takes it
  // before looking through them.
  std::mutex mutex;
  std::vector<std::string> lines;
  // The callback keeps a pointer to this object. So the CapturedLog has to be declared before the
  // server, which then ends first, and capture has to run before the settings are handed over.
  void capture(ServeSettings& settings) {
    settings.http.log = [this](std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    };
  }
};

// A chunked body whose trailer holds one field of 65,534 bytes: the parser threw
// from inside a read, and nothing caught it.
TEST(HostileRequestTest, AHugeTrailerIsRefusedAndTheServerGoesOnServing) {
  TempDir dir;
  auto server_process = start_server(dir.path());
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;
  RawConnection attacker(server.port());
  // The chunk of size 0 ends the body at once, so the long field after it is read as a trailer.
  attacker.send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX: " +
                std::string(65534, 'a') + "\r\n\r\n");
  // Waits for the close first, so that received() holds the whole answer when its status is read.
  EXPECT_TRUE(attacker.closed_within(10s));
  EXPECT_EQ(status_of(attacker.received()), 400u) << attacker.received().substr(0, 200);
  EXPECT_TRUE(healthy(server.port())) << server.log();
}

// A chunk extension without end grew the read buffer with it.
TEST(HostileRequestTest, AnEndlessChunkExtensionIsCutWithoutGrowingTheServer) {
  TempDir dir;
  auto server_process = start_server(dir.path());
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;
  // One request is answered before the measurement, so that memory taken on first use does not
  // count as growth.
  ASSERT_TRUE(healthy(server.port()));
  // A peak never goes down, so memory that was taken and given back in between still shows.
  const long before = peak_memory_kib(server);
  RawConnection attacker(server.port());
  // "2;" announces a chunk of two bytes and opens its extension. The line end that would close the
  // extension is never sent.
  attacker.send("POST /health HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2;");
  const std::string extension(1 << 20, 'e');
  // Up to 64 pieces of 1 MiB. The check with 0ms does not wait; it stops the sending as soon as
  // the server has hung up.
  for (int i = 0; i < 64 && !attacker.closed_within(0ms); ++i) attacker.send(extension);
  EXPECT_TRUE(attacker.closed_within(10s));
  EXPECT_EQ(status_of(attacker.received()), 400u) << attacker.received().substr(0, 200);
  // The bound is 8 MiB, an eighth of what is offered, so a buffer that grew with the input would
  // go well past it.
  EXPECT_LT(peak_memory_kib(server) - before, 8 * 1024) << "KiB grown while 64 MiB of extension came";
  EXPECT_TRUE(healthy(server.port()));
}

// "/api/v1Xauth/login" was a login, and its password check ran inside the
// shared write transaction.
TEST(HostileRequestTest, OnlyWholePathSegmentsReachARoute) {
  TempDir dir;
  add_user(dir.path(), "olga");
  auto server_process = start_server(dir.path());
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;
  // The name and password are right, so a path wrongly taken for the login route would show itself
  // with a 200.
  const std::string credentials = Json{{"username", "olga"}, {"password", "password1"}}.dump();
  for (const std::string path :
       {"/api/v1Xauth/login", "/api/v1auth/login", "/api/v1/auth/login/", "//api/v1/auth/login",
        "/api/v1/auth//login", "/api/v1/auth/loginX", "/api/v1/Auth/login", "/api/v1/auth/login/x"}) {
    EXPECT_EQ(http_call(server.port(), "POST", path, {}, credentials).status, 404u) << path;
  }
  // These carry no token, yet the answer is 404 and not 401: whether a route exists is settled
  // first.
  for (const std::string path : {"/healthz", "/health/", "/api/v1/chatsX", "/api/v1Xchats"}) {
    EXPECT_EQ(http_call(server.port(), "GET", path).status, 404u) << path;
  }
  // The query is not part of the path, so the login route is still found.
  EXPECT_EQ(http_call(server.port(), "POST", "/api/v1/auth/login?x=1", {}, credentials).status, 200u);
}

// Password checks wait in a bounded queue: past it, 503 at once, never a
// queue without end in front of the one hashing slot.
TEST(HostileRequestTest, PasswordChecksBeyondTheQueueAreAnswered503AtOnce) {
  ServeSettings settings = ServerFixture::fixture_settings();
  // Room for two waiting checks against eight clients at once, so some have to be turned away.
  settings.http.password_queue_limit = 2;
  ServerFixture server(settings);
  {
    // A real cost, so that checks overlap.
    PasswordHasher hasher(PasswordCost::interactive(), 1);
    // The user goes straight into the store with a hash of this cost, since checking a password
    // costs what its hash was made with.
    ASSERT_TRUE(server.store().users().add_user(NewUser{"olga", "", "", *hasher.hash("password1")}));
  }
  const std::string credentials = Json{{"username", "olga"}, {"password", "password1"}}.dump();
  std::vector<std::thread> clients;
  // Given its full size before any thread starts. Each thread then writes its own element and the
  // vector never moves, so no lock is needed.
  std::vector<HttpReply> replies(8);
  for (std::size_t i = 0; i < replies.size(); ++i) {
    // i is captured by value because the loop changes it while the threads run.
    clients.emplace_back([&, i] { replies[i] = http_call(server.port(), "POST", "/api/v1/auth/login", {}, credentials); });
  }
  for (auto& client : clients) client.join();
  int ok = 0;
  int busy = 0;
  for (auto& reply : replies) {
    // How many clients get through depends on timing, so the counts are not fixed: at least one of
    // each kind, and eight together. A 503 without Retry-After is counted as neither and fails the
    // sum.
    if (reply.status == 200) ++ok;
    if (reply.status == 503 && reply.headers.count("Retry-After")) ++busy;
  }
  EXPECT_GE(ok, 1);
  EXPECT_GE(busy, 1);
  EXPECT_EQ(ok + busy, 8);
}

// Treats the loopback address as a trusted proxy, so that X-Forwarded-For names the client. That
// lets one machine play several addresses.
class ThrottlingTest : public testing::Test {
 protected:
  static ServeSettings settings() {
    ServeSettings s = ServerFixture::fixture_settings();
    s.http.trusted_proxies = {"127.0.0.1"};
    // Matches the guesses made in the test: 5 on one name and 7 on others reach exactly 12.
    s.login_limits.max_source_failures = 12;
    s.http.log = [](std::string_view) {};
    return s;
  }
  ThrottlingTest() {
    server_.add_user("masha", "masha-password");
    server_.add_user("ivan", "ivan-password");
  }
  HttpReply login_from(const std::string& address, const std::string& name, const std::string& password) {
    return http_call(server_.port(), "POST", "/api/v1/auth/login", {},
                     Json{{"username", name}, {"password", password}}.dump(), {{"X-Forwarded-For", address}});
  }
  ServerFixture server_{settings()};
};

// Five wrong passwords for masha from one place kept her own correct password
// out for 15 minutes, wherever she was; a flood of names was never throttled.
TEST_F(ThrottlingTest, GuessesKeepOutTheGuesserNotTheOwner) {
  const std::string attacker = "203.0.113.7";
  // Five failures use up the allowance for this address and name together, so the next try is
  // refused even with the right password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login_from(attacker, "masha", "wrong").status, 401u);
  auto refused = login_from(attacker, "masha", "masha-password");
  EXPECT_EQ(refused.status, 429u);
  EXPECT_TRUE(refused.headers.count("Retry-After"));
  EXPECT_EQ(login_from("198.51.100.2", "masha", "masha-password").status, 200u) << "the owner elsewhere";

  // Many names from one address: past its own limit every name waits.
  for (int i = 0; i < 7; ++i) EXPECT_EQ(login_from(attacker, "name" + std::to_string(i), "x").status, 401u);
  // The address now has 5 + 7 = 12 failures, its own limit, so ivan is refused there without one
  // wrong guess against his name. The earlier 429 does not count as a failure: if it did, the
  // seventh name would have met the limit and not a 401.
  auto flood = login_from(attacker, "ivan", "ivan-password");
  EXPECT_EQ(flood.status, 429u);
  // Fatal, since reading a missing header with [] would give empty text and stoi would throw on
  // it.
  ASSERT_TRUE(flood.headers.count("Retry-After"));
  EXPECT_GT(std::stoi(flood.headers["Retry-After"]), 0);
  EXPECT_EQ(login_from("198.51.100.2", "ivan", "ivan-password").status, 200u);

  // One second past the window of 15 minutes, so the failures have lapsed.
  server_.advance(std::chrono::seconds(15 * 60 + 1));
  EXPECT_EQ(login_from(attacker, "masha", "masha-password").status, 200u);
}

// X-Forwarded-For counts only from a trusted proxy: a client cannot pick a fresh
// address for each guess.
TEST(TrustedProxyTest, ForwardedAddressesFromAnyoneElseAreIgnored) {
  ServerFixture server;  // no trusted proxy
  server.add_user("masha", "masha-password");
  // Each guess claims a new address. If the header were believed, no address would have more than
  // one failure.
  for (int i = 0; i < 5; ++i) {
    auto reply = http_call(server.port(), "POST", "/api/v1/auth/login", {},
                           Json{{"username", "masha"}, {"password", "wrong"}}.dump(),
                           {{"X-Forwarded-For", "198.51.100." + std::to_string(i)}});
    EXPECT_EQ(reply.status, 401u);
  }
  // The 429 shows that all five guesses were counted against the real sender, whatever the header
  // said.
  auto reply = http_call(server.port(), "POST", "/api/v1/auth/login", {},
                         Json{{"username", "masha"}, {"password", "masha-password"}}.dump(),
                         {{"X-Forwarded-For", "198.51.100.99"}});
  EXPECT_EQ(reply.status, 429u);
}

// Twenty silent sockets from one address held a server capped at twenty.
TEST(ConnectionCapTest, OneAddressCannotTakeEverySlot) {
  ServeSettings settings = ServerFixture::fixture_settings();
  // At most five connections are open at once before the slots are given back, well under 10, so
  // the refusal can only come from the limit of 3 for each source.
  settings.http.max_connections = 10;
  settings.http.max_connections_per_source = 3;
  CapturedLog log;
  log.capture(settings);
  ServerFixture server(settings);
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < 3; ++i) {
    // Binds the client end to 127.0.0.3. The tests use several loopback addresses as different
    // sources.
    held.push_back(std::make_unique<RawConnection>(server.port(), 0, "127.0.0.3"));
    held.back()->send(HEALTH);
    // Waiting for the answer makes sure that the server has taken this connection in before the
    // next one is tried.
    ASSERT_TRUE(held.back()->read_until(HEALTH_END));
  }
  RawConnection fourth(server.port(), 0, "127.0.0.3");
  fourth.send(HEALTH);
  EXPECT_TRUE(fourth.closed_within(5s));
  // Refused without a single byte: the connection is dropped before any request on it is answered.
  EXPECT_TRUE(fourth.received().empty()) << fourth.received();

  RawConnection elsewhere(server.port(), 0, "127.0.0.4");
  elsewhere.send(HEALTH);
  EXPECT_TRUE(elsewhere.read_until(HEALTH_END));

  held.clear();  // slots come back as connections end
  bool served = false;
  // The server notices a close a little later than the client makes it, so the first tries may
  // still be refused. Each retry closes at the end of its round and does not hold a slot itself.
  for (int attempt = 0; attempt < 50 && !served; ++attempt) {
    RawConnection retry(server.port(), 0, "127.0.0.3");
    retry.send(HEALTH);
    served = retry.read_until(HEALTH_END, 1s);
  }
  EXPECT_TRUE(served);
  std::lock_guard lock(log.mutex);
  EXPECT_TRUE(std::any_of(log.lines.begin(), log.lines.end(), [](const std::string& line) {
    return line.find("refused a connection from 127.0.0.3") != std::string::npos;
  }));
}

TEST(ConnectionCapTest, AUserHasAtMostTheirShareOfLiveSockets) {
  ServeSettings settings = ServerFixture::fixture_settings();
  settings.http.max_websockets_per_user = 2;
  ServerFixture server(settings);
  server.add_user("olga");
  server.add_user("ivan");
  auto olga = server.login("olga");
  ClientLoop loop;
  auto first = WsClient::connect(loop, server.port(), olga.access);
  auto second = WsClient::connect(loop, server.port(), olga.access);
  ASSERT_TRUE(first && second);
  unsigned refused = 0;
  // The third socket is turned down during the HTTP upgrade, which is why there is a status to
  // read.
  EXPECT_EQ(WsClient::connect(loop, server.port(), olga.access, &refused), nullptr);
  EXPECT_EQ(refused, 429u);
  EXPECT_NE(WsClient::connect(loop, server.port(), server.login("ivan").access), nullptr);
  second.reset();  // a socket closed gives its place back
  std::unique_ptr<WsClient> third;
  // Tries again until the server has seen the close; a single try could come too early.
  for (int attempt = 0; attempt < 50 && !third; ++attempt) third = WsClient::connect(loop, server.port(), olga.access);
  EXPECT_NE(third, nullptr);
}

// One user had about 1,300 messages a second acknowledged.
TEST(SendLimitTest, AUserSendingFasterThanTheLimitWaitsOthersDoNot) {
  ServeSettings settings = ServerFixture::fixture_settings();
  // A rate of 2 messages a second and a burst of 5, small enough to use up in a few requests.
  settings.send_limits = RateLimits{2, 5};
  ServerFixture server(settings);
  server.add_user("olga");
  server.add_user("ivan");
  const std::string chat = server.direct_chat("olga", "ivan");
  auto olga = server.login("olga");
  auto ivan = server.login("ivan");
  const std::string path = "/api/v1/chats/" + chat + "/messages";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(server.post(path, olga.access, Json{{"text", "раз"}}).status, 201u) << i;
  auto refused = server.post(path, olga.access, Json{{"text", "лишнее"}});
  EXPECT_EQ(refused.status, 429u);
  ASSERT_TRUE(refused.headers.count("Retry-After"));
  // At 2 a second the next message is due in half a second, and the header carries whole seconds,
  // so it says 1.
  EXPECT_EQ(refused.headers["Retry-After"], "1");
  // The same chat at the same moment: the limit belongs to the user, not to the chat.
  EXPECT_EQ(server.post(path, ivan.access, Json{{"text", "а я могу"}}).status, 201u);
  server.advance(std::chrono::seconds(1));
  EXPECT_EQ(server.post(path, olga.access, Json{{"text", "снова"}}).status, 201u);
  // The refused message was not stored.
  auto history = server.get(path, olga.access);
  // Five in the burst, one from ivan and one after the wait make 7; the refused one would make 8.
  EXPECT_EQ(history.json["messages"].size(), 7u);
}

// The database and its journal were created 0644 in a folder that existed as 0755.
TEST(PrivateFilesTest, TheDataFolderAndDatabaseAreMadePrivateAndSaidSo) {
  TempDir dir;
  const auto data = dir.path() / "data";
  {
    // The umask belongs to the whole process, so the old one is kept and put back after the block.
    const mode_t previous = ::umask(022);
    std::filesystem::create_directory(data);
    // Set outright, because the mode given by create_directory is narrowed by the umask.
    std::filesystem::permissions(data, std::filesystem::perms(0755));
    // Opened just to create the database; it closes at the end of the block, before the server
    // process opens the same file.
    auto store = open_sqlite_store(database_path(data));
    ASSERT_TRUE(store);
    ::umask(previous);
  }
  std::filesystem::permissions(database_path(data), std::filesystem::perms(0644));
  // Confirms the starting point. Were the file private already, the checks below would show
  // nothing.
  ASSERT_EQ(mode_of(database_path(data)), 0644u);
  auto server_process = start_server(data);
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(database_path(data)), 0600u);
  // The write-ahead log holds recently written rows, so it needs the same mode as the database. It
  // is checked while the server runs, as SQLite normally removes it when the last connection
  // closes.
  EXPECT_EQ(mode_of(database_path(data).string() + "-wal"), 0600u);
  const std::string log = server.log();
  EXPECT_NE(log.find("made " + data.string() + " private: mode 0755 is now 0700"), std::string::npos) << log;
  EXPECT_NE(log.find("made " + database_path(data).string() + " private: mode 0644 is now 0600"), std::string::npos)
      << log;

  // A new folder under a permissive umask is private from the start.
  const auto fresh = dir.path() / "fresh";
  const mode_t previous = ::umask(022);
  // The child process inherits the umask set above, so the private modes must come from the
  // program itself.
  auto result = run_server_command({"add-user", "--data", fresh.string(), "olga"}, "password1\n");
  ::umask(previous);
  EXPECT_EQ(result.exit_code, 0) << result.err;
  EXPECT_EQ(mode_of(fresh), 0700u);
  EXPECT_EQ(mode_of(database_path(fresh)), 0600u);
}

TEST(PrivateFilesTest, AKeyOthersCanReadIsRefusedWithOneLine) {
  TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  const auto key = dir.path() / "key.pem";
  std::ofstream(cert) << kc::test::localhost_identity().certificate_chain_pem;
  std::ofstream(key) << kc::test::localhost_identity().private_key_pem;
  std::filesystem::permissions(key, std::filesystem::perms(0644));
  // Port 0 lets the system choose a free port. The options are well formed, so the refusal is code
  // 1 and not the usage code 2.
  auto result = run_server_command({"serve", "--data", (dir.path() / "data").string(), "--listen", "127.0.0.1:0",
                                    "--tls-cert", cert.string(), "--tls-key", key.string()});
  EXPECT_EQ(result.exit_code, 1);
  // The whole text is compared, so anything more on standard error, a second line included, fails
  // the test.
  EXPECT_EQ(result.err, "kalumbatiro-server: the TLS private key " + key.string() +
                            " has mode 0644, so other users can read it; make it private with: chmod o-rwx " +
                            key.string() + "\n");
}

// Each refresh granted a fresh 30 days, so a login lived for ever.
TEST(LoginLifetimeTest, RefreshesNeverCarryALoginPastItsLifetime) {
  ServeSettings settings = ServerFixture::fixture_settings();
  settings.lifetimes.login = std::chrono::hours(1);
  ServerFixture server(settings);
  server.add_user("olga");
  auto olga = server.login("olga");
  std::string refresh = olga.refresh;
  // 50 minutes into a login of one hour leaves 10 minutes, the 600 seconds that the renewed access
  // token may not exceed.
  server.advance(std::chrono::minutes(50));
  auto renewed = http_call(server.port(), "POST", "/api/v1/auth/refresh", {}, Json{{"refresh_token", refresh}}.dump());
  ASSERT_EQ(renewed.status, 200u) << renewed.body;
  EXPECT_LE(renewed.json["tokens"]["expires_in"].get<int>(), 600) << "the access token ends with the login";
  const std::string access = renewed.json["tokens"]["access_token"];
  // The refresh token from the answer replaces the first, so the late try below uses the newest
  // one there is.
  refresh = renewed.json["tokens"]["refresh_token"];
  EXPECT_EQ(server.get("/api/v1/users/me", access).status, 200u);

  // 61 minutes after the login, one past its end: the access token and the refresh token must both
  // be refused, though they were issued 11 minutes ago.
  server.advance(std::chrono::minutes(11));
  EXPECT_EQ(server.get("/api/v1/users/me", access).status, 401u);
  auto late = http_call(server.port(), "POST", "/api/v1/auth/refresh", {}, Json{{"refresh_token", refresh}}.dump());
  EXPECT_EQ(late.status, 401u) << late.body;
  EXPECT_EQ(server.login("olga").user["username"], "olga") << "a new password check starts a new login";
}

// The log took C1 controls raw, and failed logins named neither address nor user.
TEST(LogHygieneTest, ControlCharactersAreNeutralisedInEveryForm) {
  // A control character becomes one "?", even where UTF-8 spends two bytes on it, while malformed
  // input gives one "?" for each byte, so the three bytes of a surrogate give three. The literals
  // are split after \x9b because a hex escape swallows the hex digits that follow, and "31" would
  // become part of it.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "plain"},
      {"Ольга", "Ольга"},
      {"a\nb\rc\td", "a?b?c?d"},
      {"esc\x1b[2J", "esc?[2J"},
      {"del\x7f", "del?"},
      {"csi\x9b" "31m", "csi?31m"},          // a raw C1 byte
      {"csi\xc2\x9b" "31m", "csi?31m"},      // U+009B in UTF-8
      {"nel\xc2\x85", "nel?"},               // U+0085
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},      // not a control
      {"bad\xff\xfe", "bad??"},
      {"overlong\xc0\xaf", "overlong??"},
      {"surrogate\xed\xa0\x80", "surrogate???"},
  };
  for (const auto& c : cases) EXPECT_EQ(log_text(c.in), c.out) << c.in;
  // The limit counts characters, not bytes, and the ellipsis comes on top of it: "ЖЖЖ" is six
  // bytes, and a limit of 2 keeps two whole letters.
  EXPECT_EQ(log_text(std::string(70, 'x'), 64), std::string(64, 'x') + "…");
  EXPECT_EQ(log_text("ЖЖЖ", 2), "ЖЖ…");
}

TEST(LogHygieneTest, FailedLoginsAndSocketsAreTracedByAddressAndUser) {
  ServeSettings settings = ServerFixture::fixture_settings();
  CapturedLog log;
  log.capture(settings);
  ServerFixture server(settings);
  const std::string olga_id = server.add_user("olga");
  // Puts a line break and a C1 control into the user name and makes it longer than the log will
  // print.
  auto hostile = http_call(server.port(), "POST", "/api/v1/auth/login", {},
                           Json{{"username", "olga\n\xc2\x9b" "2J" + std::string(100, 'x')}, {"password", "secret-guess"}}.dump());
  EXPECT_EQ(hostile.status, 401u);
  RawConnection raw(server.port());
  // Sent raw so that the byte 0x9b reaches the server unescaped in the path.
  raw.send("GET /\x9b" "31mpath HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(raw.read_until("HTTP/1.1 404"));
  ClientLoop loop;
  auto socket = WsClient::connect(loop, server.port(), server.login("olga").access);
  ASSERT_NE(socket, nullptr);
  unsigned refused = 0;
  EXPECT_EQ(WsClient::connect(loop, server.port(), "not-a-token", &refused), nullptr);
  // The server is stopped before the log is searched, so that no line is still on its way.
  server.stop();

  std::lock_guard lock(log.mutex);
  // Gives the first line that contains the text, or empty text if there is none, which the checks
  // below then report as a failure.
  auto line_with = [&](const std::string& text) {
    auto it = std::find_if(log.lines.begin(), log.lines.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    return it == log.lines.end() ? std::string() : *it;
  };
  const std::string failed = line_with("POST /api/v1/auth/login 401");
  EXPECT_NE(failed.find(" 127.0.0.1 POST"), std::string::npos) << failed;
  EXPECT_NE(failed.find("user=\"olga??2J" + std::string(56, 'x') + "…\""), std::string::npos) << failed;
  EXPECT_NE(line_with("GET /?31mpath 404"), "");
  EXPECT_NE(line_with("127.0.0.1 GET /api/v1/ws 101"), "") << "accepted socket";
  EXPECT_NE(line_with("GET /api/v1/ws 101").find("user=" + olga_id), std::string::npos);
  EXPECT_NE(line_with("127.0.0.1 GET /api/v1/ws 401"), "") << "refused socket";
  for (const std::string& line : log.lines) {
    EXPECT_EQ(line.find("secret-guess"), std::string::npos) << line;
    // A line break inside a line fails here too, so a client cannot forge a line of its own.
    for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c != 0x7f) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    // A bare 0x9b is also the second byte of some ordinary letters, such as Л (U+041B), so names
    // that contain them would trip this check.
    EXPECT_EQ(line.find('\x9b'), std::string::npos) << line;
  }
}

// Expiry compares wall time, so a backward step revived expired tokens; they
// are purged on a timer now. Throttles follow the monotonic clock, so a step
// forward frees no one.
TEST(ClockStepTest, ABackwardStepRevivesNoTokenAndAForwardStepFreesNoThrottle) {
  ServeSettings settings = ServerFixture::fixture_settings();
  // The purge has to run within the test, so the interval is cut to 20 ms.
  settings.http.housekeeping_interval = 20ms;
  ServerFixture server(settings);
  server.add_user("olga");
  auto olga = server.login("olga");
  EXPECT_EQ(server.get("/api/v1/users/me", olga.access).status, 200u);
  // Moves the wall clock alone, unlike advance; the difference between the two clocks is what this
  // test is about.
  server.step_wall_clock(std::chrono::hours(2));
  EXPECT_EQ(server.get("/api/v1/users/me", olga.access).status, 401u);
  // The purge leaves no trace but the token's absence.
  const std::string digest = token_digest(olga.access);
  auto deadline = std::chrono::steady_clock::now() + 5s;
  // Waits until the purge has removed the token, for at most 5 seconds of real time. Stepping back
  // earlier would find it still stored.
  while (server.store().tokens().find_token(digest, TokenKind::Access) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  // Back at the first hour the token would be within its lifetime again, so what refuses it now is
  // that its record is gone.
  server.step_wall_clock(-std::chrono::hours(2));
  EXPECT_EQ(server.get("/api/v1/users/me", olga.access).status, 401u);

  for (int i = 0; i < 5; ++i) {
    http_call(server.port(), "POST", "/api/v1/auth/login", {}, Json{{"username", "olga"}, {"password", "wrong"}}.dump());
  }
  // A day is far past the 15 minute window, yet the throttle stays, because it does not measure by
  // this clock.
  server.step_wall_clock(std::chrono::hours(24));
  auto reply = http_call(server.port(), "POST", "/api/v1/auth/login", {},
                         Json{{"username", "olga"}, {"password", "password1"}}.dump());
  EXPECT_EQ(reply.status, 429u);
}

}  // namespace
}  // namespace kc::server::test
