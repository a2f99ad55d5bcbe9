// The channel the shell starts and stops: it holds the newest connection task
// and queues outgoing envelopes on it.
#include "ws/realtime_channel.hpp"

#include <mutex>
#include <utility>

#include "ws/event_queue.hpp"
#include "ws/one_shot_signal.hpp"
#include "ws/realtime_task.hpp"

namespace kc {

namespace asio = boost::asio;

namespace {

protocol::Event presence_inactive() { return protocol::PresenceInactive{"console_exit"}; }

}  // namespace

struct RealtimeChannel::Impl {
  Impl(asio::any_io_executor ex, RealtimeOptions opts, std::shared_ptr<EventQueue> queue)
      : executor(std::move(ex)), options(std::move(opts)), events(std::move(queue)) {}

  // Hands out a shared copy taken under the lock, so the caller's task stays alive even if a start
  // or stop replaces it meanwhile.
  std::shared_ptr<RealtimeTask> current() {
    std::lock_guard lock(mutex);
    return task;
  }

  // Stops the newest start's task and launches `fresh` in its place.
  void replace(std::shared_ptr<RealtimeTask> fresh) {
    std::shared_ptr<RealtimeTask> previous;
    {
      // Only the swap is locked; stop and launch run after it, so the mutex is never held during a
      // call into a task. A concurrent start or stop may therefore stop `fresh` before its launch.
      std::lock_guard lock(mutex);
      previous = std::exchange(task, fresh);
    }
    if (previous) previous->stop();
    fresh->launch();
  }

  // Queues one envelope on the newest task; false when there is none.
  bool send(const protocol::Event& event, std::shared_ptr<OneShotSignal> on_sent) {
    std::shared_ptr<RealtimeTask> target = current();
    if (!target) return false;
    // Returning true means only that a task was there to take the envelope, not that it has been
    // sent.
    target->enqueue(protocol::encode_event(event), std::move(on_sent));
    return true;
  }

  const asio::any_io_executor executor;
  const RealtimeOptions options;
  const std::shared_ptr<EventQueue> events;
  std::mutex mutex;
  std::shared_ptr<RealtimeTask> task;  // the newest start's; guarded by mutex
};

RealtimeChannel::Created RealtimeChannel::create(asio::any_io_executor executor, RealtimeOptions options,
                                                 std::shared_ptr<EventQueue> events) {
  if (!events) events = std::make_shared<EventQueue>();
  // `events` is copied here and moved only in the next statement, so the tasks and the receiver
  // share one queue.
  auto impl = std::make_shared<Impl>(std::move(executor), std::move(options), events);
  return Created{std::make_shared<RealtimeChannel>(std::move(impl)), EventReceiver(std::move(events))};
}

RealtimeChannel::RealtimeChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

RealtimeChannel::~RealtimeChannel() { stop(); }

void RealtimeChannel::start(std::string server_url, std::shared_ptr<net::TokenSource> tokens) {
  // The fixed token stays empty because `tokens` supplies it; the other overload passes a token
  // and a null source.
  impl_->replace(std::make_shared<RealtimeTask>(impl_->executor, std::move(server_url), std::string{},
                                                std::move(tokens), impl_->events, impl_->options));
}

void RealtimeChannel::start(std::string server_url, std::string access_token) {
  impl_->replace(std::make_shared<RealtimeTask>(impl_->executor, std::move(server_url), std::move(access_token),
                                                nullptr, impl_->events, impl_->options));
}

void RealtimeChannel::stop() {
  std::shared_ptr<RealtimeTask> previous;
  {
    std::lock_guard lock(impl_->mutex);
    // Leaving null behind makes later sends find no task and a repeated stop, such as the
    // destructor's, do nothing.
    previous = std::exchange(impl_->task, nullptr);
  }
  if (previous) previous->stop();
}

void RealtimeChannel::send_event(const protocol::Event& event) {
  impl_->send(event, nullptr);
}

void RealtimeChannel::send_presence_inactive() { send_event(presence_inactive()); }

asio::awaitable<void> RealtimeChannel::send_presence_inactive_and_flush(std::chrono::milliseconds limit) {
  // Keeps the state alive across the wait even if the channel is destroyed meanwhile.
  std::shared_ptr<Impl> impl = impl_;
  // Shared with the task, because the wait can run out first and the signal must outlive this
  // coroutine for a later raise.
  auto sent = std::make_shared<OneShotSignal>(impl->executor);
  // Without a task it returns at once; otherwise it returns on the signal or at `limit`, and the
  // caller is not told which.
  if (impl->send(presence_inactive(), sent)) co_await sent->wait_for(limit);
}

}  // namespace kc
