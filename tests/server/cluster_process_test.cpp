// Several real server processes behind HAProxy, in the layout scripts/cluster
// runs: requests spread over the instances with the client's address passed on,
// an instance that dies is taken out and brought back, and on a shared
// PostgreSQL database no acknowledged message is lost with it.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "server_support.hpp"
#include "support/haproxy.hpp"
#include "support/needs_service.hpp"

namespace kc::server::test {
namespace {

using Environment = std::map<std::string, std::optional<std::string>>;

const std::filesystem::path LAYOUT = std::filesystem::path(KC_SOURCE_DIR) / "scripts/lib/haproxy.cfg.in";

std::unique_ptr<ServerProcess> start_instance(const std::filesystem::path& data_dir, const Environment& env,
                                              std::uint16_t port = 0) {
  support::ServerOptions options;
  options.program = KC_SERVER_EXE;
  options.data_dir = data_dir;
  options.port = port;
  options.env = env;
  // Bursts come from a few users; the limit is not what is tested here.
  options.extra = {"--trusted-proxy", "127.0.0.1", "--send-rate", "0"};
  auto started = ServerProcess::start(options);
  if (!started) {
    ADD_FAILURE() << started.error().message;
    return nullptr;
  }
  return std::move(*started);
}

std::unique_ptr<support::HaproxyProcess> start_proxy(const std::vector<std::unique_ptr<ServerProcess>>& instances) {
  support::HaproxyOptions options;
  for (const auto& instance : instances) options.backends.push_back(instance->port());
  auto started = support::HaproxyProcess::start(options);
  if (!started) {
    ADD_FAILURE() << started.error().message;
    return nullptr;
  }
  return std::move(*started);
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

// One request through the proxy from `from`, a loopback address of the test's choosing.
bool health_from(std::uint16_t port, const char* from) {
  RawConnection connection(port, 0, from);
  connection.send("GET /health HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  return connection.closed_within(5s) && connection.received().rfind("HTTP/1.1 200 ", 0) == 0;
}

TEST(ClusterLayoutTest, TheScriptAndTheTestsWriteTheSameConfigurationAndHaproxyTakesIt) {
  const std::vector<std::string> servers = {"127.0.0.1:4001", "127.0.0.1:4002", "127.0.0.1:4003"};
  auto config = support::haproxy_config(LAYOUT, "127.0.0.1:8080", 1000ms, servers);
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->find('@'), std::string::npos) << *config;
  for (std::size_t i = 0; i < servers.size(); ++i) {
    const std::string line = "server instance" + std::to_string(i + 1) + " " + servers[i] +
                             " check inter 1000ms fall 2 rise 1\n";
    EXPECT_EQ(count_of(*config, line), 1u) << line;
  }
  for (const char* setting :
       {"mode http\n", "bind 127.0.0.1:8080\n", "balance roundrobin\n", "option forwardfor\n",
        "option httpchk GET /health\n", "http-check expect status 200\n", "timeout connect 5s\n",
        "timeout client 60s\n", "timeout server 60s\n", "timeout tunnel 1h\n"}) {
    EXPECT_EQ(count_of(*config, std::string("    ") + setting), 1u) << setting;
  }
  // No stickiness: any instance serves any request.
  for (const char* sticky : {"    cookie ", "    stick ", "    stick-table ", "balance source", "balance uri"}) {
    EXPECT_EQ(config->find(sticky), std::string::npos) << sticky;
  }

  support::ChildOptions script;
  script.argv = {"bash", "-c", "source scripts/lib/haproxy.sh && haproxy_config \"$@\"", "-", "127.0.0.1:8080",
                 "1000ms"};
  script.argv.insert(script.argv.end(), servers.begin(), servers.end());
  script.cwd = KC_SOURCE_DIR;
  auto written = support::run_to_end(script, std::nullopt);
  ASSERT_TRUE(written);
  EXPECT_EQ(written->exit_code, 0) << written->err;
  EXPECT_EQ(written->out, *config);

  if (auto why = support::haproxy_unavailable()) GTEST_SKIP() << *why;
  TempDir dir;
  std::ofstream(dir.path() / "haproxy.cfg") << *config;
  support::ChildOptions check;
  check.argv = {support::haproxy_program()->string(), "-c", "-f", (dir.path() / "haproxy.cfg").string()};
  auto checked = support::run_to_end(check, std::nullopt);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->exit_code, 0) << checked->out << checked->err;
}

// Two instances on data folders of their own: enough to see where HAProxy sends what.
class ClusterLayoutProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    if (auto why = support::haproxy_unavailable()) {
      // The test command installs it with PostgreSQL and asks for both.
      if (support::postgres_required()) FAIL() << *why;
      GTEST_SKIP() << *why;
    }
    for (auto* dir : {&first_dir_, &second_dir_}) {
      instances_.push_back(start_instance(dir->path(), {}));
      ASSERT_TRUE(instances_.back());
    }
    proxy_ = start_proxy(instances_);
    ASSERT_TRUE(proxy_);
  }

