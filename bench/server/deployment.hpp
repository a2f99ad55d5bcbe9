#pragma once
// Where the server's figures are measured: one server on a data folder of its
// own, one on a fresh PostgreSQL database, or two on one database behind
// HAProxy in the layout scripts/cluster runs. The measuring side sees one port.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench_result.hpp"
#include "storage.hpp"
#include "support/child_process.hpp"
#include "support/haproxy.hpp"
#include "support/postgres.hpp"
#include "support/server_process.hpp"

namespace kc::bench {

enum class Layout { Sqlite, Postgresql, Cluster };

// "server.", "server.postgresql.", "server.cluster.": the prefix of the layout's figure names.
std::string figure_prefix(Layout layout);
// How a row names what was measured: "server", "server on PostgreSQL", ...
std::string layout_text(Layout layout);
// The layout's column in the comparison with other servers: "ours, SQLite", ...
std::string peer_label(Layout layout);
// Why the PostgreSQL layouts cannot be measured here, or nothing when they can.
std::optional<std::string> postgresql_unavailable();

class Deployment {
 public:
  // An empty data folder, and for the PostgreSQL layouts an empty database.
  static Result<std::unique_ptr<Deployment>> prepare(Layout layout, const std::string& label);
  ~Deployment();
  Deployment(const Deployment&) = delete;
  Deployment& operator=(const Deployment&) = delete;

  Result<Seeded> seed(const SeedPlan& plan) const;
  // Starts the servers (and HAProxy in front of a cluster) with `extra` options each.
  Status start(const std::filesystem::path& program, const std::vector<std::string>& extra);
  // Where the measuring side connects: the server, or HAProxy.
  std::uint16_t port() const;
  // Memory and threads of every server, added up.
  Result<support::ProcessFigures> figures() const;
  std::size_t servers() const { return servers_.size(); }
  // The first server's log: its request lines give the server's own time per request.
  std::string log() const { return servers_.empty() ? std::string() : servers_.front()->log(); }
  // Stops the servers; an error when one did not end cleanly.
  Status stop();

 private:
  explicit Deployment(Layout layout, ScratchDir dir) : layout_(layout), dir_(std::move(dir)) {}
  Layout layout_;
  ScratchDir dir_;
  // Declared before the servers: the database is dropped after they are gone.
  std::unique_ptr<support::TestDatabase> database_;
  std::vector<std::unique_ptr<support::ServerProcess>> servers_;
  std::unique_ptr<support::HaproxyProcess> proxy_;
};

}  // namespace kc::bench
