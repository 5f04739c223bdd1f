#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "store/sqlite_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store {
namespace {

using test::rows;
using test::scalar;

// Returns a table's column names in cid order, so a comparison also catches a column that exists
// but sits at the wrong position. The table name is spliced into the SQL text, and callers here
// pass only fixed names.
std::vector<std::string> columns(SqliteStore& store, const std::string& table) {
  std::vector<std::string> out;
  for (auto& r : rows(store, "SELECT name FROM pragma_table_info('" + table + "') ORDER BY cid")) {
    out.push_back(r[0]);
  }
  return out;
}

// Returns the names of one sqlite_master type, sorted. Objects named sqlite_* are dropped, so
// SQLite's internal tables and automatic indexes never enter the comparison; only the store's own
// objects are compared.
std::vector<std::string> names(SqliteStore& store, const std::string& type) {
  std::vector<std::string> out;
  for (auto& r : rows(store, "SELECT name FROM sqlite_master WHERE type = '" + type +
                                 "' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
    out.push_back(r[0]);
  }
  return out;
}

// Order matters because columns() compares by cid: a migrated database must end up with exactly
// the same column order as a newly created one.
const std::vector<std::string> kSessionColumns = {
    "local_id",     "user_id",       "task_id",        "started_at",     "ended_at",
    "server_id",    "open_req_id",   "backfill_req_id", "stop_req_id",   "open_attempted",
    "stop_synced",  "adopted",       "dead_reason",    "stop_error",     "segment_started_at",
    "segment_task_id", "device_id",   "source_device"};
// created_at comes last, so a migrated version-1 file must match a new file column for column,
// with created_at in the same final place.
const std::vector<std::string> kItemColumns = {
    "id",       "type",     "request_id", "local_session_id", "user_id",     "payload",
    "attachment_path", "status", "batch_id", "attempts", "last_error", "created_seq",
    "created_at"};

// Any extra or missing table, index or column fails here. Changing the schema therefore means
// updating these lists and the expected user_version together.
void expect_current_schema(SqliteStore& store) {
  EXPECT_EQ(scalar(store, "PRAGMA user_version"), "6");
  EXPECT_EQ(names(store, "table"),
            (std::vector<std::string>{"batches", "kv", "outbox_items", "queue_backoff", "sessions"}));
  EXPECT_EQ(names(store, "index"),
            (std::vector<std::string>{"idx_outbox_batch", "idx_outbox_queue", "idx_outbox_session",
                                      "idx_sessions_end_stop", "idx_sessions_user_server"}));
  EXPECT_EQ(columns(store, "sessions"), kSessionColumns);
  EXPECT_EQ(columns(store, "outbox_items"), kItemColumns);
  EXPECT_EQ(columns(store, "batches"),
            (std::vector<std::string>{"id", "type", "request_id", "server_session_id", "body",
                                      "attempts", "last_error"}));
  EXPECT_EQ(columns(store, "queue_backoff"),
            (std::vector<std::string>{"queue", "failures", "next_attempt_mono_ms"}));
  EXPECT_EQ(columns(store, "kv"), (std::vector<std::string>{"key", "value"}));
}

TEST(Database, NewFileGetsTheCurrentSchemaAndSettings) {
  tlw::test::TempDir dir;
  auto store = test::open_store(dir.path());
  expect_current_schema(store);
  EXPECT_EQ(scalar(store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(store, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(scalar(store, "PRAGMA synchronous"), "1");  // NORMAL
  EXPECT_EQ(scalar(store, "PRAGMA busy_timeout"), "5000");
  EXPECT_EQ(store.database_path(), dir.path() / "tallyweave.db");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "outbox" / "screenshots"));
}

TEST(Database, CreatesPrivateDirectoriesButLeavesExistingOnesAlone) {
  tlw::test::TempDir dir;
  // The parent is made beforehand and given mode 0755 explicitly, so the check does not depend on
  // the umask. The store must create new-data and its subdirectories as 0700 but must not change a
  // directory it did not make.
  std::filesystem::create_directories(dir.path() / "existing");
  ::chmod((dir.path() / "existing").c_str(), 0755);
  const auto data = dir.path() / "existing" / "new-data";
  auto store = test::open_store(data);
  // Keeps only the permission bits. If stat fails, st stays zeroed, so a missing path reads as
  // mode 0 and fails the comparison.
  auto mode = [](const std::filesystem::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir.path() / "existing"), 0755u);
  EXPECT_EQ(mode(data), 0700u);
  EXPECT_EQ(mode(data / "outbox"), 0700u);
  EXPECT_EQ(mode(data / "outbox" / "screenshots"), 0700u);
}

// Both directions of the outbox_items to sessions reference are enforced. An item for an unknown
// session is refused, and a session that still has an item cannot be deleted.
TEST(Database, ForeignKeysGuardSessionsAndBatches) {
  tlw::test::TempDir dir;
  auto store = test::open_store(dir.path());
  // An item needs its session.
  EXPECT_FALSE(store.enqueue_item(OutboxKind::AppUsage, "user-1", "no-such-session",
                                  json::Value::object(), test::at("2024-05-01T10:00:00Z")));
  const auto session = test::add_session(store);
  ASSERT_TRUE(store.enqueue_item(OutboxKind::AppUsage, "user-1", session, json::Value::object(),
                                 test::at("2024-05-01T10:00:00Z")));
  // with_connection hands the callback the store's own Connection. r only shows that the callback
  // ran and the lock did not fail; the real check is the EXPECT inside.
  auto r = store.with_connection([&](Connection& c) -> StoreResult<void> {
    auto del = c.prepare("DELETE FROM sessions WHERE local_id = ?1");
    del->bind_all(session);
    EXPECT_FALSE(del->run().ok());  // still referenced
    return {};
  });
  EXPECT_TRUE(r.ok());
}

// After migrating the v1 fixture, rows keep their created_seq order and receive the fixed
// created_at, and kv entries survive.
TEST(Database, MigratesVersionOneKeepingRows) {
  tlw::test::TempDir dir;
  test::make_db_from_fixture(dir.path(), "v1.sql");
  auto store = test::open_store(dir.path());
  expect_current_schema(store);
  EXPECT_EQ(rows(store, "SELECT id, created_at FROM outbox_items ORDER BY created_seq"),
            (std::vector<std::vector<std::string>>{{"i-1", "1970-01-01T00:00:00Z"},
                                                   {"i-2", "1970-01-01T00:00:00Z"}}));
  // dflt_value holds the SQL literal with its quotes, which is why the expected text includes the
  // single quotes.
  EXPECT_EQ(scalar(store, "SELECT dflt_value FROM pragma_table_info('outbox_items') "
                          "WHERE name = 'created_at'"),
            "'1970-01-01T00:00:00Z'");
  // A kv value written by the fixture reads back unchanged after the migration.
  EXPECT_EQ(store.get("device.id").value(), "b1d7c3a0-0000-4000-8000-000000000001");
  // Rows of version 1 are older than any purge cutoff.
  EXPECT_EQ(store.purge_dead_letters(test::at("2024-01-01T00:00:00Z")).value(), 1u);
}

// Migrating v2 removes the rows of a retired kind, leaving only i-2, and empties queue_backoff.
// The sessions columns added since version 2 read as NULL, which the fixture helper renders as
// "<null>".
TEST(Database, MigratesVersionTwoDroppingRetiredRowsAndBackoff) {
  tlw::test::TempDir dir;
  test::make_db_from_fixture(dir.path(), "v2.sql");
  auto store = test::open_store(dir.path());
  expect_current_schema(store);
  EXPECT_EQ(rows(store, "SELECT id FROM outbox_items"),
            (std::vector<std::vector<std::string>>{{"i-2"}}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM queue_backoff"), "0");
  EXPECT_EQ(rows(store, "SELECT stop_error, segment_started_at, segment_task_id, device_id, "
                        "source_device FROM sessions"),
            (std::vector<std::vector<std::string>>{
                {"<null>", "<null>", "<null>", "<null>", "<null>"}}));
  EXPECT_EQ(store.get("tracker.last_tick").value(), "2023-06-01T12:00:00+00:00");
}

// user_version 7 is newer than the store's 6. Opening still succeeds, the version stays 7, and the
// unknown trailing sessions column is kept.
TEST(Database, LeavesANewerSchemaAlone) {
  tlw::test::TempDir dir;
  test::make_db_from_fixture(dir.path(), "v7.sql");
  auto store = test::open_store(dir.path());
  EXPECT_EQ(scalar(store, "PRAGMA user_version"), "7");
  // No step ran: the retired kind and the backoff row are still there.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items WHERE type = 'session_stop'"), "1");
  EXPECT_EQ(scalar(store, "SELECT failures FROM queue_backoff WHERE queue = 'sessions'"), "2");
  EXPECT_EQ(columns(store, "sessions").back(), "future_flag");
}

TEST(Database, EachMigrationStepCommitsWhole) {
  tlw::test::TempDir dir;
  {
    // A version-4 file in which the last step can only half succeed: one of
    // its two columns already exists.
    test::make_db_from_fixture(dir.path(), "v2.sql");
    // The file claims version 4 but already has segment_task_id. The next step, which adds
    // segment_started_at and then segment_task_id, therefore fails on its second column after its
    // first has succeeded.
    auto conn = Connection::open((dir.path() / "tallyweave.db").string());
    ASSERT_TRUE(conn->exec("DELETE FROM queue_backoff; DELETE FROM outbox_items WHERE type = "
                           "'session_stop'; ALTER TABLE sessions ADD COLUMN stop_error TEXT; "
                           "ALTER TABLE sessions ADD COLUMN segment_task_id TEXT; "
                           "PRAGMA user_version = 4;"));
  }
  // Opening reports the duplicate-column message as a Sqlite error instead of carrying on.
  auto failed = SqliteStore::open(dir.path());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, StoreError::Kind::Sqlite);
  EXPECT_NE(failed.error().display().find("duplicate column name: segment_task_id"),
            std::string::npos)
      << failed.error().display();
  // A separate connection reads the state on disk. Version 4 together with no segment_started_at
  // column shows that the step's first ALTER was rolled back along with the failed one, so each
  // step runs as one transaction.
  auto conn = Connection::open((dir.path() / "tallyweave.db").string());
  auto stmt = conn->prepare(
      "SELECT (SELECT user_version FROM pragma_user_version), "
      "(SELECT COUNT(*) FROM pragma_table_info('sessions') WHERE name = 'segment_started_at')");
  ASSERT_TRUE(stmt->require_row());
  EXPECT_EQ(stmt->int64(0), 4);  // not 5, and not half-way either
  EXPECT_EQ(stmt->int64(1), 0);
}

TEST(Database, MigrateOfACurrentDatabaseRunsNothing) {
  tlw::test::TempDir dir;
  { auto store = test::open_store(dir.path()); }
  auto conn = Connection::open((dir.path() / "tallyweave.db").string());
  ASSERT_TRUE(conn.ok());
  // Any statement of a step would fail on this read-only connection.
  ASSERT_TRUE(conn->exec("PRAGMA query_only = ON"));
  // migrate and schema_version are free functions on a bare Connection. A current file must return
  // success and still read 6.
  EXPECT_TRUE(migrate(*conn).ok());
  EXPECT_EQ(*schema_version(*conn), 6);
}

// The 4096 bytes of 'x' do not form an SQLite header. The open fails with SQLite's own message,
// the file keeps its exact bytes, and no -wal file appears beside it.
TEST(Database, GarbageFileIsAClearErrorAndStaysUntouched) {
  tlw::test::TempDir dir;
  const std::string garbage(4096, 'x');
  const auto path = dir.write("tallyweave.db", garbage);
  auto store = SqliteStore::open(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(store.error().display(), "sqlite: file is not a database");
  EXPECT_EQ(test::read_text_file(path), garbage);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tallyweave.db-wal"));
}

// A directory at the database path cannot be opened as a file. It stays empty, so nothing was
// created inside it.
TEST(Database, DirectoryInPlaceOfTheFileIsAClearError) {
  tlw::test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "tallyweave.db");
  auto store = SqliteStore::open(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::Sqlite);
  EXPECT_EQ(store.error().display(), "sqlite: unable to open database file");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "tallyweave.db"));
}

// A regular file named outbox blocks creating outbox/screenshots. This is reported as Io, and
// rfind(..., 0) == 0 tests for the "io: " prefix. No database file exists afterwards, so the
// directories are made before the database is.
TEST(Database, UnusableScreenshotDirectoryIsAnIoError) {
  tlw::test::TempDir dir;
  dir.write("outbox", "a file where a directory belongs");
  auto store = SqliteStore::open(dir.path());
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(store.error().display().rfind("io: ", 0), 0u);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "tallyweave.db"));
}

