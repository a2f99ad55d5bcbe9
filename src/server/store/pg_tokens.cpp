// Token digests on PostgreSQL.
#include "server/store/pg_records.hpp"

namespace kc::server::pg {
namespace {
// Stores and looks up login tokens by digest, so a token's own text never enters these queries.
// Each token row points at a login through login_seq, and whether a token counts as revoked is
// worked out from that login and its user at lookup. insert_tokens writes the pairs for new logins
// as well as for rotation.
const char* kind_text(TokenKind kind) { return kind == TokenKind::Access ? "access" : "refresh"; }
}  // namespace

// One statement writes both rows, so a pair is stored whole or not at all; $2 serves both as the
// login.
void insert_tokens(Connection& c, std::int64_t login, const IssuedTokens& tokens) {
  run(c,
      "INSERT INTO tokens(digest, login_seq, kind, expires_at) "
      "VALUES($1, $2::bigint, 'access', $3::bigint), ($4, $2::bigint, 'refresh', $5::bigint)",
      {Param::bytes(tokens.access_digest), login, tokens.access_expires_at, Param::bytes(tokens.refresh_digest),
       tokens.refresh_expires_at});
}

Result<TokenRecord> PgTokens::find_token(std::string_view digest, TokenKind kind) {
  return in_scope<TokenRecord>(scope_, Access::Lookup, [&](Connection& c) -> Result<TokenRecord> {
    // A refresh digest looked up as Access finds nothing. Used, expired and revoked tokens are
    // still returned, with the fields for the caller to judge them by.
    Rows rows = run(c, R"sql(
SELECT t.digest, t.login_seq, u.id, t.expires_at, t.used, l.revoked OR u.disabled, l.created_at
FROM tokens t JOIN logins l ON l.seq = t.login_seq JOIN users u ON u.seq = l.user_seq
WHERE t.digest = $1 AND t.kind = $2)sql",
                    {Param::bytes(digest), kind_text(kind)});
    if (rows.empty()) return fail(Fault::NotFound, "no such token");
    TokenRecord record;
    record.digest = rows.bytes(0, 0);
    record.login_id = rows.number(0, 1);
    record.user_id = rows.text(0, 2);
    record.expires_at = rows.number(0, 3);
    record.used = rows.boolean(0, 4);
    record.revoked = rows.boolean(0, 5);
    record.login_started_at = rows.number(0, 6);
    return record;
  });
}

Result<bool> PgTokens::rotate_refresh(std::string_view used_digest, std::int64_t login_id,
                                      const IssuedTokens& tokens) {
  return in_scope<bool>(scope_, Access::Write, [&](Connection& c) -> Result<bool> {
    // Of two instances rotating one token at once, the second waits for the
    // first's row lock, then finds it used.
    Rows used = run(c, "UPDATE tokens SET used = true WHERE digest = $1 AND kind = 'refresh' AND NOT used",
                    {Param::bytes(used_digest)});
    // No row changed means the digest is unknown, not a refresh token or already used; no new pair
    // is stored then.
    if (used.affected() == 0) return false;
    insert_tokens(c, login_id, tokens);
    return true;
  });
}

Status PgTokens::purge_expired_tokens(std::int64_t now) {
  return in_scope<void>(scope_, Access::Write, [&](Connection& c) -> Status {
    // The bound is inclusive: with now = 1000, a token expiring at 1000 goes and one expiring at
    // 1001 stays.
    run(c, "DELETE FROM tokens WHERE expires_at <= $1::bigint", {now});
    return Status{};
  });
}

}  // namespace kc::server::pg
