/*
 * Puts the servers under measurement in place for one layout and takes them away again. The calls
 * go in a fixed order: prepare makes the data folder and, where needed, the database, seed fills
 * them, start launches the server processes, and port, figures and log then read from them until
 * stop. A cluster is two servers on the same folder and database with HAProxy in front, whose port
 * stands in for theirs. Failures come back as Result or Status values.
 */
#include "deployment.hpp"

#include <stdexcept>

namespace kc::bench {

std::string figure_prefix(Layout layout) {
  // The switch has no default, so a compiler can warn when a new layout lacks a case; the return
  // after it serves only values outside the enumerators.
  switch (layout) {
    case Layout::Sqlite: return "server.";
    case Layout::Postgresql: return "server.postgresql.";
    case Layout::Cluster: return "server.cluster.";
  }
  return "server.";
}

std::string layout_text(Layout layout) {
  switch (layout) {
    case Layout::Sqlite: return "server";
    case Layout::Postgresql: return "server on PostgreSQL";
    case Layout::Cluster: return "2 servers on PostgreSQL behind HAProxy";
  }
  return "server";
}

std::string peer_label(Layout layout) {
  switch (layout) {
    case Layout::Sqlite: return "ours, SQLite";
    case Layout::Postgresql: return "ours, PostgreSQL";
    case Layout::Cluster: return "ours, 2 on PostgreSQL";
  }
  return "ours";
}

std::optional<std::string> postgresql_unavailable() {
  // One answer covers both PostgreSQL layouts, so a missing HAProxy rules out the single
  // PostgreSQL server too. HAProxy is looked for only once PostgreSQL is there.
  if (auto why = support::postgres_unavailable()) return why;
  return support::haproxy_unavailable();
}

Result<std::unique_ptr<Deployment>> Deployment::prepare(Layout layout, const std::string& label) {
  auto dir = ScratchDir::make(label);
  if (!dir) return dir.error();
  // The constructor is private, so std::make_unique could not call it; the unique_ptr takes
  // ownership at once.
  std::unique_ptr<Deployment> deployment(new Deployment(layout, std::move(*dir)));
  if (layout != Layout::Sqlite) {
    // The tests' throw-away databases report failures by exception; it stops here.
    try {
      deployment->database_ = std::make_unique<support::TestDatabase>();
    } catch (const std::runtime_error& e) {
      return fail(Fault::Unavailable, e.what());
    }
  }
  return deployment;
}

Deployment::~Deployment() {
  // The proxy goes before the servers it forwards to, and both go before the members destroyed
  // after this body: the database, then the data folder.
  proxy_.reset();
  servers_.clear();
}

Result<Seeded> Deployment::seed(const SeedPlan& plan) const {
  return bench::seed(dir_.path(), database_ ? database_->uri() : std::string(), plan);
}

Status Deployment::start(const std::filesystem::path& program, const std::vector<std::string>& extra) {
  const std::size_t count = layout_ == Layout::Cluster ? 2 : 1;
  for (std::size_t i = 0; i < count; ++i) {
    support::ServerOptions server;
    server.program = program;
    server.data_dir = dir_.path();
    server.extra = extra;
    if (layout_ == Layout::Cluster) server.extra.insert(server.extra.end(), {"--trusted-proxy", "127.0.0.1"});
    // By the environment, as an administrator passes a URI that carries a password.
    if (database_) server.env["KALUMBATIRO_SERVER_DATABASE"] = database_->uri();
    server.kept_log_bytes = 64 * 1024;  // it writes a line per request
    auto started = support::ServerProcess::start(server);
    if (!started) return fail(Fault::Unavailable, started.error().message);
    // A server already started stays in the list when a later step fails, so the destructor still
    // ends it.
    servers_.push_back(std::move(*started));
  }
  if (layout_ != Layout::Cluster) return Status{};
  support::HaproxyOptions options;
  // The backend ports are known only now that both servers run, so HAProxy has to start last.
  for (const auto& server : servers_) options.backends.push_back(server->port());
  auto proxy = support::HaproxyProcess::start(options);
  if (!proxy) return fail(Fault::Unavailable, proxy.error().message);
  proxy_ = std::move(*proxy);
  return Status{};
}

// Needs a successful start: without a proxy it reads the first server, and the list must not be
// empty.
std::uint16_t Deployment::port() const { return proxy_ ? proxy_->port() : servers_.front()->port(); }

Result<support::ProcessFigures> Deployment::figures() const {
  support::ProcessFigures sum;
  for (const auto& server : servers_) {
    auto figures = server->figures();
    if (!figures) return fail(Fault::Unavailable, figures.error().message);
    sum.resident_kib += figures->resident_kib;
    // The sum of each server's own peak, which they need not have reached at the same moment.
    // HAProxy's use is not counted.
    sum.peak_resident_kib += figures->peak_resident_kib;
    sum.threads += figures->threads;
    sum.cpu_ms += figures->cpu_ms;
  }
  return sum;
}

Status Deployment::stop() {
  proxy_.reset();
  for (auto& server : servers_) {
    // The first failure returns and leaves the remaining servers to the destructor. Stopped
    // servers stay in the list.
    if (auto stopped = server->stop(); !stopped) return fail(Fault::Unavailable, stopped.error().message);
  }
  return Status{};
}

}  // namespace kc::bench
