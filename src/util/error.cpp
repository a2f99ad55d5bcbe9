/*
 * Words an ApiError for the user according to its kind: Unauthorized has a fixed phrase, Network,
 * Json and Io prefix the stored detail, and the rest show it alone.
 */
#include "util/error.hpp"

namespace kc {

std::string ApiError::text() const {
  switch (kind_) {
    case Kind::Unauthorized:
      return "не авторизован";
    case Kind::Server:
      return detail_;
    case Kind::Network:
      return "ошибка сети: " + detail_;
    case Kind::Json:
      return "ошибка JSON: " + detail_;
    case Kind::Io:
      return "ошибка IO: " + detail_;
    case Kind::Other:
      return detail_;
  }
  return detail_;  // unreachable: every kind is handled above
}

}  // namespace kc
