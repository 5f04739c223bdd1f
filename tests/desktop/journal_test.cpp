// The journal a run's end leaves in the data directory: names that say
// what the next start needs (read back exactly as written, never longer
// than a file name may be), and what applying it does to a real store.

#include "desktop/journal.hpp"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "net/sync/flusher.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace journal_test {

namespace fs = std::filesystem;
using store::test::at;

constexpr std::string_view kTask = "5e0c8a8e-4c1f-4f45-9a53-2a4c1f7e9b10";

store::JournalSession::Part part(std::string_view from, std::string_view to, bool task) {
  TimeLogItem item{at(from), at(to), "tracker", task,
                   task ? std::optional<std::string>(kTask) : std::nullopt};
  return {store::ItemIds::fresh(), std::move(item)};
}

// A session of a user whose id is not a UUID, with two segments, the first
// cut at midnight, and a start the store never got.
store::JournalSession journal_of(std::string id) {
  store::JournalSession j;
  j.local_id = std::move(id);
  j.ended_at = at("2025-03-08T00:30:00.123+00:00");
  j.open_attempted = true;
  j.start = store::JournalSession::Start{"user:é/1", std::string(kTask),
                                         at("2025-03-07T23:10:00.000000001+00:00"),
                                         SessionRequestIds::create()};
  j.parts = {part("2025-03-07T23:10:00.000000001+00:00", "2025-03-08T00:00:00+00:00", true),
             part("2025-03-08T00:00:00+00:00", "2025-03-08T00:12:07.5+00:00", true),
             part("2025-03-08T00:12:07.5+00:00", "2025-03-08T00:30:00.123456789+00:00", false)};
  return j;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(Journal, WhatIsWrittenReadsBackExactlyAndNoNameIsTooLong) {
  test::TempDir dir;
  store::JournalSession j = journal_of(uuid::v4());
  ASSERT_TRUE(journal::write(dir.path(), j));
  // The request that carried the last two parts; the service's id is any text.
  const store::JournalSession::Batch batch{uuid::v4(), std::string(60, 'S') + "/\x01\xff", {1, 2}};
  ASSERT_TRUE(journal::write_batch(dir.path(), j.local_id, batch));
  for (const auto& name : names_in(dir.path())) EXPECT_LE(name.size(), 255u) << name;

  const auto read = journal::read(dir.path());
  ASSERT_EQ(read.size(), 1u);
  const journal::Entry& e = read.at(j.local_id);
  EXPECT_TRUE(e.complete);
  EXPECT_EQ(e.files.size(), 2u + 3u + 1u + 1u);
  // The end is kept to the millisecond, which is all a request carries.
  j.ended_at = at("2025-03-08T00:30:00.123+00:00");
  j.batches = {batch};
  EXPECT_EQ(e.session, j);
}

TEST(Journal, NamesThatAreNotANotesOfOursAreLeftAlone) {
  test::TempDir dir;
  const std::string id = uuid::v4();
  const std::vector<std::string> others = {
      "tallyweave.db",
      "tallyweave.reserve",
      "tallyweave.closed.not-a-session.1741392000000",
      "tallyweave.closed." + id + ".12x",
      "tallyweave.closed." + id + ".1741392000000.b",
      "tallyweave.part." + id + ".0.short",
      "tallyweave.batch." + id + ".not-a-uuid.0-1.53",
      "tallyweave.started." + id + ".1_2.-.zz",
  };
  for (const auto& name : others) std::ofstream(dir.path() / name).put('x');
  EXPECT_TRUE(journal::read(dir.path()).empty());
  auto db = store::SqliteStore::open(dir.path() / "data").value();
  EXPECT_TRUE(journal::apply(db, dir.path()));
  for (const auto& name : others) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
}

// A directory that takes a few names, not all: nothing of the journal
// stays, and nothing of the session may be sent.
TEST(Journal, ANoteTheDirectoryRefusesTakesTheWholeJournalBack) {
  test::TempDir work;
  test::SmallDisk disk(work.path() / "disk", "1m", "nr_inodes=4");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  test::LogCapture log;
  EXPECT_FALSE(journal::write(disk.path(), journal_of(uuid::v4())));
  EXPECT_TRUE(names_in(disk.path()).empty());
  EXPECT_EQ(log.find("[Recovery] event=close_note_failed").size(), 1u);
}

class JournalStore : public ::testing::Test {
 protected:
  JournalStore() : db(store::SqliteStore::open(dir.path()).value()) {}

  // The store's own view of the session's time-log rows.
  std::vector<std::vector<std::string>> time_logs(const std::string& session) {
    return store::test::rows(db,
                             "SELECT id, request_id, status, payload FROM outbox_items WHERE "
                             "type = 'time_log' AND local_session_id = '" +
                                 session + "' ORDER BY created_seq");
  }

  test::TempDir dir;
  store::SqliteStore db;
};

// The session's row was stored, open, with its first segment's time log;
// the rest lived in memory and one batch of it went out.
TEST_F(JournalStore, AnOpenRowGetsItsEndTheTimeLogsAfterItsStoredSegmentAndTheNotedBatch) {
  store::test::SessionSeed seed;
  seed.started_at = "2025-03-07T23:10:00.000000001+00:00";
  seed.server_id = "srv-1";
  const std::string id = store::test::add_session(db, seed);
  store::test::exec(db,
                    "UPDATE sessions SET segment_started_at = '2025-03-08T00:00:00+00:00' "
                    "WHERE local_id = '" +
                        id + "'");
  store::JournalSession j = journal_of(id);
  j.start.reset();
  j.batches = {{uuid::v4(), "srv-1", {1, 2}}};

  auto applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  EXPECT_TRUE(applied->ended);
  EXPECT_EQ(applied->parts, 2u) << "the first segment's time log was stored with it";
  EXPECT_EQ(applied->batches, 1u);
  EXPECT_EQ(store::test::scalar(db, "SELECT ended_at FROM sessions WHERE local_id = '" + id + "'"),
            "2025-03-08T00:30:00.123+00:00");
  EXPECT_EQ(store::test::scalar(db, "SELECT open_attempted FROM sessions"), "1");
  const auto rows = time_logs(id);
  ASSERT_EQ(rows.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(rows[i][0], j.parts[i + 1].ids.id);
    EXPECT_EQ(rows[i][1], j.parts[i + 1].ids.request_id);
    EXPECT_EQ(rows[i][2], "inflight");
  }
  // The batch is the very request that went out: its id, its bytes.
  std::vector<PendingItem> items(2);
  items[0].payload = to_json(j.parts[1].item);
  items[1].payload = to_json(j.parts[2].item);
  EXPECT_EQ(store::test::scalar(db, "SELECT request_id || ' ' || body FROM batches"),
            j.batches[0].request_id + " " + flusher::batch_body({&items[0], &items[1]}, "srv-1"));

  // Applied again (a crash before the notes went): nothing changes.
  applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(applied->ended);
  EXPECT_EQ(applied->parts + applied->batches, 0u);
  EXPECT_EQ(time_logs(id).size(), 2u);
}

TEST_F(JournalStore, ASessionTheStoreNeverHadIsMadeFromItsStartOrLeftAlone) {
  store::JournalSession j = journal_of(uuid::v4());
  const auto applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok());
  EXPECT_TRUE(applied->known && applied->ended);
  EXPECT_EQ(applied->parts, 3u);
  const auto row = db.session_row(j.local_id).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->user_id, "user:é/1");
  EXPECT_EQ(row->task_id, std::string(kTask));
  EXPECT_EQ(row->open_req_id, j.start->request_ids.open);
  EXPECT_EQ(row->stop_req_id, j.start->request_ids.stop);
  EXPECT_TRUE(row->open_attempted);

  store::JournalSession unknown = journal_of(uuid::v4());
  unknown.start.reset();
  const auto skipped = db.apply_journal(unknown);
  ASSERT_TRUE(skipped.ok());
  EXPECT_FALSE(skipped->known);
  EXPECT_FALSE(db.session_row(unknown.local_id).value().has_value());
}

