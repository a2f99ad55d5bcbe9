/*
 * Takers wait until a connection is idle or open_ is below the size; lend() then hands out the one
 * returned last or opens another. A lease's destructor passes its connection to give_back(), which
 * wakes one waiter. The mutex guards idle_ and open_, and is not held while connecting or rolling
 * back.
 */
#include "server/store/pg_pool.hpp"

#include <algorithm>

namespace kc::server::pg {

// A moved-from lease holds null and returns nothing, so each connection comes back once.
Lease::~Lease() {
  if (connection_) pool_->give_back(std::move(connection_));
}

// A size of 0 becomes 1; otherwise every take would time out.
Pool::Pool(std::string uri, const PoolSettings& settings)
    : uri_(std::move(uri)),
      settings_{std::max<std::size_t>(1, settings.size), settings.wait, settings.connect_timeout} {}

Result<Lease> Pool::take() {
  std::unique_lock lock(mutex_);
  const bool free = returned_.wait_for(lock, settings_.wait,
                                       [this] { return !idle_.empty() || open_ < settings_.size; });
  if (!free) {
    return fail(Fault::Unavailable, "database error: no connection came free within " +
                                        std::to_string(settings_.wait.count()) + " ms");
  }
  return lend(lock);
}

std::optional<Result<Lease>> Pool::take_if_free() {
  std::unique_lock lock(mutex_);
  if (idle_.empty() && open_ >= settings_.size) return std::nullopt;
  return lend(lock);
}

Result<Lease> Pool::lend(std::unique_lock<std::mutex>& lock) {
  if (!idle_.empty()) {
    std::unique_ptr<Connection> connection = std::move(idle_.back());
    idle_.pop_back();
    return Lease(*this, std::move(connection));
  }
  // Counted before unlocking: at 7 of 8, a concurrent taker sees 8 and waits instead of opening a
  // ninth.
  ++open_;
  lock.unlock();  // connecting takes a while; others take and give back meanwhile
  auto opened = Connection::open(uri_, settings_.connect_timeout);
  if (opened) return Lease(*this, std::move(*opened));
  lock.lock();
  --open_;
  lock.unlock();
  returned_.notify_one();
  return opened.error();
}

void Pool::give_back(std::unique_ptr<Connection> connection) {
  // A caller that left a transaction open must not hand it to the next one.
  if (!connection->broken() && connection->in_transaction() && !connection->execute("ROLLBACK")) connection.reset();
  if (connection && connection->broken()) connection.reset();
  {
    std::lock_guard guard(mutex_);
    if (connection) {
      idle_.push_back(std::move(connection));
    } else {
      // A dropped connection frees its place, so the woken waiter can open a new one.
      --open_;
    }
  }
  returned_.notify_one();
}

}  // namespace kc::server::pg
