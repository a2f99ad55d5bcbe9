#pragma once
// The network side: a listener, one coroutine per connection on its own strand
// (HTTP keep-alive, then an optional WebSocket upgrade), size limits and deadlines
// on every read, reads answered on the network threads, writes handed to the
// write queue, password checks on worker threads, and a graceful stop.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth/auth.hpp"
#include "server/core/log_text.hpp"
#include "server/core/metrics.hpp"
#include "server/core/result.hpp"
#include "server/handlers/api.hpp"
#include "server/hub/hub.hpp"

namespace kc::server {

struct HttpOptions {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8080;  // 0: any free port
  std::string tls_certificate_file;  // PEM chain; with the key, serve https and wss
  std::string tls_private_key_file;

  std::chrono::milliseconds request_timeout{30000};  // whole request, so slow clients end
  std::chrono::milliseconds idle_timeout{60000};     // keep-alive wait for the next request
  std::chrono::milliseconds ws_idle_timeout{60000};  // ping at half, close when still silent
  std::chrono::milliseconds ws_login_check{30000};   // how often a socket's login is checked
  std::chrono::milliseconds shutdown_grace{10000};
  std::size_t max_connections = 1024;
  // Per client address; a whole office behind one address must fit. Connections
  // from a trusted proxy count only towards max_connections.
  std::size_t max_connections_per_source = 256;
  std::size_t max_websockets_per_user = 16;
  std::size_t header_limit = 8 * 1024;
  std::size_t chunk_extension_limit = 256;
  std::size_t body_limit = 64 * 1024;
  std::size_t ws_message_limit = 64 * 1024;
  std::size_t ws_queue_limit = 1024;  // frames waiting for a slow client before it is dropped
  int network_threads = 2;
  int worker_threads = 4;
  int password_threads = 2;
  // Password checks waiting or running at most; more are answered 503 at once.
  std::size_t password_queue_limit = 64;
  // Addresses of proxies whose X-Forwarded-For names the client.
  std::vector<std::string> trusted_proxies;
  // Runs on a worker thread at every interval, when set (expired tokens are purged so).
  std::function<void()> housekeeping;
  std::chrono::milliseconds housekeeping_interval{60000};

  // One line per request, without the line break; standard error when empty.
  std::function<void(std::string_view)> log;
  LogFormat log_format = LogFormat::Text;
};

class HttpServer {
 public:
  // Binds and starts serving on threads of its own; requests, connections and
  // slow readers are counted in `metrics`.
  static Result<std::unique_ptr<HttpServer>> start(HttpOptions options, Api& api, Auth& auth, LocalHub& hub,
                                                   Metrics& metrics);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // Where it listens, "127.0.0.1:8080" or "[::1]:8080", and whether with TLS.
  std::string address() const;
  bool tls() const;
  // Reads the certificate and key files again for connections accepted from now
  // on; open connections keep theirs. On failure the old pair stays.
  Status reload_tls();
  // Serves one already connected stream socket of any family, as if accepted
  // (plain HTTP; the fuzz target hands in one end of a socket pair). Takes
  // ownership of `native_socket`.
  Status serve_connected(int native_socket);
  // Stops accepting, sends WebSockets "going away", lets requests in flight
  // finish, then ends every thread. Safe to call more than once.
  void stop();

  struct Impl;

 private:
  explicit HttpServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kc::server
