// The client behind a real HTTP proxy (tinyproxy on loopback) in front of the
// real server: the executable over http with the proxy from its environment,
// the API client and the realtime channel over https and wss through CONNECT
// tunnels, NO_PROXY, and proxies that refuse: 403, and 407 without credentials.
#include <boost/asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "api/client.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/demo_server.hpp"
#include "net/proxy_tunnel.hpp"
#include "support/async.hpp"
#include "support/event_reader.hpp"
#include "support/loopback_proxy.hpp"
#include "support/test_tls.hpp"
#include "ws/realtime_channel.hpp"

namespace kc::test {
namespace {

namespace asio = boost::asio;

// Every connection through `proxy_url`, as an https_proxy/http_proxy pair would send it.
net::FindProxy through(const std::string& proxy_url) {
  // Filled by hand instead of read from the process, so a test names its proxy without changing
  // variables for the whole test program. Both schemes get the same URL, so one helper serves the
  // http and the https server.
  net::ProxyEnvironment environment;
  environment.https_proxy = proxy_url;
  environment.http_proxy = proxy_url;
  return net::environment_proxy(environment);
}

// Counts matches by searching again one character after each hit, so overlapping ones count too:
// "aa" is found twice in "aaa". An empty `part` matches at every position including the end,
// giving the text's length plus one.
std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Holds the demo server that a test puts behind a proxy. There is no SetUp: each test calls
// start_server first, choosing http or https, because url_, target_, base_ and server_ are filled
// only there. The proxy, the clients and the thread pool are locals of each test.
class ProxyTest : public testing::Test {
 protected:
  // The demo server, over https with the test CA's certificate when `tls`.
  void start_server(bool tls) {
    demo_ = std::make_unique<DemoServer>("proxy-e2e", tls);
    ASSERT_TRUE(demo_->listening()) << demo_->log();
    server_ = &demo_->server();
    base_ = demo_->base();
    url_ = demo_->url();
    target_ = demo_->target();
  }

  // Runs once the test body's locals are gone, so clients and proxy have ended before the server
  // does. server_ points into demo_ and dangles from here on.
  void TearDown() override { demo_.reset(); }

  // Options for an in-process ApiClient behind the proxy. The test CA is added as a trust anchor
  // so that the https server's certificate can be verified, and the 1 ms delay keeps repeated
  // health checks short.
  ApiClientOptions client_options(const std::string& proxy_url) const {
    ApiClientOptions options;
    options.extra_trust_anchors_pem = test_ca().certificate_pem();
    options.health_retry_delay = 1ms;
    options.find_proxy = through(proxy_url);
    return options;
  }

  // The client executable with `environment` on top of the server's URL.
  std::unique_ptr<PtyProcess> client(const std::string& name,
                                     const std::map<std::string, std::optional<std::string>>& environment) {
    ProcessOptions options;
    options.argv = {client_executable()};
    options.env = environment;
    // Set after the map is copied, so these two win over entries of the same name in
    // `environment`.
    options.env["MESSENGER_SERVER_URL"] = url_;
    // A directory per name keeps the saved state of clients with different names apart.
    options.env["MESSENGER_DATA_DIR"] = (base_ / name).string();
    options.separate_stderr = true;
    return std::make_unique<PtyProcess>(options);
  }

