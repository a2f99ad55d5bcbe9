#pragma once
// The Store on one SQLite database file: WAL journal, foreign keys, a busy time-out
// so that admin commands and a running server share the file, every statement
// prepared, every write one transaction, schema versions in PRAGMA user_version.

#include <filesystem>
#include <memory>

#include "server/store/store.hpp"

namespace kc::server {

// The database file inside a data directory.
std::filesystem::path database_path(const std::filesystem::path& data_dir);

// Opens (creating when missing) and migrates the database. Unavailable on failure.
Result<std::unique_ptr<Store>> open_sqlite_store(const std::filesystem::path& file);

}  // namespace kc::server
