// The real executable: durability through kill -9, graceful stop, request log,
// an address already in use, TLS, and a bounded load of sockets and messages.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
#include <fstream>
#include <set>

#include "server/store/sqlite_store.hpp"
#include "server_support.hpp"
#include "support/test_tls.hpp"

namespace kc::server::test {
namespace {

std::string add_chat(const std::filesystem::path& dir, const std::vector<std::string>& names) {
  auto store = open_data_dir(dir);
  ChatStore& chats = (*store)->chats();
  auto chat = names.size() == 2 ? chats.add_direct_chat(names[0], names[1]) : chats.add_group_chat("g", names);
  return chat ? chat->id : std::string();
}

std::string login(std::uint16_t port, const std::string& name) {
  auto reply = http_call(port, "POST", "/api/v1/auth/login", {}, Json{{"username", name}, {"password", "password1"}}.dump());
  EXPECT_EQ(reply.status, 200u) << reply.body;
  return reply.json["tokens"]["access_token"];
}

std::vector<Json> full_history(std::uint16_t port, const std::string& token, const std::string& chat) {
  std::vector<Json> all;
  std::string before;
  for (;;) {
    auto reply = http_call(port, "GET", "/api/v1/chats/" + chat + "/messages?limit=200" +
                                            (before.empty() ? "" : "&before=" + before), token);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const Json& page = reply.json["messages"];
    all.insert(all.begin(), page.begin(), page.end());
    if (page.size() < 200) return all;
    before = page[0]["id"];
  }
}

TEST(ProcessTest, KillNineDuringABurstLosesNoAcknowledgedMessage) {
  TempDir dir;
  add_users(dir.path(), {"olga", "ivan"});
  std::string chat = add_chat(dir.path(), {"olga", "ivan"});
  std::mutex mutex;
  std::condition_variable enough;
  std::set<std::string> acknowledged;
  {
    // As fast as four senders go: one user's send limit is lifted.
    auto server_process = start_server(dir.path(), {"--send-rate", "0"});
    ASSERT_TRUE(server_process);
    ServerProcess& server = *server_process;
    std::string token = login(server.port(), "olga");
    std::atomic<bool> go_on{true};
    std::vector<std::thread> senders;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = 0; go_on; ++i) {
          auto reply = http_call(server.port(), "POST", "/api/v1/chats/" + chat + "/messages", token,
                                 Json{{"text", "burst " + std::to_string(t) + "-" + std::to_string(i)}}.dump());
          if (reply.status != 201) break;  // the server is gone
          std::lock_guard lock(mutex);
          acknowledged.insert(reply.json["id"].get<std::string>());
          enough.notify_all();
        }
      });
    }
    {
      std::unique_lock lock(mutex);
      ASSERT_TRUE(enough.wait_for(lock, 60s, [&] { return acknowledged.size() >= 300; }));
    }
    EXPECT_EQ(server.signal_and_wait(SIGKILL), -SIGKILL);
    go_on = false;
    for (auto& s : senders) s.join();
  }
  auto again_process = start_server(dir.path());
  ASSERT_TRUE(again_process);
  ServerProcess& again = *again_process;
  std::string token = login(again.port(), "ivan");
  std::set<std::string> stored;
  for (const auto& m : full_history(again.port(), token, chat)) stored.insert(m["id"].get<std::string>());
  std::vector<std::string> lost;
  for (const auto& id : acknowledged) {
    if (!stored.count(id)) lost.push_back(id);
  }
  EXPECT_TRUE(lost.empty()) << lost.size() << " of " << acknowledged.size() << " acknowledged messages lost";
}

