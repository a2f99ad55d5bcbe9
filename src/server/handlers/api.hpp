#pragma once
// The HTTP API as plain functions from a request to an answer: no sockets here,
// so every endpoint can be tested and fuzzed without a network.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/auth.hpp"
#include "server/core/clock.hpp"
#include "server/core/metrics.hpp"
#include "server/core/rate_limit.hpp"
#include "server/handlers/answers.hpp"
#include "server/handlers/routes.hpp"
#include "server/handlers/write_queue.hpp"
#include "server/hub/hub.hpp"
#include "server/store/store.hpp"
#include "util/json.hpp"

namespace kc::server {

inline constexpr int MAX_HISTORY_LIMIT = 200;
inline constexpr int DEFAULT_HISTORY_LIMIT = 50;
inline constexpr std::size_t MAX_TEXT_CHARS = 4096;

class Api {
 public:
  // `send_limits` bound the messages each user may send. Logins and writes are
  // counted in `metrics`, when given.
  Api(Store& store, Auth& auth, EventHub& hub, WallClock clock, RateLimits send_limits = {},
      MonotonicClock monotonic = system_monotonic_clock(), Metrics* metrics = nullptr);

  // Any route; a write waits for its turn in the write queue and runs as a group of its own.
  ApiResponse handle(const ApiRequest& request);
  // One request inside `transaction`, which a write uses for every read and
  // write it makes; the events it announces are added to `events`, for the
  // caller to publish once the transaction has committed.
  ApiResponse handle_in(Transaction& transaction, const ApiRequest& request, Announcements& events);
  // Where writes wait to share a transaction.
  WriteQueue& writes() { return writes_; }
  // From the same route table that dispatches the request.
  static RouteKind route_kind(const ApiRequest& request);

 private:
  ApiResponse dispatch(Records& db, const ApiRequest& request, Announcements& events);
  ApiResponse with_token(Records& db, const ApiRequest& request, const RouteMatch& match, Announcements& events);
  ApiResponse health();
  // How long until `user_id` may send again, or nothing when a token was taken.
  std::optional<std::chrono::seconds> take_send_token(Records& db, const std::string& user_id);
  ApiResponse login(const Json& body, const std::string& source);
  ApiResponse refresh(Records& db, const Json& body);
  ApiResponse me(Records& db, const Principal& who);
  ApiResponse chats(Records& db, const Principal& who);
  ApiResponse members(Records& db, const Principal& who, const std::string& chat_id);
  ApiResponse history(Records& db, const Principal& who, const std::string& chat_id, std::string_view target);
  ApiResponse send(Records& db, const Principal& who, const std::string& chat_id, const Json& body, Announcements& events);
  ApiResponse mark_read(Records& db, const Principal& who, const std::string& chat_id, Announcements& events);
  ApiResponse edit(Records& db, const Principal& who, const std::string& message_id, const Json& body,
                   Announcements& events);
  ApiResponse remove(Records& db, const Principal& who, const std::string& message_id, Announcements& events);

  Store& store_;
  Auth& auth_;
  EventHub& hub_;
  WallClock clock_;
  RateLimits send_limits_;
  RateLimiter send_limiter_;  // with a store that shares no limits
  MonotonicClock monotonic_;
  Metrics* metrics_;
  WriteQueue writes_;  // last: its thread uses the members above
};

}  // namespace kc::server
