/*
 * Opens the store and runs a server on top of it. ServerInstance::start opens the store, makes the
 * local hub, adds a cluster hub when a shared database is named, and builds the instance from
 * them; the metrics listener comes next and the HTTP listener last. A step that fails returns its
 * error, and the owning pointers take down what was built so far. For a data folder, the modes of
 * folder and files are tightened before SQLite opens the database.
 */
#include "server/app/instance.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "server/auth/shared_login_limiter.hpp"
#include "server/store/pg_store.hpp"

namespace kc::server {

namespace {

namespace fs = std::filesystem;

// Takes every right of group and others from `path` when it has any.
void make_private(const fs::path& path, fs::perms owner_rights, const std::function<void(std::string_view)>& say) {
  // symlink_status looks at the path itself and does not follow a link, so links are left alone. A
  // missing file is skipped.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  if (ec || !fs::exists(status) || fs::is_symlink(status)) return;
  const fs::perms open_to_others = status.permissions() & (fs::perms::group_all | fs::perms::others_all);
  if (open_to_others == fs::perms::none) return;
  char before[8];
  std::snprintf(before, sizeof before, "%04o", static_cast<unsigned>(status.permissions() & fs::perms::mask));
  // Takes away only the group's and others' bits: 0644 loses 044 and becomes 0600. A failure is
  // told to `say` but does not stop the opening.
  fs::permissions(path, fs::perms::group_all | fs::perms::others_all, fs::perm_options::remove, ec);
  if (say) {
    say(ec ? "cannot make " + path.string() + " private (mode " + before + "): " + ec.message()
           : "made " + path.string() + " private: mode " + before + " is now " +
                 (owner_rights == fs::perms::owner_all ? "0700" : "0600"));
  }
}

std::unique_ptr<LoginThrottle> make_login_throttle(const ServeSettings& settings, Store& store) {
  // A store without shared limits answers null, and failed logins are then counted in this process
  // alone.
  if (SharedLimits* shared = store.limits()) {
    return std::make_unique<SharedLoginLimiter>(settings.login_limits, *shared, settings.clock);
  }
  return std::make_unique<LoginLimiter>(settings.login_limits);
}

}  // namespace

Result<std::unique_ptr<Store>> open_data_dir(const std::filesystem::path& data_dir, const StoreOptions& options,
                                             const std::function<void(std::string_view)>& say) {
  std::error_code ec;
  if (!fs::exists(data_dir, ec)) {
    fs::create_directories(data_dir, ec);
    if (ec) return fail(Fault::Unavailable, "cannot create the data folder " + data_dir.string() + ": " + ec.message());
    // Set explicitly because the mode of a new folder depends on the umask, which is the caller's
    // when a test starts the server in-process.
    fs::permissions(data_dir, fs::perms::owner_all, ec);
  } else if (!fs::is_directory(data_dir, ec)) {
    return fail(Fault::Invalid, "the data folder " + data_dir.string() + " is a file, not a folder");
  } else if (::access(data_dir.c_str(), W_OK | X_OK) != 0) {
    return fail(Fault::Unavailable,
                "cannot write in the data folder " + data_dir.string() + ": " + std::strerror(errno));
  }
  // The database holds password hashes, token digests and every message.
  make_private(data_dir, fs::perms::owner_all, say);
  const fs::path database = database_path(data_dir);
  // The write-ahead log holds recently written pages, so it needs the same protection as the main
  // file.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    make_private(database.string() + suffix, fs::perms::owner_read | fs::perms::owner_write, say);
  }
  // SQLite would open a write-protected file read-only and fail at the first write.
  if (fs::exists(database, ec) && ::access(database.c_str(), W_OK) != 0) {
    return fail(Fault::Unavailable, "cannot write the database " + database.string() + ": " + std::strerror(errno));
  }
  return open_sqlite_store(database, options);
}

