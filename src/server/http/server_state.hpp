#pragma once
// What the listener and every session share: the options, the layers below,
// the request log, the connection limits and the figures for scraping.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "server/http/connection_limits.hpp"
#include "server/http/http_server.hpp"
#include "server/http/request_log.hpp"

namespace kc::server {

struct ServerState {
  ServerState(HttpOptions o, Api& a, Auth& au, LocalHub& h, Metrics& m,
              std::function<void(std::function<void()>)> defer_flush)
      : options(std::move(o)),
        api(a),
        auth(au),
        hub(h),
        metrics(m),
        log(options.log, options.log_format, std::move(defer_flush)),
        limits(options.max_connections, options.max_connections_per_source, &m) {}

  bool trusted_proxy(std::string_view address) const {
    return std::find(options.trusted_proxies.begin(), options.trusted_proxies.end(), address) !=
           options.trusted_proxies.end();
  }

  HttpOptions options;
  Api& api;
  Auth& auth;
  LocalHub& hub;
  Metrics& metrics;
  RequestLog log;
  ConnectionLimits limits;
  std::atomic<bool> stopping{false};
  std::atomic<std::size_t> password_jobs{0};
  boost::asio::thread_pool* password_workers = nullptr;
};

}  // namespace kc::server
