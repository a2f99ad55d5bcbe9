#pragma once
// Live events of several server instances sharing one PostgreSQL database. The
// events of a write travel as notifications sent inside its transaction, so
// they go out only if it commits, in commit order; every instance, this one
// too, listens and hands what arrives to its own connections.
//
// While the listening connection is down this instance's sockets are closed and
// new ones refused (and its health check fails), rather than replaying from a
// durable event log: clients reconnect, through the proxy perhaps to another
// instance, and read the chat list and history again, so nothing is silently
// missed and the database keeps no log that must be trimmed.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/hub/hub.hpp"
#include "server/store/pg_listener.hpp"
#include "server/store/store.hpp"

namespace kc::server {

inline constexpr const char* EVENT_CHANNEL = "kalumbatiro_events";

// One notification: the ids of the users to reach, then the frame.
std::string encode_notification(const std::vector<std::string>& user_ids, std::string_view frame);
struct Notification {
  std::vector<std::string> user_ids;
  Frame frame;
};
std::optional<Notification> decode_notification(std::string_view payload);

class ClusterHub final : public EventHub {
 public:
  // Listens before it returns; Unavailable when it cannot.
  static Result<std::unique_ptr<ClusterHub>> start(Store& store, LocalHub& local, const std::string& database_uri,
                                                   ListenerOptions options = {});

  // At once, through the database, to every instance.
  void publish(const std::vector<std::string>& user_ids, const protocol::Event& event) override;
  void announce(const Announcement& announcement) override;
  Result<bool> send_with(Transaction& transaction, const Announcements& events) override;
  bool ready() const override { return ready_.load(); }

 private:
  ClusterHub(Store& store, LocalHub& local) : store_(store), local_(local) {}
  void arrived(std::string_view payload);
  void lost();
  void listening();

  Store& store_;
  LocalHub& local_;
  std::atomic<bool> ready_{true};
  std::unique_ptr<PgListener> listener_;  // last: its thread calls the members above
};

}  // namespace kc::server
