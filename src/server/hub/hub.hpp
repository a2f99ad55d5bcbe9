#pragma once
// Fan-out of realtime events. The handlers see only EventHub; an in-process hub
// serves one server instance, and a hub over a shared bus (for several instances)
// can replace it without touching them.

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

namespace kc::server {

// The frame of one event, built once and shared by every connection it goes to.
using Frame = std::shared_ptr<const std::string>;

Frame make_frame(const protocol::Event& event);

class EventHub {
 public:
  virtual ~EventHub() = default;
  // Sends the event to every live connection of each user named.
  virtual void publish(const std::vector<std::string>& user_ids, const protocol::Event& event) = 0;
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

  // Asks every connection to go away; used once at shutdown.
  void send_everyone_away();

 private:
  struct Entry {
    std::string user_id;
    std::weak_ptr<Subscriber> subscriber;
  };
  std::mutex mutex_;
  Ticket next_ = 1;
  std::map<Ticket, Entry> entries_;
  std::multimap<std::string, Ticket, std::less<>> by_user_;
};

}  // namespace kc::server
