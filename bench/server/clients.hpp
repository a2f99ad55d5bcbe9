#pragma once
// The measuring side: HTTP and WebSocket clients on one io_context run by the
// calling thread, and a WebSocket echo server on a thread of its own for the
// round-trip floor. Every figure is in microseconds unless it says otherwise.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "bench_result.hpp"

namespace kc::bench {

using Samples = std::vector<double>;

struct Account {
  std::string name;
  std::string user_id;
  std::string access_token;  // issued by the server's login
};

struct Sender {
  Account account;
  std::string chat_id;
};

struct PostToEvent {
  Samples latencies;  // POST written → "message.new" read on the other socket
  std::size_t frame_bytes = 0;  // size of the event frame
};

class Clients {
 public:
  Clients();
  ~Clients();
  Clients(const Clients&) = delete;
  Clients& operator=(const Clients&) = delete;

  // Logs every name in with BENCH_PASSWORD, `parallel` logins at a time.
  Result<std::vector<Account>> log_in(std::uint16_t port, const std::vector<std::string>& names, int parallel);
  // Logins per second: `parallel` clients log the names in, `total` logins in all.
  Result<double> login_rate(std::uint16_t port, const std::vector<std::string>& names, int parallel, int total);

  // Text frames of `bytes` bytes sent to the local echo server and read back.
  Result<Samples> echo_round_trips(int count, std::size_t bytes);
  // The sender posts to the chat, the receiver's socket is open.
  Result<PostToEvent> post_to_event(std::uint16_t port, const Sender& sender, const Account& receiver, int count);
  // Messages acknowledged per second while every sender posts, one request at a
  // time each, on its own connection; counted in the window after the warm-up.
  Result<double> acknowledged_rate(std::uint16_t port, const std::vector<Sender>& senders,
                                   std::chrono::milliseconds warm_up, std::chrono::milliseconds window);

  // Opens and keeps a realtime socket for every account, `parallel` at a time.
  Status open_crowd(std::uint16_t port, const std::vector<Account>& accounts, int parallel);
  // One message per round to a chat of the crowd: time from the POST until the
  // last member of the crowd (the sender's own sockets excepted) has read it.
  Result<Samples> fan_out(std::uint16_t port, const Sender& sender, int rounds);
  void close_crowd();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kc::bench
