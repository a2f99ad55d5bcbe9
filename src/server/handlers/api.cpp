/*
 * Turns a request into an answer: the route table picks the endpoint, the bearer token gives the
 * caller, and a small function per endpoint checks the input, calls the store and shapes the JSON.
 * Reads and password checks run directly on the store, while writes go through the write queue,
 * which calls back into handle_in with a transaction. Both ways meet in dispatch, which sees only
 * Records, so an endpoint need not know which one it got. Write endpoints publish nothing
 * themselves: they append to an Announcements list that the queue sends out for them.
 */
#include "server/handlers/api.hpp"

#include <charconv>

#include "kc_version.hpp"
#include "server/core/log_text.hpp"
#include "util/json_parse.hpp"
#include "util/unicode.hpp"

namespace kc::server {
namespace {

// Ids are opaque to clients but ours are UUIDs; anything else cannot name a record.
bool plausible_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    // Checks the alphabet, not the UUID layout: "dead-beef" passes and "DEAD" does not, so the
    // store must still say whether the record exists.
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-')) return false;
  }
  return true;
}

// Takes the scheme in any letter case and drops spaces around the token: "BEARER  abc " gives
// "abc". Nothing is returned when the header is no longer than the scheme itself.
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
  // The callers fetch "text" with at() and get_ref() after this check and rely on it: both would
  // throw on a missing or non-string member.
  const Json* text = json_member(body, "text");
  if (text == nullptr || !text->is_string()) return "нужно поле text со строкой";
  const auto& value = text->get_ref<const std::string&>();
  if (!is_valid_utf8(value)) return "текст не в UTF-8";
  if (trim_unicode(value).empty()) return "текст пустой";
  // The limit is inclusive, 4096 passes and 4097 does not, and counts the text as sent, spaces at
  // the ends included. Trimming only serves the blank check above; the stored text is not trimmed.
  if (count_chars(value) > MAX_TEXT_CHARS) return "текст длиннее 4096 символов";
  return std::nullopt;
}

std::optional<Json> object_body(const ApiRequest& request) {
  Json body = parse_json(request.body);
  // The JSON library marks input that did not parse as discarded, so broken JSON and valid JSON
  // such as [1] end in the same answer.
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

ApiResponse not_an_object() { return bad_request("тело запроса должно быть объектом JSON"); }
ApiResponse wrong_method() { return error_response(405, "method_not_allowed", "метод не поддерживается"); }
ApiResponse internal_error() { return error_response(500, "internal", "внутренняя ошибка сервера"); }

// The user is null after a refresh, which yields tokens only. Otherwise the record has to stay
// alive until the answer is written, as it is passed by pointer.
ApiResponse tokens_answer(const TokenPair& tokens, const User* user) {
  const protocol::TokenPair pair{tokens.access_token, tokens.refresh_token, tokens.expires_in};
  if (user == nullptr) return json_response(200, protocol::write_auth_answer(pair, nullptr));
  const protocol::User record = to_record(*user);
  return json_response(200, protocol::write_auth_answer(pair, &record));
}

// Each message that turned read goes to its sender alone, as an edited message carrying its new
// state. The reader gets no event.
void announce_read(const ReadChange& change, Announcements& events) {
  for (const auto& message : change.turned_read) {
    events.push_back(Announcement{{message.sender_id}, protocol::MessageEdited{to_record(message)}});
  }
}

}  // namespace

// The limits are kept twice: send_limiter_ applies them in this process, and send_limits_ supplies
// the numbers when the store has shared limits. The queue's callback holds `this`, so the object
// must stay at its address while the queue lives.
Api::Api(Store& store, Auth& auth, EventHub& hub, WallClock clock, RateLimits send_limits, MonotonicClock monotonic,
         Metrics* metrics)
    : store_(store),
      auth_(auth),
      hub_(hub),
      clock_(std::move(clock)),
      send_limits_(send_limits),
      send_limiter_(send_limits),
      monotonic_(std::move(monotonic)),
      metrics_(metrics),
      writes_(
          store, hub,
          [this](Transaction& transaction, const ApiRequest& request, Announcements& events) {
            return handle_in(transaction, request, events);
          },
          WRITE_GROUP_LIMIT, metrics) {}

// The qualified name is needed, because inside the class the member hides the free function.
RouteKind Api::route_kind(const ApiRequest& request) { return kc::server::route_kind(request.method, request.target); }

