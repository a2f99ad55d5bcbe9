#pragma once
// The Store on a PostgreSQL database that several server instances share: a
// bounded pool of connections, every query with input a prepared statement,
// every write step a savepoint, schema versions in the schema_version table,
// and notifications to the database's listeners sent when a transaction commits.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "server/store/store.hpp"

namespace kc::server {

struct PgStoreOptions {
  // Connections open at most; a transaction holds one from begin to end.
  std::size_t pool_size = 8;
  // How long taking a connection waits while all are in use.
  std::chrono::milliseconds wait{5000};
  // For each new connection, unless the URI names its own connect_timeout.
  std::chrono::seconds connect_timeout{10};
};

// Connects with a libpq URI (postgresql://...) and migrates the database.
// Unavailable on failure; the message never repeats the URI.
Result<std::unique_ptr<Store>> open_postgres_store(const std::string& uri, const PgStoreOptions& options = {});

}  // namespace kc::server
