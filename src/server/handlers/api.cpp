#include "server/handlers/api.hpp"

#include <charconv>

#include "server/core/log_text.hpp"
#include "util/json_parse.hpp"
#include "util/unicode.hpp"

namespace kc::server {
namespace {

ApiResponse json_response(unsigned status, const Json& body) {
  ApiResponse answer;
  answer.status = status;
  answer.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  return answer;
}

ApiResponse unauthorized() { return error_response(401, "unauthorized", "требуется авторизация"); }
ApiResponse bad_request(std::string_view message) { return error_response(400, "bad_request", message); }
ApiResponse chat_not_found() { return error_response(404, "not_found", "чат не найден"); }
ApiResponse message_not_found() { return error_response(404, "not_found", "сообщение не найдено"); }

// Storage trouble and other unexpected faults; the details stay in the server.
ApiResponse from_failure(const Failure& failure, ApiResponse (*not_found)()) {
  switch (failure.fault) {
    case Fault::NotFound:
      return not_found();
    case Fault::Forbidden:
      return error_response(403, "forbidden", "изменять и удалять можно только свои сообщения");
    case Fault::Invalid:
      return bad_request("неверный запрос");
    case Fault::Exists:
      return error_response(409, "conflict", "уже существует");
    case Fault::Unauthorized:
      return unauthorized();
    case Fault::Throttled:
      return error_response(429, "too_many_requests", "слишком много попыток, попробуйте позже");
    case Fault::Unavailable:
      return error_response(503, "unavailable", "сервер временно недоступен");
  }
  return error_response(500, "internal", "внутренняя ошибка сервера");
}

// Ids are opaque to clients but ours are UUIDs; anything else cannot name a record.
bool plausible_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

std::optional<std::string> bearer_token(std::string_view header) {
  constexpr std::string_view scheme = "bearer ";
  if (header.size() <= scheme.size()) return std::nullopt;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[i]) return std::nullopt;
  }
  std::string_view token = header.substr(scheme.size());
  while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
  while (!token.empty() && token.back() == ' ') token.remove_suffix(1);
  return std::string(token);
}

// The message text rules; nothing when the text is acceptable.
std::optional<std::string_view> text_problem(const Json& body) {
  const Json* text = json_member(body, "text");
  if (text == nullptr || !text->is_string()) return "нужно поле text со строкой";
  const auto& value = text->get_ref<const std::string&>();
  if (!is_valid_utf8(value)) return "текст не в UTF-8";
  if (trim_unicode(value).empty()) return "текст пустой";
  if (count_chars(value) > MAX_TEXT_CHARS) return "текст длиннее 4096 символов";
  return std::nullopt;
}

}  // namespace

ApiResponse error_response(unsigned status, std::string_view code, std::string_view message) {
  return json_response(status, Json{{"error", {{"code", code}, {"message", message}}}});
}

Json to_json(const User& user) {
  return Json{{"id", user.id}, {"username", user.username}, {"first_name", user.first_name},
              {"last_name", user.last_name}};
}

Json to_json(const Message& message) {
  return Json{{"id", message.id},
              {"chat_id", message.chat_id},
              {"sender_id", message.sender_id},
              {"text", message.text},
              {"created_at", message.created_at},
              {"edited_at", message.edited_at ? Json(*message.edited_at) : Json(nullptr)},
              {"deleted_at", message.deleted_at ? Json(*message.deleted_at) : Json(nullptr)},
              {"is_read", message.is_read},
              {"send_status", message.is_read ? "read" : "sent"}};
}

namespace {
Json to_json(const Chat& chat) {
  return Json{{"id", chat.id}, {"type", chat.type}, {"title", chat.title ? Json(*chat.title) : Json(nullptr)}};
}
Json to_json(const Member& member) { return Json{{"user", to_json(member.user)}, {"role", member.role}}; }
Json members_json(const std::vector<Member>& members) {
  Json list = Json::array();
  for (const auto& member : members) list.push_back(to_json(member));
  return list;
}
}  // namespace