ApiResponse Api::handle(const ApiRequest& request) {
  // A group of one gives exactly one answer, also when its transaction is lost, so front() is
  // valid. The call blocks until the group running now is done.
  if (route_kind(request) == RouteKind::Write) return writes_.run_group({&request}).front();
  try {
    Announcements none;  // reads and password checks announce nothing
    return dispatch(store_, request, none);
  } catch (const std::exception&) {
    return internal_error();
  }
}

ApiResponse Api::handle_in(Transaction& transaction, const ApiRequest& request, Announcements& events) {
  try {
    return dispatch(transaction, request, events);
  } catch (const std::exception&) {
    // Caught for each request: an exception that got past here would break off the queue's loop
    // over the group and take the other writes down with it.
    return internal_error();
  }
}

ApiResponse Api::dispatch(Records& db, const ApiRequest& request, Announcements& events) {
  const RouteMatch match = find_route(request.method, request.target);
  if (!match.route && !match.same_path) return error_response(404, "not_found", "не найдено");
  // With a wrong method the row of the same path stands in, so its needs_token still counts. PUT
  // on a message path has no route but finds the DELETE row, and goes on to with_token for a 401
  // or a 405.
  const Route& route = match.route ? *match.route : *match.same_path;
  // A wrong method on a path that needs a token is told only to its holder.
  if (route.needs_token) return with_token(db, request, match, events);
  if (!match.route) return wrong_method();
  if (route.endpoint == Endpoint::Health) return health();
  auto body = object_body(request);
  if (!body) return not_an_object();
  // Only Login and Refresh are left here, so a new route without a token needs its own branch
  // above or it would run as a refresh. Login gets no `db`: it is a password route and runs
  // outside any write transaction.
  return route.endpoint == Endpoint::Login ? login(*body, request.source) : refresh(db, *body);
}

ApiResponse Api::with_token(Records& db, const ApiRequest& request, const RouteMatch& match, Announcements& events) {
  auto token = bearer_token(request.authorization);
  if (!token) return unauthorized();
  auto who = auth_.authenticate(db, *token);
  // An unavailable store is told apart, since a client would otherwise take an outage for a bad
  // token. Other failures give one and the same answer, without the reason.
  if (!who) return who.error().fault == Fault::Unavailable ? from_failure(who.error(), unauthorized) : unauthorized();
  // From here on match.route is not null, which the switch relies on.
  if (!match.route) return wrong_method();

  // Empty on routes without a wildcard. An id that cannot name a record gets the same not-found
  // answer as an unknown one, without a query.
  const std::string id(match.wildcard);
  switch (match.route->endpoint) {
    case Endpoint::Me:
      return me(db, *who);
    case Endpoint::Chats:
      return chats(db, *who);
    case Endpoint::Members:
      return plausible_id(id) ? members(db, *who, id) : chat_not_found();
    case Endpoint::History:
      return plausible_id(id) ? history(db, *who, id, request.target) : chat_not_found();
    case Endpoint::Send: {
      if (!plausible_id(id)) return chat_not_found();
      auto body = object_body(request);
      return body ? send(db, *who, id, *body, events) : not_an_object();
    }
    case Endpoint::MarkRead:
      return plausible_id(id) ? mark_read(db, *who, id, events) : chat_not_found();
    case Endpoint::Edit: {
      if (!plausible_id(id)) return message_not_found();
      auto body = object_body(request);
      return body ? edit(db, *who, id, *body, events) : not_an_object();
    }
    case Endpoint::Remove:
      return plausible_id(id) ? remove(db, *who, id, events) : message_not_found();
    // Dispatch serves these before it asks for a token. They are named in place of a default so
    // that the compiler can warn when a new endpoint is left out of the switch.
    case Endpoint::Health:
    case Endpoint::Login:
    case Endpoint::Refresh:
      break;
  }
  return error_response(404, "not_found", "не найдено");
}

ApiResponse Api::health() {
  if (!store_.ping()) return error_response(503, "unavailable", "база данных недоступна");
  // A proxy in front of several instances then sends clients to another one.
  if (!hub_.ready()) return error_response(503, "unavailable", "события недоступны");
  return json_response(200, Json{{"status", "ok"}, {"version", PRODUCT_VERSION}});
}

