/*
 * Runs the server's threads and carries it from start to stop. Network threads share one
 * io_context for the listener and connections, while two pools take housekeeping and password
 * checks. start() binds, queues the first work and only then creates threads; reload_tls() and
 * stop() post their changes to the listener's executor instead of touching it from the calling
 * thread. The atomic flag state.stopping ties the parts together: the first stop() sets it, and
 * the housekeeping loop and reload_tls() check it.
 */
#include "server/http/http_server.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <future>
#include <optional>
#include <thread>

#include <unistd.h>

#include "server/core/log_text.hpp"
#include "server/http/listener.hpp"
#include "server/http/server_state.hpp"
#include "server/http/sessions.hpp"
#include "server/http/tls_setup.hpp"

namespace kc::server {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct HttpServer::Impl {
  // Declared before the io_context: connections still queued there when it is
  // destroyed refer to these.
  ServerState state;
  std::unique_ptr<asio::ssl::context> tls;
  // Contexts replaced by a reload. Connections made with them hold OpenSSL's
  // own reference, but a reload is rare enough to keep them all until the end.
  std::vector<std::unique_ptr<asio::ssl::context>> retired_tls;

  asio::io_context ioc;
  // Keeps run() from returning while nothing is queued; stop() resets it.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool workers;
  asio::thread_pool password_workers;
  Listener listener;
  std::optional<asio::steady_timer> housekeeping_timer;
  std::vector<std::thread> threads;

  // Members initialize in declaration order, so `o` is already moved from when the pools are
  // sized; they read state.options instead. The flush callback only captures `this` here, since
  // ioc is not yet constructed. A thread setting of 0 or less becomes 1.
  Impl(HttpOptions o, Api& a, Auth& au, LocalHub& h, Metrics& m, std::unique_ptr<asio::ssl::context> context)
      : state(std::move(o), a, au, h, m, [this](std::function<void()> flush) { asio::post(ioc, std::move(flush)); }),
        tls(std::move(context)),
        workers(static_cast<std::size_t>(std::max(1, state.options.worker_threads))),
        password_workers(static_cast<std::size_t>(std::max(1, state.options.password_threads))),
        listener(state, ioc, tls.get()) {
    // Set in the body because the pool is constructed after state.
    state.password_workers = &password_workers;
  }

  // Network threads: a handler that throws is logged, and the thread goes on.
  void run_network() {
    // An exception from a handler leaves run() without stopping the io_context, so run() can be
    // called again at once. A normal return means it was stopped or ran out of work, and the
    // thread ends.
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        state.log.line(std::string("internal error on a network thread: ") + log_text(e.what()));
      } catch (...) {
        state.log.line("internal error on a network thread");
      }
    }
  }

  asio::awaitable<void> housekeeping_loop() {
    constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
    for (;;) {
      housekeeping_timer->expires_after(state.options.housekeeping_interval);
      auto [ec] = co_await housekeeping_timer->async_wait(use_tuple);
      // Cancelling the timer sets ec. The flag covers a timer that had already expired when stop()
      // cancelled it.
      if (ec || state.stopping) co_return;
      // Handed to the pool so that slow housekeeping does not hold up the listener's executor. The
      // loop does not wait for it: a run longer than the interval can overlap the next.
      asio::post(workers, [this] {
        try {
          state.options.housekeeping();
        } catch (const std::exception& e) {
          state.log.line(std::string("housekeeping failed: ") + log_text(e.what()));
        }
      });
    }
  }

  // Asks every connection to end, politely and then, after the grace period, by force.
  void close_connections() {
    state.hub.send_everyone_away();
    state.limits.ask_all(false);
    // With the default grace of 10 s, the two waits take at most about 12 s together; shutdown
    // then goes on even if connections remain.
    if (!state.limits.wait_until_none(state.options.shutdown_grace)) {
      state.limits.ask_all(true);
      state.limits.wait_until_none(std::chrono::seconds(2));
    }
  }
};

HttpServer::HttpServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

HttpServer::~HttpServer() { stop(); }