  std::unique_ptr<DemoServer> demo_;
  std::filesystem::path base_;
  // Not owned: points into demo_, and is null until start_server has run.
  RealServer* server_ = nullptr;
  std::string url_;
  std::string target_;  // host:port of the server, as a CONNECT names it
};

// Drives the executable from login to a live read mark, checking what the terminal shows as well
// as what the proxy and server logged. The lower-case and upper-case NO_PROXY variables are both
// given as nullopt, and only http_proxy gets a value.
TEST_F(ProxyTest, TheClientLogsInListsChatsSendsAndGetsLiveEventsThroughTheProxyOfItsEnvironment) {
  start_server(false);
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running()) << proxy.log();
  auto olga = client("olga", {{"http_proxy", proxy.url()}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  ASSERT_TRUE(olga->wait_for("логин: ", 20s)) << olga->output() << olga->error_output();
  olga->send("olga\r");
  ASSERT_TRUE(olga->wait_for("пароль: "));
  olga->send("olga-demo\r");
  ASSERT_TRUE(olga->wait_for("открыть чат: ", 20s)) << olga->output() << olga->error_output();
  EXPECT_NE(olga->output().find("ivan [2]"), std::string::npos) << olga->output();

  // Plain http requests name the whole URL; the realtime connection is a tunnel.
  const std::string absolute = "http://" + target_ + "/api/v1/";
  // Waits instead of searching the log once: the proxy is another process, and its line may be
  // written after the client has already drawn the result.
  EXPECT_TRUE(proxy.wait_for_log("GET http://" + target_ + "/health")) << proxy.log();
  EXPECT_TRUE(proxy.wait_for_log("POST " + absolute + "auth/login")) << proxy.log();
  EXPECT_TRUE(proxy.wait_for_log("GET " + absolute + "chats")) << proxy.log();
  ASSERT_TRUE(proxy.wait_for_log("CONNECT " + target_)) << proxy.log();
  // 101 is the answer that completes a WebSocket upgrade. It has to be there before Ivan reads the
  // chat below, or the read event would have no open connection to travel over.
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  // A chat opened and a message sent, through the proxy.
  std::smatch match;
  const std::string shown = as_lines(olga->output());
  // Takes the number from the list line, so the test doesn't depend on the chat order: " 2. ivan
  // [2]" yields "2". The space or bracket required after the name keeps a longer name that starts
  // with "ivan" from matching.
  ASSERT_TRUE(std::regex_search(shown, match, std::regex("\\s(\\d+)\\. ivan[ \\[]"))) << shown;
  // The output size before typing. Waiting from this mark ignores everything shown earlier, so an
  // old prompt can't be taken for the new one.
  std::size_t mark = olga->output_size();
  olga->send(match[1].str() + "\r");
  ASSERT_TRUE(olga->wait_for("введите текст: ", 10s, mark)) << olga->output().substr(mark);
  // Moved forward because the text prompt has now been shown once; with the old mark the next wait
  // would succeed at once.
  mark = olga->output_size();
  olga->send("через прокси\r");
  ASSERT_TRUE(olga->wait_for("введите текст: ", 10s, mark)) << olga->output().substr(mark);
  EXPECT_NE(as_lines(olga->output().substr(mark)).find("@olga[не прочитано]:через прокси"), std::string::npos)
      << olga->output().substr(mark);
  // The prefix stops before the chat id, which the test learns only further down.
  EXPECT_TRUE(proxy.wait_for_log("POST " + absolute + "chats/")) << proxy.log();

  // Ivan reads the chat directly: the read mark reaches Olga's open chat as a
  // live event over the tunnelled realtime connection.
  HttpReply login = http_call(server_->port(), "POST", "/api/v1/auth/login", "",
                               R"({"username":"ivan","password":"ivan-demo"})");
  ASSERT_EQ(login.status, 200u);
  const std::string token = login.json["tokens"]["access_token"];
  std::string chat_id;
  const HttpReply chats = http_call(server_->port(), "GET", "/api/v1/chats", token, "");
  for (const Json& item : chats.json["chats"]) {
    if (item["chat"]["type"] == "direct") chat_id = item["chat"]["id"];
  }
  ASSERT_EQ(http_call(server_->port(), "POST", "/api/v1/chats/" + chat_id + "/read", token, "{}").status, 200u);
  std::string redrawn;
  // The event arrives in its own time and shows only at a redraw, so Enter is pressed up to 50
  // times. Waiting for the prompt in each round keeps one redraw from running into the next.
  for (int attempt = 0; attempt < 50 && redrawn.find("@olga[прочитано]:через прокси") == std::string::npos;
       ++attempt) {
    mark = olga->output_size();
    olga->send("\r");
    ASSERT_TRUE(olga->wait_for("введите текст: ", 10s, mark));
    redrawn = as_lines(olga->output().substr(mark));
  }
  EXPECT_NE(redrawn.find("@olga[прочитано]:через прокси"), std::string::npos) << redrawn;
  olga->interrupt();
}

// Uses ApiClient and RealtimeChannel in this process, where the test CA can be handed over as an
// option. A message sent by Ivan must come out of Olga's channel, which proves the tunnel carries
// data both ways.
TEST_F(ProxyTest, HttpsAndWssGoThroughTunnelsAndTlsIsCheckedAgainstTheServer) {
  start_server(true);
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running()) << proxy.log();
  asio::thread_pool pool(2);

  ApiClient olga(pool.get_executor(), url_, client_options(proxy.url()));
  EXPECT_TRUE(run_async([&](asio::any_io_executor) { return olga.health(); }));
  ASSERT_TRUE(log_in_demo_user(olga, "olga"));
  std::string direct_chat;
  ASSERT_TRUE(find_direct_chat(olga, direct_chat));

  RealtimeOptions channel_options;
  channel_options.extra_trust_anchors_pem = test_ca().certificate_pem();
  channel_options.find_proxy = through(proxy.url());
  // Shared by the channel, which fills it, and the EventReader below, which takes the events out.
  auto queue = std::make_shared<EventQueue>();
  auto [channel, events] = RealtimeChannel::create(pool.get_executor(), channel_options, queue);
  EventReader inbound(queue);
  channel->start(url_, olga.access_token());
  // Ivan must not send before the upgrade is complete, or message.new could be published while
  // Olga's channel isn't connected yet.
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();

  ApiClient ivan(pool.get_executor(), url_, client_options(proxy.url()));
  ASSERT_TRUE(log_in_demo_user(ivan, "ivan"));
  auto sent = run_async([&](asio::any_io_executor) { return ivan.send_message(direct_chat, "сквозь туннель"); });
  ASSERT_TRUE(sent.ok()) << sent.error().text();
  std::optional<protocol::Event> event;
  // Skips events of other types. When none arrives within 10 seconds `event` is left empty, which
  // ends the loop and fails the assertion after it. The limit applies to each event, not to the
  // whole loop.
  while ((event = inbound.next(10s)) && protocol::event_type(*event) != "message.new") {
  }
  ASSERT_TRUE(event) << "no message.new through the tunnel";
  EXPECT_EQ(protocol::event_payload(*event)["text"], "сквозь туннель");
  // Stop comes before join: join waits for the pool's outstanding work, and a channel still
  // connected or reconnecting would keep supplying it.
  channel->stop();
  channel.reset();
  pool.join();

  // Three clients' connections (Olga's requests, her channel, Ivan's requests)
  // were tunnels; the proxy saw no request of theirs in the clear.
  EXPECT_GE(count_of(proxy.log(), "CONNECT " + target_), 3u) << proxy.log();
  // A CONNECT names just host and port, and the request paths travel inside TLS. A path in the
  // proxy's log would mean a request had bypassed the tunnel.
  EXPECT_EQ(proxy.log().find("/api/v1/"), std::string::npos) << proxy.log();
}

TEST_F(ProxyTest, ATunnelToAServerWhoseCertificateIsNotTrustedFailsAsANetworkFailure) {
  start_server(true);
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running()) << proxy.log();
  asio::thread_pool pool(2);
  ApiClientOptions untrusting = client_options(proxy.url());
  // The only difference from the working setup: without the test CA the server's certificate has
  // no trusted issuer.
  untrusting.extra_trust_anchors_pem.clear();
  ApiClient client(pool.get_executor(), url_, untrusting);
  auto login = run_async([&](asio::any_io_executor) { return client.login("olga", "olga-demo"); });
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().kind(), ApiError::Kind::Network);
  // The CONNECT in the proxy's log places the failure after the tunnel was requested, and the
  // missing login in the server's log shows that the password was not sent on as a request.
  EXPECT_TRUE(proxy.wait_for_log("CONNECT " + target_)) << proxy.log();
  EXPECT_EQ(server_->log().find("POST /api/v1/auth/login"), std::string::npos) << server_->log();
  pool.join();
}

