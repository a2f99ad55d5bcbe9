#pragma once
// The server's closed set of faults, carried by the shared Result type. Each
// fault has a text meant for whoever asked (Russian for API users, English for
// operators).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "util/error.hpp"

namespace kc::server {

enum class Fault {
  NotFound,      // no such record, or one the caller may not see
  Exists,        // a unique record already exists
  Forbidden,     // the record exists but the caller may not change it
  Invalid,       // the input breaks a rule
  Unauthorized,  // no usable credentials
  Throttled,     // too many attempts; see retry_after_seconds
  Unavailable,   // storage or another resource failed
};

struct Failure {
  Fault fault;
  std::string message;
  std::optional<std::int64_t> retry_after_seconds{};
};

inline Failure fail(Fault fault, std::string message) { return Failure{fault, std::move(message)}; }

template <class T>
using Result = kc::Result<T, Failure>;
using Status = kc::Result<void, Failure>;

}  // namespace kc::server