std::optional<Presence> presence_from_frame(std::string_view text) {
  const Json frame = parse_json(text);
  const std::optional<std::string> type = json_string_member(frame, "type");
  if (type == "presence.active") return Presence::Active;
  if (type == "presence.inactive") return Presence::Inactive;
  return std::nullopt;
}

std::string_view path_of(std::string_view target) { return target.substr(0, target.find('?')); }

std::optional<std::string> query_parameter(std::string_view target, std::string_view name) {
  std::size_t question = target.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = target.substr(question + 1);
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    std::size_t eq = pair.find('=');
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Api::Api(Store& store, Auth& auth, EventHub& hub, WallClock clock, RateLimits send_limits, MonotonicClock monotonic)
    : store_(store),
      auth_(auth),
      hub_(hub),
      clock_(std::move(clock)),
      send_limiter_(send_limits),
      monotonic_(std::move(monotonic)) {}

namespace {

// The one route table. Patterns match whole path segments; "*" is any one segment.
struct Route {
  std::string_view method;
  std::string_view pattern;
  RouteKind kind;
  Api::Endpoint endpoint;
  bool needs_token;
};

using E = Api::Endpoint;
constexpr Route ROUTES[] = {
    {"GET", "/health", RouteKind::Read, E::Health, false},
    {"POST", "/api/v1/auth/login", RouteKind::Password, E::Login, false},
    {"POST", "/api/v1/auth/refresh", RouteKind::Write, E::Refresh, false},
    {"GET", "/api/v1/users/me", RouteKind::Read, E::Me, true},
    {"GET", "/api/v1/chats", RouteKind::Read, E::Chats, true},
    {"GET", "/api/v1/chats/*/members", RouteKind::Read, E::Members, true},
    {"GET", "/api/v1/chats/*/messages", RouteKind::Read, E::History, true},
    {"POST", "/api/v1/chats/*/messages", RouteKind::Write, E::Send, true},
    {"POST", "/api/v1/chats/*/read", RouteKind::Write, E::MarkRead, true},
    {"PATCH", "/api/v1/messages/*", RouteKind::Write, E::Edit, true},
    {"DELETE", "/api/v1/messages/*", RouteKind::Write, E::Remove, true},
};

// The next segment of a path that starts with "/", which is taken off.
std::string_view next_segment(std::string_view& path) {
  path.remove_prefix(1);
  const std::size_t end = std::min(path.find('/'), path.size());
  std::string_view segment = path.substr(0, end);
  path.remove_prefix(end);
  return segment;
}

// Whether the path has the pattern's shape, and the segment "*" stood for.
bool path_matches(std::string_view pattern, std::string_view path, std::string_view& wildcard) {
  while (!pattern.empty()) {
    if (path.empty() || path.front() != '/') return false;
    const std::string_view want = next_segment(pattern);
    const std::string_view have = next_segment(path);
    if (want == "*") {
      wildcard = have;
    } else if (want != have) {
      return false;
    }
  }
  return path.empty();
}

struct RouteMatch {
  const Route* route = nullptr;  // the path and the method match
  const Route* same_path = nullptr;  // only the path matches
  std::string_view wildcard;
};

RouteMatch find_route(const ApiRequest& request) {
  RouteMatch match;
  const std::string_view path = path_of(request.target);
  for (const Route& route : ROUTES) {
    std::string_view wildcard;
    if (!path_matches(route.pattern, path, wildcard)) continue;
    if (route.method == request.method) {
      match.route = &route;
      match.wildcard = wildcard;
      return match;
    }
    match.same_path = &route;
  }
  return match;
}

}  // namespace

RouteKind Api::route_kind(const ApiRequest& request) {
  const RouteMatch match = find_route(request);
  return match.route ? match.route->kind : RouteKind::Read;
}

ApiResponse Api::handle(const ApiRequest& request) {
  try {
    return dispatch(request);
  } catch (const std::exception&) {
    return error_response(500, "internal", "внутренняя ошибка сервера");
  }
}

ApiResponse Api::dispatch(const ApiRequest& request) {
  const RouteMatch match = find_route(request);
  if (!match.route && !match.same_path) return error_response(404, "not_found", "не найдено");
  const Route& route = match.route ? *match.route : *match.same_path;
  auto wrong_method = [] { return error_response(405, "method_not_allowed", "метод не поддерживается"); };
  // A wrong method on a path that needs a token is told only to its holder.
  if (!match.route && !route.needs_token) return wrong_method();
  auto parsed_body = [&]() -> std::optional<Json> {
    Json body = parse_json(request.body);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    return body;
  };
  const ApiResponse not_object = bad_request("тело запроса должно быть объектом JSON");

  if (!route.needs_token) {
    if (route.endpoint == E::Health) return health();
    auto body = parsed_body();
    if (!body) return not_object;
    return route.endpoint == E::Login ? login(*body, request.source) : refresh(*body);
  }

  auto token = bearer_token(request.authorization);
  if (!token) return unauthorized();
  auto who = auth_.authenticate(*token);
  if (!who) return who.error().fault == Fault::Unavailable ? from_failure(who.error(), unauthorized) : unauthorized();
  if (!match.route) return wrong_method();

  const std::string id(match.wildcard);
  switch (route.endpoint) {
    case E::Me:
      return me(*who);
    case E::Chats:
      return chats(*who);
    case E::Members:
      return plausible_id(id) ? members(*who, id) : chat_not_found();
    case E::History:
      return plausible_id(id) ? history(*who, id, request.target) : chat_not_found();
    case E::Send: {
      if (!plausible_id(id)) return chat_not_found();
      auto body = parsed_body();
      return body ? send(*who, id, *body) : not_object;
    }
    case E::MarkRead:
      return plausible_id(id) ? mark_read(*who, id) : chat_not_found();
    case E::Edit: {
      if (!plausible_id(id)) return message_not_found();
      auto body = parsed_body();
      return body ? edit(*who, id, *body) : not_object;
    }
    case E::Remove:
      return plausible_id(id) ? remove(*who, id) : message_not_found();
    case E::Health:
    case E::Login:
    case E::Refresh:
      break;
  }
  return error_response(404, "not_found", "не найдено");
}

ApiResponse Api::health() {
  if (!store_.ping()) return error_response(503, "unavailable", "база данных недоступна");
  return json_response(200, Json{{"status", "ok"}});
}

ApiResponse Api::login(const Json& body, const std::string& source) {
  auto username = json_string_member(body, "username");
  auto password = json_string_member(body, "password");
  if (!username || !password) return bad_request("нужны поля username и password");
  auto result = auth_.login(source, *username, *password);
  // The name as sent, so that an attack can be traced; never the password.
  const std::string detail = "user=\"" + log_text(*username, 64) + "\"";
  if (!result) {
    const Failure& f = result.error();
    ApiResponse answer;
    if (f.fault == Fault::Throttled) {
      answer = error_response(429, "too_many_requests", "слишком много неудачных попыток входа, попробуйте позже");
      answer.headers.emplace_back("Retry-After", std::to_string(f.retry_after_seconds.value_or(60)));
    } else if (f.fault == Fault::Unauthorized) {
      answer = error_response(401, "invalid_credentials", "неверный логин или пароль");
    } else {
      answer = from_failure(f, unauthorized);
    }
    answer.log_detail = detail;
    return answer;
  }
  const auto& tokens = result->tokens;
  ApiResponse answer = json_response(200, Json{{"tokens",
                                                {{"access_token", tokens.access_token},
                                                 {"refresh_token", tokens.refresh_token},
                                                 {"expires_in", tokens.expires_in}}},
                                               {"user", to_json(result->user)}});
  answer.log_detail = detail;
  return answer;
}

ApiResponse Api::refresh(const Json& body) {
  auto token = json_string_member(body, "refresh_token");
  if (!token) return bad_request("нужно поле refresh_token");
  auto pair = auth_.refresh(*token);
  if (!pair) {
    if (pair.error().fault == Fault::Unauthorized) {
      return error_response(401, "invalid_refresh_token", "сессия истекла, войдите снова");
    }
    return from_failure(pair.error(), unauthorized);
  }
  return json_response(200, Json{{"tokens",
                                  {{"access_token", pair->access_token},
                                   {"refresh_token", pair->refresh_token},
                                   {"expires_in", pair->expires_in}}}});
}

ApiResponse Api::me(const Principal& who) {
  auto user = store_.user_by_id(who.user_id);
  if (!user) return from_failure(user.error(), unauthorized);
  return json_response(200, to_json(*user));
}

ApiResponse Api::chats(const Principal& who) {
  auto list = store_.chats_of(who.user_id);
  if (!list) return from_failure(list.error(), chat_not_found);
  Json items = Json::array();
  for (const auto& summary : *list) {
    Json item = {{"chat", to_json(summary.chat)},
                 {"unread_count", summary.unread_count},
                 {"last_message", summary.last_message ? to_json(*summary.last_message) : Json(nullptr)},
                 {"members", members_json(summary.members)}};
    if (summary.peer) item["peer"] = to_json(*summary.peer);
    items.push_back(std::move(item));
  }
  return json_response(200, Json{{"chats", std::move(items)}});
}

ApiResponse Api::members(const Principal& who, const std::string& chat_id) {
  auto list = store_.members(chat_id, who.user_id);
  if (!list) return from_failure(list.error(), chat_not_found);
  return json_response(200, Json{{"members", members_json(*list)}});
}

ApiResponse Api::history(const Principal& who, const std::string& chat_id, std::string_view target) {
  HistoryQuery query{chat_id, who.user_id, DEFAULT_HISTORY_LIMIT, std::nullopt};
  if (auto limit = query_parameter(target, "limit")) {
    int value = 0;
    auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), value);
    if (ec != std::errc{} || end != limit->data() + limit->size() || value < 1 || value > MAX_HISTORY_LIMIT) {
      return bad_request("limit должен быть целым числом от 1 до 200");
    }
    query.limit = value;
  }
  if (auto before = query_parameter(target, "before")) {
    if (!plausible_id(*before)) return bad_request("неверный параметр before");
    query.before = *before;
  }
  auto page = store_.history(query);
  if (!page) {
    if (page.error().fault == Fault::Invalid) return bad_request("неверный параметр before");
    return from_failure(page.error(), chat_not_found);
  }
  Json list = Json::array();
  for (const auto& message : *page) list.push_back(to_json(message));
  return json_response(200, Json{{"messages", std::move(list)}});
}