// Another process holds a lock on the database for a moment while the store
// opens: a writer's transaction on a database it is creating, or a
// connection in exclusive locking mode (as one recovering a WAL index after
// a crash holds it). Opening waits for it instead of failing with "database
// is locked".
TEST(Database, OpeningWaitsForALockAnotherProcessHoldsBriefly) {
  struct Case {
    const char* name;
    bool existing_store;  // the store made the file before
    const char* hold;     // what the other process runs and holds
  };
  // In the first case no file exists yet, and the child creates it inside an exclusive
  // transaction. In the second case a store made the file earlier, and the child holds it with
  // exclusive locking mode plus an exclusive transaction.
  const Case cases[] = {
      {"a database another process is creating", false, "BEGIN EXCLUSIVE; CREATE TABLE held(x);"},
      {"a store's database held exclusively", true,
       "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE; SELECT count(*) FROM kv;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlw::test::TempDir dir;
    if (c.existing_store) {
      ASSERT_TRUE(SqliteStore::open(dir.path()).ok());
    }
    const std::string db = (dir.path() / "tallyweave.db").string();
    // The child writes one byte once it holds its lock, so the parent opens the store only when
    // the lock is really held. The child keeps the lock for 300 ms, well under the 5000 ms busy
    // timeout checked above.
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(ready[0]);
      auto conn = Connection::open(db);
      // Exit codes 2 to 4 tell which child step failed. _exit skips atexit handlers and the static
      // destructors the child inherited through fork.
      if (!conn || !conn->exec(c.hold)) ::_exit(2);
      if (::write(ready[1], "r", 1) != 1) ::_exit(3);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (!conn->exec("COMMIT")) ::_exit(4);
      ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // The parent has already closed its write end, so if the child dies before writing, read
    // returns 0 and this assertion fails instead of hanging.
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other process did not take its lock";
    ::close(ready[0]);

    auto store = SqliteStore::open(dir.path());
    EXPECT_TRUE(store.ok()) << store.error().display();
    int status = 0;
    // Reaps the child. Exit 0 means its COMMIT succeeded, so the lock was held and then released
    // normally.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Even after waiting on the lock, the store has switched to WAL and migrated to version 6.
    if (store) {
      EXPECT_EQ(scalar(*store, "PRAGMA journal_mode"), "wal");
      EXPECT_EQ(scalar(*store, "PRAGMA user_version"), "6");
    }
  }
}

// put on an existing key replaces its value, leaving one row. get of a missing key succeeds with
// nullopt, and removing an absent key also succeeds.
TEST(Settings, GetPutRemove) {
  tlw::test::TempDir dir;
  auto store = test::open_store(dir.path());
  EXPECT_EQ(store.get("missing").value(), std::nullopt);
  ASSERT_TRUE(store.put("k", "one"));
  ASSERT_TRUE(store.put("k", "two"));
  EXPECT_EQ(store.get("k").value(), "two");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM kv WHERE key = 'k'"), "1");
  ASSERT_TRUE(store.remove("k"));
  EXPECT_EQ(store.get("k").value(), std::nullopt);
  EXPECT_TRUE(store.remove("k"));
  // Keys and values are data, never SQL.
  const std::string odd = "x'); DROP TABLE kv; --";
  // The quotes and semicolons in odd survive the round trip as data, and the kv table is still
  // there afterwards.
  ASSERT_TRUE(store.put(odd, odd));
  EXPECT_EQ(store.get(odd).value(), odd);
}

// An empty view need not point anywhere; it is still the empty text, not SQL
// NULL (which the value column refuses and which no key lookup ever finds).
TEST(Settings, EmptyViewsAreEmptyTexts) {
  tlw::test::TempDir dir;
  auto store = test::open_store(dir.path());
  // A default string_view has data() == nullptr. The store must still bind it as zero-length text,
  // not as NULL.
  ASSERT_TRUE(store.put("k", std::string_view{}));
  EXPECT_EQ(store.get("k").value(), "");
  // The empty key is an ordinary key, so the second put replaces the first.
  ASSERT_TRUE(store.put(std::string_view{}, "v"));
  ASSERT_TRUE(store.put(std::string_view{}, "w"));
  EXPECT_EQ(store.get("").value(), "w");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM kv WHERE key IS NULL"), "0");
}

// The first store is destroyed at the end of its block before the second one opens the same file.
TEST(Settings, SurviveReopening) {
  tlw::test::TempDir dir;
  {
    auto store = test::open_store(dir.path());
    ASSERT_TRUE(store.put("total:2024-05-01", "3600000"));
  }
  auto store = test::open_store(dir.path());
  EXPECT_EQ(store.get("total:2024-05-01").value(), "3600000");
}

// Copies of SqliteStore share one connection and its lock. When a with_connection callback throws,
// the call returns a lock-poisoned error instead of propagating the exception. From then on every
// operation through any copy, reads included, fails with LockPoisoned.
TEST(Lock, AnAbortedHolderPoisonsEveryLaterOperation) {
  tlw::test::TempDir dir;
  auto store = test::open_store(dir.path());
  auto copy = store;  // shares the connection and its lock
  ASSERT_TRUE(store.put("k", "v"));
  auto aborted = store.with_connection([](Connection& c) -> StoreResult<void> {
    (void)c.exec("BEGIN; INSERT INTO kv(key, value) VALUES('half', 'done');");
    throw std::runtime_error("holder failed");
  });
  ASSERT_FALSE(aborted);
  EXPECT_EQ(aborted.error().display(), "store lock poisoned");
  auto got = copy.get("k");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, StoreError::Kind::LockPoisoned);
  EXPECT_EQ(got.error().display(), "store lock poisoned");
  auto pending = copy.pending_items(OutboxKind::TimeLog, "user-1", 10);
  ASSERT_FALSE(pending);
  // pending_items reports its failure in the outbox error form, whose text() carries the same
  // message.
  EXPECT_EQ(pending.error().text(), "store lock poisoned");
}

