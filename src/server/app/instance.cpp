#include "server/app/instance.hpp"

namespace kc::server {

Result<std::unique_ptr<Store>> open_data_dir(const std::filesystem::path& data_dir, const StoreOptions& options) {
  std::error_code ec;
  if (!std::filesystem::exists(data_dir, ec)) {
    std::filesystem::create_directories(data_dir, ec);
    if (ec) return fail(Fault::Unavailable, "cannot create data directory " + data_dir.string() + ": " + ec.message());
    std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all, ec);
  }
  return open_sqlite_store(database_path(data_dir), options);
}

ServerInstance::ServerInstance(ServeSettings settings, std::unique_ptr<Store> store)
    : settings_(std::move(settings)),
      store_(std::move(store)),
      hasher_(settings_.password_cost, settings_.http.password_threads),
      limiter_(settings_.login_limits),
      auth_(*store_, hasher_, limiter_, settings_.lifetimes, settings_.clock),
      api_(*store_, auth_, hub_, settings_.clock) {}

Result<std::unique_ptr<ServerInstance>> ServerInstance::start(ServeSettings settings) {
  auto store = open_data_dir(settings.data_dir, settings.store);
  if (!store) return store.error();
  std::unique_ptr<ServerInstance> instance(new ServerInstance(std::move(settings), std::move(*store)));
  auto http = HttpServer::start(instance->settings_.http, instance->api_, instance->auth_, instance->hub_);
  if (!http) return http.error();
  instance->http_ = std::move(*http);
  return instance;
}

void ServerInstance::stop() {
  if (http_) http_->stop();
}

ServerInstance::~ServerInstance() {
  // The listener goes first: its threads use everything else.
  stop();
  http_.reset();
}

}  // namespace kc::server