namespace {
struct Event {
  std::vector<std::string> user_ids;
  std::string type;
  Json payload;
};
// Events of the writes handle_together() runs on this thread, held until they commit.
thread_local std::vector<Event>* held_events = nullptr;
}  // namespace

void Api::publish(const std::vector<std::string>& user_ids, std::string_view type, const Json& payload) {
  if (held_events != nullptr) {
    held_events->push_back(Event{user_ids, std::string(type), payload});
    return;
  }
  hub_.publish(user_ids, type, payload);
}

std::vector<ApiResponse> Api::handle_together(const std::vector<const ApiRequest*>& requests) {
  return *run_together(requests, true);
}

std::optional<std::vector<ApiResponse>> Api::handle_together_if_free(const std::vector<const ApiRequest*>& requests) {
  return run_together(requests, false);
}

std::optional<std::vector<ApiResponse>> Api::run_together(const std::vector<const ApiRequest*>& requests,
                                                          bool wait_for_lock) {
  std::lock_guard lock(announce_mutex_);
  std::vector<ApiResponse> answers;
  std::vector<Event> events;
  held_events = &events;
  // Even a lone write runs this way: its token check then reads through the
  // writer's warm cache instead of the reader's, which the last write made stale.
  auto steps = [&]() -> Status {
    for (const ApiRequest* request : requests) answers.push_back(handle(*request));
    return Status{};
  };
  std::optional<Status> committed =
      wait_for_lock ? std::optional<Status>(store_.atomically(steps)) : store_.atomically_if_free(steps);
  held_events = nullptr;
  if (!committed) return std::nullopt;
  if (!*committed || answers.size() != requests.size()) {
    // Nothing of the group is kept: what looked done is not.
    const ApiResponse lost = from_failure(fail(Fault::Unavailable, ""), chat_not_found);
    answers.resize(requests.size(), lost);
    for (ApiResponse& answer : answers) {
      if (answer.status < 300) answer = lost;
    }
    return answers;
  }
  for (const Event& event : events) hub_.publish(event.user_ids, event.type, event.payload);
  return answers;
}

