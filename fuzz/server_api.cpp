// The server's request handlers on arbitrary requests, against a real SQLite
// store holding two users and a chat. An input is
//   METHOD TARGET\n      (in TARGET, "$c" and "$g" stand for the direct and the group chat's
//                         ids, "$m" for a message's id, so that inputs reach past the lookups)
//   AUTHORIZATION\n      ("olga" or "ivan": a valid bearer token; "-": none; else the header as is)
//   BODY
// Every request must get a status from 200 to 599 and a JSON body.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.hpp"
#include "server/auth/auth.hpp"
#include "server/auth/login_limiter.hpp"
#include "server/auth/passwords.hpp"
#include "server/handlers/api.hpp"
#include "server/hub/hub.hpp"
#include "server/store/sqlite_store.hpp"
#include "util/json_parse.hpp"

namespace {

using namespace kc::server;

// Takes every event, so that frames are built for each change.
class Listener final : public Subscriber {
 public:
  void deliver(const Frame&) override {}
  void go_away() override {}
};

// Built once by the initializer and shared by every input. The store is not reset in between, so
// what one request changes there can still be seen by later ones.
struct World {
  std::filesystem::path dir;
  std::unique_ptr<Store> store;
  PasswordHasher hasher{PasswordCost::minimum(), 1};
  LoginLimiter limiter;
  std::unique_ptr<Auth> auth;
  LocalHub hub;
  std::shared_ptr<Listener> listener = std::make_shared<Listener>();
  std::unique_ptr<Api> api;
  std::string olga_token;
  std::string ivan_token;
  std::string direct_chat;
  std::string group_chat;
  std::string message;
};

// Never deleted, so the directory's path is still readable when the exit handler runs.
World* world = nullptr;

// std::atexit takes a function without arguments, so the path has to come from the global.
void remove_world() { std::filesystem::remove_all(world->dir); }

// Needs world->auth and the user to exist already. The password is formed by the same rule the
// initializer hashes with, and a refused login aborts the run.
std::string login(const std::string& name) {
  Result<LoginResult> done = world->auth->login("fuzz", name, name + "-password");
  kc::fuzz::require(done.ok());
  return done->tokens.access_token;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  world = new World;
  // tmpfs when there is one: the store writes on every message.
  std::filesystem::path base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
  // The process id keeps fuzzers running side by side out of each other's database.
  world->dir = base / ("kc-fuzz-server-" + std::to_string(::getpid()));
  std::filesystem::create_directories(world->dir);
  // Registered only once dir is set, since the handler reads it.
  std::atexit(remove_world);
  Result<std::unique_ptr<Store>> store = open_sqlite_store(world->dir / "fuzz.db");
  kc::fuzz::require(store.ok());
  world->store = std::move(store.value());
  for (const char* name : {"olga", "ivan"}) {
    Result<std::string> hash = world->hasher.hash(std::string(name) + "-password");
    kc::fuzz::require(hash.ok());
    kc::fuzz::require(world->store->users().add_user(NewUser{name, name, "", *hash}).ok());
  }
  // Both users are added before this, as the chats name them as members.
  Result<Chat> direct = world->store->chats().add_direct_chat("olga", "ivan");
  Result<Chat> group = world->store->chats().add_group_chat("Север", {"olga", "ivan"});
  kc::fuzz::require(direct.ok() && group.ok());
  world->direct_chat = direct->id;
  world->group_chat = group->id;
  // Auth is built from the store, hasher and limiter, and Api in turn from Auth, so the order here
  // matters; the logins below need Auth as well.
  world->auth = std::make_unique<Auth>(*world->store, world->hasher, world->limiter, TokenLifetimes{},
                                       system_wall_clock());
  world->api = std::make_unique<Api>(*world->store, *world->auth, world->hub, system_wall_clock());
  world->olga_token = login("olga");
  world->ivan_token = login("ivan");
  // Posted through the handler rather than the store, so the message's id is taken from the JSON
  // answer. It needs olga's token, hence the logins first.
  const ApiResponse posted = world->api->handle(ApiRequest{"POST", "/api/v1/chats/" + world->direct_chat + "/messages",
                                                          "Bearer " + world->olga_token, R"({"text":"первое"})", "fuzz"});
  const std::optional<std::string> id = kc::json_string_member(kc::parse_json(posted.body), "id");
  kc::fuzz::require(id.has_value());
  world->message = *id;
  // The hub is keyed by the stored user id, which is looked up here by name. One listener serves
  // both users.
  for (const char* name : {"olga", "ivan"}) {
    Result<Credentials> who = world->store->users().credentials(name);
    kc::fuzz::require(who.ok());
    world->hub.attach(who->user.id, world->listener);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<std::string_view> lines = kc::fuzz::split(bytes, '\n');
  // The request line and the authorization line are required; the body may be absent.
  if (lines.size() < 2) return 0;
  ApiRequest request;
  const std::string_view request_line = lines[0];
  const std::size_t space = request_line.find(' ');
  // "GET /x" has its space at 3, giving "GET" and "/x". Without a space, npos as the length takes
  // the whole line as the method, and the target is left empty.
  request.method = std::string(request_line.substr(0, space));
  request.target = space == std::string_view::npos ? "" : std::string(request_line.substr(space + 1));
  for (const auto& [name, value] : {std::pair<std::string_view, const std::string&>{"$c", world->direct_chat},
                                    {"$g", world->group_chat},
                                    {"$m", world->message}}) {
    // The search resumes after the inserted value, so an id is never expanded again: a 5-character
    // id placed at 3 continues the search from 8.
    for (std::size_t at = request.target.find(name); at != std::string::npos;
         at = request.target.find(name, at + value.size())) {
      request.target.replace(at, name.size(), value);
    }
  }
  const std::string_view who = lines[1];
  if (who == "olga") {
    request.authorization = "Bearer " + world->olga_token;
  } else if (who == "ivan") {
    request.authorization = "Bearer " + world->ivan_token;
  } else if (who != "-") {
    // Any other text goes in unchanged, so malformed headers reach the handlers too; "-" leaves
    // the field as constructed.
    request.authorization = std::string(who);
  }
  // The body is everything after the second newline, further newlines included. "GET
  // /x\n-\nab\ncd" drops 6 + 1 + 1 + 1 = 9 bytes and leaves "ab\ncd". With only two lines there is
  // no second newline to count, and removing one more byte would run past the end.
  bytes.remove_prefix(lines[0].size() + 1 + lines[1].size() + (lines.size() > 2 ? 1 : 0));
  request.body = std::string(bytes);

  const ApiResponse answer = world->api->handle(request);
  kc::fuzz::require(answer.status >= 200 && answer.status <= 599);
  // A 204 answer carries no content, so it is exempt from the JSON check.
  if (answer.status != 204) kc::fuzz::require(!kc::parse_json(answer.body).is_discarded());
  return 0;
}