TEST_F(ProxyTest, NoProxySendsTheServerDirect) {
  start_server(false);
  LoopbackProxy proxy;
  ASSERT_TRUE(proxy.running()) << proxy.log();
  // Whatever the proxy logged while starting lies before this offset, so the search at the end
  // covers only the client's time.
  const std::size_t before = proxy.log_size();
  auto olga = client("olga", {{"http_proxy", proxy.url()}, {"no_proxy", std::nullopt}, {"NO_PROXY", "localhost,127.0.0.1"}});
  ASSERT_TRUE(olga->wait_for("логин: ", 20s)) << olga->output() << olga->error_output();
  olga->send("olga\r");
  ASSERT_TRUE(olga->wait_for("пароль: "));
  olga->send("olga-demo\r");
  ASSERT_TRUE(olga->wait_for("открыть чат: ", 20s)) << olga->output() << olga->error_output();
  // Once the channel is up, both the plain requests and the realtime connection have been made, so
  // the proxy's silence checked next speaks for both.
  ASSERT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();
  EXPECT_EQ(proxy.log().find("Request", before), std::string::npos) << proxy.log();
  olga->interrupt();
}

TEST_F(ProxyTest, AProxyThatRefusesTheTunnelIsANetworkFailureLikeAnUnreachableServer) {
  start_server(true);
  LoopbackProxy proxy({.connect_ports = {1}});  // CONNECT to the server's port: 403
  ASSERT_TRUE(proxy.running()) << proxy.log();
  asio::thread_pool pool(2);

  ApiClient client(pool.get_executor(), url_, client_options(proxy.url()));
  // health() reports the refusal as plain false, while login() returns an error whose kind and
  // text can be examined.
  EXPECT_FALSE(run_async([&](asio::any_io_executor) { return client.health(); }));
  auto login = run_async([&](asio::any_io_executor) { return client.login("olga", "olga-demo"); });
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().kind(), ApiError::Kind::Network);
  EXPECT_NE(login.error().text().find("403"), std::string::npos) << login.error().text();

  // The realtime channel: a failed attempt and the usual back-off, again and again.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<RealtimeReport> reports;
  RealtimeOptions channel_options;
  channel_options.extra_trust_anchors_pem = test_ca().certificate_pem();
  channel_options.find_proxy = through(proxy.url());
  // Shortens the back-off so that two of them fit easily into the 10 second wait below.
  channel_options.reconnect_initial_delay = 1ms;
  channel_options.observer = [&](const RealtimeReport& report) {
    std::lock_guard lock(mutex);
    reports.push_back(report);
    changed.notify_all();
  };
  auto [channel, events] = RealtimeChannel::create(pool.get_executor(), channel_options);
  // Any token will do: the proxy refuses the tunnel before the server could see it.
  channel->start(url_, "token");
  {
    // The lock is held through the search as well, because another push_back could move the vector
    // and invalidate `failed`. The enclosing block releases it before the channel is stopped;
    // otherwise an observer waiting for the mutex would keep join from returning.
    std::unique_lock lock(mutex);
    // Two back-offs mean the channel tried again after its first failure instead of giving up.
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] {
      return std::count_if(reports.begin(), reports.end(),
                           [](const RealtimeReport& r) { return r.kind == RealtimeReport::Kind::BackOff; }) >= 2;
    }));
    const auto failed = std::find_if(reports.begin(), reports.end(),
                                     [](const RealtimeReport& r) { return r.kind == RealtimeReport::Kind::AttemptFailed; });
    ASSERT_NE(failed, reports.end());
    EXPECT_EQ(failed->error, net::ProxyError::tunnel_refused) << failed->error.message();
  }
  channel->stop();
  channel.reset();
  pool.join();
  // Checked after the join, when no further attempt can be under way.
  EXPECT_EQ(server_->log().find("/api/v1/"), std::string::npos) << server_->log();
}