  TempDir first_dir_, second_dir_;
  std::vector<std::unique_ptr<ServerProcess>> instances_;
  std::unique_ptr<support::HaproxyProcess> proxy_;
};

TEST_F(ClusterLayoutProcessTest, RequestsAlternateAndEachInstanceSeesTheClientsAddress) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(health_from(proxy_->port(), "127.0.0.2")) << i;
  // Stopped, each has written its whole log.
  for (auto& instance : instances_) {
    ASSERT_TRUE(instance->stop());
    EXPECT_EQ(count_of(instance->log(), " 127.0.0.2 GET /health 200 "), 5u) << instance->log();
  }
}

TEST_F(ClusterLayoutProcessTest, AKilledInstanceIsTakenOutAndBroughtBackWhenItAnswersAgain) {
  const std::uint16_t port = instances_[1]->port();
  ASSERT_EQ(instances_[1]->signal_and_wait(SIGKILL), -SIGKILL);
  // Before the checks notice, a request sent its way goes to the other one.
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(health_from(proxy_->port(), "127.0.0.3")) << i;
  ASSERT_TRUE(proxy_->wait_for_log("instance2 is DOWN")) << proxy_->log();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(health_from(proxy_->port(), "127.0.0.3")) << i;

  instances_[1] = start_instance(second_dir_.path(), {}, port);
  ASSERT_TRUE(instances_[1]);
  ASSERT_TRUE(proxy_->wait_for_log("instance2 is UP")) << proxy_->log();
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(health_from(proxy_->port(), "127.0.0.3")) << i;
  ASSERT_TRUE(instances_[1]->stop());
  EXPECT_EQ(count_of(instances_[1]->log(), " 127.0.0.3 GET /health 200 "), 5u) << instances_[1]->log();
}

// ---- two instances on one PostgreSQL database ----

const std::vector<std::string> USERS = {"olga", "ivan", "masha", "petr"};

struct Sent {
  std::string id;
  std::string text;
  std::string sender;
};

// Acknowledged sends, and a way to wait until there are enough of them.
class Acknowledged {
 public:
  void add(Sent sent) {
    std::lock_guard lock(mutex_);
    list_.push_back(std::move(sent));
    changed_.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return list_.size() >= count; });
  }
  std::vector<Sent> list() {
    std::lock_guard lock(mutex_);
    return list_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Sent> list_;
};

class ClusterProcessTest : public testing::Test {
 protected:
  void SetUp() override {
    KC_NEEDS(support::postgres_unavailable(), support::haproxy_unavailable());
    database_ = std::make_unique<support::TestDatabase>();
    // The URI goes by the environment, as an administrator passes one that carries a password.
    env_ = {{"KALUMBATIRO_SERVER_DATABASE", database_->uri()}};
    ASSERT_NO_FATAL_FAILURE(seed());
    for (int i = 0; i < 2; ++i) {
      instances_.push_back(start_instance(dir_.path(), env_));
      ASSERT_TRUE(instances_.back());
    }
    proxy_ = start_proxy(instances_);
    ASSERT_TRUE(proxy_);
    for (const auto& name : USERS) {
      auto reply = http_call(proxy_->port(), "POST", "/api/v1/auth/login", {},
                             Json{{"username", name}, {"password", name + "-password"}}.dump());
      ASSERT_EQ(reply.status, 200u) << reply.body;
      tokens_[name] = reply.json["tokens"]["access_token"];
    }
  }

  // Through the admin commands, as an administrator fills the shared database.
  void seed() {
    std::map<std::string, std::string> env = {{"KALUMBATIRO_SERVER_DATABASE", database_->uri()}};
    for (const auto& name : USERS) {
      auto added = run_server_command({"add-user", name}, name + "-password\n", env);
      ASSERT_EQ(added.exit_code, 0) << added.err;
    }
    std::vector<std::string> args = {"add-chat", "--group", "Команда"};
    args.insert(args.end(), USERS.begin(), USERS.end());
    auto chat = run_server_command(args, {}, env);
    ASSERT_EQ(chat.exit_code, 0) << chat.err;
    chat_ = chat.out.substr(0, chat.out.find('\n'));
  }

  // One send through the proxy; recorded when it was acknowledged.
  void send(const std::string& sender, const std::string& text) {
    auto reply = http_call(proxy_->port(), "POST", "/api/v1/chats/" + chat_ + "/messages", tokens_[sender],
                           Json{{"text", text}}.dump());
    if (reply.status == 201) acknowledged_.add({reply.json["id"], text, sender});
  }

