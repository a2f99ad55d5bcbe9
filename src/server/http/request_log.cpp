/*
 * Turns requests and events into text or JSON lines and passes them to a sink or to standard
 * error. Both kinds of line end in add(), which without a sink appends to a buffer shared under
 * the mutex. That buffer is written by a deferred flush, or at once when it reaches its bound.
 */
#include "server/http/request_log.hpp"

#include <cstdio>
#include <utility>

#include "server/core/clock.hpp"
#include "server/core/log_text.hpp"
#include "util/json.hpp"

namespace kc::server {

RequestLog::RequestLog(std::function<void(std::string_view)> sink, LogFormat format,
                       std::function<void(std::function<void()>)> defer)
    : sink_(std::move(sink)), format_(format), defer_(std::move(defer)) {}

void RequestLog::request(std::string_view source, std::string_view method, std::string_view path, unsigned status,
                         std::chrono::steady_clock::time_point started, std::string_view detail) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
  if (format_ == LogFormat::Json) {
    Json entry{{"time", rfc3339_utc(std::chrono::system_clock::now())},
               {"source", source_text(source)},
               {"method", log_text(method, 16)},
               {"path", log_text(path)},
               {"status", status},
               {"ms", static_cast<double>(micros) / 1000.0}};
    if (!detail.empty()) entry["detail"] = detail;
    // Invalid UTF-8 is replaced in the output; the default handler would throw and lose the line.
    add(entry.dump(-1, ' ', false, Json::error_handler_t::replace));
    return;
  }
  char duration[32];
  // 1234 microseconds show as "1.234ms".
  std::snprintf(duration, sizeof duration, "%.3fms", static_cast<double>(micros) / 1000.0);
  std::string text = source_text(source) + " " + log_text(method, 16) + " " + log_text(path) + " " +
                     std::to_string(status) + " " + duration;
  if (!detail.empty()) (text += ' ') += detail;
  line(text);
}

std::string RequestLog::source_text(std::string_view source) { return source.empty() ? "-" : log_text(source, 64); }

void RequestLog::line(std::string_view text) {
  add(log_line(format_, rfc3339_utc(std::chrono::system_clock::now()), text));
}

void RequestLog::add(std::string stamped) {
  // The sink is called without the mutex, so nothing here keeps two threads from being in it at
  // once.
  if (sink_) {
    sink_(stamped);
    return;
  }
  std::lock_guard lock(mutex_);
  buffer_ += stamped;
  buffer_ += '\n';
  // At 32768 bytes the calling thread writes at once. A flush queued earlier still runs and may
  // find nothing to write.
  if (buffer_.size() >= BUFFER_LIMIT) {
    write_locked();
  } else if (!std::exchange(flush_queued_, true)) {
    // Called with the mutex held, so defer_ must queue the flush: running it inline would lock the
    // same mutex again.
    defer_([this] { flush(); });
  }
}

void RequestLog::flush() {
  std::lock_guard lock(mutex_);
  // Cleared under the lock, so the next line added queues a new flush.
  flush_queued_ = false;
  write_locked();
}

// The caller holds mutex_.
void RequestLog::write_locked() {
  if (buffer_.empty()) return;
  std::fwrite(buffer_.data(), 1, buffer_.size(), stderr);
  std::fflush(stderr);
  buffer_.clear();
}

}  // namespace kc::server
