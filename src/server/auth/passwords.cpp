/*
 * Checks new passwords, hashes them with libsodium and compares logins with the stored hashes.
 * hash and verify hold one of the slots_ during their expensive call, so callers beyond the limit
 * wait for a free one. When verify has no usable stored hash, it checks against a decoy instead
 * and still answers false.
 */
#include "server/auth/passwords.hpp"

#include <sodium.h>

#include <algorithm>

#include "util/unicode.hpp"

namespace kc::server {

PasswordCost PasswordCost::interactive() {
  return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimum() { return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN}; }

Status check_new_password(std::string_view password) {
  // The size comes first, so the two scans below never see more than 1024 bytes. The upper limit
  // counts bytes, the lower one characters.
  if (password.size() > MAX_PASSWORD_BYTES) return fail(Fault::Invalid, "the password is longer than 1024 bytes");
  if (!is_valid_utf8(password)) return fail(Fault::Invalid, "the password is not valid UTF-8");
  if (count_chars(password) < MIN_PASSWORD_CHARS) {
    return fail(Fault::Invalid, "the password is shorter than 8 characters");
  }
  return Status{};
}

namespace {
struct SlotGuard {
  std::counting_semaphore<64>& slots;
  explicit SlotGuard(std::counting_semaphore<64>& s) : slots(s) { slots.acquire(); }
  ~SlotGuard() { slots.release(); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;
};
}  // namespace

// The clamp keeps the count within the semaphore's maximum of 64 and above zero, where acquire
// would wait forever: 0 becomes 1, 200 becomes 64. sodium_init returns 1 when the library is
// already initialised, so only a negative result is a failure.
PasswordHasher::PasswordHasher(PasswordCost cost, int max_parallel)
    : cost_(cost), slots_(std::clamp(max_parallel, 1, 64)), sodium_ready_(sodium_init() >= 0) {}

const std::string& PasswordHasher::decoy_hash() {
  std::call_once(decoy_once_, [this] {
    char out[crypto_pwhash_STRBYTES];
    constexpr std::string_view decoy = "decoy password that matches nothing";
    if (crypto_pwhash_str(out, decoy.data(), decoy.size(), cost_.ops_limit, cost_.mem_limit) == 0) decoy_hash_ = out;
  });
  return decoy_hash_;
}

PasswordHasher::~PasswordHasher() = default;

Result<std::string> PasswordHasher::hash(std::string_view password) {
  if (!sodium_ready_) return fail(Fault::Unavailable, "libsodium could not be initialised");
  SlotGuard slot(slots_);
  char out[crypto_pwhash_STRBYTES];
  if (crypto_pwhash_str(out, password.data(), password.size(), cost_.ops_limit, cost_.mem_limit) != 0) {
    return fail(Fault::Unavailable, "password hashing failed (out of memory?)");
  }
  return std::string(out);
}

bool PasswordHasher::verify(const std::string* stored_hash, std::string_view password) {
  // crypto_pwhash_STRBYTES includes the closing NUL, so a valid hash text is shorter than that.
  bool usable = stored_hash != nullptr && !stored_hash->empty() && stored_hash->size() < crypto_pwhash_STRBYTES;
  const std::string& against = usable ? *stored_hash : decoy_hash();
  SlotGuard slot(slots_);
  if (against.empty()) return false;
  bool match = crypto_pwhash_str_verify(against.c_str(), password.data(), password.size()) == 0;
  // Without `usable`, typing the decoy password would succeed for an unknown user name.
  return usable && match;
}

}  // namespace kc::server
