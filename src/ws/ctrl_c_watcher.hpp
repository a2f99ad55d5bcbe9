#pragma once
// Ctrl+C during the chat phase: the realtime channel announces leaving, then the
// process ends.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <functional>
#include <memory>

namespace kc {

class RealtimeChannel;

// Longest wait, after Ctrl+C, for the leave announcement to go out before the
// process ends; normally it is sent within a millisecond.
inline constexpr std::chrono::milliseconds CTRL_C_SEND_LIMIT{200};

// Installs a Ctrl+C listener at once and waits on `executor` (a worker thread)
// for Ctrl+C; then announces leaving, stops the channel and calls `end_process`,
// which belongs to the layer that started the watcher and never returns.
// Without a listener it does nothing.
void spawn_ctrl_c_watcher(boost::asio::any_io_executor executor, std::shared_ptr<RealtimeChannel> channel,
                          std::function<void()> end_process);

}  // namespace kc
