#pragma once
// The one route table of the API: exact path segments, the method, and what
// serving the route takes.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/metrics.hpp"

namespace kc::server {

// What serving a route takes: reads never wait for the database's write lock,
// writes share transactions, password checks take a hashing slot.
enum class RouteKind { Read, Write, Password };

enum class Endpoint { Health, Login, Refresh, Me, Chats, Members, History, Send, MarkRead, Edit, Remove };
inline constexpr std::size_t ENDPOINT_COUNT = static_cast<std::size_t>(Endpoint::Remove) + 1;

struct Route {
  std::string_view method;
  std::string_view pattern;  // whole path segments; "*" is any one segment
  RouteKind kind;
  Endpoint endpoint;
  bool needs_token;
};

struct RouteMatch {
  const Route* route = nullptr;      // the path and the method match
  const Route* same_path = nullptr;  // only the path matches
  std::string_view wildcard;         // the segment "*" stood for
};

RouteMatch find_route(std::string_view method, std::string_view target);

// Anything unknown, and a known path with the wrong method, reads.
RouteKind route_kind(std::string_view method, std::string_view target);

// The request counter's routes: one slot per endpoint, in the enum's order, with
// "{id}" for a variable segment; then the realtime upgrade.
std::vector<RouteLabel> metric_routes();
// A request's slot among those; ENDPOINT_COUNT + 1 (the registry's "other")
// when nothing matches the method and path.
std::size_t metric_route(std::string_view method, std::string_view target);

// The path without its query, for logs.
std::string_view path_of(std::string_view target);
// A query parameter's raw value, when present.
std::optional<std::string> query_parameter(std::string_view target, std::string_view name);

}  // namespace kc::server