ApiResponse Api::login(const Json& body, const std::string& source) {
  auto username = json_string_member(body, "username");
  auto password = json_string_member(body, "password");
  if (!username || !password) return bad_request("нужны поля username и password");
  auto result = auth_.login(source, *username, *password);
  // Every outcome below fills this one answer instead of returning, so that the log detail at the
  // end is set for successes and failures alike.
  ApiResponse answer;
  if (result) {
    answer = tokens_answer(result->tokens, &result->user);
  } else if (const Failure& f = result.error(); f.fault == Fault::Throttled) {
    answer = error_response(429, "too_many_requests", "слишком много неудачных попыток входа, попробуйте позже");
    // A failure that carries no waiting time asks for 60 seconds.
    answer.headers.emplace_back("Retry-After", std::to_string(f.retry_after_seconds.value_or(60)));
    if (metrics_) metrics_->add(Count::ThrottledLogins);
  } else if (f.fault == Fault::Unauthorized) {
    answer = error_response(401, "invalid_credentials", "неверный логин или пароль");
    if (metrics_) metrics_->add(Count::FailedLogins);
  } else {
    // An outage, say, is not the user's mistake and adds to neither login counter.
    answer = from_failure(f, unauthorized);
  }
  // The name as sent, so that an attack can be traced; never the password.
  answer.log_detail = "user=\"" + log_text(*username, 64) + "\"";
  return answer;
}

ApiResponse Api::refresh(Records& db, const Json& body) {
  auto token = json_string_member(body, "refresh_token");
  if (!token) return bad_request("нужно поле refresh_token");
  auto pair = auth_.refresh(db, *token);
  if (!pair) {
    // A code of its own tells the client that the session is over and a new login is needed, not
    // just a new access token.
    if (pair.error().fault == Fault::Unauthorized) {
      return error_response(401, "invalid_refresh_token", "сессия истекла, войдите снова");
    }
    return from_failure(pair.error(), unauthorized);
  }
  return tokens_answer(*pair, nullptr);
}

ApiResponse Api::me(Records& db, const Principal& who) {
  auto user = db.users().user_by_id(who.user_id);
  if (!user) return from_failure(user.error(), unauthorized);
  return json_response(200, protocol::write(to_record(*user)));
}

ApiResponse Api::chats(Records& db, const Principal& who) {
  auto list = db.chats().chats_of(who.user_id);
  if (!list) return from_failure(list.error(), chat_not_found);
  std::vector<protocol::ChatItem> items;
  items.reserve(list->size());
  for (const auto& summary : *list) items.push_back(to_record(summary));
  return json_response(200, protocol::write_chat_list(items));
}

ApiResponse Api::members(Records& db, const Principal& who, const std::string& chat_id) {
  // Membership is not checked here: the caller's id goes to the store along with the chat's, and a
  // refusal comes back as a failure.
  auto list = db.chats().members(chat_id, who.user_id);
  if (!list) return from_failure(list.error(), chat_not_found);
  return json_response(200, protocol::write_member_list(to_records(*list)));
}

ApiResponse Api::history(Records& db, const Principal& who, const std::string& chat_id, std::string_view target) {
  HistoryQuery query{chat_id, who.user_id, DEFAULT_HISTORY_LIMIT, std::nullopt};
  if (auto limit = query_parameter(target, "limit")) {
    int value = 0;
    auto [end, ec] = std::from_chars(limit->data(), limit->data() + limit->size(), value);
    // The whole value must be a number: "50abc" parses as 50 but stops before the end, an empty
    // value and one too big for int set ec, and 201 is refused rather than lowered to 200. The
    // message repeats the bounds as text and has to change with MAX_HISTORY_LIMIT.
    if (ec != std::errc{} || end != limit->data() + limit->size() || value < 1 || value > MAX_HISTORY_LIMIT) {
      return bad_request("limit должен быть целым числом от 1 до 200");
    }
    query.limit = value;
  }
  if (auto before = query_parameter(target, "before")) {
    if (!plausible_id(*before)) return bad_request("неверный параметр before");
    query.before = *before;
  }
  auto page = db.messages().history(query);
  if (!page) {
    // For history, Invalid speaks of the `before` id, which can look plausible and still be no
    // usable starting point.
    if (page.error().fault == Fault::Invalid) return bad_request("неверный параметр before");
    return from_failure(page.error(), chat_not_found);
  }
  std::vector<protocol::Message> list;
  list.reserve(page->size());
  for (const auto& message : *page) list.push_back(to_record(message));
  return json_response(200, protocol::write_message_list(list));
}