Result<std::unique_ptr<Store>> open_store(const std::filesystem::path& data_dir, const std::string& database,
                                          const StoreOptions& options,
                                          const std::function<void(std::string_view)>& say) {
  // The folder, the options and `say` matter only for SQLite; a shared database is opened from its
  // URI alone.
  if (database.empty()) return open_data_dir(data_dir, options, say);
  return open_postgres_store(database);
}

// Members are initialised in the order the class declares them, and that order matters: the
// limiter takes `*store_`, and events() reads `cluster_` and `hub_`, so these must be set before
// `limiter_` and `api_`.
ServerInstance::ServerInstance(ServeSettings settings, std::unique_ptr<Store> store, std::unique_ptr<LocalHub> hub,
                               std::unique_ptr<ClusterHub> cluster)
    : settings_(std::move(settings)),
      metrics_(metric_routes()),
      store_(std::move(store)),
      hub_(std::move(hub)),
      cluster_(std::move(cluster)),
      hasher_(settings_.password_cost, settings_.http.password_threads),
      limiter_(make_login_throttle(settings_, *store_)),
      auth_(*store_, hasher_, *limiter_, settings_.lifetimes, settings_.clock, settings_.monotonic),
      api_(*store_, auth_, events(), settings_.clock, settings_.send_limits, settings_.monotonic, &metrics_) {}

Result<std::unique_ptr<ServerInstance>> ServerInstance::start(ServeSettings settings) {
  auto say = settings.say ? settings.say : [](std::string_view line) {
    // The length is passed along because a string_view need not end in a zero byte.
    std::fprintf(stderr, "kalumbatiro-server: %.*s\n", static_cast<int>(line.size()), line.data());
  };
  auto store = open_store(settings.data_dir, settings.database, settings.store, say);
  if (!store) return store.error();
  auto hub = std::make_unique<LocalHub>();
  std::unique_ptr<ClusterHub> cluster;
  if (!settings.database.empty()) {
    // The cluster hub is given the store and the local hub by reference. Moving their unique_ptrs
    // into the instance below leaves the objects where they are.
    auto started = ClusterHub::start(**store, *hub, settings.database, settings.events_listener);
    if (!started) return started.error();
    cluster = std::move(*started);
  }
  // The constructor is private, so std::make_unique cannot call it. `settings` is moved from here;
  // later steps read `instance->settings_`.
  std::unique_ptr<ServerInstance> instance(
      new ServerInstance(std::move(settings), std::move(*store), std::move(hub), std::move(cluster)));
  // Expired tokens go on a timer: a backward step of the system clock then
  // cannot make them valid again for longer than one interval.
  instance->settings_.http.housekeeping = [store = instance->store_.get(), clock = instance->settings_.clock] {
    (void)store->tokens().purge_expired_tokens(unix_seconds(clock()));
  };
  // Started before HTTP, so a metrics port that cannot be opened fails the start before a client
  // is served.
  if (instance->settings_.metrics) {
    auto listener = MetricsListener::start(*instance->settings_.metrics, instance->metrics_);
    if (!listener) return listener.error();
    instance->metrics_listener_ = std::move(*listener);
  }
  // The housekeeping function must be in the options by now. Its plain store pointer stays good
  // because the destructor ends `http_` before the store goes.
  auto http = HttpServer::start(instance->settings_.http, instance->api_, instance->auth_, *instance->hub_,
                                instance->metrics_);
  if (!http) return http.error();
  instance->http_ = std::move(*http);
  return instance;
}

// Either pointer may be null, since the destructor also runs after a start that failed halfway.
// After an explicit stop() the destructor calls it again.
void ServerInstance::stop() {
  if (metrics_listener_) metrics_listener_->stop();
  if (http_) http_->stop();
}

ServerInstance::~ServerInstance() {
  // The listener goes first: its threads use everything else.
  stop();
  // The other members follow in reverse order of declaration: API and auth before the hubs, and
  // the hubs before the store.
  http_.reset();
}

}  // namespace kc::server
