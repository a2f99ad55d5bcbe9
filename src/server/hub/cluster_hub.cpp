/*
 * Carries events between server instances as text payloads on one PostgreSQL channel. An outgoing
 * event is encoded and sent through the store at once, or inside the caller's transaction; neither
 * path touches the local connections directly. The listener's callbacks bring each payload back,
 * and the decoded frame goes to LocalHub. The same callbacks close and reopen the intake of
 * connections as the listening connection drops and returns.
 */
#include "server/hub/cluster_hub.hpp"

namespace kc::server {

// Ids a and b with the frame {} become "a,b", a newline and {}. An id must hold no comma or
// newline, since nothing is escaped.
std::string encode_notification(const std::vector<std::string>& user_ids, std::string_view frame) {
  std::string payload;
  for (const std::string& id : user_ids) {
    if (!payload.empty()) payload += ',';
    payload += id;
  }
  payload += '\n';
  payload += frame;
  return payload;
}

// Splits at the first newline only, so the frame may contain more of them. A payload without a
// newline gives nullopt, which arrived() drops silently.
std::optional<Notification> decode_notification(std::string_view payload) {
  const auto newline = payload.find('\n');
  if (newline == std::string_view::npos) return std::nullopt;
  Notification notification;
  std::string_view ids = payload.substr(0, newline);
  while (!ids.empty()) {
    const auto comma = ids.find(',');
    notification.user_ids.emplace_back(ids.substr(0, comma));
    ids = comma == std::string_view::npos ? std::string_view{} : ids.substr(comma + 1);
  }
  notification.frame = std::make_shared<const std::string>(payload.substr(newline + 1));
  return notification;
}

Result<std::unique_ptr<ClusterHub>> ClusterHub::start(Store& store, LocalHub& local, const std::string& database_uri,
                                                      ListenerOptions options) {
  std::unique_ptr<ClusterHub> hub(new ClusterHub(store, local));
  // The callbacks keep this raw address: it stays the same when ownership of the hub passes to the
  // caller.
  ClusterHub* self = hub.get();
  ListenerEvents events{[self](std::string_view payload) { self->arrived(payload); },
                        [self](std::string_view) { self->lost(); }, [self] { self->listening(); }};
  auto listener = PgListener::start(database_uri, EVENT_CHANNEL, std::move(events), options);
  if (!listener) return listener.error();
  hub->listener_ = std::move(*listener);
  return hub;
}

void ClusterHub::publish(const std::vector<std::string>& user_ids, const protocol::Event& event) {
  // A failed notification is a lost event for a connection that stays open:
  // without a database to carry it, nothing else can.
  (void)store_.notify(EVENT_CHANNEL, encode_notification(user_ids, *make_frame(event)));
}

void ClusterHub::announce(const Announcement& announcement) {
  (void)store_.notify(EVENT_CHANNEL, encode_notification(announcement.user_ids, *frame_of(announcement)));
}

Result<bool> ClusterHub::send_with(Transaction& transaction, const Announcements& events) {
  for (const Announcement& announcement : events) {
    if (announcement.user_ids.empty()) continue;
    Status sent = transaction.notify(EVENT_CHANNEL, encode_notification(announcement.user_ids,
                                                                        *frame_of(announcement)));
    // Stops at the first failure; PostgreSQL delivers the notifications already sent here only if
    // the transaction commits.
    if (!sent) return sent.error();
  }
  return true;
}

void ClusterHub::arrived(std::string_view payload) {
  if (auto notification = decode_notification(payload)) local_.deliver(notification->user_ids, notification->frame);
}

void ClusterHub::lost() {
  // New connections are refused before the old ones are closed; the other way round, a client
  // reconnecting at once could get a socket that misses events.
  ready_ = false;
  local_.set_accepting(false);
  local_.send_everyone_away();
}

void ClusterHub::listening() {
  // The reverse of lost(): readiness is reported only once connections are taken again.
  local_.set_accepting(true);
  ready_ = true;
}

}  // namespace kc::server