TEST_F(ProxyTest, TheExecutableBehindARefusingProxySaysWhatItSaysOfAnUnreachableServer) {
  start_server(false);
  LoopbackProxy proxy({.user = "olga", .password = "proxy-secret"});
  ASSERT_TRUE(proxy.running()) << proxy.log();
  // Without credentials the proxy answers 407 to everything.
  auto olga = client("olga", {{"http_proxy", proxy.url()}, {"no_proxy", std::nullopt}, {"NO_PROXY", std::nullopt}});
  ASSERT_TRUE(olga->wait_for("Нажмите Enter для выхода... ", 30s)) << olga->output() << olga->error_output();
  // Standard error is a pipe of its own: its text may arrive after the prompt's.
  EXPECT_TRUE(olga->wait_for_stderr("ни один сервер не ответил\n")) << olga->error_output();
  // The client holds its last screen until Enter, so the exit code can be collected only after
  // this.
  olga->send("\r");
  EXPECT_EQ(olga->wait_exit(), 1);

  // A plain http request that the proxy answers with 407 never reached the server.
  asio::thread_pool pool(2);
  ApiClient client(pool.get_executor(), url_, client_options(proxy.url()));
  auto login = run_async([&](asio::any_io_executor) { return client.login("olga", "olga-demo"); });
  ASSERT_FALSE(login.ok());
  // The 407 has to surface as a network failure and not as an answer of the messenger server,
  // although over plain http it arrives as an ordinary HTTP response.
  EXPECT_EQ(login.error().kind(), ApiError::Kind::Network) << login.error().text();
  pool.join();
  EXPECT_EQ(server_->log().find("/api/v1/"), std::string::npos) << server_->log();
}

