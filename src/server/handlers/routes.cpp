/*
 * Finds the endpoint for a method and path by walking one constant table; how a request is
 * scheduled and which metrics slot it counts in follow from the row found. Paths are compared
 * segment by segment through views, so a wildcard points into the caller's target and must not
 * outlive it.
 */
#include "server/handlers/routes.hpp"

#include <algorithm>

#include "protocol/paths.hpp"

namespace kc::server {
namespace {

using E = Endpoint;
// Each endpoint has one row, as metric_routes keeps one label per endpoint and a second would
// overwrite the first. Rows that share a path must agree on needs_token, because a wrong method
// takes it from either.
constexpr Route ROUTES[] = {
    {"GET", protocol::HEALTH_PATH, RouteKind::Read, E::Health, false},
    {"POST", protocol::LOGIN_PATH, RouteKind::Password, E::Login, false},
    {"POST", protocol::REFRESH_PATH, RouteKind::Write, E::Refresh, false},
    {"GET", protocol::ME_PATH, RouteKind::Read, E::Me, true},
    {"GET", protocol::CHATS_PATH, RouteKind::Read, E::Chats, true},
    {"GET", protocol::CHAT_MEMBERS_PATH, RouteKind::Read, E::Members, true},
    {"GET", protocol::CHAT_MESSAGES_PATH, RouteKind::Read, E::History, true},
    {"POST", protocol::CHAT_MESSAGES_PATH, RouteKind::Write, E::Send, true},
    {"POST", protocol::CHAT_READ_PATH, RouteKind::Write, E::MarkRead, true},
    {"PATCH", protocol::MESSAGE_PATH, RouteKind::Write, E::Edit, true},
    {"DELETE", protocol::MESSAGE_PATH, RouteKind::Write, E::Remove, true},
};

// The next segment of a path that starts with "/", which is taken off.
std::string_view next_segment(std::string_view& path) {
  // The path must not be empty. "/a/b" gives "a" and leaves "/b"; min() turns a missing slash into
  // the rest of the path.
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
      // An empty segment matches too, so callers must check the id.
      wildcard = have;
    } else if (want != have) {
      return false;
    }
  }
  // Anything left over is a mismatch, even a single trailing slash.
  return path.empty();
}

}  // namespace

RouteMatch find_route(std::string_view method, std::string_view target) {
  RouteMatch match;
  const std::string_view path = path_of(target);
  for (const Route& route : ROUTES) {
    std::string_view wildcard;
    if (!path_matches(route.pattern, path, wildcard)) continue;
    if (route.method == method) {
      match.route = &route;
      match.wildcard = wildcard;
      return match;
    }
    // The search goes on, as a later row may have the right method: POST on the messages path
    // passes the GET row first. A full match can therefore carry same_path as well.
    match.same_path = &route;
  }
  return match;
}

RouteKind route_kind(std::string_view method, std::string_view target) {
  const RouteMatch match = find_route(method, target);
  return match.route ? match.route->kind : RouteKind::Read;
}

std::vector<RouteLabel> metric_routes() {
  // With 11 endpoints, slots 0 to 10 are theirs and slot 11 is the realtime upgrade.
  std::vector<RouteLabel> labels(ENDPOINT_COUNT + 1);
  for (const Route& route : ROUTES) {
    std::string_view pattern = route.pattern;
    std::string name;
    while (!pattern.empty()) {
      const std::string_view segment = next_segment(pattern);
      name.append("/").append(segment == "*" ? "{id}" : segment);
    }
    labels[static_cast<std::size_t>(route.endpoint)] = RouteLabel{std::string(route.method), name};
  }
  labels[ENDPOINT_COUNT] = RouteLabel{"GET", std::string(protocol::REALTIME_PATH)};
  return labels;
}

std::size_t metric_route(std::string_view method, std::string_view target) {
  if (const RouteMatch match = find_route(method, target); match.route) {
    return static_cast<std::size_t>(match.route->endpoint);
  }
  if (method == "GET" && path_of(target) == protocol::REALTIME_PATH) return ENDPOINT_COUNT;
  return ENDPOINT_COUNT + 1;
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
    // The first match wins and nothing is percent-decoded: "?limit=5&limit=9" gives "5". A bare
    // "limit" gives an empty string, not nothing.
    if (pair.substr(0, eq) == name) {
      return eq == std::string_view::npos ? std::string() : std::string(pair.substr(eq + 1));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

}  // namespace kc::server
