#pragma once
// An online copy of the data folder's SQLite database, taken while `serve` may
// be writing to it.

#include <cstdint>
#include <filesystem>

#include "server/core/result.hpp"

namespace kc::server {

// Copies `database` into the new file `copy` (owner-only; an existing file is
// never overwritten) through SQLite's online backup, makes the copy a file that
// stands alone (no write-ahead log beside it), and checks it. Answers its size
// in bytes. On any failure nothing is left at `copy`.
Result<std::uintmax_t> back_up_database(const std::filesystem::path& database, const std::filesystem::path& copy);

}  // namespace kc::server
