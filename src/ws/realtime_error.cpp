/*
 * Gives the RealtimeError values a Boost.System category of their own, so that they travel in the
 * same error_code as Asio and Beast errors. make_error_code pairs an enumerator's number with the
 * category, and message turns that number back into text.
 */
#include "ws/realtime_error.hpp"

#include <string>

namespace kc {
namespace {

// Boost's category base has a protected, non-virtual destructor by design.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
class RealtimeErrorCategory final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "kc.ws"; }
  std::string message(int value) const override {
    switch (static_cast<RealtimeError>(value)) {
      case RealtimeError::invalid_url:
        return "the realtime URL is not an absolute ws or wss URL";
      case RealtimeError::unusable_token:
        return "the access token cannot be sent in the realtime URL";
      case RealtimeError::connect_timeout:
        return "connecting took longer than the connect bound";
      case RealtimeError::stopped:
        return "the realtime channel was stopped";
      case RealtimeError::unauthorized:
        return "the server refused the access token";
      case RealtimeError::renewal_refused:
        return "the server refused to renew the token pair";
    }
    return "unknown realtime error";
  }
};
#pragma GCC diagnostic pop

}  // namespace

const boost::system::error_category& realtime_error_category() {
  // The category has no id of its own, so Boost compares it by address: each code must refer to
  // this one object, built on first use.
  static const RealtimeErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(RealtimeError error) {
  return {static_cast<int>(error), realtime_error_category()};
}

}  // namespace kc
