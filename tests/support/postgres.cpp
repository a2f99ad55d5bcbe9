/*
 * Creates a database per TestDatabase object and drops it in the destructor, and tells tests
 * whether a server can be used at all. Creating, dropping and probing each open a short-lived
 * connection of their own to the maintenance database. Server errors become exceptions in the
 * constructor but are swallowed on destruction.
 */
#include "support/postgres.hpp"

#include <libpq-fe.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>

namespace kc::support {
namespace {

using Connection = std::unique_ptr<PGconn, decltype(&PQfinish)>;

// The server's maintenance database, where databases are created and dropped.
Connection connect_maintenance() {
  // No host or user here: libpq fills them in from the environment. A failed connect still yields
  // an object, so callers check PQstatus first.
  return Connection(PQconnectdb("dbname=postgres connect_timeout=10"), &PQfinish);
}

void run(PGconn* connection, const std::string& sql) {
  std::unique_ptr<PGresult, decltype(&PQclear)> result(PQexec(connection, sql.c_str()), &PQclear);
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(connection));
  }
}

}  // namespace

std::optional<std::string> postgres_unavailable() {
  if (std::getenv("PGHOST") == nullptr && std::getenv("PGPORT") == nullptr) {
    return "no PostgreSQL server is named (PGHOST); the test command starts one";
  }
  Connection connection = connect_maintenance();
  if (PQstatus(connection.get()) != CONNECTION_OK) return std::string(PQerrorMessage(connection.get()));
  return std::nullopt;
}

bool postgres_required() {
  const char* value = std::getenv("KC_REQUIRE_POSTGRES");
  // Unset, empty and "0" mean no; anything else means yes.
  return value != nullptr && *value != '\0' && std::string(value) != "0";
}

TestDatabase::TestDatabase() {
  std::random_device device;
  static std::atomic<unsigned> counter{0};
  // The random number separates processes, the counter objects within one. Lower-case letters,
  // digits and underscores need no quoting in the SQL.
  name_ = "kc_test_" + std::to_string(device()) + "_" + std::to_string(counter.fetch_add(1));
  Connection connection = connect_maintenance();
  if (PQstatus(connection.get()) != CONNECTION_OK) {
    throw std::runtime_error(std::string("PostgreSQL: ") + PQerrorMessage(connection.get()));
  }
  run(connection.get(), "CREATE DATABASE " + name_ + " TEMPLATE template0 ENCODING 'UTF8'");
}

TestDatabase::~TestDatabase() {
  Connection connection = connect_maintenance();
  if (PQstatus(connection.get()) != CONNECTION_OK) return;
  try {
    run(connection.get(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
  } catch (const std::runtime_error&) {
    // A database left behind goes with the throw-away server.
  }
}

}  // namespace kc::support
