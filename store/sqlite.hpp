#pragma once

// A thin RAII layer over the SQLite C API: one connection with a cache of
// prepared statements, statements that bind parameters by position and read
// columns, and a transaction guard that rolls back unless committed. SQL text
// is always a constant of ours; values only ever travel as bound parameters.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tlw::store {

// A failure reported by SQLite: its (extended) result code and message,
// and the errno of the system call that failed under it (0 when none did
// or it is unknown). The result code alone cannot tell a full disk from a
// failing one: both are "disk I/O error" when the disk fills while the
// shared-memory index grows.
struct SqliteError {
  int code = 0;
  std::string message;
  int system_errno = 0;

  friend bool operator==(const SqliteError&, const SqliteError&) = default;
};

template <class T>
using SqlResult = Result<T, SqliteError>;

class Connection;

// A prepared statement borrowed from the connection's cache. Going out of
// scope resets it and clears its bindings so the next user starts afresh.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1, as in the SQL text (?1, ?2, ...).
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, bool value) { return bind(index, int64_t{value ? 1 : 0}); }
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, const std::optional<std::string>& text);

  // Binds the arguments to ?1, ?2, ... in order.
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true when a row is ready, false when the statement is done.
  // A binding that failed earlier is reported here.
  SqlResult<bool> step();
  // Steps to the end, ignoring rows.
  SqlResult<void> run();
  // Steps once and requires a row ("Query returned no rows" otherwise).
  SqlResult<void> require_row();

  int column_count() const;
  // Position of a result column by name; -1 when there is none.
  int column_index(std::string_view name) const;
  bool is_null(int col) const;
  std::string text(int col) const;  // NULL reads as ""
  // The same text without a copy; valid until the next step or reset.
  std::string_view text_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  int64_t int64(int col) const;  // NULL reads as 0

 private:
  friend class Connection;
  Statement(Connection* conn, sqlite3_stmt* stmt, bool* busy)
      : conn_(conn), stmt_(stmt), busy_(busy) {}
  void note_bind(int rc);

  Connection* conn_;
  sqlite3_stmt* stmt_;
  // The cache entry's in-use mark; null for a statement of its own, which
  // is finalised instead of returned.
  bool* busy_;
  int bind_rc_ = 0;
};

class Connection {
 public:
  // Opens (creating when missing) a database file for reading and writing.
  // `flags` are extra SQLITE_OPEN_* flags.
  static SqlResult<Connection> open(const std::string& path, int flags = 0);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs a batch of fixed statements without parameters (schema, pragmas).
  SqlResult<void> exec(std::string_view sql);
  // A prepared statement for a constant SQL text, from the cache.
  SqlResult<Statement> prepare(std::string_view sql);

  // Rows changed by the last INSERT, UPDATE or DELETE.
  int64_t changes() const;
  SqlResult<void> set_busy_timeout_ms(int ms);
  bool in_transaction() const;

  sqlite3* raw() const { return db_; }
  // The current error of the connection as a value.
  SqliteError last_error(int rc) const;

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  void close();

  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct Cached {
    sqlite3_stmt* stmt = nullptr;
    bool busy = false;
  };
  sqlite3* db_ = nullptr;
  // Nodes of an unordered_map keep their address, so statements may point
  // at their entry's mark.
  std::unordered_map<std::string, Cached, Hash, std::equal_to<>> cache_;
};

// "BEGIN DEFERRED" ... "COMMIT"; rolls back when it goes out of scope
// uncommitted, also while an exception unwinds.
class Transaction {
 public:
  static SqlResult<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // A failed commit leaves the transaction open; the destructor then rolls
  // it back.
  SqlResult<void> commit();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
};

}  // namespace tlw::store
