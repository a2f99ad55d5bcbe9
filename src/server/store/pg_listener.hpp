#pragma once
// A PostgreSQL connection of its own that LISTENs on one channel and hands each
// notification's payload to a callback, in commit order, on a thread of its
// own. When the connection drops it says so, then connects and listens again
// after a pause; what was notified meanwhile is lost, and the owner must make
// up for that.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "server/core/result.hpp"

namespace kc::server {

// NOTIFY takes payloads below 8,000 bytes. A longer one is kept in the database
// inside the notifying transaction, and the notification carries this marker
// and the row's number instead; listeners read it back.
inline constexpr std::size_t NOTIFY_PAYLOAD_LIMIT = 7900;
inline constexpr char NOTIFY_REFERENCE_MARK = '@';

struct ListenerOptions {
  std::chrono::milliseconds retry_delay{500};  // between attempts to listen again
  std::chrono::seconds connect_timeout{5};
};

struct ListenerEvents {
  std::function<void(std::string_view payload)> payload;
  // The connection dropped: nothing arrives until `listening` is called again.
  std::function<void(std::string_view why)> lost;
  // Listening again after a loss.
  std::function<void()> listening;
};

class PgListener {
 public:
  // Connects and listens before it returns; Unavailable when it cannot.
  static Result<std::unique_ptr<PgListener>> start(const std::string& uri, const std::string& channel,
                                                   ListenerEvents events, ListenerOptions options = {});
  ~PgListener();
  PgListener(const PgListener&) = delete;
  PgListener& operator=(const PgListener&) = delete;

  struct Impl;

 private:
  explicit PgListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kc::server
