#pragma once
// Moving a server from its SQLite file to a PostgreSQL database.

#include <cstdint>
#include <filesystem>
#include <string>

#include "server/core/result.hpp"

namespace kc::server {

// Rows copied, table by table.
struct CopiedCounts {
  std::int64_t users = 0;
  std::int64_t chats = 0;
  std::int64_t members = 0;
  std::int64_t messages = 0;
};

// Copies users with their password hashes, chats, members with their read marks
// and messages, with their seqs, from the SQLite database `sqlite_file` into
// the empty database at `uri`, migrating its schema first, in one transaction.
// Logins and tokens stay behind: users log in again. Exists when the target
// already holds users or chats; Unavailable when anything fails, the row counts
// after copying included, and then nothing is kept.
Result<CopiedCounts> copy_sqlite_to_postgres(const std::filesystem::path& sqlite_file, const std::string& uri);

}  // namespace kc::server
