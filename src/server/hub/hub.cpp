/*
 * Hands frames to the live connections of the named users within this process. One mutex guards
 * two maps that change together: tickets to connections, and user ids to their tickets. Sending
 * looks up the tickets, takes strong references under the lock, and calls the subscribers only
 * after releasing it.
 */
#include "server/hub/hub.hpp"

namespace kc::server {

Frame make_frame(const protocol::Event& event) {
  return std::make_shared<const std::string>(protocol::encode_event(event));
}

LocalHub::Ticket LocalHub::attach(const std::string& user_id, std::weak_ptr<Subscriber> subscriber) {
  std::lock_guard lock(mutex_);
  Ticket ticket = next_++;
  entries_.emplace(ticket, Entry{user_id, std::move(subscriber)});
  by_user_.emplace(user_id, ticket);
  return ticket;
}

std::optional<LocalHub::Ticket> LocalHub::attach_within(const std::string& user_id,
                                                        std::weak_ptr<Subscriber> subscriber, std::size_t limit) {
  std::lock_guard lock(mutex_);
  // Counting and inserting share one lock, so two connections opening at once cannot both take the
  // last place. With a limit of 3 and three tickets held, the fourth is refused. A ticket counts
  // until it is detached, even if its subscriber is already gone.
  if (by_user_.count(user_id) >= limit) return std::nullopt;
  Ticket ticket = next_++;
  entries_.emplace(ticket, Entry{user_id, std::move(subscriber)});
  by_user_.emplace(user_id, ticket);
  return ticket;
}

void LocalHub::detach(Ticket ticket) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(ticket);
  // An unknown ticket is ignored, so detaching twice does no harm.
  if (it == entries_.end()) return;
  // A user may hold several tickets, so only the pair with this one goes. The loop must end after
  // erase(), which invalidates the iterator.
  auto [first, last] = by_user_.equal_range(it->second.user_id);
  for (auto at = first; at != last; ++at) {
    if (at->second == ticket) {
      by_user_.erase(at);
      break;
    }
  }
  entries_.erase(it);
}

Frame frame_of(const Announcement& announcement) {
  return announcement.frame ? announcement.frame : make_frame(announcement.event);
}

void LocalHub::publish(const std::vector<std::string>& user_ids, const protocol::Event& event) {
  deliver(user_ids, make_frame(event));
}

void LocalHub::announce(const Announcement& announcement) { deliver(announcement.user_ids, frame_of(announcement)); }

void LocalHub::deliver(const std::vector<std::string>& user_ids, const Frame& frame) {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mutex_);
    for (const auto& user : user_ids) {
      auto [first, last] = by_user_.equal_range(user);
      for (auto at = first; at != last; ++at) {
        // at() finds each ticket because both maps change under the same lock. A subscriber
        // already destroyed is skipped; its entry stays until detach().
        if (auto live = entries_.at(at->second).subscriber.lock()) targets.push_back(std::move(live));
      }
    }
  }
  // Outside the lock: a subscriber may detach itself while taking the frame.
  for (auto& target : targets) target->deliver(frame);
}

void LocalHub::send_everyone_away() {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard lock(mutex_);
    for (auto& [ticket, entry] : entries_) {
      if (auto live = entry.subscriber.lock()) targets.push_back(std::move(live));
    }
  }
  for (auto& target : targets) target->go_away();
}

}  // namespace kc::server
