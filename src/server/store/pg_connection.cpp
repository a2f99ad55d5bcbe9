/*
 * Runs SQL over one libpq connection and turns answers and errors into values. `open` connects;
 * `query` then goes through `run_prepared`, which gets a statement name from `statement_name` and
 * hands the result back as Rows, while `execute` sends its text to the server as it is. Failed
 * results of both end in `translate`. The cached statement names hold for one server session only,
 * so they have to be dropped whenever the connection is made anew. Rows owns its result and
 * decodes a field from its text form each time it is asked.
 */
#include "server/store/pg_connection.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kc::server::pg {
namespace {

constexpr const char* UNIQUE_VIOLATION = "23505";

// libpq's texts end in a newline and may span several lines; ours are one line.
std::string one_line(const char* text) {
  std::string line = text != nullptr ? text : "";
  std::replace(line.begin(), line.end(), '\n', ' ');
  while (!line.empty() && line.back() == ' ') line.pop_back();
  return line.empty() ? "no answer from the server" : line;
}

// libpq quotes setting values in some complaints; the password never shows.
std::string redacted(std::string message, const char* password) {
  // An empty search text would match at every position and fill the message with stars.
  if (password == nullptr || *password == '\0') return message;
  const std::string secret = password;
  // The search resumes behind the three stars just written, so a password such as "*" cannot match
  // its own mask and loop forever.
  for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3)) {
    message.replace(at, secret.size(), "***");
  }
  return message;
}

// Notices (an existing table skipped, ...) are not the operator's business.
void ignore_notice(void* /*context*/, const char* /*message*/) {}

}  // namespace

// Two hex digits per byte after the \x prefix: the bytes 0x0a 0xff become \x0aff. The text holds
// no NUL whatever the input, so `run_prepared` accepts it.
Param Param::bytes(std::string_view raw) {
  static constexpr char HEX[] = "0123456789abcdef";
  std::string text = "\\x";
  text.reserve(2 + raw.size() * 2);
  for (char c : raw) {
    // Where char is signed, a byte from 0x80 up would be negative and index before the table.
    auto byte = static_cast<unsigned char>(c);
    text += HEX[byte >> 4];
    text += HEX[byte & 0x0f];
  }
  return Param(text);
}

// The length comes from libpq, not from a terminator. SQL NULL reads as an empty string here;
// `optional_text` tells the two apart.
std::string Rows::text(int row, int column) const {
  return std::string(PQgetvalue(result_.get(), row, column),
                     static_cast<std::size_t>(PQgetlength(result_.get(), row, column)));
}

std::optional<std::string> Rows::optional_text(int row, int column) const {
  if (null(row, column)) return std::nullopt;
  return text(row, column);
}

std::int64_t Rows::number(int row, int column) const {
  const char* value = PQgetvalue(result_.get(), row, column);
  std::int64_t number = 0;
  // On a failed or overflowing parse from_chars leaves the number untouched, so the 0 set above is
  // the answer, for SQL NULL too.
  std::from_chars(value, value + std::strlen(value), number);
  return number;
}

// PostgreSQL's text form of a boolean is t or f; SQL NULL is an empty string in libpq and so reads
// as false.
bool Rows::boolean(int row, int column) const { return PQgetvalue(result_.get(), row, column)[0] == 't'; }

std::string Rows::bytes(int row, int column) const {
  std::size_t length = 0;
  unsigned char* raw =
      PQunescapeBytea(reinterpret_cast<const unsigned char*>(PQgetvalue(result_.get(), row, column)), &length);
  // Null means libpq could not allocate the decoded copy; the caller then sees an empty value.
  if (raw == nullptr) return {};
  std::string decoded(reinterpret_cast<const char*>(raw), length);
  PQfreemem(raw);
  return decoded;
}

std::int64_t Rows::affected() const {
  // The count is an empty string for commands that touch no rows, which parses to 0.
  const char* count = PQcmdTuples(result_.get());
  std::int64_t number = 0;
  std::from_chars(count, count + std::strlen(count), number);
  return number;
}

// Without a result the reason is on the connection alone. Otherwise the SQLSTATE decides: a unique
// violation becomes Exists, which callers can tell from the Unavailable given for the rest.
Failure translate(PGconn* connection, const PGresult* result) {
  if (result == nullptr) return fail(Fault::Unavailable, "database error: " + one_line(PQerrorMessage(connection)));
  const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
  if (state != nullptr && std::strcmp(state, UNIQUE_VIOLATION) == 0) return fail(Fault::Exists, "already exists");
  // The detail field, where PostgreSQL quotes the conflicting key values, is left out.
  const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
  return fail(Fault::Unavailable,
              "database error: " + one_line(primary != nullptr ? primary : PQerrorMessage(connection)));
}

