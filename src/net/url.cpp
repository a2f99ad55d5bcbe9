#include "net/url.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

namespace kc::net {

namespace urls = boost::urls;

namespace {

enum class Family { Http, WebSocket };

// The one URL parser of the client: `family` only decides which two schemes count.
Result<RequestUrl> parse_url(std::string_view text, Family family) {
  // A URL is printable ASCII; anything else must be percent-encoded.
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return ApiError::network("invalid character in URL");
  }
  // Only a URL with an authority ("scheme://host") names a server. Checked
  // before parsing: Boost.URL 1.81 trips an internal assertion on a scheme
  // followed by one character that cannot start a path ("http:?").
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") {
    return ApiError::network("URL without a host");
  }
  auto parsed = urls::parse_absolute_uri(text);
  if (!parsed) return ApiError::network(parsed.error().message());
  const urls::url_view& url = *parsed;

  RequestUrl out;
  const urls::scheme plain = family == Family::Http ? urls::scheme::http : urls::scheme::ws;
  const urls::scheme secure = family == Family::Http ? urls::scheme::https : urls::scheme::wss;
  if (url.scheme_id() == plain) {
    out.tls = false;
  } else if (url.scheme_id() == secure) {
    out.tls = true;
  } else {
    return ApiError::network("unsupported URL scheme");
  }
  // The realtime URL ends in a token written as it stands: a "#" in it would cut
  // the token short, so such a URL is not used at all.
  if (family == Family::WebSocket && url.has_fragment()) return ApiError::network("URL with a fragment");

  switch (url.host_type()) {
    case urls::host_type::name:
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      break;
    default:
      return ApiError::network("unsupported URL host");
  }
  out.host = url.host_address();
  if (out.host.empty()) return ApiError::network("URL without a host");
  for (unsigned char c : out.host) {
    // A percent-encoded name could smuggle bytes no host name has.
    if (c <= 0x20 || c == 0x7f) return ApiError::network("invalid character in URL host");
  }

  if (url.has_port() && !url.port().empty()) {
    Result<std::string> port = port_number(url.port());
    if (!port) return std::move(port).error();
    out.port = std::move(*port);
  } else {
    out.port = out.tls ? "443" : "80";
  }
  out.host_header = url.encoded_host_and_port();
  if (!out.host_header.empty() && out.host_header.back() == ':') out.host_header.pop_back();

  out.target = url.encoded_target();
  if (out.target.empty() || out.target.front() != '/') out.target.insert(0, 1, '/');
  return out;
}

}  // namespace

Result<std::string> port_number(std::string_view digits) {
  // The URL grammar allows any run of digits; a TCP port is 1 to 65535.
  if (digits.empty()) return ApiError::network("invalid URL port");
  unsigned long number = 0;
  for (char digit : digits) {
    if (digit < '0' || digit > '9') return ApiError::network("invalid URL port");
    number = number * 10 + static_cast<unsigned long>(digit - '0');
    if (number > 65535) return ApiError::network("invalid URL port");
  }
  if (number == 0) return ApiError::network("invalid URL port");
  return std::to_string(number);
}

Result<RequestUrl> parse_request_url(std::string_view url) { return parse_url(url, Family::Http); }

Result<RequestUrl> parse_websocket_url(std::string_view url) { return parse_url(url, Family::WebSocket); }

std::string encode_path_segment(std::string_view text) { return urls::encode(text, urls::unreserved_chars); }

}  // namespace kc::net
