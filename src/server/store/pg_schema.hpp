#pragma once
// The schema on PostgreSQL: its ordered steps, applied once each at start, the
// number applied kept in the one row of schema_version.

#include "server/store/pg_connection.hpp"

namespace kc::server::pg {

// Steps this server knows.
int latest_schema_version();

// Applies the steps the database has not seen yet, all in one transaction
// under an advisory lock, so that instances starting together apply each once;
// refuses a database written by a newer server (Unavailable).
Status migrate(Connection& c);

}  // namespace kc::server::pg
