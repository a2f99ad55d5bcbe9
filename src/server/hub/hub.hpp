#pragma once
// Fan-out of realtime events. The handlers see only EventHub; an in-process hub
// serves one server instance, and a hub over a shared bus (for several instances)
// can replace it without touching them.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/events.hpp"
#include "server/core/result.hpp"
#include "server/store/store.hpp"

namespace kc::server {

// The frame of one event, built once and shared by every connection it goes to.
using Frame = std::shared_ptr<const std::string>;

Frame make_frame(const protocol::Event& event);

// An event a write announces once its transaction has committed.
struct Announcement {
  std::vector<std::string> user_ids;
  protocol::Event event;
  // The event's frame, when the write has it already; built from `event` if not.
  Frame frame = nullptr;
};
using Announcements = std::vector<Announcement>;

Frame frame_of(const Announcement& announcement);

class EventHub {
 public:
  virtual ~EventHub() = default;
  // Sends the event to every live connection of each user named.
  virtual void publish(const std::vector<std::string>& user_ids, const protocol::Event& event) = 0;
  // The same for a write's announcement, whose frame may be built already.
  virtual void announce(const Announcement& announcement) { publish(announcement.user_ids, announcement.event); }
  // The events of a group of writes, before their transaction commits. A hub
  // that carries events through the database sends them inside the transaction,
  // so that they go out only if it commits and in commit order, and answers
  // true; otherwise false, and the caller publishes them once it has committed.
  virtual Result<bool> send_with(Transaction& /*transaction*/, const Announcements& /*events*/) { return false; }
  // Whether live events reach this instance's connections: false while the
  // way they arrive is broken, so that no client holds a socket that misses them.
  virtual bool ready() const { return true; }
};

// One live realtime connection as the hub sees it. deliver() must not block: a
// connection that cannot keep up drops itself.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  virtual void deliver(const Frame& frame) = 0;
  // Ends the connection with "going away" (server shutdown).
  virtual void go_away() = 0;
};

class LocalHub final : public EventHub {
 public:
  using Ticket = std::uint64_t;

  Ticket attach(const std::string& user_id, std::weak_ptr<Subscriber> subscriber);
  // The same unless the user already has `limit` connections: then nothing.
  std::optional<Ticket> attach_within(const std::string& user_id, std::weak_ptr<Subscriber> subscriber,
                                      std::size_t limit);
  void detach(Ticket ticket);

  void publish(const std::vector<std::string>& user_ids, const protocol::Event& event) override;
  void announce(const Announcement& announcement) override;
  // The same with the frame already built.
  void deliver(const std::vector<std::string>& user_ids, const Frame& frame);

  // Asks every connection to go away; at shutdown, and when events stop arriving.
  void send_everyone_away();
  // While closed, no new connection is taken (see EventHub::ready).
  void set_accepting(bool accepting) { accepting_.store(accepting); }
  bool accepting() const { return accepting_.load(); }

 private:
  struct Entry {
    std::string user_id;
    std::weak_ptr<Subscriber> subscriber;
  };
  std::atomic<bool> accepting_{true};
  std::mutex mutex_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> entries_;
  std::multimap<std::string, Ticket, std::less<>> by_user_;
};

}  // namespace kc::server
