#pragma once
// The schema: its ordered steps, applied once each, and the checks a database
// file passes before the server uses it.

namespace SQLite {
class Database;
}

namespace kc::server::sqlite {

// Applies the steps the database has not seen yet; refuses one written by a
// newer server. Throws SQLite::Exception.
void migrate(SQLite::Database& db);

// A damaged file is refused at start, in one line, rather than found out
// request by request. Throws SQLite::Exception.
void refuse_damaged_file(SQLite::Database& db);

}  // namespace kc::server::sqlite
