// Raw bytes through the server's real HTTP session: Beast's parser with the
// server's limits, the route table and the handlers together, over one end of a
// socket pair (no network). An input is what a client sends; "$t" in it stands
// for a valid access token and "$c" for a chat's id, so that inputs reach past
// the lookups. The server must answer with HTTP or close, within a bound, and
// must never end.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "server/app/instance.hpp"
#include "util/json_parse.hpp"

namespace {

using namespace kc::server;

struct World {
  std::filesystem::path dir;
  std::unique_ptr<ServerInstance> server;
  std::string token;
  std::string chat;
};

World* world = nullptr;

void remove_world() { std::filesystem::remove_all(world->dir); }

void replace_all(std::string& text, std::string_view name, const std::string& value) {
  for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
    text.replace(at, name.size(), value);
  }
}

// Everything the server sends until it closes; aborts when it neither answers
// nor closes in time.
std::string read_to_end(int fd) {
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    kc::fuzz::require(left.count() > 0);
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[8192];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return received;
    received.append(chunk, static_cast<std::size_t>(n));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  world->dir = base / ("kc-fuzz-http-" + std::to_string(::getpid()));
  std::atexit(remove_world);
  ServeSettings settings;
  settings.data_dir = world->dir;
  settings.http.port = 0;
  settings.http.network_threads = 1;
  settings.http.worker_threads = 1;
  settings.http.password_threads = 1;
  settings.http.request_timeout = std::chrono::seconds(5);
  settings.http.log = [](std::string_view) {};
  settings.say = [](std::string_view) {};
  settings.password_cost = PasswordCost::minimum();
  auto server = ServerInstance::start(std::move(settings));
  kc::fuzz::require(server.ok());
  world->server = std::move(server.value());
  Store& store = world->server->store();
  PasswordHasher hasher(PasswordCost::minimum(), 1);
  for (const char* name : {"olga", "ivan"}) {
    kc::fuzz::require(store.users().add_user(NewUser{name, name, "", *hasher.hash("password1")}).ok());
  }
  Result<Chat> chat = store.chats().add_direct_chat("olga", "ivan");
  kc::fuzz::require(chat.ok());
  world->chat = chat->id;
  const ApiResponse login = world->server->api().handle(
      ApiRequest{"POST", "/api/v1/auth/login", "", R"({"username":"olga","password":"password1"})", "fuzz"});
  const kc::Json answer = kc::parse_json(login.body);
  kc::fuzz::require(login.status == 200);
  world->token = answer["tokens"]["access_token"].get<std::string>();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  replace_all(bytes, "$t", world->token);
  replace_all(bytes, "$c", world->chat);
  int pair[2];
  kc::fuzz::require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0);
  kc::fuzz::require(world->server->http().serve_connected(pair[1]).ok());
  // The client's side: everything at once, then the end of its sending.
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(pair[0], bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early: an answer, or a refusal
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(pair[0], SHUT_WR);
  const std::string received = read_to_end(pair[0]);
  ::close(pair[0]);
  kc::fuzz::require(received.empty() || received.rfind("HTTP/1.", 0) == 0);
  return 0;
}