// display is the message for people, and cause is the underlying SQLite message (nullopt for kinds
// without one). debug prints a struct-like form, io takes its text from the system message for the
// errno, and to_outbox keeps the display text.
TEST(StoreErrorText, DisplayCauseAndDebug) {
  const auto nf = StoreError::session_not_found("s-1", "u-1");
  EXPECT_EQ(nf.display(), "session s-1 for user u-1 was not found");
  EXPECT_EQ(nf.cause(), std::nullopt);
  EXPECT_EQ(nf.debug(), "SessionNotFound { local_session_id: \"s-1\", user_id: \"u-1\" }");
  // The result code (19) is carried in SqliteError but appears in neither display nor cause.
  const auto sq = StoreError::sqlite(SqliteError{19, "UNIQUE constraint failed: kv.key"});
  EXPECT_EQ(sq.display(), "sqlite: UNIQUE constraint failed: kv.key");
  EXPECT_EQ(sq.cause(), "UNIQUE constraint failed: kv.key");
  EXPECT_EQ(StoreError::json("bad").display(), "json: bad");
  EXPECT_EQ(StoreError::io(ENOENT).display(), "io: No such file or directory");
  EXPECT_EQ(StoreError::lock_poisoned().display(), "store lock poisoned");
  EXPECT_EQ(StoreError::lock_poisoned().cause(), std::nullopt);
  EXPECT_EQ(nf.to_outbox().text(), nf.display());
}

}  // namespace
}  // namespace tlw::store
