#pragma once
// The Store on one SQLite database file: WAL journal, foreign keys, a busy time-out
// so that admin commands and a running server share the file, every statement
// prepared, every write one transaction, schema versions in PRAGMA user_version.

#include <chrono>
#include <filesystem>
#include <memory>

#include "server/store/store.hpp"

namespace SQLite {
class Database;
}

namespace kc::server {

// The database file inside a data directory.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// New log pages after which the write-ahead log is copied into the database
// file, on a thread of its own.
constexpr int CHECKPOINT_PAGES = 1000;
// Log pages after which the writer copies the rest itself, so that the log
// starts over; under steady writes the background copy never catches up whole.
constexpr int LOG_PAGE_LIMIT = 8 * CHECKPOINT_PAGES;

struct StoreOptions {
  // How long a statement waits for a lock another program holds on the file.
  std::chrono::milliseconds busy_timeout{5000};
};

// Opens (creating when missing) and migrates the database. Unavailable on failure.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file, const StoreOptions& options = {});

// The settings every connection to the database runs with (journal, sync, keys).
void configure_connection(SQLite::Database& db);

}  // namespace kc::server