void Api::announce_read(const ReadChange& change) {
  for (const auto& message : change.turned_read) {
    publish({message.sender_id}, "message.edited", to_json(message));
  }
}

ApiResponse Api::send(const Principal& who, const std::string& chat_id, const Json& body) {
  if (auto problem = text_problem(body)) return bad_request(*problem);
  if (auto wait = send_limiter_.take(who.user_id, monotonic_())) {
    ApiResponse answer = error_response(429, "too_many_requests", "слишком много сообщений, подождите немного");
    answer.headers.emplace_back("Retry-After", std::to_string(wait->count()));
    answer.log_detail = "user=" + who.user_id;
    return answer;
  }
  const auto& text = body.at("text").get_ref<const std::string&>();
  std::lock_guard lock(announce_mutex_);
  auto posted = store_.post_message(chat_id, who.user_id, text, rfc3339_utc(clock_()));
  if (!posted) return from_failure(posted.error(), chat_not_found);
  // The sender's own connections are left out: the client adds its message from
  // this answer, and a second copy over the socket would show twice.
  std::vector<std::string> others;
  for (const auto& id : posted->change.member_ids) {
    if (id != who.user_id) others.push_back(id);
  }
  Json message = to_json(posted->change.message);
  publish(others, "message.new", message);
  announce_read(posted->read);
  return json_response(201, message);
}

