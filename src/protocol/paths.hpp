#pragma once
// Where the server answers: the API prefix, each route and the realtime path.
// Routes with an id have "*" for that one segment; the server matches requests
// against these patterns, the client fills them in with fill_route.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace kc::protocol {

namespace detail {

// `parts` joined at compile time into one static text.
template <const std::string_view&... parts>
struct Joined {
  static constexpr auto storage = [] {
    std::array<char, (parts.size() + ... + 0) + 1> text{};
    std::size_t at = 0;
    for (std::string_view part : {parts...}) {
      for (char c : part) text[at++] = c;
    }
    return text;
  }();
  static constexpr std::string_view value{storage.data(), storage.size() - 1};
};

inline constexpr std::string_view login = "/auth/login";
inline constexpr std::string_view refresh = "/auth/refresh";
inline constexpr std::string_view me = "/users/me";
inline constexpr std::string_view chats = "/chats";
inline constexpr std::string_view chat_members = "/chats/*/members";
inline constexpr std::string_view chat_messages = "/chats/*/messages";
inline constexpr std::string_view chat_read = "/chats/*/read";
inline constexpr std::string_view message = "/messages/*";
inline constexpr std::string_view realtime = "/ws";

}  // namespace detail

template <const std::string_view&... parts>
inline constexpr std::string_view join = detail::Joined<parts...>::value;

inline constexpr std::string_view API_PREFIX = "/api/v1";
inline constexpr std::string_view HEALTH_PATH = "/health";

inline constexpr std::string_view LOGIN_PATH = join<API_PREFIX, detail::login>;
inline constexpr std::string_view REFRESH_PATH = join<API_PREFIX, detail::refresh>;
inline constexpr std::string_view ME_PATH = join<API_PREFIX, detail::me>;
inline constexpr std::string_view CHATS_PATH = join<API_PREFIX, detail::chats>;
inline constexpr std::string_view CHAT_MEMBERS_PATH = join<API_PREFIX, detail::chat_members>;
inline constexpr std::string_view CHAT_MESSAGES_PATH = join<API_PREFIX, detail::chat_messages>;
inline constexpr std::string_view CHAT_READ_PATH = join<API_PREFIX, detail::chat_read>;
inline constexpr std::string_view MESSAGE_PATH = join<API_PREFIX, detail::message>;

// The WebSocket upgrade path; the access token travels in the query.
inline constexpr std::string_view REALTIME_PATH = join<API_PREFIX, detail::realtime>;
inline constexpr std::string_view REALTIME_TOKEN_PARAMETER = "access_token";

// A path below the API prefix, such as "/chats", as the server sees it.
inline std::string api_path(std::string_view below_prefix) {
  std::string path(API_PREFIX);
  path.append(below_prefix);
  return path;
}

// `route` with its "*" segment replaced by `segment`, which the caller has
// already escaped for a path.
inline std::string fill_route(std::string_view route, std::string_view segment) {
  const std::size_t star = route.find('*');
  if (star == std::string_view::npos) return std::string(route);
  std::string path(route.substr(0, star));
  path.append(segment).append(route.substr(star + 1));
  return path;
}

}  // namespace kc::protocol