  // Every message of the chat, paged back from the newest.
  std::map<std::string, std::string> history() {
    std::map<std::string, std::string> texts;
    std::string before;
    for (;;) {
      auto page = http_call(proxy_->port(), "GET",
                            "/api/v1/chats/" + chat_ + "/messages?limit=200" + (before.empty() ? "" : "&before=" + before),
                            tokens_["olga"]);
      EXPECT_EQ(page.status, 200u) << page.body;
      const Json& messages = page.json["messages"];
      if (page.status != 200 || messages.empty()) return texts;
      for (const Json& message : messages) texts[message["id"]] = message["text"];
      before = messages.front()["id"];
    }
  }

  std::unique_ptr<WsClient> connect(const std::string& name) {
    auto client = WsClient::connect(loop_, proxy_->port(), tokens_[name]);
    EXPECT_TRUE(client) << name;
    return client;
  }

  TempDir dir_;  // the instances' data folder, unused with a database
  std::unique_ptr<support::TestDatabase> database_;
  Environment env_;
  std::string chat_;
  std::vector<std::unique_ptr<ServerProcess>> instances_;
  std::unique_ptr<support::HaproxyProcess> proxy_;
  std::map<std::string, std::string> tokens_;
  Acknowledged acknowledged_;
  ClientLoop loop_;
};

struct Listener {
  std::string user;
  std::unique_ptr<WsClient> client;
  std::set<std::string> seen;  // ids of message.new events
};

// Takes events until every id of `expected` has come as message.new; false when
// the connection ended or the time ran out first.
bool receive_all(Listener& listener, const std::set<std::string>& expected, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!std::includes(listener.seen.begin(), listener.seen.end(), expected.begin(), expected.end())) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    auto event = listener.client->next(left);
    if (!event) return false;
    if ((*event)["type"] == "message.new") listener.seen.insert((*event)["payload"]["id"].get<std::string>());
  }
  return true;
}

std::set<std::string> ids_from_others(const std::vector<Sent>& sent, const std::string& user) {
  std::set<std::string> ids;
  for (const Sent& s : sent) {
    if (s.sender != user) ids.insert(s.id);
  }
  return ids;
}

TEST_F(ClusterProcessTest, NoAcknowledgedMessageIsLostWhenAnInstanceDiesInABurst) {
  // Two connections a user, one after another: round robin puts some on each instance.
  std::vector<Listener> listeners;
  for (int round = 0; round < 2; ++round) {
    for (const auto& name : USERS) listeners.push_back({name, connect(name), {}});
  }
  for (const auto& listener : listeners) ASSERT_TRUE(listener.client);

  constexpr int SENDS_EACH = 50;
  std::vector<std::thread> senders;
  for (const auto& name : USERS) {
    senders.emplace_back([this, name] {
      for (int i = 0; i < SENDS_EACH; ++i) send(name, name + " " + std::to_string(i));
    });
  }
  ASSERT_TRUE(acknowledged_.wait_for(40, 30s));
  ASSERT_EQ(::kill(instances_[1]->pid(), SIGKILL), 0);
  for (auto& sender : senders) sender.join();

  const std::vector<Sent> sent = acknowledged_.list();
  // Only what was in flight at the instance as it died may go unanswered.
  EXPECT_GE(sent.size(), USERS.size() * SENDS_EACH - 2 * USERS.size()) << proxy_->log();
  auto stored = history();
  for (const Sent& s : sent) {
    auto found = stored.find(s.id);
    ASSERT_NE(found, stored.end()) << "acknowledged and lost: " << s.text;
    EXPECT_EQ(found->second, s.text);
  }

  // Connections on the survivor heard of every acknowledged message, whichever
  // instance took it; those on the dead one ended.
  std::size_t dropped = 0;
  for (auto& listener : listeners) {
    if (receive_all(listener, ids_from_others(sent, listener.user), 10s)) continue;
    ASSERT_TRUE(listener.client->wait_closed(0ms)) << listener.user << " neither heard everything nor was cut off";
    ++dropped;
    listener.client = connect(listener.user);
    ASSERT_TRUE(listener.client);
    listener.seen.clear();
  }
  EXPECT_GT(dropped, 0u);
  EXPECT_LT(dropped, listeners.size());

  // Sent after the reconnection, heard live everywhere.
  const std::size_t before = sent.size();
  for (const auto& name : USERS) send(name, name + " после");
  const std::vector<Sent> all = acknowledged_.list();
  const std::vector<Sent> after(all.begin() + static_cast<long>(before), all.end());
  ASSERT_EQ(after.size(), USERS.size());
  for (auto& listener : listeners) {
    EXPECT_TRUE(receive_all(listener, ids_from_others(after, listener.user), 10s)) << listener.user;
  }
}

}  // namespace
}  // namespace kc::server::test
