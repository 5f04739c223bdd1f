#pragma once

// Shared helpers of the store tests: a store in a fresh directory, direct
// SQL for arranging rows and reading them back, and fixture databases.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store::test {

// An RFC 3339 text as a time; a text that does not parse fails the case.
inline UtcTime at(std::string_view rfc3339) {
  auto t = time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(UtcTime{});
}

using Rows = std::vector<std::vector<std::string>>;

// Runs a query on the store's own connection and answers every row as
// texts (NULL as "<null>").
inline Rows rows(SqliteStore& store, const std::string& sql) {
  Rows out;
  auto r = store.with_connection([&](Connection& c) -> StoreResult<void> {
    auto stmt = c.prepare(sql);
    if (!stmt) return err(StoreError::sqlite(stmt.error()));
    for (;;) {
      auto step = stmt->step();
      if (!step) return err(StoreError::sqlite(step.error()));
      if (!*step) break;
      std::vector<std::string> row;
      for (int i = 0; i < stmt->column_count(); ++i) {
        row.push_back(stmt->is_null(i) ? "<null>" : stmt->text(i));
      }
      out.push_back(std::move(row));
    }
    return {};
  });
  EXPECT_TRUE(r.ok()) << sql << ": " << (r ? "" : r.error().display());
  return out;
}

inline std::string scalar(SqliteStore& store, const std::string& sql) {
  auto r = rows(store, sql);
  return r.empty() || r[0].empty() ? "<none>" : r[0][0];
}

inline void exec(SqliteStore& store, const std::string& sql) {
  auto r = store.with_connection([&](Connection& c) -> StoreResult<void> {
    if (auto e = c.exec(sql); !e) return err(StoreError::sqlite(e.error()));
    return {};
  });
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().display();
}

struct SessionSeed {
  std::string local_id = uuid::v4();
  std::string user_id = "user-1";
  std::optional<std::string> task_id = std::nullopt;
  std::string started_at = "2024-05-01T09:00:00+00:00";
  std::optional<std::string> ended_at = std::nullopt;
  std::optional<std::string> server_id = std::nullopt;
  int64_t stop_synced = 0;
  std::optional<std::string> dead_reason = std::nullopt;
  std::optional<std::string> stop_error = std::nullopt;
};

// Inserts a session row as the tracker would have recorded it.
inline std::string add_session(SqliteStore& store, const SessionSeed& s) {
  auto r = store.with_connection([&](Connection& c) -> StoreResult<void> {
    auto stmt = c.prepare(
        "INSERT INTO sessions(local_id, user_id, task_id, started_at, ended_at, server_id, "
        "open_req_id, backfill_req_id, stop_req_id, stop_synced, dead_reason, stop_error) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)");
    if (!stmt) return err(StoreError::sqlite(stmt.error()));
    stmt->bind_all(s.local_id, s.user_id, s.task_id, s.started_at, s.ended_at, s.server_id,
                   uuid::v4(), uuid::v4(), uuid::v4(), s.stop_synced, s.dead_reason,
                   s.stop_error);
    if (auto e = stmt->run(); !e) return err(StoreError::sqlite(e.error()));
    return {};
  });
  EXPECT_TRUE(r.ok()) << (r ? "" : r.error().display());
  return s.local_id;
}

inline std::string add_session(SqliteStore& store, std::string user = "user-1") {
  SessionSeed s;
  s.user_id = std::move(user);
  return add_session(store, s);
}

// Ids of a session's items of one status, in creation order.
inline std::vector<std::string> item_ids(SqliteStore& store, const std::string& where) {
  std::vector<std::string> ids;
  for (auto& r : rows(store, "SELECT id FROM outbox_items WHERE " + where + " ORDER BY created_seq")) {
    ids.push_back(r[0]);
  }
  return ids;
}

inline std::string read_text_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::filesystem::path fixture_path(std::string_view name) {
  return std::filesystem::path(TLW_SOURCE_DIR) / "tests" / "store" / "fixtures" / name;
}

// Builds "tallyweave.db" in `dir` from a fixture's SQL, as an older (or
// newer) agent left it.
inline void make_db_from_fixture(const std::filesystem::path& dir, std::string_view fixture) {
  auto conn = Connection::open((dir / "tallyweave.db").string());
  ASSERT_TRUE(conn.ok());
  auto r = conn->exec(read_text_file(fixture_path(fixture)));
  ASSERT_TRUE(r.ok()) << r.error().message;
}

inline SqliteStore open_store(const std::filesystem::path& dir) {
  auto s = SqliteStore::open(dir);
  if (!s) ADD_FAILURE() << s.error().display();
  return std::move(s).value();
}

// A test with a store freshly opened in a directory of its own.
class StoreTest : public ::testing::Test {
 protected:
  tlw::test::TempDir dir;
  SqliteStore store = open_store(dir.path());
};

}  // namespace tlw::store::test
