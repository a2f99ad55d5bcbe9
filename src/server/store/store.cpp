/*
 * Runs a caller's steps inside one transaction, and supplies the refusing notify that a store
 * without listeners inherits.
 */
#include "server/store/store.hpp"

namespace kc::server {

Status Store::atomically(const std::function<Status(Records&)>& steps) {
  auto transaction = begin();
  if (!transaction) return transaction.error();
  // Returning destroys the uncommitted transaction. An error from begin() or commit() reaches the
  // caller the same way as one from a step.
  if (Status done = steps(**transaction); !done) return done;  // rolled back as it goes
  return (*transaction)->commit();
}

}  // namespace kc::server

namespace kc::server {

Status Transaction::notify(std::string_view /*channel*/, std::string_view /*payload*/) {
  return fail(Fault::Unavailable, "this store has no listeners to notify");
}

Status Store::notify(std::string_view /*channel*/, std::string_view /*payload*/) {
  return fail(Fault::Unavailable, "this store has no listeners to notify");
}

}  // namespace kc::server
