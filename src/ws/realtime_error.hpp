#pragma once
// Why a realtime attempt, session or task ended, where neither Asio nor Beast
// has a code of its own for it.

#include <boost/system/error_code.hpp>

#include <type_traits>

namespace kc {

enum class RealtimeError {
  invalid_url = 1,   // the derived URL is not an absolute ws or wss URL
  unusable_token,    // empty, or white space or control characters in it
  connect_timeout,   // the attempt ran past its connect bound
  stopped,           // RealtimeChannel::stop or a newer start ended the task
  unauthorized,      // the server refused the upgrade with 401: the token is no longer good
  renewal_refused,   // the server refused to renew the token pair: no token will do
};
const boost::system::error_category& realtime_error_category();
boost::system::error_code make_error_code(RealtimeError error);

}  // namespace kc

template <>
struct boost::system::is_error_code_enum<kc::RealtimeError> : std::true_type {};