Result<std::unique_ptr<Connection>> Connection::open(const std::string& uri, std::chrono::seconds connect_timeout) {
  // libpq's complaint about a malformed URI may quote it, password and all.
  char* parse_error = nullptr;
  // Parsed only to learn the password, which is needed to mask it in a connection error below; the
  // connection itself is made from the URI.
  PQconninfoOption* parsed = PQconninfoParse(uri.c_str(), &parse_error);
  if (parse_error != nullptr) PQfreemem(parse_error);
  if (parsed == nullptr) return fail(Fault::Unavailable, "the database URI cannot be read");
  std::string password;
  for (const PQconninfoOption* option = parsed; option->keyword != nullptr; ++option) {
    if (std::strcmp(option->keyword, "password") == 0 && option->val != nullptr) password = option->val;
  }
  PQconninfoFree(parsed);

  // libpq takes a time-out of 0 or less as waiting without end, so 0 seconds is sent as 1.
  const std::string timeout = std::to_string(std::max<std::int64_t>(1, connect_timeout.count()));
  // Later settings win: the URI over the time-out, UTF-8 over the URI.
  const char* keywords[] = {"connect_timeout", "fallback_application_name", "dbname", "client_encoding", nullptr};
  const char* values[] = {timeout.c_str(), "kalumbatiro-server", uri.c_str(), "UTF8", nullptr};
  // The last argument, 1, makes libpq expand `dbname` as a whole URI or key=value string instead
  // of a plain database name.
  PGconn* raw = PQconnectdbParams(keywords, values, 1);
  if (raw == nullptr) return fail(Fault::Unavailable, "cannot connect to the database: out of memory");
  if (PQstatus(raw) != CONNECTION_OK) {
    std::string message =
        "cannot connect to the database: " + redacted(one_line(PQerrorMessage(raw)), password.c_str());
    // A failed connection is still an allocated object; its message has to be copied before this
    // frees it.
    PQfinish(raw);
    return fail(Fault::Unavailable, message);
  }
  PQsetNoticeProcessor(raw, &ignore_notice, nullptr);
  return std::unique_ptr<Connection>(new Connection(raw));
}

Connection::~Connection() { PQfinish(raw_); }

Status Connection::execute(const std::string& sql, std::string* tag) {
  // PQexec accepts several statements in one text and returns the last result, or the failing one.
  // A null result reads as a fatal error status, so it needs no check of its own.
  Rows result(PQexec(raw_, sql.c_str()));
  const ExecStatusType status = PQresultStatus(result.native());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
    if (tag != nullptr) *tag = result.command();
    return Status{};
  }
  return translate(raw_, result.native());
}

Result<Rows> Connection::query(const std::string& sql, std::initializer_list<Param> params) {
  return run_prepared(sql, params.begin(), params.size());
}

Result<Rows> Connection::query(const std::string& sql, const std::vector<Param>& params) {
  return run_prepared(sql, params.data(), params.size());
}

bool Connection::in_transaction() const {
  const PGTransactionStatusType status = PQtransactionStatus(raw_);
  // A failed block counts too, since it stays open until it is rolled back. A broken connection
  // reports an unknown status and so gives false.
  return status == PQTRANS_INTRANS || status == PQTRANS_INERROR || status == PQTRANS_ACTIVE;
}

Status Connection::reset() {
  // The new session knows none of the old names. Cleared before the attempt, the map is right even
  // if connecting fails, and numbering starts again at kc_1.
  prepared_.clear();
  PQreset(raw_);
  if (PQstatus(raw_) != CONNECTION_OK) {
    return fail(Fault::Unavailable,
                "cannot connect to the database: " + redacted(one_line(PQerrorMessage(raw_)), PQpass(raw_)));
  }
  PQsetNoticeProcessor(raw_, &ignore_notice, nullptr);
  return Status{};
}

Result<std::string> Connection::statement_name(const std::string& sql) {
  if (auto it = prepared_.find(sql); it != prepared_.end()) return it->second;
  // With two statements cached the next is kc_3. A failed prepare adds nothing to the map, so its
  // number is used again.
  std::string name = "kc_" + std::to_string(prepared_.size() + 1);
  // No parameter types are given: the server infers them from the SQL, with casts such as
  // $1::bigint to guide it.
  Rows prepared(PQprepare(raw_, name.c_str(), sql.c_str(), 0, nullptr));
  if (PQresultStatus(prepared.native()) != PGRES_COMMAND_OK) return translate(raw_, prepared.native());
  prepared_.emplace(sql, name);
  return name;
}

Result<Rows> Connection::run_prepared(const std::string& sql, const Param* params, std::size_t count) {
  // An entry left null is sent as SQL NULL. The others point into `params`, which must outlive the
  // call below.
  std::vector<const char*> values(count, nullptr);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& text = params[i].text();
    if (!text) continue;
    // Text parameters end at the first NUL, and PostgreSQL text cannot hold one.
    if (text->find('\0') != std::string::npos) return fail(Fault::Invalid, "text may not hold a NUL character");
    values[i] = text->c_str();
  }
  auto name = statement_name(sql);
  if (!name) return name.error();
  // Null lengths and formats mean that all parameters are NUL-terminated text; the final 0 asks
  // for text results, which the Rows readers expect.
  Rows result(PQexecPrepared(raw_, name->c_str(), static_cast<int>(count), values.data(), nullptr, nullptr, 0));
  const ExecStatusType status = PQresultStatus(result.native());
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
  return translate(raw_, result.native());
}

}  // namespace kc::server::pg
