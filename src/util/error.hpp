#pragma once
// The one error value of every fallible operation, and the result type that carries it.

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>

namespace kc {

class ApiError {
 public:
  // The scoped enumerator Json does not clash with kc::Json, but GCC's -Wshadow says it does.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wshadow"
  enum class Kind { Unauthorized, Server, Network, Json, Io, Other };
#pragma GCC diagnostic pop

  static ApiError unauthorized() { return ApiError(Kind::Unauthorized, 0, {}); }
  static ApiError server(std::uint16_t status, std::string message) {
    return ApiError(Kind::Server, status, std::move(message));
  }
  // `description` is the HTTP client's own text for the failure.
  static ApiError network(std::string description) {
    return ApiError(Kind::Network, 0, std::move(description));
  }
  // `description` is the JSON library's own text for the failure.
  static ApiError json(std::string description) {
    return ApiError(Kind::Json, 0, std::move(description));
  }
  static ApiError io(const std::error_code& ec) { return ApiError(Kind::Io, 0, ec.message()); }
  static ApiError other(std::string text) { return ApiError(Kind::Other, 0, std::move(text)); }

  Kind kind() const { return kind_; }
  // HTTP status of a Server error, 0 for every other kind.
  std::uint16_t status() const { return status_; }
  // Server: the message; Network/Json/Io: the description; Other: the text.
  const std::string& message() const { return detail_; }

  // The one-line text shown to the user.
  std::string text() const;

  // True for Unauthorized and for a Server error with status 401.
  bool is_auth_rejection() const {
    return kind_ == Kind::Unauthorized || (kind_ == Kind::Server && status_ == 401);
  }

  friend bool operator==(const ApiError&, const ApiError&) = default;

 private:
  ApiError(Kind kind, std::uint16_t status, std::string detail)
      : kind_(kind), status_(status), detail_(std::move(detail)) {}

  Kind kind_;
  std::uint16_t status_;
  std::string detail_;
};

// A value or an error: ApiError for the client; the server names its own
// closed error type. Failures are values: nothing is thrown across modules.
template <typename T, typename E = ApiError>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(E error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const E& error() const& { return std::get<1>(state_); }
  E&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, E> state_;
};

template <typename E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  Result(E error) : error_(std::move(error)) {}  // NOLINT: implicit by design

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }

  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void>;

}  // namespace kc
