#pragma once
// The Store on a shared PostgreSQL database.

#include <memory>
#include <string>

#include "server/store/store.hpp"

namespace kc::server {

struct PgStoreOptions {};

Result<std::unique_ptr<Store>> open_postgres_store(const std::string& uri, const PgStoreOptions& options = {});

}  // namespace kc::server