ApiResponse Api::mark_read(const Principal& who, const std::string& chat_id) {
  std::lock_guard lock(announce_mutex_);
  auto change = store_.mark_read(chat_id, who.user_id);
  if (!change) return from_failure(change.error(), chat_not_found);
  announce_read(*change);
  return json_response(200, Json::object());
}

ApiResponse Api::edit(const Principal& who, const std::string& message_id, const Json& body) {
  if (auto problem = text_problem(body)) return bad_request(*problem);
  const auto& text = body.at("text").get_ref<const std::string&>();
  std::lock_guard lock(announce_mutex_);
  auto change = store_.edit_message(message_id, who.user_id, text, rfc3339_utc(clock_()));
  if (!change) {
    if (change.error().fault == Fault::Invalid) {
      return error_response(409, "message_deleted", "удалённое сообщение нельзя изменить");
    }
    return from_failure(change.error(), message_not_found);
  }
  Json message = to_json(change->message);
  publish(change->member_ids, "message.edited", message);
  return json_response(200, message);
}

ApiResponse Api::remove(const Principal& who, const std::string& message_id) {
  std::lock_guard lock(announce_mutex_);
  auto change = store_.delete_message(message_id, who.user_id, rfc3339_utc(clock_()));
  if (!change) return from_failure(change.error(), message_not_found);
  Json message = to_json(change->message);
  publish(change->member_ids, "message.deleted", message);
  return json_response(200, message);
}

}  // namespace kc::server
