/*
 * Counts open connections in total and per source address under one mutex, and keeps weak
 * references to the live sessions so that a stop can reach them. A successful admit() is paired
 * with one leave(), which the destructor of a ConnectionSlot makes. In between, held_by()
 * registers the session under an id. Each leave() wakes wait_until_none(), which lets a stop wait
 * for the count to fall to zero.
 */
#include "server/http/connection_limits.hpp"

#include <utility>
#include <vector>

namespace kc::server {

ConnectionLimits::ConnectionLimits(std::size_t max_connections, std::size_t max_per_source, Metrics* metrics)
    : max_connections_(max_connections), max_per_source_(max_per_source), metrics_(metrics) {}

std::optional<std::string> ConnectionLimits::admit(const std::string& source, bool capped_per_source) {
  std::lock_guard lock(mutex_);
  if (count_ >= max_connections_) {
    return "the server holds its cap of " + std::to_string(max_connections_) + " connections";
  }
  if (capped_per_source) {
    // Still uncounted here, so a refusal needs no leave(). With a cap of 256, the 256th connection
    // finds 255 and enters; the next finds 256 and is refused.
    std::size_t& count = per_source_[source];
    if (count >= max_per_source_) {
      return std::to_string(count) + " connections are open from this address, the cap for one address";
    }
    ++count;
  }
  ++count_;
  if (metrics_) metrics_->raise(Level::Connections);
  return std::nullopt;
}

void ConnectionLimits::leave(std::optional<std::uint64_t> id, const std::string& source, bool capped_per_source) {
  std::lock_guard lock(mutex_);
  if (id) live_.erase(*id);
  if (capped_per_source) {
    auto it = per_source_.find(source);
    // Two connections from one address go 2, 1, 0; the entry goes at 0, so departed addresses do
    // not pile up.
    if (it != per_source_.end() && --it->second == 0) per_source_.erase(it);
  }
  --count_;
  if (metrics_) metrics_->lower(Level::Connections);
  changed_.notify_all();
}

std::uint64_t ConnectionLimits::enter(std::weak_ptr<StoppableConnection> connection) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  live_.emplace(id, std::move(connection));
  return id;
}

void ConnectionLimits::replace(std::uint64_t id, std::weak_ptr<StoppableConnection> connection) {
  std::lock_guard lock(mutex_);
  live_[id] = std::move(connection);
}

void ConnectionLimits::ask_all(bool force) {
  // Outlives the lock below: dropping the last reference to a session can run leave(), which takes
  // the same non-recursive mutex.
  std::vector<std::shared_ptr<StoppableConnection>> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, weak] : live_) {
      if (auto c = weak.lock()) all.push_back(std::move(c));
    }
  }
  for (auto& c : all) force ? c->force_close() : c->shut_down();
}

bool ConnectionLimits::wait_until_none(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [this] { return count_ == 0; });
}

ConnectionSlot::ConnectionSlot(ConnectionLimits& limits, std::string peer, bool capped_per_source)
    : limits_(limits), peer_(std::move(peer)), capped_per_source_(capped_per_source) {}

ConnectionSlot::~ConnectionSlot() { limits_.leave(id_, peer_, capped_per_source_); }

void ConnectionSlot::held_by(std::weak_ptr<StoppableConnection> session) {
  if (id_) {
    limits_.replace(*id_, std::move(session));
  } else {
    id_ = limits_.enter(std::move(session));
  }
}

}  // namespace kc::server
