#pragma once
// Throw-away databases on the PostgreSQL server the environment names (PGHOST,
// PGPORT, PGUSER, PGPASSWORD, as pg_virtualenv sets them for the test command).
// Each test gets a database of its own, so that neither rows nor notification
// channels are shared between tests running side by side.

#include <optional>
#include <string>

namespace kc::support {

// Why PostgreSQL cannot be used here, or nothing when it can: the environment
// names a server and it answers.
std::optional<std::string> postgres_unavailable();

// Whether the run asked for PostgreSQL (KC_REQUIRE_POSTGRES): tests that need it
// then fail instead of skipping when it is missing.
bool postgres_required();

class TestDatabase {
 public:
  // Creates a fresh, empty database; throws std::runtime_error when it cannot.
  TestDatabase();
  // Drops it, closing whatever connections are still open to it.
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return name_; }
  // A libpq connection URI naming the database; the server's address and
  // credentials come from the environment, as for every client of it.
  std::string uri() const { return "postgresql:///" + name_; }

 private:
  std::string name_;
};

}  // namespace kc::support
