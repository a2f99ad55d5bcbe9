// The connection task's reconnecting loop: attempts, token renewal after a
// refusal, the back-off between attempts, and the shutdown that cuts it short.
#include "ws/realtime_task.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <utility>

#include "net/token.hpp"
#include "ws/coroutines.hpp"

namespace kc {

namespace asio = boost::asio;
using boost::system::error_code;

RealtimeTask::RealtimeTask(const asio::any_io_executor& executor, std::string server_url, std::string fixed_token,
                           std::shared_ptr<net::TokenSource> tokens, std::shared_ptr<EventQueue> events,
                           RealtimeOptions options)
    : strand_(asio::make_strand(executor)),
      server_url_(std::move(server_url)),
      fixed_token_(std::move(fixed_token)),
      tokens_(std::move(tokens)),
      events_(std::move(events)),
      options_(std::move(options)),
      resolver_(strand_),
      deadline_(strand_),
      back_off_(strand_),
      writer_wake_(strand_),
      keep_alive_(strand_) {}

void RealtimeTask::launch() { asio::co_spawn(strand_, run(shared_from_this()), rethrow); }

void RealtimeTask::stop() {
  {
    std::lock_guard lock(gate_);
    if (stopped_) return;
    stopped_ = true;
  }
  asio::post(strand_, [self = shared_from_this()] { self->abort(); });
}

bool RealtimeTask::is_stopped() const {
  std::lock_guard lock(gate_);
  return stopped_;
}

void RealtimeTask::report(RealtimeReport::Kind kind, error_code error, std::chrono::milliseconds delay) const {
  if (options_.observer) options_.observer(RealtimeReport{kind, error, delay});
}

// Strand. Cuts short whatever the connection coroutine or the writer waits for.
void RealtimeTask::abort() {
  resolver_.cancel();
  deadline_.cancel();
  back_off_.cancel();
  writer_wake_.cancel();
  keep_alive_.cancel();
  if (close_stream_) close_stream_();
}

asio::awaitable<void> RealtimeTask::run(std::shared_ptr<RealtimeTask> self) {
  std::chrono::milliseconds delay = self->options_.reconnect_initial_delay;
  // The last attempt was the one right after a renewal: if the server refuses
  // that token too, the wait comes first, so that a server refusing every
  // token is not asked for renewals back to back.
  bool after_renewal = false;
  while (!self->is_stopped()) {
    std::string token = self->current_token();
    if (!net::token_fits_realtime_url(token)) {
      self->report(RealtimeReport::Kind::TaskEnded, RealtimeError::unusable_token);
      co_return;
    }
    bool had_session = false;
    error_code ec = co_await self->attempt(token, had_session);
    self->report(had_session ? RealtimeReport::Kind::SessionEnded : RealtimeReport::Kind::AttemptFailed, ec);
    if (had_session) delay = self->options_.reconnect_initial_delay;
    if (self->is_stopped()) break;
    if (ec == RealtimeError::unauthorized && self->tokens_ && !after_renewal) {
      // The token expired (or was revoked): one renewal, on the client's single
      // road, and then a new attempt at once with the newer token.
      Status renewed = co_await self->tokens_->renew(std::move(token));
      if (self->is_stopped()) break;
      if (renewed) {
        after_renewal = true;
        continue;
      }
      // The login is over. The user learns it from the next request's answer.
      if (renewed.error().kind() == ApiError::Kind::Unauthorized) {
        self->report(RealtimeReport::Kind::TaskEnded, RealtimeError::renewal_refused);
        co_return;
      }
      // No answer: the back-off, as after any other failure.
    }
    after_renewal = false;
    self->report(RealtimeReport::Kind::BackOff, {}, delay);
    self->back_off_.expires_after(delay);
    co_await self->back_off_.async_wait(use_result);
    delay = std::min(delay * 2, self->options_.reconnect_max_delay);
  }
  self->report(RealtimeReport::Kind::TaskEnded, RealtimeError::stopped);
}

}  // namespace kc