TEST_F(ProxyTest, BasicCredentialsFromTheProxyUrlOpenTheProxyAndStayOutOfErrorTexts) {
  start_server(true);
  LoopbackProxy proxy({.user = "olga", .password = "proxy-secret"});
  ASSERT_TRUE(proxy.running()) << proxy.log();
  asio::thread_pool pool(2);

  // Each string is the user part of the proxy's URL with its "@"; the empty one stands for no
  // credentials.
  for (const char* wrong : {"", "olga:wrong-secret@"}) {
    ApiClient refused(pool.get_executor(), url_, client_options(proxy.url(wrong)));
    auto login = run_async([&](asio::any_io_executor) { return refused.login("olga", "olga-demo"); });
    ASSERT_FALSE(login.ok()) << wrong;
    EXPECT_EQ(login.error().kind(), ApiError::Kind::Network);
    // 407 without credentials; tinyproxy answers wrong ones with 401.
    EXPECT_NE(login.error().text().find("refused the tunnel (HTTP 40"), std::string::npos) << login.error().text();
    // The wrong password contains "secret", so finding that word would mean the error text had
    // quoted the proxy URL's credentials.
    EXPECT_EQ(login.error().text().find("secret"), std::string::npos) << login.error().text();
  }

  ApiClient client(pool.get_executor(), url_, client_options(proxy.url("olga:proxy-secret@")));
  auto login = run_async([&](asio::any_io_executor) { return client.login("olga", "olga-demo"); });
  ASSERT_TRUE(login.ok()) << login.error().text();
  RealtimeOptions channel_options;
  channel_options.extra_trust_anchors_pem = test_ca().certificate_pem();
  channel_options.find_proxy = through(proxy.url("olga:proxy-secret@"));
  auto [channel, events] = RealtimeChannel::create(pool.get_executor(), channel_options);
  // A real token this time, since the tunnel opens and the server itself must accept the upgrade
  // with 101.
  channel->start(url_, (*login)["tokens"]["access_token"].get<std::string>());
  EXPECT_TRUE(server_->wait_for_log("GET /api/v1/ws 101")) << server_->log();
  channel->stop();
  channel.reset();
  pool.join();
}

}  // namespace
}  // namespace kc::test
