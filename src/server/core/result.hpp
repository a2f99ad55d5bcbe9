#pragma once
// Failures as values for the server's modules: a closed set of faults, each with
// a text meant for whoever asked (Russian for API users, English for operators).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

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

struct Done {};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Failure failure) : state_(std::in_place_index<1>, std::move(failure)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Failure& failure() const { return std::get<1>(state_); }

 private:
  std::variant<T, Failure> state_;
};

using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace kc::server
