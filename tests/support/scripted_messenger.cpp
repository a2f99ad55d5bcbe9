/*
 * Answers the messenger's HTTP API from maps in memory that tests fill and inspect. Each request
 * goes to handle, which deals with the health probe, login and refresh first and demands a bearer
 * token for everything after them; WebSocket upgrades are handed to ws_. Tokens come from
 * issue_tokens, whether a login, a refresh or a test asks for them. One mutex guards the accounts,
 * tokens, chats and messages, while the behaviour switches are atomics that a test can flip
 * between requests.
 */
#include "support/scripted_messenger.hpp"

namespace kc::test {
namespace {

// The body has the form {"error": {"message": "..."}}.
Reply error_reply(unsigned status, const std::string& message) {
  return Reply::json(status, Json{{"error", {{"message", message}}}}.dump());
}

Reply ok(const Json& body, unsigned status = 200) { return Reply::json(status, body.dump()); }

// "/api/v1/chats/<id>/<rest>" split into id and rest ("" when absent).
bool split_chat_path(const std::string& path, std::string& id, std::string& rest) {
  // "/api/v1/chats/c1/messages?limit=20" gives id "c1" and rest "messages?limit=20": the query
  // stays in `rest`. Without a slash after the id, substr up to npos takes the whole tail as the
  // id.
  const std::string prefix = "/api/v1/chats/";
  if (path.rfind(prefix, 0) != 0) return false;
  std::string tail = path.substr(prefix.size());
  std::size_t slash = tail.find('/');
  id = tail.substr(0, slash);
  rest = slash == std::string::npos ? "" : tail.substr(slash + 1);
  return true;
}

}  // namespace

ScriptedMessenger::ScriptedMessenger(std::uint16_t port) : http_(TestServerOptions{port, nullptr}) {
  http_.set_handler([this](const RecordedRequest& request) { return handle(request); });
  http_.set_upgrade_handler([this](boost::asio::ip::tcp::socket socket, UpgradeRequest request) {
    ws_.accept_upgrade(std::move(socket), std::move(request));
  });
}

// http_ is declared first and therefore destroyed last, while its handlers use ws_, the mutex and
// the maps. Stopping it here comes before any of those go.
ScriptedMessenger::~ScriptedMessenger() { http_.stop(); }

// Adding a name again replaces its password and record; tokens already issued for it keep working.
void ScriptedMessenger::add_user(const std::string& username, const std::string& password, Json record) {
  std::lock_guard lock(mutex_);
  accounts_[username] = Account{password, std::move(record)};
}

void ScriptedMessenger::set_chats(std::vector<Json> chats) {
  std::lock_guard lock(mutex_);
  chats_ = std::move(chats);
}

void ScriptedMessenger::set_members(const std::string& chat_id, std::vector<Json> members) {
  std::lock_guard lock(mutex_);
  members_[chat_id] = std::move(members);
}

void ScriptedMessenger::set_messages(const std::string& chat_id, std::vector<Json> messages) {
  std::lock_guard lock(mutex_);
  messages_[chat_id] = std::move(messages);
}

std::vector<Json> ScriptedMessenger::messages(const std::string& chat_id) const {
  std::lock_guard lock(mutex_);
  auto it = messages_.find(chat_id);
  return it == messages_.end() ? std::vector<Json>{} : it->second;
}

// Both tokens of a pair share a number: the first call returns "access-1" and "refresh-1". Takes
// the mutex itself, so it must not be called with the lock held.
std::pair<std::string, std::string> ScriptedMessenger::issue_tokens(const std::string& username) {
  std::lock_guard lock(mutex_);
  int n = next_token_++;
  std::string access = "access-" + std::to_string(n);
  std::string refresh = "refresh-" + std::to_string(n);
  access_tokens_[access] = username;
  refresh_tokens_[refresh] = username;
  return {access, refresh};
}

void ScriptedMessenger::expire_access_tokens() {
  std::lock_guard lock(mutex_);
  access_tokens_.clear();
}

std::vector<RecordedRequest> ScriptedMessenger::requests_to(const std::string& method, const std::string& prefix) const {
  std::vector<RecordedRequest> matching;
  for (RecordedRequest& request : http_.requests()) {
    // "/api/v1/chats*" matches "/api/v1/chats/c1/read" too; without the star only the identical
    // target counts, query included.
    bool match = prefix.ends_with('*') ? request.target.rfind(prefix.substr(0, prefix.size() - 1), 0) == 0
                                       : request.target == prefix;
    if (request.method == method && match) matching.push_back(std::move(request));
  }
  return matching;
}

// Reads access_tokens_ without locking: the caller must hold the mutex, as handle does.
std::string ScriptedMessenger::authorised_user(const RecordedRequest& request) const {
  std::string header = request.header("Authorization");
  const std::string bearer = "Bearer ";
  if (header.rfind(bearer, 0) != 0) return {};
  auto it = access_tokens_.find(header.substr(bearer.size()));
  return it == access_tokens_.end() ? std::string{} : it->second;
}

Reply ScriptedMessenger::handle(const RecordedRequest& request) {
  // Comes before every route, so even the health probe gets no answer.
  if (gone) return Reply::close();
  const std::string& target = request.target;
  if (request.method == "GET" && target == "/health") return ok(Json{{"status", "ok"}});

  // With exceptions off, a malformed or empty body gives a discarded value instead of throwing, so
  // requests without a body can pass through here as well.
  Json body = Json::parse(request.body, nullptr, false);
  if (request.method == "POST" && target == "/api/v1/auth/login") {
    std::string username = json_string_or_empty(body, "username");
    std::string password = json_string_or_empty(body, "password");
    Json user;
    {
      // This scope releases the lock before issue_tokens takes it again; std::mutex is not
      // recursive. The record is copied out for use after that.
      std::lock_guard lock(mutex_);
      auto it = accounts_.find(username);
      if (it == accounts_.end() || it->second.password != password) {
        return error_reply(401, "неверный логин или пароль");
      }
      user = it->second.record;
    }
    // Returns before issue_tokens, so no token pair is created either.
    if (login_answer_without_tokens) return ok(Json{{"user", user}});
    auto [access, refresh] = issue_tokens(username);
    return ok(Json{{"tokens", {{"access_token", access}, {"refresh_token", refresh}}}, {"user", user}});
  }
  if (request.method == "POST" && target == "/api/v1/auth/refresh") {
    std::string username;
    {
      std::lock_guard lock(mutex_);
      auto it = refresh_tokens_.find(json_string_or_empty(body, "refresh_token"));
      // A refusal through the switch leaves the token in place, so it works again once the switch
      // is off.
      if (refuse_refresh || it == refresh_tokens_.end()) return error_reply(401, "refresh refused");
      username = it->second;
      // A refresh token is good for one use: presenting it a second time gets 401, and the client
      // must keep the new one.
      refresh_tokens_.erase(it);
    }
    auto [access, refresh] = issue_tokens(username);
    return ok(Json{{"tokens", {{"access_token", access}, {"refresh_token", refresh}}}});
  }

  // Held to the end of the function: everything below reads or changes the shared maps, and `me`
  // is a reference into one of them.
  std::lock_guard lock(mutex_);
  const std::string username = authorised_user(request);
  if (username.empty()) return error_reply(401, "unauthorized");
  // A token issued for a name without an account creates an empty account here, whose record is
  // null.
  const Json& me = accounts_[username].record;

  if (request.method == "GET" && target == "/api/v1/users/me") return ok(me);
  if (request.method == "GET" && target == "/api/v1/chats") {
    // Counts down only for requests with a valid token: set to 2, the next two get 401 and the
    // third gets the list.
    if (chat_list_rejections > 0) {
      --chat_list_rejections;
      return error_reply(401, "unauthorized");
    }
    return ok(Json{{"chats", chats_}});
  }
  std::string chat_id, rest;
  if (!split_chat_path(target, chat_id, rest)) return error_reply(404, "not found");
  if (request.method == "GET" && rest.rfind("messages?limit=", 0) == 0) {
    if (fail_history) return error_reply(500, "история недоступна");
    // 15 is the length of "messages?limit=". stoul stops at the first character that is not a
    // digit, so further parameters are ignored.
    std::size_t limit = std::stoul(rest.substr(15));
    const std::vector<Json>& all = messages_[chat_id];
    // Keeps the newest entries, which are at the end: 5 messages with limit 2 start at index 3;
    // with limit 10 they start at 0.
    std::size_t from = all.size() > limit ? all.size() - limit : 0;
    return ok(Json{{"messages", std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(from), all.end())}});
  }
  if (request.method == "GET" && rest == "members" && fail_members) return error_reply(500, "участники недоступны");
  if (request.method == "GET" && rest == "members") return ok(Json{{"members", members_[chat_id]}});
  if (request.method == "POST" && rest == "read") return ok(Json::object());
  if (request.method == "POST" && rest == "messages") {
    if (fail_sends) return error_reply(500, "сервер занят");
    // Ids count up from "m1000" across all chats. The sender is the token's user, whatever the
    // request body says.
    Json message = {{"id", "m" + std::to_string(next_message_++)},
                    {"chat_id", chat_id},
                    {"sender_id", json_string_or_empty(me, "id")},
                    {"text", json_string_or_empty(body, "text")},
                    {"is_read", false}};
    // Stored before the answer is chosen, so a send answered without an id still shows up in the
    // history.
    messages_[chat_id].push_back(message);
    if (!send_answer_has_id) return ok(Json{{"status", "queued"}}, 201);
    return ok(message, 201);
  }
  return error_reply(404, "not found");
}

}  // namespace kc::test
