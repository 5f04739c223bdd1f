#include "store/sqlite_store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/files.hpp"
#include "store/detail.hpp"

namespace tlw::store {
namespace {

// Schema at version 2, the state every later step builds on.
constexpr std::string_view kStepA = R"sql(
CREATE TABLE IF NOT EXISTS sessions (
  local_id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL,
  task_id TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  server_id TEXT UNIQUE,
  open_req_id TEXT UNIQUE NOT NULL,
  backfill_req_id TEXT UNIQUE NOT NULL,
  stop_req_id TEXT UNIQUE NOT NULL,
  open_attempted INTEGER NOT NULL DEFAULT 0,
  stop_synced INTEGER NOT NULL DEFAULT 0,
  adopted INTEGER NOT NULL DEFAULT 0,
  dead_reason TEXT
);
CREATE INDEX IF NOT EXISTS idx_sessions_user_server ON sessions(user_id, server_id);
CREATE INDEX IF NOT EXISTS idx_sessions_end_stop ON sessions(ended_at, stop_synced);
CREATE TABLE IF NOT EXISTS batches (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  request_id TEXT UNIQUE NOT NULL,
  server_session_id TEXT NOT NULL,
  body TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT
);
CREATE TABLE IF NOT EXISTS outbox_items (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  request_id TEXT UNIQUE NOT NULL,
  local_session_id TEXT NOT NULL REFERENCES sessions(local_id),
  user_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  attachment_path TEXT,
  status TEXT NOT NULL CHECK(status IN ('pending', 'inflight', 'dead')),
  batch_id TEXT REFERENCES batches(id),
  attempts INTEGER NOT NULL DEFAULT 0,
  last_error TEXT,
  created_seq INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_outbox_queue ON outbox_items(status, type, user_id, created_seq);
CREATE INDEX IF NOT EXISTS idx_outbox_session ON outbox_items(local_session_id);
CREATE INDEX IF NOT EXISTS idx_outbox_batch ON outbox_items(batch_id);
CREATE TABLE IF NOT EXISTS queue_backoff (
  queue TEXT PRIMARY KEY,
  failures INTEGER NOT NULL DEFAULT 0,
  next_attempt_mono_ms INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS kv (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
PRAGMA user_version = 2;
)sql";

constexpr std::string_view kStepB = R"sql(
ALTER TABLE outbox_items ADD COLUMN created_at TEXT NOT NULL DEFAULT '1970-01-01T00:00:00Z';
PRAGMA user_version = 2;
)sql";

constexpr std::string_view kStepC = R"sql(
DELETE FROM outbox_items WHERE type = 'session_stop';
DELETE FROM queue_backoff;
PRAGMA user_version = 3;
)sql";

constexpr std::string_view kStepD = R"sql(
ALTER TABLE sessions ADD COLUMN stop_error TEXT;
PRAGMA user_version = 4;
)sql";

constexpr std::string_view kStepE = R"sql(
ALTER TABLE sessions ADD COLUMN segment_started_at TEXT;
ALTER TABLE sessions ADD COLUMN segment_task_id TEXT;
PRAGMA user_version = 5;
)sql";

// The device fields a session's create carries, kept with the session.
constexpr std::string_view kStepF = R"sql(
ALTER TABLE sessions ADD COLUMN device_id TEXT;
ALTER TABLE sessions ADD COLUMN source_device TEXT;
PRAGMA user_version = 6;
)sql";

// The page size SQLite gives a new database.
constexpr uint64_t kPageBytes = 4096;
// On a disk with little room the log is checkpointed once it holds a
// sixteenth of what was free when the store opened, and its file is cut
// back to that size after each checkpoint; never under this many pages,
// so that a checkpoint comes every dozen records or so rather than after
// each one. A disk with room keeps configure's 10,000 pages.
constexpr uint64_t kMinLogPages = 64;
constexpr uint64_t kMaxLogPages = 10'000;

// The log's bound on a disk with `free` bytes of room.
StoreResult<void> bound_log(Connection& conn, uint64_t free) {
  const uint64_t pages = std::clamp(free / 16 / kPageBytes, kMinLogPages, kMaxLogPages);
  if (pages == kMaxLogPages) return {};
  const std::string autocheckpoint = "PRAGMA wal_autocheckpoint = " + std::to_string(pages);
  const std::string size_limit = "PRAGMA journal_size_limit = " + std::to_string(pages * kPageBytes);
  for (const auto& sql : {autocheckpoint, size_limit}) {
    if (auto r = conn.exec(sql); !r) return err(StoreError::sqlite(std::move(r).error()));
  }
  return {};
}

