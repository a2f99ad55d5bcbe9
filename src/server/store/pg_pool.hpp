#pragma once
// A bounded pool of connections to one database, shared by every thread of the
// server. A connection is lent to one caller at a time; one found broken is
// dropped when it comes back, and a new one is opened on a later take.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "server/store/pg_connection.hpp"

namespace kc::server::pg {

struct PoolSettings {
  std::size_t size = 8;
  std::chrono::milliseconds wait{5000};      // for a connection when all are lent
  std::chrono::seconds connect_timeout{10};  // for a new connection
};

class Pool;

// A lent connection, given back when the lease goes.
class Lease {
 public:
  Lease(Pool& pool, std::unique_ptr<Connection> connection) : pool_(&pool), connection_(std::move(connection)) {}
  Lease(Lease&& other) noexcept = default;
  Lease& operator=(Lease&& other) = delete;
  ~Lease();

  Connection& operator*() { return *connection_; }
  Connection* operator->() { return connection_.get(); }

 private:
  Pool* pool_;
  std::unique_ptr<Connection> connection_;
};

class Pool {
 public:
  // Keeps the URI to open connections later; it never appears in a message.
  Pool(std::string uri, const PoolSettings& settings);

  // Waits as long as the settings allow, then Unavailable.
  Result<Lease> take();
  // Nothing when every connection is lent.
  std::optional<Result<Lease>> take_if_free();

 private:
  friend class Lease;
  // A connection, idle or opened now, once a place is held for it.
  Result<Lease> lend(std::unique_lock<std::mutex>& lock);
  void give_back(std::unique_ptr<Connection> connection);

  const std::string uri_;
  const PoolSettings settings_;
  std::mutex mutex_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t open_ = 0;  // idle, lent, or being opened
};

}  // namespace kc::server::pg
