// Token digests on SQLite.
#include "server/store/sqlite_records.hpp"

namespace kc::server::sqlite {

// Writes an access row and a refresh row under one login through a single prepared statement. It
// opens no transaction of its own: rotate_refresh and open_login call it inside their write step.
void insert_tokens(Connection& c, std::int64_t login, const IssuedTokens& tokens) {
  auto& q = c.prepare("INSERT INTO tokens(digest, login_seq, kind, expires_at) VALUES(?, ?, ?, ?)");
  bind_blob(q, 1, tokens.access_digest);
  q.bind(2, login);
  q.bind(3, "access");
  q.bind(4, tokens.access_expires_at);
  q.exec();
  // SQLite refuses new bindings on a statement that has been stepped and not reset, so the reset
  // must come before the second row's binds.
  q.tryReset();
  q.clearBindings();
  bind_blob(q, 1, tokens.refresh_digest);
  q.bind(2, login);
  q.bind(3, "refresh");
  q.bind(4, tokens.refresh_expires_at);
  q.exec();
}

// Reports expiry, use and revocation in the record instead of refusing such tokens; the caller
// must check them. The kind is part of the match, so an access digest looked up as a refresh token
// gives NotFound.
Result<TokenRecord> SqliteTokens::find_token(std::string_view digest, TokenKind kind) {
  return run<TokenRecord>(scope_, Access::Lookup, [&](Connection& c) -> Result<TokenRecord> {
    auto& q = c.prepare(R"sql(
SELECT t.digest, t.login_seq, u.id, t.expires_at, t.used, l.revoked OR u.disabled, l.created_at
FROM tokens t JOIN logins l ON l.seq = t.login_seq JOIN users u ON u.seq = l.user_seq
WHERE t.digest = ? AND t.kind = ?)sql");
    bind_blob(q, 1, digest);
    q.bind(2, kind == TokenKind::Access ? "access" : "refresh");
    if (!q.executeStep()) return fail(Fault::NotFound, "no such token");
    const auto& blob = q.getColumn(0);
    TokenRecord record;
    // The digest is raw bytes and may hold a zero byte, so its length is passed along. The copy is
    // made while the row is current, since SQLite's pointer does not outlive it.
    record.digest.assign(static_cast<const char*>(blob.getBlob()), static_cast<std::size_t>(blob.getBytes()));
    record.login_id = q.getColumn(1).getInt64();
    record.user_id = q.getColumn(2).getString();
    record.expires_at = q.getColumn(3).getInt64();
    record.used = q.getColumn(4).getInt() != 0;
    record.revoked = q.getColumn(5).getInt() != 0;
    record.login_started_at = q.getColumn(6).getInt64();
    return record;
  });
}

// Testing and setting `used` in one UPDATE lets a digest be exchanged once: of two calls with the
// same digest, the second changes no row and gets false. An unknown digest or an access token also
// gives false.
Result<bool> SqliteTokens::rotate_refresh(std::string_view used_digest, std::int64_t login_id,
                                          const IssuedTokens& tokens) {
  return run<bool>(scope_, Access::Write, [&](Connection& c) -> Result<bool> {
    auto& q = c.prepare("UPDATE tokens SET used = 1 WHERE digest = ? AND kind = 'refresh' AND used = 0");
    bind_blob(q, 1, used_digest);
    if (q.exec() == 0) return false;
    insert_tokens(c, login_id, tokens);
    return true;
  });
}

Status SqliteTokens::purge_expired_tokens(std::int64_t now) {
  return run<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    auto& q = c.prepare("DELETE FROM tokens WHERE expires_at <= ?");
    q.bind(1, now);
    q.exec();
    return Status{};
  });
}

}  // namespace kc::server::sqlite