std::optional<std::chrono::seconds> Api::take_send_token(Records& db, const std::string& user_id) {
  SharedLimits* shared = db.limits();
  // The limiter in this process also decides when the rate is zero or less. It stands outside the
  // transaction, so a token taken from it stays taken even if the write is lost.
  if (shared == nullptr || send_limits_.per_second <= 0) return send_limiter_.take(user_id, monotonic_());
  // Counted in the shared database, inside this write's transaction: a write
  // that is not kept takes nothing either.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
  // Wall time in milliseconds, because monotonic clocks of different machines cannot be compared.
  // The prefix keeps these counters apart from others under the same user id.
  auto wait = shared->take_token("send:" + user_id, send_limits_.per_second, send_limits_.burst, now);
  // The outer level says whether the call worked, the inner one holds a wait in milliseconds.
  // Without a wait to report, the send goes on.
  if (!wait || !*wait) return std::nullopt;
  // Rounded up, so that the client does not return too early: 1 and 1000 ms give 1 second, 1001 ms
  // gives 2. The lower bound turns a wait of 0 into 1.
  return std::chrono::seconds(std::max<std::int64_t>(1, (**wait + 999) / 1000));
}

ApiResponse Api::send(Records& db, const Principal& who, const std::string& chat_id, const Json& body,
                      Announcements& events) {
  // The text comes before the limit, so a message refused for its text costs no token.
  if (auto problem = text_problem(body)) return bad_request(*problem);
  if (auto wait = take_send_token(db, who.user_id)) {
    ApiResponse answer = error_response(429, "too_many_requests", "слишком много сообщений, подождите немного");
    answer.headers.emplace_back("Retry-After", std::to_string(wait->count()));
    answer.log_detail = "user=" + who.user_id;
    return answer;
  }
  const auto& text = body.at("text").get_ref<const std::string&>();
  auto posted = db.messages().post_message(chat_id, who.user_id, text, rfc3339_utc(clock_()));
  if (!posted) return from_failure(posted.error(), chat_not_found);
  // The sender's own connections are left out: the client adds its message from
  // this answer, and a second copy over the socket would show twice.
  std::vector<std::string> others;
  for (const auto& id : posted->change.member_ids) {
    if (id != who.user_id) others.push_back(id);
  }
  protocol::Message message = to_record(posted->change.message);
  // The answer must be written before the message is moved into its event below.
  ApiResponse answer = json_response(201, protocol::write(message));
  // The event's payload is the answer's body: the message is written once.
  Frame frame = std::make_shared<const std::string>(protocol::encode_event_around(protocol::MESSAGE_NEW, answer.body));
  events.push_back(Announcement{std::move(others), protocol::MessageNew{std::move(message)}, std::move(frame)});
  // A post can also turn earlier messages read. Their events follow the new message in the list,
  // and the queue announces in list order.
  announce_read(posted->read, events);
  return answer;
}

ApiResponse Api::mark_read(Records& db, const Principal& who, const std::string& chat_id, Announcements& events) {
  // When nothing was unread the change is empty: no event goes out and the answer is still 200, so
  // a repeated call does no harm.
  auto change = db.messages().mark_read(chat_id, who.user_id);
  if (!change) return from_failure(change.error(), chat_not_found);
  announce_read(*change, events);
  return json_response(200, Json::object());
}

ApiResponse Api::edit(Records& db, const Principal& who, const std::string& message_id, const Json& body,
                      Announcements& events) {
  if (auto problem = text_problem(body)) return bad_request(*problem);
  const auto& text = body.at("text").get_ref<const std::string&>();
  auto change = db.messages().edit_message(message_id, who.user_id, text, rfc3339_utc(clock_()));
  if (!change) {
    // Here Invalid means that the message was deleted, unlike in history, so it becomes a conflict
    // and not a bad request.
    if (change.error().fault == Fault::Invalid) {
      return error_response(409, "message_deleted", "удалённое сообщение нельзя изменить");
    }
    return from_failure(change.error(), message_not_found);
  }
  protocol::Message message = to_record(change->message);
  const Json answer = protocol::write(message);
  // Unlike in send, the member list is passed on unfiltered, so the author's own connections are
  // not left out.
  events.push_back(Announcement{change->member_ids, protocol::MessageEdited{std::move(message)}});
  return json_response(200, answer);
}

ApiResponse Api::remove(Records& db, const Principal& who, const std::string& message_id, Announcements& events) {
  auto change = db.messages().delete_message(message_id, who.user_id, rfc3339_utc(clock_()));
  if (!change) return from_failure(change.error(), message_not_found);
  protocol::Message message = to_record(change->message);
  // This is the message as the store returns it after the deletion, so the caller and the members
  // get the same state.
  const Json answer = protocol::write(message);
  events.push_back(Announcement{change->member_ids, protocol::MessageDeleted{std::move(message)}});
  return json_response(200, answer);
}

}  // namespace kc::server
