// Users, their passwords and their logins on PostgreSQL.
#include "server/store/ids.hpp"
#include "server/store/pg_records.hpp"

namespace kc::server::pg {

// Keeps accounts, password hashes and logins in PostgreSQL, with each method running its queries
// inside one in_scope call. Callers name users by id or username, while logins refer to them by
// the internal seq. Revoking marks the login rows and leaves the token rows alone; token lookups
// see the mark through their join. read_user turns four adjacent columns, in the order id,
// username, first name, last name, into a User, so every SELECT that feeds it must keep that
// order.
User read_user(const Rows& rows, int row, int first) {
  return User{rows.text(row, first), rows.text(row, first + 1), rows.text(row, first + 2),
              rows.text(row, first + 3)};
}

Result<User> PgUsers::add_user(const NewUser& user) {
  return in_scope<User>(scope_, Access::Write, [&](Connection& c) -> Result<User> {
    // The id is made here rather than by the database, so the finished User can be returned
    // without reading the row back.
    User created{random_uuid(), user.username, user.first_name, user.last_name};
    // NOW_TEXT is joined into the statement because it is SQL to be evaluated; bound as a
    // parameter it would arrive as plain data.
    run(c,
        std::string("INSERT INTO users(id, username, first_name, last_name, password_hash, created_at) "
                    "VALUES($1, $2, $3, $4, $5, ") + NOW_TEXT + ")",
        {created.id, created.username, created.first_name, created.last_name, user.password_hash});
    return created;
  });
}

Result<std::int64_t> PgUsers::user_count() {
  return in_scope<std::int64_t>(scope_, Access::Lookup, [&](Connection& c) -> Result<std::int64_t> {
    // count(*) without grouping yields exactly one row, 0 for an empty table, so no check for an
    // empty result is needed.
    return run(c, "SELECT count(*) FROM users").number(0, 0);
  });
}

Result<User> PgUsers::user_by_id(std::string_view user_id) {
  return in_scope<User>(scope_, Access::Lookup, [&](Connection& c) -> Result<User> {
    Rows rows = run(c, "SELECT id, username, first_name, last_name FROM users WHERE id = $1", {user_id});
    if (rows.empty()) return fail(Fault::NotFound, "no such user");
    return read_user(rows, 0, 0);
  });
}

Result<Credentials> PgUsers::credentials(std::string_view username) {
  return in_scope<Credentials>(scope_, Access::Lookup, [&](Connection& c) -> Result<Credentials> {
    // A disabled account is returned like any other, with its flag set; refusing the login is left
    // to the caller and to open_login.
    Rows rows = run(c,
                    "SELECT id, username, first_name, last_name, password_hash, disabled FROM users "
                    "WHERE username = $1",
                    {username});
    if (rows.empty()) return fail(Fault::NotFound, "no such user");
    return Credentials{read_user(rows, 0, 0), rows.text(0, 4), rows.boolean(0, 5)};
  });
}

Status PgUsers::set_password_hash(std::string_view username, std::string_view password_hash) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    // RETURNING seq does two jobs: an empty result tells that the username is unknown, and the
    // value selects the logins to revoke below.
    Rows updated = run(c, "UPDATE users SET password_hash = $1 WHERE username = $2 RETURNING seq",
                       {password_hash, username});
    if (updated.empty()) return fail(Fault::NotFound, "unknown user " + std::string(username));
    // A new password ends every login made under the old one; login_active then answers false for
    // them.
    run(c, "UPDATE logins SET revoked = true WHERE user_seq = $1::bigint", {updated.number(0, 0)});
    return Status{};
  });
}

Result<std::vector<UserEntry>> PgUsers::list_users() {
  return in_scope<std::vector<UserEntry>>(scope_, Access::Lookup, [&](Connection& c) -> Result<std::vector<UserEntry>> {
    // Byte order, as SQLite compares: the database's own collation may differ.
    Rows rows = run(c, R"sql(SELECT id, username, first_name, last_name, disabled FROM users
ORDER BY username COLLATE "C")sql");
    std::vector<UserEntry> list;
    // Columns 0 to 3 go to read_user, so disabled is column 4.
    for (int i = 0; i < rows.size(); ++i) list.push_back(UserEntry{read_user(rows, i, 0), rows.boolean(i, 4)});
    return list;
  });
}

Result<bool> PgUsers::set_disabled(std::string_view username, bool disabled) {
  return in_scope<bool>(scope_, Access::Write, [&](Connection& c) -> Result<bool> {
    // FOR UPDATE holds the row until the transaction ends, so no other change can slip in between
    // reading the old flag and writing the new one.
    Rows found = run(c, "SELECT seq, disabled FROM users WHERE username = $1 FOR UPDATE", {username});
    if (found.empty()) return fail(Fault::NotFound, "unknown user " + std::string(username));
    const std::int64_t seq = found.number(0, 0);
    // True only if the flag flips: disabling an account that is already disabled reports false,
    // though the updates below still run.
    const bool changed = found.boolean(0, 1) != disabled;
    run(c, "UPDATE users SET disabled = $1::boolean WHERE seq = $2::bigint", {disabled ? "true" : "false", seq});
    // Enabling an account again leaves its old logins revoked, so the user has to log in anew.
    if (disabled) run(c, "UPDATE logins SET revoked = true WHERE user_seq = $1::bigint", {seq});
    return changed;
  });
}

Result<std::int64_t> PgUsers::open_login(std::string_view user_id, const IssuedTokens& tokens, std::int64_t now) {
  return in_scope<std::int64_t>(scope_, Access::Write, [&](Connection& c) -> Result<std::int64_t> {
    // Expired tokens are of no use, not even for reuse detection.
    run(c, "DELETE FROM tokens WHERE expires_at < $1::bigint", {now});
    // Not for a disabled user, even one whose password was checked before the flag was set.
    Rows login = run(c,
                     "INSERT INTO logins(user_seq, created_at) SELECT seq, $1::bigint FROM users "
                     "WHERE id = $2 AND NOT disabled RETURNING seq",
                     {now, user_id});
    // The insert selects from users, so an unknown id and a disabled account both give no row and
    // the same answer.
    if (login.empty()) return fail(Fault::NotFound, "no such user");
    insert_tokens(c, login.number(0, 0), tokens);
    return login.number(0, 0);
  });
}

Status PgUsers::revoke_login(std::int64_t login_id) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    // The number of changed rows is not looked at: an unknown or already revoked login also ends
    // in success.
    run(c, "UPDATE logins SET revoked = true WHERE seq = $1::bigint", {login_id});
    return Status{};
  });
}

Result<bool> PgUsers::login_active(std::int64_t login_id) {
  return in_scope<bool>(scope_, Access::Lookup, [&](Connection& c) -> Result<bool> {
    Rows rows = run(c,
                    "SELECT l.revoked OR u.disabled FROM logins l JOIN users u ON u.seq = l.user_seq "
                    "WHERE l.seq = $1::bigint",
                    {login_id});
    // The emptiness test must come first, as there is no row 0 to read for an unknown login, which
    // counts as inactive.
    return !rows.empty() && !rows.boolean(0, 0);
  });
}

}  // namespace kc::server::pg
