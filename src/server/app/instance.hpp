#pragma once
// One running server assembled from its parts: the store (SQLite in a data
// folder, or a shared PostgreSQL database), password hasher, login limiter,
// token service, hub (in-process, or across instances through the database),
// API, HTTP listener, and the figures with their own listener when asked for. Used by `serve` and by tests, which start it
// in-process on a free port.

#include <filesystem>
#include <functional>
#include <string_view>
#include <memory>
#include <optional>

#include "server/auth/auth.hpp"
#include "server/auth/login_limiter.hpp"
#include "server/auth/passwords.hpp"
#include "server/core/clock.hpp"
#include "server/handlers/api.hpp"
#include "server/core/metrics.hpp"
#include "server/http/http_server.hpp"
#include "server/http/metrics_listener.hpp"
#include "server/hub/cluster_hub.hpp"
#include "server/hub/hub.hpp"
#include "server/store/sqlite_store.hpp"
#include "server/store/store.hpp"

namespace kc::server {

struct ServeSettings {
  std::filesystem::path data_dir;
  // A libpq connection URI (postgresql://...): the store is that database, shared
  // with other instances, instead of the one in `data_dir`.
  std::string database;
  // How the instance listens for other instances' events on that database.
  ListenerOptions events_listener;
  HttpOptions http;
  // Where the figures are served for scraping; nowhere when unset.
  std::optional<MetricsOptions> metrics;
  StoreOptions store;
  TokenLifetimes lifetimes;
  PasswordCost password_cost = PasswordCost::interactive();
  LoginLimits login_limits;
  RateLimits send_limits;
  WallClock clock = system_wall_clock();
  MonotonicClock monotonic = system_monotonic_clock();
  // Where start-up notes go (files whose modes were tightened); standard error when empty.
  std::function<void(std::string_view)> say;
};

class ServerInstance {
 public:
  static Result<std::unique_ptr<ServerInstance>> start(ServeSettings settings);
  ~ServerInstance();

  std::uint16_t port() const { return http_->port(); }
  // The scrape listener's port; 0 when there is none.
  std::uint16_t metrics_port() const { return metrics_listener_ ? metrics_listener_->port() : 0; }
  // Where /metrics is served; empty when it is not.
  std::string metrics_address() const { return metrics_listener_ ? metrics_listener_->address() : std::string(); }
  Metrics& metrics() { return metrics_; }
  HttpServer& http() { return *http_; }
  void stop();
  Store& store() { return *store_; }
  LocalHub& hub() { return *hub_; }
  EventHub& events() { return cluster_ ? static_cast<EventHub&>(*cluster_) : *hub_; }
  Api& api() { return api_; }

 private:
  ServerInstance(ServeSettings settings, std::unique_ptr<Store> store, std::unique_ptr<LocalHub> hub,
                 std::unique_ptr<ClusterHub> cluster);

  ServeSettings settings_;
  Metrics metrics_;  // this instance's own figures, before everything that counts
  std::unique_ptr<Store> store_;
  std::unique_ptr<LocalHub> hub_;
  std::unique_ptr<ClusterHub> cluster_;  // with a shared database only
  PasswordHasher hasher_;
  std::unique_ptr<LoginThrottle> limiter_;  // in the shared database when there is one
  Auth auth_;
  Api api_;
  std::unique_ptr<HttpServer> http_;
  std::unique_ptr<MetricsListener> metrics_listener_;
};

// Creates the data directory (owner-only) when missing and opens its database.
// A directory or database file that others may read or write is made private
// first; each such change is told to `say`, when given.
Result<std::unique_ptr<Store>> open_data_dir(const std::filesystem::path& data_dir, const StoreOptions& options = {},
                                             const std::function<void(std::string_view)>& say = {});

// The store `settings` name: the shared database when given, else the data folder's.
Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& data_dir, const std::string& database,
                                          const StoreOptions& options = {},
                                          const std::function<void(std::string_view)>& say = {});

}  // namespace kc::server