std::uint16_t HttpServer::port() const { return impl_->listener.port(); }

Result<std::unique_ptr<HttpServer>> HttpServer::start(HttpOptions options, Api& api, Auth& auth, LocalHub& hub,
                                                      Metrics& metrics) {
  auto tls = make_tls_context(options);
  if (!tls) return tls.error();
  auto impl = std::make_unique<Impl>(std::move(options), api, auth, hub, metrics, std::move(*tls));
  const auto& o = impl->state.options;
  // Binding comes before any thread exists, so a failure here just destroys impl and returns the
  // error.
  if (Status listening = impl->listener.listen(o.host, o.port); !listening) return listening.error();

  impl->work.emplace(impl->ioc.get_executor());
  impl->listener.start();
  if (o.housekeeping) {
    impl->housekeeping_timer.emplace(impl->listener.executor());
    asio::co_spawn(impl->listener.executor(), impl->housekeeping_loop(), asio::detached);
  }
  for (int i = 0; i < std::max(1, o.network_threads); ++i) {
    impl->threads.emplace_back([&s = *impl] { s.run_network(); });
  }
  return std::unique_ptr<HttpServer>(new HttpServer(std::move(impl)));
}

std::string HttpServer::address() const { return impl_->listener.address(); }

bool HttpServer::tls() const { return impl_->tls != nullptr; }

Status HttpServer::reload_tls() {
  auto& s = *impl_;
  if (!s.tls) return fail(Fault::Invalid, "the server has no TLS certificate to reload");
  if (s.state.stopping) return fail(Fault::Unavailable, "the server is stopping");
  auto fresh = make_tls_context(s.state.options);
  if (!fresh) return fresh.error();
  // Swapped on the listener's strand, between two accepts; done before this returns.
  std::promise<void> swapped;
  // The lambda refers to locals of this function, which is valid only because of the wait below.
  // That wait needs a network thread to run the lambda, so calling this from the listener's own
  // strand would block forever.
  asio::post(s.listener.executor(), [&s, &fresh, &swapped] {
    s.retired_tls.push_back(std::move(s.tls));
    s.tls = std::move(*fresh);
    s.listener.use_tls(s.tls.get());
    swapped.set_value();
  });
  swapped.get_future().wait();
  return Status{};
}

Status HttpServer::serve_connected(int native_socket) {
  auto& s = *impl_;
  tcp::socket socket(asio::make_strand(s.ioc));
  error_code ec;
  // On failure the socket has not taken the descriptor, so it is closed by hand. After success the
  // socket owns it, and a refusal by admit() closes it on return.
  socket.assign(tcp::v4(), native_socket, ec);
  if (ec) {
    ::close(native_socket);
    return fail(Fault::Invalid, "cannot serve socket: " + ec.message());
  }
  // Not capped per source, so these connections count only towards the total; the slot must repeat
  // the same arguments for leave() to match.
  if (auto refusal = s.state.limits.admit("-", false)) return fail(Fault::Unavailable, *refusal);
  serve_plain(s.state, std::move(socket), std::make_unique<ConnectionSlot>(s.state.limits, "-", false));
  return Status{};
}

void HttpServer::stop() {
  auto& s = *impl_;
  // Only the first caller goes on; a later one returns at once, perhaps before the shutdown has
  // finished. The first must not be a network thread, which would then join itself.
  if (s.state.stopping.exchange(true)) return;
  asio::post(s.listener.executor(), [&s] {
    s.listener.close();
    if (s.housekeeping_timer) s.housekeeping_timer->cancel();
  });
  // The network threads must still be running here, since sessions close through handlers posted
  // to them. The write queue and both pools finish next, as their work may post results to ioc.
  // Only then is ioc stopped and its threads joined.
  s.close_connections();
  s.work.reset();
  s.state.api.writes().drain();  // answers still to come go to the connections' strands
  s.workers.join();
  s.password_workers.join();
  s.ioc.stop();
  for (auto& t : s.threads) t.join();
  s.threads.clear();
  s.state.log.flush();  // lines whose flush the stopped threads did not run
}

}  // namespace kc::server