// The records were written later in the same run (the disk had room again):
// the row has ended, its time logs wait. Only the requests are pinned, and
// only one whose items all still wait.
TEST_F(JournalStore, AnEndedRowKeepsItsRowsAndOnlyItsWaitingRequestsArePinned) {
  store::JournalSession j = journal_of(uuid::v4());
  ASSERT_TRUE(db.apply_journal([&] {
                  auto first = j;
                  first.batches.clear();
                  return first;
                }())
                  .ok());
  // One of the three went out since, on its own.
  ASSERT_TRUE(db.complete_item(j.parts[0].ids.id).ok());
  j.batches = {{uuid::v4(), "srv-1", {0, 1}}, {uuid::v4(), "srv-1", {2}}};
  const auto applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(applied->ended);
  EXPECT_EQ(applied->parts, 0u);
  EXPECT_EQ(applied->batches, 1u);
  EXPECT_EQ(store::test::scalar(db, "SELECT request_id FROM batches"), j.batches[1].request_id);
}

// Notes of the first form, left by earlier versions: an end and nothing
// else. And notes without an end: nothing was sent after them.
TEST_F(JournalStore, NotesOfEarlierVersionsAndNotesWithoutAnEnd) {
  const std::string ended = store::test::add_session(db);
  const std::string open = store::test::add_session(db);
  std::ofstream(dir.path() / ("tallyweave.closed." + ended + ".1741392000250"));
  store::JournalSession stray = journal_of(open);
  stray.start.reset();
  ASSERT_TRUE(journal::write(dir.path(), stray));
  for (const auto& name : names_in(dir.path())) {
    if (name.starts_with("tallyweave.closed." + open)) fs::remove(dir.path() / name);
  }

  test::LogCapture log;
  EXPECT_TRUE(journal::apply(db, dir.path()));
  EXPECT_EQ(
      store::test::scalar(db, "SELECT ended_at FROM sessions WHERE local_id = '" + ended + "'"),
      "2025-03-08T00:00:00.250+00:00");
  EXPECT_EQ(store::test::scalar(
                db, "SELECT ended_at IS NULL FROM sessions WHERE local_id = '" + open + "'"),
            "1");
  EXPECT_EQ(store::test::scalar(db, "SELECT count(*) FROM outbox_items"), "0");
  EXPECT_TRUE(journal::read(dir.path()).empty());
  EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(), 1u);
}

}  // namespace journal_test
}  // namespace tlw
