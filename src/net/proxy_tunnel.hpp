#pragma once
// The CONNECT request that turns a connection to an HTTP proxy into a tunnel to
// the target; TLS, when wanted, then runs through it end to end. Internal to
// the network code: includes Beast's stream header.

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/system/error_code.hpp>

#include <string>
#include <string_view>

#include "net/proxy.hpp"

namespace kc::net {

enum class ProxyError {
  tunnel_refused = 1,  // the proxy answered CONNECT with something other than 2xx
  out_of_step,         // bytes followed the proxy's answer before anything was asked
};
const boost::system::error_category& proxy_category();
boost::system::error_code make_error_code(ProxyError error);

struct TunnelOutcome {
  boost::system::error_code error;
  unsigned status = 0;  // the proxy's answer; 0 when none came

  explicit operator bool() const { return !error; }
  // For an error text: what went wrong, never the proxy's credentials.
  std::string describe() const;
};

// On `stream`, connected to `proxy`: asks for a tunnel to host:port and reads
// the answer's header (bounded in size). The stream's own time-out, set by the
// caller, bounds both.
boost::asio::awaitable<TunnelOutcome> open_tunnel(boost::beast::tcp_stream& stream, const ProxyServer& proxy,
                                                  std::string_view host, std::string_view port);

}  // namespace kc::net

template <>
struct boost::system::is_error_code_enum<kc::net::ProxyError> : std::true_type {};
