// Users, their passwords and their logins on SQLite.
#include "server/store/ids.hpp"
#include "server/store/sqlite_records.hpp"

namespace kc::server::sqlite {

// Reads id, username, first name and last name from four adjacent columns starting at `first`. A
// SELECT that feeds it must keep that order, or the names land in the wrong fields without an
// error.
User read_user(SQLite::Statement& row, int first) {
  return User{row.getColumn(first).getString(), row.getColumn(first + 1).getString(),
              row.getColumn(first + 2).getString(), row.getColumn(first + 3).getString()};
}

Result<User> SqliteUsers::add_user(const NewUser& user) {
  return run<User>(scope_, Access::Write, [&](Connection& c) -> Result<User> {
    // The id is made here, so the created user can be returned without reading the row back. The
    // password hash goes to the table only and is not part of the result.
    User created{random_uuid(), user.username, user.first_name, user.last_name};
    auto& q = c.prepare(
        "INSERT INTO users(id, username, first_name, last_name, password_hash, created_at) "
        "VALUES(?, ?, ?, ?, ?, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))");
    bind_text(q, 1, created.id);
    bind_text(q, 2, created.username);
    bind_text(q, 3, created.first_name);
    bind_text(q, 4, created.last_name);
    bind_text(q, 5, user.password_hash);
    q.exec();
    return created;
  });
}

Result<std::int64_t> SqliteUsers::user_count() {
  return run<std::int64_t>(scope_, Access::Lookup, [&](Connection& c) -> Result<std::int64_t> {
    auto& q = c.prepare("SELECT count(*) FROM users");
    // count(*) without GROUP BY yields one row even for an empty table, so the step's answer needs
    // no check. Disabled users are counted too.
    q.executeStep();
    return q.getColumn(0).getInt64();
  });
}

// Finds disabled users as well; the flag is neither tested nor returned.
Result<User> SqliteUsers::user_by_id(std::string_view user_id) {
  return run<User>(scope_, Access::Lookup, [&](Connection& c) -> Result<User> {
    auto& q = c.prepare("SELECT id, username, first_name, last_name FROM users WHERE id = ?");
    bind_text(q, 1, user_id);
    if (!q.executeStep()) return fail(Fault::NotFound, "no such user");
    return read_user(q, 0);
  });
}

// A disabled user is still found, with the flag beside the hash, so refusing the login is up to
// the caller.
Result<Credentials> SqliteUsers::credentials(std::string_view username) {
  return run<Credentials>(scope_, Access::Lookup, [&](Connection& c) -> Result<Credentials> {
    auto& q = c.prepare(
        "SELECT id, username, first_name, last_name, password_hash, disabled FROM users WHERE username = ?");
    bind_text(q, 1, username);
    if (!q.executeStep()) return fail(Fault::NotFound, "no such user");
    // read_user takes columns 0 to 3, which leaves the hash at 4 and the flag at 5. A column added
    // to the SELECT ahead of them shifts these numbers.
    return Credentials{read_user(q, 0), q.getColumn(4).getString(), q.getColumn(5).getInt() != 0};
  });
}

Status SqliteUsers::set_password_hash(std::string_view username, std::string_view password_hash) {
  return run<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    auto& q = c.prepare("UPDATE users SET password_hash = ? WHERE username = ?");
    bind_text(q, 1, password_hash);
    bind_text(q, 2, username);
    // exec() answers the number of rows matched by the UPDATE, so 0 means an unknown name, not an
    // unchanged hash. Returning here skips the revocation.
    if (q.exec() == 0) return fail(Fault::NotFound, "unknown user " + std::string(username));
    // The token rows stay in place. They stop counting because find_token and login_active read
    // the revoked flag of their login.
    auto& revoke = c.prepare(
        "UPDATE logins SET revoked = 1 WHERE user_seq = (SELECT seq FROM users WHERE username = ?)");
    bind_text(revoke, 1, username);
    revoke.exec();
    return Status{};
  });
}

