// Inbound realtime events: a loopback WebSocket peer sends the same frames to
// RealtimeChannel, which decodes them into the shell's event queue, and to
// Beast's own read loop, which only reads them.
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "figures.hpp"
#include "main/entry.hpp"
#include "rows.hpp"
#include "protocol/events.hpp"
#include "protocol/paths.hpp"
#include "ws/realtime_channel.hpp"

namespace kc::bench {
namespace {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Unmasked server-to-client text frames, one "message.new" envelope each.
std::string encoded_frames(int count) {
  std::string wire;
  wire.reserve(static_cast<std::size_t>(count) * 256);
  for (int i = 0; i < count; ++i) {
    const std::string n = std::to_string(i);
    protocol::Message message;
    message.is_object = true;
    message.chat_id = "c-bench";
    message.id = "m" + n;
    message.sender_id = "u-peer";
    message.created_at = "2026-12-16T10:00:00Z";
    message.text = "Сообщение номер " + n + " в потоке";
    const std::string text = protocol::encode_event(protocol::MessageNew{std::move(message)});
    wire.push_back('\x81');  // FIN, text
    if (text.size() < 126) {
      wire.push_back(static_cast<char>(text.size()));
    } else {
      wire.push_back(126);
      wire.push_back(static_cast<char>(text.size() >> 8));
      wire.push_back(static_cast<char>(text.size() & 0xff));
    }
    wire += text;
  }
  return wire;
}

// Accepts one WebSocket connection after another; on each, notes the time and
// writes every frame at once, then drains the socket until the peer closes it.
class FramePeer {
 public:
  explicit FramePeer(int frames)
      : wire_(encoded_frames(frames)), acceptor_(io_, {asio::ip::address_v4::loopback(), 0}) {
    thread_ = std::thread([this] { serve(); });
  }
  ~FramePeer() {
    // A blocking accept does not end when the acceptor is closed elsewhere: wake it.
    stopping_ = true;
    tcp::socket wake(io_);
    boost::system::error_code ignored;
    wake.connect(acceptor_.local_endpoint(), ignored);
    thread_.join();
  }
  unsigned short port() const { return acceptor_.local_endpoint().port(); }
  Clock::time_point sending_started() const { return Clock::time_point(Clock::duration(started_.load())); }

 private:
  void serve() {
    for (;;) {
      boost::system::error_code ec;
      tcp::socket socket = acceptor_.accept(ec);
      if (ec || stopping_) return;
      websocket::stream<tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      if (ec) continue;
      started_ = Clock::now().time_since_epoch().count();
      asio::write(ws.next_layer(), asio::buffer(wire_), ec);
      char sink[4096];
      while (!ec) ws.next_layer().read_some(asio::buffer(sink), ec);
    }
  }

  const std::string wire_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::atomic<Clock::rep> started_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

double per_second(int count, Clock::time_point start, Clock::time_point end) {
  return count / std::chrono::duration<double>(end - start).count();
}

// Events per second through RealtimeChannel to the receiving end of its event
// queue. The shell never waits on the queue: it takes everything waiting when it redraws.
// So does this receiver, once a millisecond; one woken for every event would
// measure thread wake-ups instead (and the end is still seen within 1 ms).
double through_channel(FramePeer& peer, int count) {
  asio::thread_pool workers(worker_thread_count());
  RealtimeChannel::Created created = RealtimeChannel::create(workers.get_executor());
  created.channel->start("http://127.0.0.1:" + std::to_string(peer.port()), "bench-token");
  std::vector<protocol::Event> batch;
  auto give_up = Clock::now() + std::chrono::seconds(30);
  for (std::size_t received = 0; received < static_cast<std::size_t>(count); received += batch.size()) {
    created.events.receive_all(batch);
    if (!batch.empty()) {
      give_up = Clock::now() + std::chrono::seconds(30);
      continue;
    }
    if (Clock::now() > give_up) throw std::runtime_error("events stopped coming");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto end = Clock::now();
  created.channel->stop();
  workers.join();
  return per_second(count, peer.sending_started(), end);
}

// Frames per second through a plain Beast read loop on one thread.
double beast_read_loop(FramePeer& peer, int count) {
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  ws.next_layer().connect({asio::ip::address_v4::loopback(), peer.port()});
  ws.handshake("127.0.0.1", std::string(protocol::REALTIME_PATH) + "?access_token=bench-token");
  boost::beast::flat_buffer buffer;
  for (int i = 0; i < count; ++i) {
    ws.read(buffer);
    buffer.consume(buffer.size());
  }
  const auto end = Clock::now();
  ws.next_layer().close();
  return per_second(count, peer.sending_started(), end);
}

}  // namespace

void event_figures(const Setup& setup) {
  const int count = setup.quick ? 1000 : 200'000;
  const int rounds = setup.quick ? 1 : 3;
  FramePeer peer(count);
  std::vector<double> channel, floor;
  for (int i = 0; i < rounds; ++i) {
    channel.push_back(through_channel(peer, count));
    floor.push_back(beast_read_loop(peer, count));
  }
  const double value = median(channel);
  const double ratio = value / median(floor);
  print_row({"events.inbound", "inbound realtime events, RealtimeChannel → event queue (" + std::to_string(count) + ")",
             fixed(value / 1000, 0) + "k events/s", "Beast read loop " + fixed(median(floor) / 1000, 0) + "k/s",
             ratio_text(ratio), "≥ 200k/s", verdict(value >= 200'000)});
}

}  // namespace kc::bench
