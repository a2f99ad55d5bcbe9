#include "ws/ctrl_c_watcher.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <utility>

#include "ws/coroutines.hpp"
#include "ws/realtime_channel.hpp"

namespace kc {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> ctrl_c_watcher(std::unique_ptr<asio::signal_set> listener,
                                     std::shared_ptr<RealtimeChannel> channel, std::function<void()> end_process) {
  auto [ec, signal_number] = co_await listener->async_wait(use_result);
  if (ec) co_return;
  // The listener stays installed until the end, so a second Ctrl+C meanwhile
  // cannot end the process another way.
  co_await channel->send_presence_inactive_and_flush(CTRL_C_SEND_LIMIT);
  channel->stop();
  end_process();
}

}  // namespace

void spawn_ctrl_c_watcher(asio::any_io_executor executor, std::shared_ptr<RealtimeChannel> channel,
                          std::function<void()> end_process) {
  // Installed before returning, so Ctrl+C is caught from this moment on.
  auto listener = std::make_unique<asio::signal_set>(executor);
  boost::system::error_code ec;
  listener->add(SIGINT, ec);
  if (ec) return;  // without a listener Ctrl+C keeps its default effect
  asio::co_spawn(executor, ctrl_c_watcher(std::move(listener), std::move(channel), std::move(end_process)), rethrow);
}

}  // namespace kc
