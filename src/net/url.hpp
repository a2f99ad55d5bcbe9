#pragma once
// Request URLs: parsing a URL into what a connection and a request line need,
// and encoding a text as one path segment.

#include <string>
#include <string_view>

#include "util/error.hpp"

namespace kc::net {

// Where a request goes: the connection's key and the request line's target.
struct RequestUrl {
  bool tls = false;          // https
  std::string host;          // name or address to connect to (no IPv6 brackets)
  std::string port;          // decimal, the scheme's default when the URL has none
  std::string host_header;   // value of the Host header, as written in the URL
  std::string target;        // path and query, percent-encoded, never empty

  friend bool operator==(const RequestUrl&, const RequestUrl&) = default;
};

// Parses an absolute http or https URL. Anything else fails as ApiError::Network.
Result<RequestUrl> parse_request_url(std::string_view url);
// The same rules for an absolute ws or wss URL (`tls` for wss).
Result<RequestUrl> parse_websocket_url(std::string_view url);

// A port written as decimal digits, 1 to 65535, without leading zeros in the
// result ("0080" is "80"). Anything else fails as ApiError::Network.
Result<std::string> port_number(std::string_view digits);

// `text` as a single path segment: every byte but the unreserved characters
// (letters, digits, "-", ".", "_", "~") percent-encoded, so it can neither add
// segments or a query nor break the request line.
std::string encode_path_segment(std::string_view text);

}  // namespace kc::net
