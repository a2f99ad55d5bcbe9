#pragma once
// One line per request and per notable event, after the time. Lines gather in
// a buffer written once the network threads have nothing else queued, or at a
// bound: one write(2) for many requests under load.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "server/core/log_text.hpp"

namespace kc::server {

class RequestLog {
 public:
  // `sink` takes each line instead of standard error, when set. `defer` runs a
  // flush once the network threads have nothing else queued.
  RequestLog(std::function<void(std::string_view)> sink, LogFormat format,
             std::function<void(std::function<void()>)> defer);

  // The path is cut at the query (tokens travel there) by the caller.
  void request(std::string_view source, std::string_view method, std::string_view path, unsigned status,
               std::chrono::steady_clock::time_point started, std::string_view detail = {});
  void line(std::string_view text);
  // Writes what the buffer holds.
  void flush();

  // A client's address as the log shows it.
  static std::string source_text(std::string_view source);

 private:
  void write_locked();
  void add(std::string stamped);

  static constexpr std::size_t BUFFER_LIMIT = 32 * 1024;
  std::function<void(std::string_view)> sink_;
  LogFormat format_;
  std::function<void(std::function<void()>)> defer_;
  std::mutex mutex_;
  std::string buffer_;
  bool flush_queued_ = false;
};

}  // namespace kc::server
