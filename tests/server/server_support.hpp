#pragma once
// Test helpers for the server: a blocking HTTP client and a WebSocket client over
// loopback, an in-process server on a free port with a clock tests move forward,
// and a way to start the real executable.

#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kc_version.hpp"
#include "server/app/instance.hpp"
#include "support/http_call.hpp"
#include "support/postgres.hpp"
#include "support/server_process.hpp"
#include "util/json.hpp"

namespace kc::server::test {

using namespace std::chrono_literals;

// The end of a /health answer's body, where a raw reader of the stream stops.
inline const std::string HEALTH_END = "\"version\":\"" + std::string(PRODUCT_VERSION) + "\"}";

using support::HttpReply;
using support::http_call;

// A folder removed when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One thread running an io_context for the WebSocket clients of a test.
class ClientLoop {
 public:
  ClientLoop();
  ~ClientLoop();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

class WsClient {
 public:
  // Connects and upgrades; nothing when the upgrade is refused (its status in `refused_status`).
  static std::unique_ptr<WsClient> connect(ClientLoop& loop, std::uint16_t port, const std::string& token,
                                           unsigned* refused_status = nullptr);
  ~WsClient();

  // The next text frame, parsed; nothing on time-out or when the connection ended.
  std::optional<Json> next(std::chrono::milliseconds timeout = 5s);
  // Frames already received and not yet taken.
  std::size_t pending();
  // Waits for the connection to end; the close code the server sent (0 for none).
  std::optional<unsigned> wait_closed(std::chrono::milliseconds timeout = 5s);
  void send_text(const std::string& text);
  void send_binary(const std::string& bytes);

  struct Impl;

 private:
  explicit WsClient(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// A bare TCP connection for what a well-behaved client never does: partial
// requests, silence, ignoring pings.
class RawConnection {
 public:
  // `receive_buffer` > 0 shrinks the socket's receive buffer, so that a peer
  // that stops reading fills the server's side sooner.
  // `from`: the local address to connect from (any of 127.0.0.0/8), so that a
  // test can play clients at several addresses.
  explicit RawConnection(std::uint16_t port, int receive_buffer = 0, const char* from = nullptr);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  void send(std::string_view bytes);
  // Asks for the WebSocket upgrade with `access_token` and reads the answer;
  // true when it is 101. Frames after it are left to the caller, unread.
  bool upgrade_to_websocket(const std::string& access_token);
  // Reads until `text` has arrived; false on time-out or when the peer closed first.
  bool read_until(std::string_view text, std::chrono::milliseconds timeout = 5s);
  // Reads (and keeps) whatever comes until the peer closes; false on time-out.
  bool closed_within(std::chrono::milliseconds timeout);
  const std::string& received() const { return received_; }

 private:
  // One poll and read; false when the peer closed or the time ran out.
  bool read_some(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool peer_closed_ = false;
  std::string received_;
};

// Tokens and user of a login.
struct LoggedIn {
  std::string access;
  std::string refresh;
  Json user;
};

// The store the fixture's servers run on: the data folder's SQLite file, or a
// fresh PostgreSQL database per fixture when KC_TEST_STORE is "postgresql" (the
// test command runs the API and realtime tests both ways).
bool fixture_store_is_postgresql();

class ServerFixture {
 public:
  explicit ServerFixture(ServeSettings settings = fixture_settings());
  ~ServerFixture();

  static ServeSettings fixture_settings();

  std::uint16_t port() const { return instance_->port(); }
  ServerInstance& instance() { return *instance_; }
  Store& store() { return instance_->store(); }
  const std::filesystem::path& data_dir() const { return dir_.path(); }
  // The PostgreSQL URI the server runs on; empty when it runs on the data folder.
  const std::string& database() const { return settings_.database; }

  // Adds a user with a cheap password hash; returns the user id.
  std::string add_user(const std::string& name, const std::string& password = "password1",
                       const std::string& first_name = "");
  LoggedIn login(const std::string& name, const std::string& password = "password1");
  std::string direct_chat(const std::string& a, const std::string& b);
  std::string group_chat(const std::string& title, const std::vector<std::string>& names);

  // Moves the server's clock forward.
  void advance(std::chrono::seconds by) { clock_offset_->fetch_add(by.count()); }
  // Steps the wall clock alone, as an administrator or time daemon may.
  void step_wall_clock(std::chrono::seconds by) { wall_step_->fetch_add(by.count()); }
  void restart();
  // As restart(), on the port it has now, so that clients find it again.
  void restart_on_same_port();
  void stop();

  HttpReply get(const std::string& target, const std::string& token) { return http_call(port(), "GET", target, token); }
  HttpReply post(const std::string& target, const std::string& token, const Json& body) {
    return http_call(port(), "POST", target, token, body.dump());
  }

 private:
  TempDir dir_;
  std::unique_ptr<support::TestDatabase> database_;
  ServeSettings settings_;
  std::shared_ptr<std::atomic<std::int64_t>> clock_offset_;
  std::shared_ptr<std::atomic<std::int64_t>> wall_step_;
  std::unique_ptr<ServerInstance> instance_;
};

using support::ServerProcess;
// The real executable as a child process: `serve --data DIR --listen 127.0.0.1:0
// EXTRA...`, ready to take requests; nothing (and a failed test) when it did not start.
std::unique_ptr<ServerProcess> start_server(const std::filesystem::path& data_dir,
                                            const std::vector<std::string>& extra = {});
// Users (password "password1", cheaply hashed) written straight into a data directory.
void add_users(const std::filesystem::path& dir, const std::vector<std::string>& names);
// Peak resident memory in KiB while it runs (VmHWM); -1 when unknown.
long peak_memory_kib(const ServerProcess& server);

struct CommandResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};
// Runs the real executable with `input` on its standard input.
CommandResult run_server_command(const std::vector<std::string>& args, const std::string& input = {},
                                 const std::map<std::string, std::string>& env = {});

// While it lives, no file of this process grows past the size the database in
// `data_dir` has now (its write-ahead log included), and SIGXFSZ is ignored, so a
// write beyond that fails with EFBIG instead of ending the process. Restored on
// destruction, also when a test ends early on a failed assertion.
class DatabaseGrowthLimit {
 public:
  explicit DatabaseGrowthLimit(const std::filesystem::path& data_dir);
  ~DatabaseGrowthLimit();
  DatabaseGrowthLimit(const DatabaseGrowthLimit&) = delete;
  DatabaseGrowthLimit& operator=(const DatabaseGrowthLimit&) = delete;
  bool active() const { return active_; }

 private:
  struct sigaction previous_ {};
  rlimit saved_{};
  bool active_ = false;
};

}  // namespace kc::server::test
