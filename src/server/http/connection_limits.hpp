#pragma once
// How many connections the server holds, in all and per client address, and
// which of them a stop has to ask to close.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "server/core/metrics.hpp"

namespace kc::server {

// A connection a stop can end: an HTTP session or a WebSocket.
class StoppableConnection {
 public:
  virtual ~StoppableConnection() = default;
  virtual void shut_down() = 0;    // politely: idle HTTP ends, sockets go away
  virtual void force_close() = 0;  // after the grace period
};

class ConnectionLimits {
 public:
  // The open connections are a gauge of `metrics`, when given.
  ConnectionLimits(std::size_t max_connections, std::size_t max_per_source, Metrics* metrics = nullptr);

  // Counts a new connection from `source` in, or says why it is refused. A
  // connection from a trusted proxy is not capped per source.
  std::optional<std::string> admit(const std::string& source, bool capped_per_source);
  // Gives back what admit() counted; `id` names its entry among the live ones.
  void leave(std::optional<std::uint64_t> id, const std::string& source, bool capped_per_source);

  // The live connections a stop asks to close.
  std::uint64_t enter(std::weak_ptr<StoppableConnection> connection);
  void replace(std::uint64_t id, std::weak_ptr<StoppableConnection> connection);
  void ask_all(bool force);
  // True once no connection is counted, false when `limit` passed first.
  bool wait_until_none(std::chrono::milliseconds limit);

 private:
  const std::size_t max_connections_;
  const std::size_t max_per_source_;
  Metrics* metrics_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_id_ = 1;
  std::map<std::uint64_t, std::weak_ptr<StoppableConnection>> live_;
  std::size_t count_ = 0;
  std::map<std::string, std::size_t, std::less<>> per_source_;
};

// One admitted connection's place, given back when the last session of that
// connection (HTTP, then perhaps WebSocket) ends.
class ConnectionSlot {
 public:
  ConnectionSlot(ConnectionLimits& limits, std::string peer, bool capped_per_source);
  ~ConnectionSlot();
  ConnectionSlot(const ConnectionSlot&) = delete;
  ConnectionSlot& operator=(const ConnectionSlot&) = delete;

  // The session a stop asks to close, from now on.
  void held_by(std::weak_ptr<StoppableConnection> session);
  const std::string& peer() const { return peer_; }

 private:
  ConnectionLimits& limits_;
  std::string peer_;
  bool capped_per_source_;
  std::optional<std::uint64_t> id_;
};

}  // namespace kc::server
