/*
 * Wraps the SQLite C API for the store. Connection opens a database through the backed_shm VFS and
 * keeps one prepared statement per SQL text in a cache. prepare lends that statement out as a
 * Statement marked busy, or makes a private one when the cached copy is already lent. A Statement
 * records the first bind failure and reports it on step; when destroyed, it resets and returns a
 * cached statement or finalizes a private one. Transaction begins a deferred transaction and rolls
 * back in its destructor unless commit succeeded. Statements and transactions hold raw pointers to
 * their Connection.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

#include "store/backed_shm.hpp"

namespace tlw::store {

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : conn_(other.conn_), stmt_(other.stmt_), busy_(other.busy_), bind_rc_(other.bind_rc_) {
  // The moved-from statement owns nothing, so its destructor returns at once and cannot finalize
  // or release the shared handle.
  other.stmt_ = nullptr;
  other.busy_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  // A null busy_ marks a private statement that is not in the cache, so it is finalized rather
  // than returned.
  if (busy_ == nullptr) {
    sqlite3_finalize(stmt_);
    return;
  }
  // Resetting and clearing bindings before clearing busy_ means the next borrower from prepare
  // starts with no row pending and every parameter NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  *busy_ = false;
}

void Statement::note_bind(int rc) {
  // Keeps only the first failure. If ?1 fails with SQLITE_RANGE and then ?2 fails with
  // SQLITE_TOOBIG, step reports SQLITE_RANGE.
  if (rc != SQLITE_OK && bind_rc_ == SQLITE_OK) bind_rc_ = rc;
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLite binds a null pointer as NULL; an empty view may carry one.
  const char* data = text.data() != nullptr ? text.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the viewed string may die right after this
  // call.
  note_bind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  note_bind(sqlite3_bind_int64(stmt_, index, value));
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) {
  note_bind(sqlite3_bind_null(stmt_, index));
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (text) return bind(index, std::string_view(*text));
  return bind(index, nullptr);
}

SqlResult<bool> Statement::step() {
  // The statement is never run with part of its parameters unbound.
  if (bind_rc_ != SQLITE_OK) {
    return err(SqliteError{bind_rc_, std::string("bind failed: ") + sqlite3_errstr(bind_rc_)});
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return err(conn_->last_error(rc));
}

SqlResult<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return err(std::move(r).error());
    // Each row is ignored; the loop ends only at SQLITE_DONE or an error.
    if (!*r) return {};
  }
}

SqlResult<void> Statement::require_row() {
  auto r = step();
  if (!r) return err(std::move(r).error());
  if (!*r) return err(SqliteError{SQLITE_DONE, "Query returned no rows"});
  return {};
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

int Statement::column_index(std::string_view name) const {
  const int n = sqlite3_column_count(stmt_);
  for (int i = 0; i < n; ++i) {
    const char* col = sqlite3_column_name(stmt_, i);
    if (col != nullptr && name == col) return i;
  }
  return -1;
}

bool Statement::is_null(int col) const {
  // A negative column, such as -1 from column_index for an unknown name, reads as NULL.
  return col < 0 || sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::string Statement::text(int col) const {
  if (col < 0) return {};
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  // The byte count is read after sqlite3_column_text, so it is the length of the UTF-8 text just
  // fetched.
  const int n = sqlite3_column_bytes(stmt_, col);
  return std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::string_view Statement::text_view(int col) const {
  if (col < 0) return {};
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  const int n = sqlite3_column_bytes(stmt_, col);
  // The view points into SQLite's own row buffer.
  return std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

int64_t Statement::int64(int col) const {
  if (col < 0) return 0;
  return sqlite3_column_int64(stmt_, col);
}

// ---- Connection ----

SqlResult<Connection> Connection::open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  // Every connection of ours, a second one on the agent's database too, goes
  // through the VFS that turns a full disk under the WAL index into an error
  // (see backed_shm.hpp).
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | flags, backed_shm_vfs());
  if (rc != SQLITE_OK) {
    // A failed open may still yield a handle carrying the message and errno; sqlite3_close_v2
    // accepts a null one.
    SqliteError e{rc, db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc),
                  db != nullptr ? sqlite3_system_errno(db) : 0};
    sqlite3_close_v2(db);
    return err(std::move(e));
  }
  // Errors then carry extended codes, such as the specific SQLITE_IOERR variants, rather than only
  // the primary code.
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  // Clearing the moved-from cache keeps its close from finalizing statements this object now owns.
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  // Each cached statement is finalized before the handle is closed.
  for (auto& [sql, entry] : cache_) sqlite3_finalize(entry.stmt);
  cache_.clear();
  if (db_ != nullptr) sqlite3_close_v2(db_);
  db_ = nullptr;
}

SqliteError Connection::last_error(int rc) const {
  const int code = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  // If the connection's extended code reads OK, the caller's rc is reported instead.
  return SqliteError{code != SQLITE_OK ? code : rc, std::move(msg),
                     db_ != nullptr ? sqlite3_system_errno(db_) : 0};
}

SqlResult<void> Connection::exec(std::string_view sql) {
  const std::string text(sql);
  char* msg = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc == SQLITE_OK) return {};
  SqliteError e{sqlite3_extended_errcode(db_), msg != nullptr ? msg : sqlite3_errstr(rc),
                sqlite3_system_errno(db_)};
  sqlite3_free(msg);
  return err(std::move(e));
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return Statement(this, it->second.stmt, &it->second.busy);
  }
  sqlite3_stmt* stmt = nullptr;
  const int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return err(last_error(rc));
  // SQL text holding only whitespace or comments prepares with SQLITE_OK but yields no statement.
  if (stmt == nullptr) return err(SqliteError{SQLITE_MISUSE, "empty statement"});
  // This duplicate is not cached; its Statement finalizes it when destroyed.
  if (it != cache_.end()) {
    // The cached copy is in use further up the stack: this one is private.
    return Statement(this, stmt, nullptr);
  }
  // The new entry is created already busy and lent at once.
  auto [pos, inserted] = cache_.emplace(std::string(sql), Cached{stmt, true});
  (void)inserted;
  return Statement(this, stmt, &pos->second.busy);
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

SqlResult<void> Connection::set_busy_timeout_ms(int ms) {
  const int rc = sqlite3_busy_timeout(db_, ms);
  if (rc != SQLITE_OK) return err(last_error(rc));
  return {};
}

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& conn) {
  // DEFERRED takes no database lock until the first read or write.
  auto r = conn.exec("BEGIN DEFERRED");
  if (!r) return err(std::move(r).error());
  return Transaction(&conn);
}

Transaction::~Transaction() {
  // Rolls back only while a transaction is still open, so a transaction SQLite has already ended
  // is left alone; a moved-from or committed guard has a null conn_.
  if (conn_ != nullptr && conn_->in_transaction()) (void)conn_->exec("ROLLBACK");
}

SqlResult<void> Transaction::commit() {
  auto r = conn_->exec("COMMIT");
  if (!r) return r;
  // Clearing conn_ only after a successful COMMIT leaves a failed commit for the destructor to
  // roll back.
  conn_ = nullptr;
  return {};
}

}  // namespace tlw::store
