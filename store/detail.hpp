#pragma once

// Internals shared by the store's source files: the locked state behind a
// `SqliteStore` and the wrapper every operation runs in.

#include <sqlite3.h>

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <type_traits>

#include "base/log.hpp"
#include "store/sqlite_store.hpp"

namespace tlw::store {

inline constexpr std::string_view kLogTarget = "tlw::store";

struct SqliteStore::Shared {
  explicit Shared(Connection c) : conn(std::move(c)) {}

  std::mutex mutex;
  bool poisoned = false;  // set for good when a holder failed abnormally
  Connection conn;
  // The next `created_seq`, known while no outbox row was deleted since it
  // was read; reading it afresh needs a scan of the whole table.
  std::optional<int64_t> next_seq;
  // The fault seam (fail_next_writes): writes still to fail, and how.
  int failing_writes = 0;
  int failing_code = SQLITE_FULL;
  // See SqliteStore::remember_open.
  std::set<std::string, std::less<>> opens;
  // See SqliteStore::set_journaled: their local ids as one JSON array, the
  // parameter the reads that leave them out bind.
  std::string journaled = "[]";
  // See SqliteStore::prepare_scratch: an empty database at the current
  // schema, behind a lock of its own.
  std::mutex template_mutex;
  std::optional<Connection> scratch_template;
  // The room the disk had after the last fold failed for want of it; none
  // since one went through.
  std::optional<uint64_t> fold_lacked_room;
};

namespace detail {

template <class T>
struct IsStoreResult : std::false_type {};
template <class T>
struct IsStoreResult<Result<T, StoreError>> : std::true_type {};

// The next sequence number, from the cache when it is known.
inline StoreResult<int64_t> peek_seq(SqliteStore::Shared& s) {
  if (s.next_seq) return *s.next_seq;
  return next_created_seq(s.conn);
}

// Call after the rows numbered up to `next - 1` were committed.
inline void commit_seq(SqliteStore::Shared& s, int64_t next) { s.next_seq = next; }

// Call after outbox rows may have been deleted.
inline void forget_seq(SqliteStore::Shared& s) { s.next_seq.reset(); }

inline StoreError sql_error(SqliteError e) { return StoreError::sqlite(std::move(e)); }

// The failure the fault seam asks of this write, if any.
inline StoreResult<void> injected_fault(SqliteStore::Shared& s) {
  if (s.failing_writes <= 0) return {};
  --s.failing_writes;
  return err(sql_error(SqliteError{s.failing_code, sqlite3_errstr(s.failing_code)}));
}

// 1 when an open create of the session may have gone in this run
// (SqliteStore::remember_open): its row's end is written with that mark.
inline int64_t open_may_have_gone(const SqliteStore::Shared& s, std::string_view local_id) {
  return s.opens.find(local_id) != s.opens.end() ? 1 : 0;
}

// Ids for the rows of one write: the given ones in order, then new ones.
class RowIds {
 public:
  explicit RowIds(const std::vector<ItemIds>& given) : given_(given) {}
  ItemIds take() { return next_ < given_.size() ? given_[next_++] : ItemIds::fresh(); }

 private:
  const std::vector<ItemIds>& given_;
  size_t next_ = 0;
};

// A prepared statement with its parameters bound.
template <class... Args>
StoreResult<Statement> query(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return err(sql_error(std::move(stmt).error()));
  stmt->bind_all(args...);
  return std::move(stmt).value();
}

// Runs one statement to its end; answers the rows it changed.
template <class... Args>
StoreResult<int64_t> run(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = query(conn, sql, args...);
  if (!stmt) return err(std::move(stmt).error());
  if (auto r = stmt->run(); !r) return err(sql_error(std::move(r).error()));
  return conn.changes();
}

// The first column of the first row as an integer; "Query returned no rows"
// when there is none.
template <class... Args>
StoreResult<int64_t> query_int(Connection& conn, std::string_view sql, const Args&... args) {
  auto stmt = query(conn, sql, args...);
  if (!stmt) return err(std::move(stmt).error());
  if (auto r = stmt->require_row(); !r) return err(sql_error(std::move(r).error()));
  return stmt->int64(0);
}

// Ids as one JSON array, for a statement that takes a whole list at once
// ("... IN (SELECT value FROM json_each(?1))").
inline std::string ids_json(const std::vector<std::string>& ids) {
  json::Value list = json::Value::array();
  for (const auto& id : ids) list.push_back(id);
  return json::compact(list);
}

inline StoreResult<Transaction> begin(Connection& conn) {
  auto tx = Transaction::begin(conn);
  if (!tx) return err(sql_error(std::move(tx).error()));
  return std::move(tx).value();
}

inline StoreResult<void> commit(Transaction& tx) {
  if (auto r = tx.commit(); !r) return err(sql_error(std::move(r).error()));
  return {};
}

// The path of a stored attachment when it names a screenshot file directly
// inside `dir` ("<uuid>.jpg"); none for anything else, so that text from the
// database never makes us read or delete a file elsewhere.
std::optional<std::filesystem::path> owned_attachment(const std::filesystem::path& dir,
                                                      std::string_view stored);
// The text form of a path as it is stored (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& p);

template <class T>
OutboxResult<T> to_outbox(StoreResult<T>&& r) {
  if (!r) return err(r.error().to_outbox());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(r).value();
  }
}

}  // namespace detail

// Takes the lock and runs the body with the shared state. A poisoned lock
// fails at once; an exception that escapes the body poisons it, because the
// body may have left its work half done.
template <class F>
auto SqliteStore::locked(F&& body) {
  using R = std::invoke_result_t<F, Shared&>;
  static_assert(detail::IsStoreResult<R>::value, "store operations return StoreResult");
  std::unique_lock lock(shared_->mutex);
  if (shared_->poisoned) return R(err(StoreError::lock_poisoned()));
  try {
    return body(*shared_);
  } catch (const std::exception& e) {
    shared_->poisoned = true;
    log::error(kLogTarget, "[Store] event=operation_aborted", {{"error", e.what()}});
  } catch (...) {
    shared_->poisoned = true;
    log::error(kLogTarget, "[Store] event=operation_aborted", {{"error", "unknown"}});
  }
  return R(err(StoreError::lock_poisoned()));
}

}  // namespace tlw::store