Result<std::vector<UserEntry>> SqliteUsers::list_users() {
  return run<std::vector<UserEntry>>(scope_, Access::Read, [&](Connection& c) -> Result<std::vector<UserEntry>> {
    // Names are ASCII, so the byte order SQLite compares in is the order on every store.
    auto& q = c.prepare("SELECT id, username, first_name, last_name, disabled FROM users ORDER BY username");
    std::vector<UserEntry> list;
    while (q.executeStep()) list.push_back(UserEntry{read_user(q, 0), q.getColumn(4).getInt() != 0});
    return list;
  });
}

Result<bool> SqliteUsers::set_disabled(std::string_view username, bool disabled) {
  return run<bool>(scope_, Access::Write, [&](Connection& c) -> Result<bool> {
    auto& q = c.prepare("SELECT seq, disabled FROM users WHERE username = ?");
    bind_text(q, 1, username);
    if (!q.executeStep()) return fail(Fault::NotFound, "unknown user " + std::string(username));
    const std::int64_t seq = q.getColumn(0).getInt64();
    // Compares the stored flag with the wanted one: stored 0 and disabled true gives true, while a
    // second identical call finds 1 and gives false. The updates below run in both cases.
    const bool changed = (q.getColumn(1).getInt() != 0) != disabled;
    // Ends the read before the same rows are written. The columns cannot be read after the reset,
    // so seq and changed are taken first.
    q.tryReset();
    auto& update = c.prepare("UPDATE users SET disabled = ? WHERE seq = ?");
    update.bind(1, disabled ? 1 : 0);
    update.bind(2, seq);
    update.exec();
    // Enabling a user again does not clear the revoked flags, so the old logins stay dead and a
    // new one is needed.
    if (disabled) {
      auto& revoke = c.prepare("UPDATE logins SET revoked = 1 WHERE user_seq = ?");
      revoke.bind(1, seq);
      revoke.exec();
    }
    return changed;
  });
}

// Purges, inserts the login, then stores its tokens; the tokens come last because they need the
// login's number.
Result<std::int64_t> SqliteUsers::open_login(std::string_view user_id, const IssuedTokens& tokens, std::int64_t now) {
  return run<std::int64_t>(scope_, Access::Write, [&](Connection& c) -> Result<std::int64_t> {
    // Expired tokens are of no use, not even for reuse detection.
    auto& purge = c.prepare("DELETE FROM tokens WHERE expires_at < ?");
    purge.bind(1, now);
    purge.exec();
    // Not for a disabled user, even one whose password was checked before the flag was set.
    auto& q = c.prepare(
        "INSERT INTO logins(user_seq, created_at) SELECT seq, ? FROM users WHERE id = ? AND disabled = 0");
    q.bind(1, now);
    bind_text(q, 2, user_id);
    // The SELECT finds no row for an unknown or disabled user, so nothing is inserted and both
    // cases answer NotFound.
    if (q.exec() == 0) return fail(Fault::NotFound, "no such user");
    // Must be read before insert_tokens, whose own inserts on this connection replace the last row
    // id.
    std::int64_t login = c.db().getLastInsertRowid();
    insert_tokens(c, login, tokens);
    return login;
  });
}

// Repeating the call is harmless, and an unknown id also succeeds, since the count of changed rows
// is not looked at.
Status SqliteUsers::revoke_login(std::int64_t login_id) {
  return run<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    auto& q = c.prepare("UPDATE logins SET revoked = 1 WHERE seq = ?");
    q.bind(1, login_id);
    q.exec();
    return Status{};
  });
}

Result<bool> SqliteUsers::login_active(std::int64_t login_id) {
  return run<bool>(scope_, Access::Lookup, [&](Connection& c) -> Result<bool> {
    auto& q = c.prepare(
        "SELECT l.revoked OR u.disabled FROM logins l JOIN users u ON u.seq = l.user_seq WHERE l.seq = ?");
    q.bind(1, login_id);
    // An unknown login counts as inactive. The && also keeps the column from being read when there
    // is no row.
    return q.executeStep() && q.getColumn(0).getInt() == 0;
  });
}

}  // namespace kc::server::sqlite
