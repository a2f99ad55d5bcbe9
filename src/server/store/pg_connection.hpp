#pragma once
// One PostgreSQL connection over libpq, owned: its prepared statements, query
// results and errors as values. Every query that takes input runs as a prepared
// statement with text parameters; commands without input run as they are.
// Nothing here throws, so any layer may use it (a LISTEN connection too).

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/core/result.hpp"

namespace kc::server::pg {

// One query parameter in text form; nothing stands for SQL NULL.
class Param {
 public:
  Param(std::nullopt_t) {}  // NOLINT: implicit, as the values below
  Param(std::string_view text) : text_(std::string(text)) {}  // NOLINT
  Param(const char* text) : text_(std::string(text)) {}  // NOLINT
  Param(const std::string& text) : text_(text) {}  // NOLINT
  Param(const std::optional<std::string>& text) : text_(text) {}  // NOLINT
  Param(std::int64_t number) : text_(std::to_string(number)) {}  // NOLINT
  Param(int number) : text_(std::to_string(number)) {}  // NOLINT

  // Raw bytes for a bytea parameter, in bytea's hex text form.
  static Param bytes(std::string_view raw);

  const std::optional<std::string>& text() const { return text_; }

 private:
  std::optional<std::string> text_;
};

// The rows of one finished statement, in text form.
class Rows {
 public:
  explicit Rows(PGresult* result) : result_(result, &PQclear) {}

  int size() const { return PQntuples(result_.get()); }
  bool empty() const { return size() == 0; }
  bool null(int row, int column) const { return PQgetisnull(result_.get(), row, column) != 0; }
  std::string text(int row, int column) const;
  std::optional<std::string> optional_text(int row, int column) const;
  // Unparsable text counts as 0; the columns read this way are integers.
  std::int64_t number(int row, int column) const;
  bool boolean(int row, int column) const;
  // A bytea column, decoded.
  std::string bytes(int row, int column) const;
  // Rows an INSERT, UPDATE or DELETE touched.
  std::int64_t affected() const;
  // The command tag: "COMMIT", "ROLLBACK", "INSERT 0 1", ...
  std::string command() const { return PQcmdStatus(result_.get()); }
  const PGresult* native() const { return result_.get(); }

 private:
  std::unique_ptr<PGresult, decltype(&PQclear)> result_;
};

// What the server reported for a failed statement; the message holds no
// parameter values and no connection settings.
Failure translate(PGconn* connection, const PGresult* result);

class Connection {
 public:
  // Connects with the settings of a libpq URI or key=value string; the URI's
  // own connect_timeout wins over `connect_timeout`. The failure's message never
  // repeats the URI, which may hold a password.
  static Result<std::unique_ptr<Connection>> open(const std::string& uri, std::chrono::seconds connect_timeout);

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // A command without input: BEGIN, COMMIT, LISTEN x, a migration's script.
  // `tag`, if given, receives the last command's tag: COMMIT answers ROLLBACK
  // for a transaction that had failed.
  Status execute(const std::string& sql, std::string* tag = nullptr);
  // A statement prepared the first time its text runs on this connection.
  Result<Rows> query(const std::string& sql, std::initializer_list<Param> params = {});
  Result<Rows> query(const std::string& sql, const std::vector<Param>& params);

  // The server closed the connection or it broke.
  bool broken() const { return PQstatus(raw_) != CONNECTION_OK; }
  // Inside a transaction block, open or failed.
  bool in_transaction() const;
  // Connects again with the same settings; statements are prepared anew.
  Status reset();

  PGconn* native() { return raw_; }

 private:
  explicit Connection(PGconn* raw) : raw_(raw) {}
  Result<Rows> run_prepared(const std::string& sql, const Param* params, std::size_t count);
  Result<std::string> statement_name(const std::string& sql);

  PGconn* raw_;
  std::unordered_map<std::string, std::string> prepared_;  // SQL text -> statement name
};

}  // namespace kc::server::pg
