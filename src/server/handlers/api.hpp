#pragma once
// The HTTP API as plain functions from a request to an answer: no sockets here,
// so every endpoint can be tested and fuzzed without a network.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/auth/auth.hpp"
#include "server/core/clock.hpp"
#include "server/core/rate_limit.hpp"
#include "server/hub/hub.hpp"
#include "server/store/store.hpp"
#include "util/json.hpp"

namespace kc::server {

struct ApiRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path and query, as sent
  std::string authorization;
  std::string body;
  std::string source;  // the client's address, for limits and the log
};

struct ApiResponse {
  unsigned status = 200;
  std::string body;  // JSON text
  std::vector<std::pair<std::string, std::string>> headers;
  std::string log_detail;  // appended to the request's log line; already safe for it
};

// What serving a route takes: reads never wait for the database's write lock,
// writes share transactions, password checks take a hashing slot.
enum class RouteKind { Read, Write, Password };

inline constexpr int MAX_HISTORY_LIMIT = 200;
inline constexpr int DEFAULT_HISTORY_LIMIT = 50;
inline constexpr std::size_t MAX_TEXT_CHARS = 4096;

// The error answer {"error":{"code","message"}}.
ApiResponse error_response(unsigned status, std::string_view code, std::string_view message);

Json to_json(const User& user);
Json to_json(const Message& message);

// The path without its query, for logs.
std::string_view path_of(std::string_view target);
// A query parameter's raw value, when present.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

// What a client's realtime text frame asks for: a presence change, or nothing
// (any other frame, valid or not, is ignored so that clients may add their own).
std::optional<Presence> presence_from_frame(std::string_view text);

class Api {
 public:
  // `send_limits` bound the messages each user may send.
  Api(Store& store, Auth& auth, EventHub& hub, WallClock clock, RateLimits send_limits = {},
      MonotonicClock monotonic = system_monotonic_clock());

  ApiResponse handle(const ApiRequest& request);
  // Handles writes in one transaction, each on a savepoint of its own, so one
  // that fails leaves the others be. Answers come once it has committed, and
  // events go out only then; when the transaction as a whole is lost, every
  // write it carried answers 503 and announces nothing.
  std::vector<ApiResponse> handle_together(const std::vector<const ApiRequest*>& requests);
  // The same when the database's write lock is free at once; nothing, and
  // nothing done, when something else holds it.
  std::optional<std::vector<ApiResponse>> handle_together_if_free(const std::vector<const ApiRequest*>& requests);
  // From the same route table that dispatches the request. Paths match whole
  // segments; anything unknown, and a known path with the wrong method, reads.
  static RouteKind route_kind(const ApiRequest& request);

  enum class Endpoint { Health, Login, Refresh, Me, Chats, Members, History, Send, MarkRead, Edit, Remove };

 private:
  ApiResponse dispatch(const ApiRequest& request);
  ApiResponse health();
  ApiResponse login(const Json& body, const std::string& source);
  ApiResponse refresh(const Json& body);
  ApiResponse me(const Principal& who);
  ApiResponse chats(const Principal& who);
  ApiResponse members(const Principal& who, const std::string& chat_id);
  ApiResponse history(const Principal& who, const std::string& chat_id, std::string_view target);
  ApiResponse send(const Principal& who, const std::string& chat_id, const Json& body);
  ApiResponse mark_read(const Principal& who, const std::string& chat_id);
  ApiResponse edit(const Principal& who, const std::string& message_id, const Json& body);
  ApiResponse remove(const Principal& who, const std::string& message_id);

  std::optional<std::vector<ApiResponse>> run_together(const std::vector<const ApiRequest*>& requests,
                                                      bool wait_for_lock);
  void announce_read(const ReadChange& change);
  // To the hub at once, or after the commit inside handle_together().
  void publish(const std::vector<std::string>& user_ids, std::string_view type, const Json& payload);

  Store& store_;
  Auth& auth_;
  EventHub& hub_;
  WallClock clock_;
  RateLimiter send_limiter_;
  MonotonicClock monotonic_;
  // Writes that announce events publish in commit order, so every connection
  // sees one chat's events in the order they happened.
  // Recursive: handle_together() holds it across the handlers it runs.
  std::recursive_mutex announce_mutex_;
};

}  // namespace kc::server