// Copies what the log holds into the database and cuts the log's file to
// nothing. It waits for nobody: a reader of another process still on an
// older snapshot makes it fail (busy) rather than hold the store's lock
// for the busy timeout; the next fold tries again.
StoreResult<void> fold(Connection& conn) {
  (void)conn.set_busy_timeout_ms(0);
  const int rc =
      sqlite3_wal_checkpoint_v2(conn.raw(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  std::optional<SqliteError> failure;
  if (rc != SQLITE_OK) failure = conn.last_error(rc);
  (void)conn.set_busy_timeout_ms(kBusyTimeoutMs);
  if (failure) return err(StoreError::sqlite(std::move(*failure)));
  return {};
}

StoreResult<void> run_step(Connection& conn, std::string_view sql) {
  auto tx = Transaction::begin(conn);
  if (!tx) return err(StoreError::sqlite(std::move(tx).error()));
  if (auto r = conn.exec(sql); !r) return err(StoreError::sqlite(std::move(r).error()));
  if (auto r = tx->commit(); !r) return err(StoreError::sqlite(std::move(r).error()));
  return {};
}

}  // namespace

StoreResult<void> configure(Connection& conn) {
  // Tuning for long drains after an offline week: every finished batch
  // deletes hundreds of rows spread over the UUID indexes. A page cache of
  // up to 16 MiB (filled only as far as the file is read) keeps those index
  // pages in memory, and checkpointing every 10,000 WAL pages instead of
  // 1,000 copies a page rewritten by many batches once instead of each
  // time. Between the agent's own checkpoints (SqliteStore::checkpoint,
  // which cuts the WAL file to nothing) the file keeps its size after an
  // automatic checkpoint (about 41 MB at 10,000 pages) instead of being cut
  // back and grown again at every checkpoint of a drain; closing the store
  // removes it. A disk with little room gets a smaller log (see open). An
  // agent crash still loses no commit (WAL mode); a power cut, as before,
  // may take back the commits made since the last checkpoint, which in
  // normal tracking is rare and in a drain only means resending batches the
  // server takes idempotently.
  //
  // The busy timeout comes first: switching to WAL takes a lock, and another
  // connection may hold one for a moment as the store opens (a reader
  // recovering the WAL index after a crash, a writer's transaction). Opening
  // then waits as every later statement does instead of failing at once.
  if (auto r = conn.set_busy_timeout_ms(kBusyTimeoutMs); !r) {
    return err(StoreError::sqlite(std::move(r).error()));
  }
  for (const auto* sql : {"PRAGMA journal_mode = WAL", "PRAGMA foreign_keys = ON",
                          "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -16384",
                          "PRAGMA wal_autocheckpoint = 10000",
                          "PRAGMA journal_size_limit = 50331648"}) {
    if (auto r = conn.exec(sql); !r) return err(StoreError::sqlite(std::move(r).error()));
  }
  return {};
}

StoreResult<int64_t> schema_version(Connection& conn) {
  auto stmt = conn.prepare("PRAGMA user_version");
  if (!stmt) return err(StoreError::sqlite(std::move(stmt).error()));
  if (auto r = stmt->require_row(); !r) return err(StoreError::sqlite(std::move(r).error()));
  return stmt->int64(0);
}

StoreResult<void> migrate(Connection& conn) {
  auto version = schema_version(conn);
  if (!version) return err(std::move(version).error());
  // user_version is a signed 32-bit number.
  const auto v = static_cast<int32_t>(*version);
  std::vector<std::string_view> steps;
  if (v <= 0) {
    steps = {kStepA, kStepC, kStepD, kStepE, kStepF};
  } else if (v == 1) {
    steps = {kStepB, kStepC, kStepD, kStepE, kStepF};
  } else if (v == 2) {
    steps = {kStepC, kStepD, kStepE, kStepF};
  } else if (v == 3) {
    steps = {kStepD, kStepE, kStepF};
  } else if (v == 4) {
    steps = {kStepE, kStepF};
  } else if (v == 5) {
    steps = {kStepF};
  }
  for (const auto step : steps) {
    if (auto r = run_step(conn, step); !r) return r;
  }
  if (!steps.empty()) {
    log::info(kLogTarget, "[Store] event=migrated",
              {{"from", static_cast<int64_t>(v)}, {"to", int64_t{kSchemaVersion}}});
  }
  return {};
}

StoreResult<SqliteStore> SqliteStore::open(const std::filesystem::path& data_dir) {
  // An absolute path never reads as a "file:" URI, whatever the directory's
  // name.
  std::error_code ec;
  const auto dir = std::filesystem::absolute(data_dir, ec);
  if (ec) return err(StoreError::io(ec));
  if (auto dirs_ec = files::create_private_dirs(dir / "outbox" / "screenshots")) {
    return err(StoreError::io(dirs_ec));
  }

  auto db_path = dir / std::string(kDatabaseFile);
  auto conn = Connection::open(db_path.string(), SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX);
  if (!conn) return err(StoreError::sqlite(std::move(conn).error()));
  if (auto r = configure(*conn); !r) return err(std::move(r).error());
  // The log is one of the files the agent keeps on the disk: on a small
  // one it takes a small share of the room, as the journal and the reserve
  // do.
  if (const auto free = free_room(dir)) {
    if (auto r = bound_log(*conn, *free); !r) return err(std::move(r).error());
  }
  if (auto r = migrate(*conn); !r) return err(std::move(r).error());

  SqliteStore store(std::move(db_path), dir, std::make_shared<Shared>(std::move(conn).value()));
  if (auto r = store.sweep_attachments(); !r) return err(std::move(r).error());
  return store;
}

std::filesystem::path SqliteStore::screenshot_dir() const {
  return data_dir_ / "outbox" / "screenshots";
}

StoreResult<std::optional<std::string>> SqliteStore::get(std::string_view key) {
  return locked([&](Shared& s) -> StoreResult<std::optional<std::string>> {
    auto stmt = s.conn.prepare("SELECT value FROM kv WHERE key = ?1");
    if (!stmt) return err(StoreError::sqlite(std::move(stmt).error()));
    stmt->bind_all(key);
    auto row = stmt->step();
    if (!row) return err(StoreError::sqlite(std::move(row).error()));
    if (!*row) return std::optional<std::string>();
    return std::optional<std::string>(stmt->text(0));
  });
}

StoreResult<void> SqliteStore::put(std::string_view key, std::string_view value) {
  return locked([&](Shared& s) -> StoreResult<void> {
    auto stmt = s.conn.prepare(
        "INSERT INTO kv(key, value) VALUES(?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    if (!stmt) return err(StoreError::sqlite(std::move(stmt).error()));
    if (auto r = stmt->bind_all(key, value).run(); !r) {
      return err(StoreError::sqlite(std::move(r).error()));
    }
    return {};
  });
}

StoreResult<void> SqliteStore::put_all(
    const std::vector<std::pair<std::string, std::string>>& entries) {
  return locked([&](Shared& s) -> StoreResult<void> {
    auto tx = detail::begin(s.conn);
    if (!tx) return err(std::move(tx).error());
    for (const auto& [key, value] : entries) {
      auto r = detail::run(s.conn,
                           "INSERT INTO kv(key, value) VALUES(?1, ?2) "
                           "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                           key, value);
      if (!r) return err(std::move(r).error());
    }
    return detail::commit(*tx);
  });
}

StoreResult<void> SqliteStore::remove(std::string_view key) {
  return locked([&](Shared& s) -> StoreResult<void> {
    auto stmt = s.conn.prepare("DELETE FROM kv WHERE key = ?1");
    if (!stmt) return err(StoreError::sqlite(std::move(stmt).error()));
    if (auto r = stmt->bind_all(key).run(); !r) return err(StoreError::sqlite(std::move(r).error()));
    return {};
  });
}

StoreResult<void> SqliteStore::checkpoint() {
  return locked([&](Shared& s) { return fold_and_note(s); });
}

StoreResult<void> SqliteStore::fold_for_retry() {
  return locked([&](Shared& s) -> StoreResult<void> {
    std::error_code ec;
    const auto log = std::filesystem::file_size(db_path_.string() + "-wal", ec);
    if (ec || log == 0) return {};
    if (s.fold_lacked_room) {
      const auto free = free_room(data_dir_);
      if (free && *free <= *s.fold_lacked_room) return {};
    }
    return fold_and_note(s);
  });
}

StoreResult<void> SqliteStore::fold_and_note(Shared& s) {
  auto folded = fold(s.conn);
  if (folded) {
    s.fold_lacked_room.reset();
    return folded;
  }
  if (lacks_room(folded.error(), data_dir_)) s.fold_lacked_room = free_room(data_dir_).value_or(0);
  return folded;
}

void SqliteStore::fail_next_writes(int count, int code) {
  std::lock_guard lock(shared_->mutex);
  shared_->failing_writes = count;
  shared_->failing_code = code;
}

StoreResult<void> SqliteStore::with_connection(
    const std::function<StoreResult<void>(Connection&)>& body) {
  return locked([&](Shared& s) -> StoreResult<void> {
    // The body may write anything, so the cached sequence number is stale.
    detail::forget_seq(s);
    return body(s.conn);
  });
}

}  // namespace tlw::store