TEST(ProcessTest, SigtermClosesSocketsGoingAwayAndExitsCleanlyWithOneLogLinePerRequest) {
  TempDir dir;
  add_users(dir.path(), {"olga"});
  auto server_process = start_server(dir.path());
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;
  std::string token = login(server.port(), "olga");
  EXPECT_EQ(http_call(server.port(), "GET", "/api/v1/users/me?x=1", token).status, 200u);
  EXPECT_EQ(http_call(server.port(), "GET", "/api/v1/chats", "").status, 401u);
  ClientLoop loop;
  auto socket = WsClient::connect(loop, server.port(), token);
  ASSERT_NE(socket, nullptr);
  ASSERT_TRUE(server.wait_for_log("GET /api/v1/ws 101"));

  EXPECT_EQ(server.signal_and_wait(SIGTERM), 0);
  EXPECT_EQ(socket->wait_closed(), 1001u);
  std::string log = server.log();
  EXPECT_NE(log.find("POST /api/v1/auth/login 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/v1/users/me 200 "), std::string::npos) << log;
  EXPECT_NE(log.find("GET /api/v1/chats 401 "), std::string::npos) << log;
  EXPECT_NE(log.find("stopped"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos) << "a token reached the log";
  EXPECT_EQ(log.find("password1"), std::string::npos) << "a password reached the log";
  EXPECT_EQ(log.find("x=1"), std::string::npos) << "a query string reached the log";
}

// Log lines are written in batches: a stop right after a burst still leaves every line.
TEST(ProcessTest, EveryRequestOfABurstRightBeforeAStopIsLogged) {
  TempDir dir;
  add_users(dir.path(), {"olga"});
  auto server_process = start_server(dir.path());
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;
  std::string token = login(server.port(), "olga");
  constexpr int BURST = 60;
  for (int i = 0; i < BURST; ++i) ASSERT_EQ(http_call(server.port(), "GET", "/api/v1/users/me", token).status, 200u);
  EXPECT_EQ(server.signal_and_wait(SIGTERM), 0);
  std::string log = server.log();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("GET /api/v1/users/me 200 ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<std::size_t>(BURST)) << log;
}

// The connection cap is the operator's to set.
TEST(ProcessTest, ConnectionsBeyondTheCapGivenOnTheCommandLineAreClosedAtOnce) {
  TempDir dir;
  auto server_process = start_server(dir.path(), {"--max-connections", "2"});
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;
  const std::string health = "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> open;
  for (int i = 0; i < 2; ++i) {
    open.push_back(std::make_unique<RawConnection>(server.port()));
    open.back()->send(health);
    ASSERT_TRUE(open.back()->read_until(HEALTH_END));  // accepted and counted
  }
  RawConnection extra(server.port());
  extra.send(health);
  EXPECT_TRUE(extra.closed_within(std::chrono::seconds(5)));
  EXPECT_TRUE(extra.received().empty()) << extra.received();
}

TEST(ProcessTest, AddressInUseIsReportedAndTheProgramEnds) {
  TempDir dir;
  auto first_process = start_server(dir.path());
  ASSERT_TRUE(first_process);
  ServerProcess& first = *first_process;
  TempDir other;
  auto second = run_server_command(
      {"serve", "--data", other.path().string(), "--listen", "127.0.0.1:" + std::to_string(first.port())});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_NE(second.err.find("already in use"), std::string::npos) << second.err;
}

TEST(ProcessTest, ServesHttpsWithTheGivenCertificate) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  TempDir dir;
  add_users(dir.path() / "data", {"olga"});
  const auto& identity = kc::test::localhost_identity();
  auto cert = dir.path() / "cert.pem";
  auto key = dir.path() / "key.pem";
  std::ofstream(cert) << identity.certificate_chain_pem;
  std::ofstream(key) << identity.private_key_pem;
  std::filesystem::permissions(key, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto server_process = start_server(dir.path() / "data", {"--tls-cert", cert.string(), "--tls-key", key.string()});
  ASSERT_TRUE(server_process);
  ServerProcess& server = *server_process;

  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.add_certificate_authority(asio::buffer(kc::test::test_ca().certificate_pem()));
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<asio::ip::tcp::socket> stream(ioc, tls);
  stream.set_verify_callback(asio::ssl::host_name_verification("localhost"));
  char server_name[] = "localhost";
  SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, server_name);
  stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
  stream.handshake(asio::ssl::stream_base::client);
  beast::http::request<beast::http::string_body> request{beast::http::verb::post, "/api/v1/auth/login", 11};
  request.set(beast::http::field::host, "localhost");
  request.body() = R"({"username":"olga","password":"password1"})";
  request.prepare_payload();
  beast::http::write(stream, request);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(stream, buffer, response);
  EXPECT_EQ(response.result_int(), 200u) << response.body();

  // Plain HTTP on the TLS port gets nowhere.
  EXPECT_EQ(http_call(server.port(), "GET", "/health").status, 0u);
}

TEST(ProcessTest, LoadOf200SocketsAnd1000MessagesDeliversEachNewMessageOnceAndInOrder) {
  constexpr int USERS = 40, CHATS = 10, PER_USER = 5, MESSAGES = 1000, SENDERS = 4;
  TempDir dir;
  std::vector<std::string> names;
  for (int u = 0; u < USERS; ++u) names.push_back("user" + std::to_string(u));
  add_users(dir.path(), names);
  std::vector<std::string> chats;
  std::vector<std::vector<int>> members(CHATS);
  for (int c = 0; c < CHATS; ++c) {
    std::vector<std::string> chat_names;
    for (int k = 0; k < 8; ++k) {
      int u = (c * 4 + k) % USERS;
      members[c].push_back(u);
      chat_names.push_back(names[u]);
    }
    chats.push_back(add_chat(dir.path(), chat_names));
  }

  auto server_process = start_server(dir.path());

  ASSERT_TRUE(server_process);

  ServerProcess& server = *server_process;
  std::vector<std::string> tokens;
  std::vector<std::string> user_ids;
  for (const auto& name : names) {
    auto reply = http_call(server.port(), "POST", "/api/v1/auth/login", {},
                           Json{{"username", name}, {"password", "password1"}}.dump());
    ASSERT_EQ(reply.status, 200u);
    tokens.push_back(reply.json["tokens"]["access_token"]);
    user_ids.push_back(reply.json["user"]["id"]);
  }
  ClientLoop loop;
  std::vector<std::pair<int, std::unique_ptr<WsClient>>> sockets;
  for (int u = 0; u < USERS; ++u) {
    for (int k = 0; k < PER_USER; ++k) {
      auto socket = WsClient::connect(loop, server.port(), tokens[u]);
      ASSERT_NE(socket, nullptr);
      sockets.emplace_back(u, std::move(socket));
    }
  }

  auto started = std::chrono::steady_clock::now();
  std::atomic<int> next{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < SENDERS; ++t) {
    senders.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < MESSAGES;) {
        int c = i % CHATS;
        int u = members[c][static_cast<std::size_t>(i / CHATS) % members[c].size()];
        auto reply = http_call(server.port(), "POST", "/api/v1/chats/" + chats[c] + "/messages", tokens[u],
                               Json{{"text", "load " + std::to_string(i)}}.dump());
        EXPECT_EQ(reply.status, 201u) << reply.body;
      }
    });
  }
  for (auto& s : senders) s.join();

  // What each chat holds is the order the server accepted its messages in.
  std::vector<std::vector<Json>> histories;
  for (int c = 0; c < CHATS; ++c) histories.push_back(full_history(server.port(), tokens[members[c][0]], chats[c]));
  int total = 0;
  for (const auto& h : histories) total += static_cast<int>(h.size());
  ASSERT_EQ(total, MESSAGES);

  for (auto& [u, socket] : sockets) {
    // Expected: every message of the user's chats that someone else sent, per chat in history order.
    std::map<std::string, std::vector<std::string>> expected, received;
    std::size_t count = 0;
    for (int c = 0; c < CHATS; ++c) {
      if (std::find(members[c].begin(), members[c].end(), u) == members[c].end()) continue;
      for (const auto& m : histories[c]) {
        if (m["sender_id"] != user_ids[u]) {
          expected[chats[c]].push_back(m["id"]);
          ++count;
        }
      }
    }
    for (std::size_t i = 0; i < count; ++i) {
      auto event = socket->next(20s);
      ASSERT_TRUE(event) << "user " << u << " got " << i << " of " << count;
      if ((*event)["type"] != "message.new") {
        --i;  // read-mark updates to the sender are not counted here
        continue;
      }
      received[(*event)["payload"]["chat_id"]].push_back((*event)["payload"]["id"]);
    }
    EXPECT_EQ(received, expected) << "user " << u;
  }
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  long peak = peak_memory_kib(server);
  std::cout << "[ load ] 200 sockets, 1000 messages delivered in " << elapsed.count()
            << " ms; server peak memory " << peak / 1024 << " MiB (VmHWM " << peak << " KiB)" << std::endl;
  RecordProperty("server_peak_memory_kib", std::to_string(peak));
  EXPECT_GT(peak, 0);
}

}  // namespace
}  // namespace kc::server::test
