#pragma once
// Argon2id password hashes. Hashing is deliberately slow and memory-hungry, so
// the number of hashes computed at once is bounded; callers run it off the
// network threads.

#include <cstddef>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>

#include "server/core/result.hpp"

namespace kc::server {

struct PasswordCost {
  unsigned long long ops_limit;
  std::size_t mem_limit;

  static PasswordCost interactive();  // the production default
  static PasswordCost minimum();      // for tests only: fast and weak
};

inline constexpr std::size_t MIN_PASSWORD_CHARS = 8;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 1024;

// Checks the length rules of a new password; the message says what is wrong.
Status check_new_password(std::string_view password);

class PasswordHasher {
 public:
  PasswordHasher(PasswordCost cost, int max_parallel);
  ~PasswordHasher();

  Result<std::string> hash(std::string_view password);
  // Compares with a stored hash; an empty or malformed hash never matches. When
  // `stored_hash` is null the work of one check is still done, so that an unknown
  // user name takes as long as a wrong password.
  bool verify(const std::string* stored_hash, std::string_view password);

 private:
  const std::string& decoy_hash();

  PasswordCost cost_;
  std::counting_semaphore<64> slots_;
  bool sodium_ready_;
  // Made on the first login with an unknown name, not at start: it costs as much
  // memory and time as any hash.
  std::once_flag decoy_once_;
  std::string decoy_hash_;
};

}  // namespace kc::server
