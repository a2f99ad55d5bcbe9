#include "server/store/pg_store.hpp"

namespace kc::server {

// Stands in until the PostgreSQL store lands.
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& /*uri*/, const PgStoreOptions& /*options*/) {
  return fail(Fault::Unavailable, "this server was built without the PostgreSQL store");
}

}  // namespace kc::server
