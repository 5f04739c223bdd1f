/*
 * Exercises the outbox side of SqliteStore: the rows written by enqueue_item and
 * enqueue_screenshot, the created_seq ordering number, screenshot files under outbox/screenshots,
 * the sweep that runs while opening, purge_dead_letters, and queue_counts. The OutboxItems fixture
 * adds one session for user-1 before each test. Checks read the tables back with raw SQL through
 * rows and scalar, and test::exec sets up states the API cannot reach directly, such as inflight
 * rows, old dates or foreign paths. Reopening with test::open_store is how tests trigger the
 * sweep. Expected values follow the helper's rendering of NULL as "<null>".
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>

#include "store/sqlite_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store {
namespace {

using test::at;
using test::rows;
using test::scalar;
using test::Rows;

// Base members are built before derived ones, so the StoreTest store already exists when session
// is initialised by add_session.
class OutboxItems : public test::StoreTest {
 protected:
  std::string session = test::add_session(store);

  // Enqueues for user-1 and the fixture's session at a default time. The ASSERT returns only from
  // this helper, so the calling test keeps running after a failure.
  void enqueue(OutboxKind kind, json::Value payload, std::string_view when = "2024-05-01T10:00:00Z") {
    ASSERT_TRUE(store.enqueue_item(kind, "user-1", session, payload, at(when)));
  }
  std::filesystem::path shots() const { return dir.path() / "outbox" / "screenshots"; }
};

// Checks the stored forms of a row. The kind is snake_case text, and the payload is compact JSON
// with sorted keys and UTF-8 kept as is. There is no attachment, the status is pending, attempts
// is 0 and the first created_seq is 1. created_at has milliseconds and a +00:00 offset, and id and
// request_id are two different 36-character strings.
TEST_F(OutboxItems, RowHasTheStoredFormsOfTheConventions) {
  json::Value payload = {{"window_title", "naïve"}, {"app_name", "x"}, {"duration_secs", 5}};
  enqueue(OutboxKind::AppUsage, payload, "2024-05-01T10:00:00.25Z");
  const auto r = rows(store,
                      "SELECT type, local_session_id, user_id, payload, attachment_path, status, "
                      "batch_id, attempts, last_error, created_seq, created_at, "
                      "length(id), length(request_id), id != request_id FROM outbox_items");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0], (std::vector<std::string>{
                      "app_usage", session, "user-1",
                      R"({"app_name":"x","duration_secs":5,"window_title":"naïve"})", "<null>",
                      "pending", "<null>", "0", "<null>", "1", "2024-05-01T10:00:00.250+00:00",
                      "36", "36", "1"}));
}

// created_seq is one counter across users and sessions, computed as one more than the stored
// maximum. Completing items 2 and 3 removes them, so the maximum becomes 1 and the next item gets
// 2. Once every row is gone, numbering starts at 1 again.
TEST_F(OutboxItems, SequenceIsGlobalAndRestartsWhenTheTableEmpties) {
  const auto other = test::add_session(store, "user-2");
  enqueue(OutboxKind::ActivityLog, json::Value::object());
  ASSERT_TRUE(store.enqueue_item(OutboxKind::AppUsage, "user-2", other, json::Value::object(),
                                 at("2024-05-01T10:00:00Z")));
  enqueue(OutboxKind::IdleEvent, json::Value::object());
  EXPECT_EQ(rows(store, "SELECT type, created_seq FROM outbox_items ORDER BY created_seq"),
            (Rows{{"activity_log", "1"}, {"app_usage", "2"}, {"idle_event", "3"}}));
  // Deleting the newest rows hands their numbers out again.
  for (const auto& id : test::item_ids(store, "created_seq >= 2")) {
    ASSERT_TRUE(store.complete_item(id));
  }
  enqueue(OutboxKind::IdleEvent, json::Value::object());
  EXPECT_EQ(scalar(store, "SELECT MAX(created_seq) FROM outbox_items"), "2");
  // The condition "1" is always true, so item_ids returns every row.
  for (const auto& id : test::item_ids(store, "1")) ASSERT_TRUE(store.complete_item(id));
  enqueue(OutboxKind::IdleEvent, json::Value::object());
  EXPECT_EQ(scalar(store, "SELECT created_seq FROM outbox_items"), "1");
}

// The number comes from the maximum on disk, not from a count kept in memory. A row changed to 41
// by raw SQL therefore makes the next item 42.
TEST_F(OutboxItems, SequenceFollowsRowsWrittenBehindTheStoresBack) {
  enqueue(OutboxKind::ActivityLog, json::Value::object());
  test::exec(store, "UPDATE outbox_items SET created_seq = 41");
  enqueue(OutboxKind::ActivityLog, json::Value::object());
  EXPECT_EQ(scalar(store, "SELECT MAX(created_seq) FROM outbox_items"), "42");
}

// Four threads each use their own copy of the store, enqueue 150 items and read pending items
// every tenth step. 600 rows with 600 distinct created_seq values and a maximum of 600 mean no two
// inserts read the same maximum.
TEST_F(OutboxItems, ConcurrentWritersAndReadersShareTheConnection) {
  constexpr int kThreads = 4;
  constexpr int kEach = 150;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      SqliteStore mine = store;  // a copy shares the one connection
      for (int i = 0; i < kEach; ++i) {
        if (!mine.enqueue_item(OutboxKind::ActivityLog, "user-1", session, json::Value{{"t", t}},
                               at("2024-05-01T10:00:00Z"))) {
          ++failures;
        }
        // A failed read counts as a failure just like a failed insert.
        if (i % 10 == 0 && !mine.pending_items(OutboxKind::ActivityLog, "user-1", 50)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), std::to_string(kThreads * kEach));
  EXPECT_EQ(scalar(store, "SELECT COUNT(DISTINCT created_seq) FROM outbox_items"),
            std::to_string(kThreads * kEach));
  EXPECT_EQ(scalar(store, "SELECT MAX(created_seq) FROM outbox_items"),
            std::to_string(kThreads * kEach));
}

TEST_F(OutboxItems, ScreenshotIsAPrivateFileNamedByItsRow) {
  // The explicit length keeps the embedded zero byte, so the file must be written and compared as
  // exact binary content.
  const std::string jpeg("\xff\xd8\xff\xe0 jpeg bytes \0 with a zero", 30);
  ASSERT_TRUE(store.enqueue_screenshot("user-1", session, at("2024-05-01T09:30:00.25Z"), jpeg));
  const auto r = rows(store, "SELECT id, type, payload, attachment_path, created_at, status FROM "
                             "outbox_items");
  ASSERT_EQ(r.size(), 1u);
  // The file is named <row id>.jpg, and the row stores that absolute path.
  const auto file = shots() / (r[0][0] + ".jpg");
  EXPECT_EQ(r[0][1], "screenshot");
  // captured_at is UTC with a Z and three fraction digits. created_at uses the +00:00 form of the
  // same instant.
  EXPECT_EQ(r[0][2], R"({"captured_at":"2024-05-01T09:30:00.250Z"})");
  EXPECT_EQ(r[0][3], file.string());
  EXPECT_EQ(r[0][4], "2024-05-01T09:30:00.250+00:00");
  EXPECT_EQ(r[0][5], "pending");
  EXPECT_EQ(test::read_text_file(file), jpeg);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // Screenshot files are owner read and write only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Whole seconds still get three digits in the payload.
  ASSERT_TRUE(store.enqueue_screenshot("user-1", session, at("2024-05-01T09:31:00Z"), jpeg));
  EXPECT_EQ(scalar(store, "SELECT payload FROM outbox_items WHERE created_seq = 2"),
            R"({"captured_at":"2024-05-01T09:31:00.000Z"})");
  // Exactly two entries after two screenshots: nothing temporary is left beside the files.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(shots()), {}), 2);
}

// A screenshot for an unknown session fails on the row insert with a Sqlite error. The screenshot
// directory is still empty afterwards, and no row exists.
TEST_F(OutboxItems, FailedScreenshotInsertLeavesNoFile) {
  auto r = store.enqueue_screenshot("user-1", "no-such-session", at("2024-05-01T09:30:00Z"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Sqlite);
  EXPECT_TRUE(std::filesystem::is_empty(shots()));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "0");
}

// With the directory removed, the file cannot be written. That is an Io error, and no row is
// inserted, so no row points at an unwritten file.
TEST_F(OutboxItems, ScreenshotThatCannotBeWrittenIsAnIoError) {
  std::filesystem::remove_all(shots());
  auto r = store.enqueue_screenshot("user-1", session, at("2024-05-01T09:30:00Z"), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, StoreError::Kind::Io);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "0");
}

// The sweep at open reconciles rows and files. Pending or inflight rows whose file is gone become
// dead with "attachment missing" and lose their batch, while dead rows keep their own reason.
// Every file that is not the .jpg of an existing row is deleted, including .tmp leftovers, stray
// names and orphaned .jpg files; subdirectories stay.
TEST_F(OutboxItems, SweepReconcilesFilesAndRows) {
  const auto t = at("2024-05-01T09:30:00Z");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store.enqueue_screenshot("user-1", session, t, "jpeg"));
  const auto ids = test::item_ids(store, "1");
  // ids[0]: pending, file present -> kept
  // ids[1]: pending, file gone -> dead, "attachment missing"
  // ids[2]: in flight on a batch, file gone -> dead, no batch
  // ids[3]: dead with its own reason, file gone -> unchanged
  test::exec(store, "INSERT INTO batches(id, type, request_id, server_session_id, body) "
                    "VALUES('b-1', 'screenshot', 'rq', 'srv', '{}')");
  test::exec(store, "UPDATE outbox_items SET status = 'inflight', batch_id = 'b-1' WHERE id = '" +
                        ids[2] + "'");
  test::exec(store, "UPDATE outbox_items SET status = 'dead', last_error = 'http 413' WHERE id = '" +
                        ids[3] + "'");
  // Only ids[0] keeps its file.
  for (int i = 1; i < 4; ++i) std::filesystem::remove(shots() / (ids[i] + ".jpg"));
  dir.write("outbox/screenshots/" + uuid::v4() + ".tmp", "half written");
  dir.write("outbox/screenshots/stray.txt", "stray");
  dir.write("outbox/screenshots/" + uuid::v4() + ".jpg", "row was purged");
  std::filesystem::create_directories(shots() / "subdir");

  store = test::open_store(dir.path());  // the sweep runs while opening
  EXPECT_EQ(rows(store, "SELECT id, status, batch_id, last_error FROM outbox_items "
                        "ORDER BY created_seq"),
            (Rows{{ids[0], "pending", "<null>", "<null>"},
                  {ids[1], "dead", "<null>", "attachment missing"},
                  {ids[2], "dead", "<null>", "attachment missing"},
                  {ids[3], "dead", "<null>", "http 413"}}));
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(shots())) {
    left.push_back(e.path().filename().string());
  }
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{ids[0] + ".jpg", "subdir"}));
}

// Rows store absolute paths. After the data directory moves, the sweep finds the file by row id
// under the new screenshot directory and rewrites attachment_path, instead of marking the row
// dead.
TEST_F(OutboxItems, SweepFollowsAMovedDataDirectory) {
  ASSERT_TRUE(store.enqueue_screenshot("user-1", session, at("2024-05-01T09:30:00Z"), "jpeg"));
  const auto id = test::item_ids(store, "1").at(0);
  // The agent's data directory was moved: the rows still name the old place.
  tlw::test::TempDir moved;
  const auto old_path = scalar(store, "SELECT attachment_path FROM outbox_items");
  store = SqliteStore(test::open_store(moved.path()));  // release the old handle first
  // rename onto a non-empty directory fails, so the directory the throwaway store just created
  // there is removed first.
  std::filesystem::remove_all(moved.path());
  std::filesystem::rename(dir.path(), moved.path());
  std::filesystem::create_directories(dir.path());  // TempDir removes it later

  store = test::open_store(moved.path());
  const auto now_path = (moved.path() / "outbox" / "screenshots" / (id + ".jpg")).string();
  EXPECT_EQ(rows(store, "SELECT attachment_path, status FROM outbox_items"),
            (Rows{{now_path, "pending"}}));
  EXPECT_NE(old_path, now_path);
  EXPECT_EQ(test::read_text_file(now_path), "jpeg");
}

// A stored path outside the screenshot directory never leads to deleting that file, whether
// through complete_item, the sweep or the purge.
TEST_F(OutboxItems, StoredPathsOutsideTheScreenshotDirectoryAreNeverTouched) {
  tlw::test::TempDir elsewhere;
  const auto victim = elsewhere.write("precious.jpg", "not ours");
  ASSERT_TRUE(store.enqueue_screenshot("user-1", session, at("2024-05-01T09:30:00Z"), "jpeg"));
  const auto id = test::item_ids(store, "1").at(0);
  std::filesystem::remove(shots() / (id + ".jpg"));
  test::exec(store, "UPDATE outbox_items SET attachment_path = '" + victim.string() + "'");
  // Sending the item deletes its file only when the file is one of ours.
  ASSERT_TRUE(store.complete_item(id));
  EXPECT_TRUE(std::filesystem::exists(victim));
  // Neither the sweep nor the purge follow such a path.
  ASSERT_TRUE(store.enqueue_screenshot("user-1", session, at("2000-01-01T00:00:00Z"), "jpeg"));
  std::filesystem::remove(shots() / (test::item_ids(store, "1").at(0) + ".jpg"));
  test::exec(store, "UPDATE outbox_items SET attachment_path = '" + victim.string() + "'");
  store = test::open_store(dir.path());
  EXPECT_EQ(rows(store, "SELECT status, last_error FROM outbox_items"),
            (Rows{{"dead", "attachment missing"}}));
  EXPECT_EQ(store.purge_dead_letters(at("2024-05-01T00:00:00Z")).value(), 1u);
  EXPECT_EQ(test::read_text_file(victim), "not ours");
}

TEST_F(OutboxItems, PurgeRemovesOldDeadRowsWithTheirFilesOnly) {
  const auto now = at("2024-06-01T12:00:00Z");
  const auto rejected = test::add_session(store, test::SessionSeed{.dead_reason = "gone"});
  struct Case {
    std::string name;
    std::string created_at;
    std::string status;
    std::string session;
  };
  const std::vector<Case> cases = {
      {"dead-31-days", "2024-05-01T12:00:00+00:00", "dead", session},
      {"dead-29-days", "2024-05-03T12:00:00+00:00", "dead", session},
      {"pending-a-year", "2023-06-01T12:00:00+00:00", "pending", session},
      {"inflight-a-year", "2023-06-01T12:00:00+00:00", "inflight", session},
      {"rejected-old", "2024-04-01T12:00:00+00:00", "dead", rejected},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store.enqueue_screenshot("user-1", c.session, now, c.name));
    // The WHERE matches only the row just inserted, since earlier rows already carry case names.
    // It renames that row and sets its date and status.
    test::exec(store, "UPDATE outbox_items SET id = '" + c.name + "', created_at = '" +
                          c.created_at + "', status = '" + c.status +
                          "' WHERE id NOT IN ('dead-31-days', 'dead-29-days', 'pending-a-year', "
                          "'inflight-a-year', 'rejected-old')");
  }
  // Files are named by the original ids; remember which content is whose.
  std::map<std::string, std::filesystem::path> files;
  // Each file's content is its case name, so this maps case names to the files written under the
  // original ids.
  for (const auto& e : std::filesystem::directory_iterator(shots())) {
    files[test::read_text_file(e.path())] = e.path();
  }
  // Every path is cleared first, then each row is pointed back at its own file by name.
  test::exec(store, "UPDATE outbox_items SET attachment_path = NULL");
  for (const auto& [name, path] : files) {
    test::exec(store, "UPDATE outbox_items SET attachment_path = '" + path.string() +
                          "' WHERE id = '" + name + "'");
  }

  // With now at 2024-06-01, dead-31-days falls past the cutoff and dead-29-days does not, so the
  // cutoff lies between 29 and 31 days. rejected-old is also removed, while pending and inflight
  // rows stay however old they are. Removed rows take their files with them.
  EXPECT_EQ(store.purge_dead_letters(now).value(), 2u);
  EXPECT_EQ(rows(store, "SELECT id FROM outbox_items ORDER BY id"),
            (Rows{{"dead-29-days"}, {"inflight-a-year"}, {"pending-a-year"}}));
  EXPECT_FALSE(std::filesystem::exists(files["dead-31-days"]));
  EXPECT_FALSE(std::filesystem::exists(files["rejected-old"]));
  EXPECT_TRUE(std::filesystem::exists(files["dead-29-days"]));
  EXPECT_TRUE(std::filesystem::exists(files["pending-a-year"]));
  // The rejected session lost its last row and went with it.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions WHERE local_id = '" + rejected + "'"), "0");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions WHERE local_id = '" + session + "'"), "1");
}

TEST_F(OutboxItems, PurgeRetiresWhatARejectedSessionLeftBehind) {
  // Rows written for a session after the server rejected it, and a batch the
  // rejection emptied.
  enqueue(OutboxKind::ActivityLog, json::Value::object());
  const auto item = test::item_ids(store, "1").at(0);
  // The batch takes the first item, so kill_session has both a batched item and a batch to deal
  // with.
  auto batch = store.create_batch(OutboxKind::ActivityLog, "srv", "rq", "{}", {item});
  ASSERT_TRUE(batch);
  ASSERT_TRUE(store.kill_session(session, "task deleted"));
  enqueue(OutboxKind::ActivityLog, json::Value::object());
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items WHERE status = 'pending'"), "1");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "1");

  // A cutoff that keeps every row returns 0 purged, yet the purge still marks the late pending row
  // dead with the session's reason and deletes the batch that no longer has items.
  EXPECT_EQ(store.purge_dead_letters(at("2024-05-02T00:00:00Z")).value(), 0u);
  EXPECT_EQ(rows(store, "SELECT DISTINCT status, last_error FROM outbox_items"),
            (Rows{{"dead", "session rejected: task deleted"}}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
  // A month later everything of the session is gone.
  EXPECT_EQ(store.purge_dead_letters(at("2024-06-15T00:00:00Z")).value(), 2u);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions"), "0");
}

// The fixture's session has no server id and counts as a waiting create. The two added sessions
// each have a server id and a refused stop.
TEST_F(OutboxItems, QueueCountsPerUser) {
  const auto other = test::add_session(store, "user-2");
  for (int i = 0; i < 4; ++i) enqueue(OutboxKind::ActivityLog, json::Value::object());
  ASSERT_TRUE(store.enqueue_item(OutboxKind::AppUsage, "user-2", other, json::Value::object(),
                                 at("2024-05-01T10:00:00Z")));
  const auto ids = test::item_ids(store, "user_id = 'user-1'");
  ASSERT_TRUE(store.create_batch(OutboxKind::ActivityLog, "srv", "rq", "{}", {ids[0]}));
  ASSERT_TRUE(store.dead_letter_item(ids[1], "http 422"));
  const std::string ended = "2024-05-01T11:00:00+00:00";
  test::add_session(
      store, test::SessionSeed{.ended_at = ended, .server_id = "srv-1", .stop_error = "http 409"});
  test::add_session(
      store,
      test::SessionSeed{
          .user_id = "user-2", .ended_at = ended, .server_id = "srv-2", .stop_error = "http 409"});
  // Three rows and the open session the service does not know; one row and
  // the other user's.
  EXPECT_EQ(store.queue_counts("user-1").value(), (SqliteStore::QueueCounts{4, 2}));
  // The second field counts dead rows plus sessions whose stop was refused. user-1 has ids[1] and
  // its srv-1 session; user-2 has only its srv-2 session. ids[0] is inflight yet still counts
  // among user-1's 4.
  EXPECT_EQ(store.queue_counts("user-2").value(), (SqliteStore::QueueCounts{2, 1}));
  // An unknown user gives zeros, not an error.
  EXPECT_EQ(store.queue_counts("nobody").value(), (SqliteStore::QueueCounts{0, 0}));
}

// A session waits to upload as the calls the flusher will make for it: one
// that creates it (with its end, when it has one), one for the end of a
// session the service knows, both when an earlier create may have reached
// the service. A stop that waits in memory counts as it will once stored.
TEST_F(OutboxItems, QueueCountsTheCallsThatGiveTheServiceItsSessions) {
  // create_attempted calls mark_open_attempted. stop_waiting passes the session's id in the
  // in-memory list, and calls is the expected pending count. For example, "open, created, its stop
  // in memory" expects 1: the server id means no create is needed, and only the stop remains.
  struct Case {
    const char* name;
    test::SessionSeed seed;
    bool create_attempted = false;
    bool stop_waiting = false;
    int64_t calls = 0;
  };
  const std::string ended = "2024-05-01T11:00:00+00:00";
  const std::vector<Case> cases = {
      {"open, not sent", {}, false, false, 1},
      {"ended, not sent", {.ended_at = ended}, false, false, 1},
      {"ended, its create unanswered", {.ended_at = ended}, true, false, 2},
      {"open, created", {.server_id = "srv"}, false, false, 0},
      {"ended, created", {.ended_at = ended, .server_id = "srv"}, false, false, 1},
      {"ended, its end sent",
       {.ended_at = ended, .server_id = "srv", .stop_synced = 1},
       false,
       false,
       0},
      {"ended, its end refused",
       {.ended_at = ended, .server_id = "srv", .stop_error = "http 409"},
       false,
       false,
       0},
      {"refused", {.dead_reason = "http 422"}, false, false, 0},
      {"open, not sent, its stop in memory", {}, false, true, 1},
      {"open, its create unanswered, its stop in memory", {}, true, true, 2},
      {"open, created, its stop in memory", {.server_id = "srv"}, false, true, 1},
      {"ended, created, a second stop in memory",
       {.ended_at = ended, .server_id = "srv"},
       false,
       true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::SessionSeed seed = c.seed;
    // Every case uses user-3, so user-1's fixture session stays the single call counted at the
    // second check. Deleting the case's session at the end keeps counts from adding up across
    // cases.
    seed.user_id = "user-3";
    const std::string id = test::add_session(store, seed);
    if (c.create_attempted) {
      ASSERT_TRUE(store.mark_open_attempted(id));
    }
    const std::vector<std::string> waiting =
        c.stop_waiting ? std::vector<std::string>{id, "not-stored"} : std::vector<std::string>{};
    EXPECT_EQ(store.queue_counts("user-3", waiting).value().pending, c.calls);
    EXPECT_EQ(store.queue_counts("user-1", waiting).value().pending, 1) << "another user's";
    test::exec(store, "DELETE FROM sessions WHERE user_id = 'user-3'");
  }
}

}  // namespace
}  // namespace tlw::store
