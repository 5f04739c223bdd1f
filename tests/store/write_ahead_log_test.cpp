// The database's write-ahead log on real disks: a fold gives its blocks
// back, on a small disk it stays a small share of the room, and a fold that
// failed for want of room goes through once the disk has room again.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "store/error.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store {
namespace {

namespace fs = std::filesystem;
using test::scalar;

const UtcTime kNow{1'714'557'600, 0};

uintmax_t log_size(SqliteStore& store) {
  std::error_code ec;
  const auto size = fs::file_size(store.database_path().string() + "-wal", ec);
  return ec ? 0 : size;
}

uint64_t free_room(const fs::path& dir) {
  struct statvfs st {};
  EXPECT_EQ(::statvfs(dir.c_str(), &st), 0);
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// Activity rows, one transaction each, as tracking writes them.
void write_rows(SqliteStore& store, const std::string& session, int count) {
  const json::Value payload{{"activity_score", 57},
                            {"bucket_end", "2024-05-01T10:10:00Z"},
                            {"bucket_start", "2024-05-01T10:00:00Z"},
                            {"keyboard_events", 412},
                            {"mouse_events", 96}};
  for (int i = 0; i < count; ++i) {
    auto r = store.enqueue_item(OutboxKind::ActivityLog, "user-1", session, payload, kNow);
    ASSERT_TRUE(r.ok()) << i << ": " << r.error().display();
  }
}

TEST(WriteAheadLog, AFoldCutsItsFileToNothingAndKeepsEveryRow) {
  tlw::test::TempDir dir;
  {
    auto store = test::open_store(dir.path());
    write_rows(store, test::add_session(store), 200);
    ASSERT_GT(log_size(store), 0u);
    ASSERT_TRUE(store.checkpoint().ok());
    EXPECT_EQ(log_size(store), 0u);
    // The next writes start a log of their own.
    write_rows(store, scalar(store, "SELECT local_id FROM sessions"), 1);
    EXPECT_GT(log_size(store), 0u);
  }
  auto reopened = test::open_store(dir.path());
  EXPECT_EQ(scalar(reopened, "SELECT COUNT(*) FROM outbox_items"), "201");
}

// A disk with room keeps the log long drains are quick with; a small one
// checkpoints it at a sixteenth of its room, never under 64 pages.
TEST(WriteAheadLog, ItsShareOfTheDiskFollowsTheRoomFreeAtOpen) {
  struct Case {
    const char* size;
    const char* pages;
    const char* limit;
  };
  for (const Case c : {Case{"1g", "10000", "50331648"}, Case{"2m", "64", "262144"}}) {
    SCOPED_TRACE(c.size);
    tlw::test::TempDir tmp;
    tlw::test::SmallDisk disk(tmp.path() / "disk", c.size);
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    auto store = test::open_store(disk.path());
    EXPECT_EQ(scalar(store, "PRAGMA wal_autocheckpoint"), c.pages);
    EXPECT_EQ(scalar(store, "PRAGMA journal_size_limit"), c.limit);
  }
}

TEST(WriteAheadLog, OnASmallDiskItsFileStaysWithinItsShare) {
  tlw::test::TempDir tmp;
  tlw::test::SmallDisk disk(tmp.path() / "disk", "8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const uint64_t share = free_room(disk.path()) / 16;
  auto store = test::open_store(disk.path());
  const std::string session = test::add_session(store);
  // Several megabytes of log pages in all: left to the checkpoint of a
  // disk with room, the log alone would fill this one.
  uintmax_t largest = 0;
  for (int i = 0; i < 1000; ++i) {
    write_rows(store, session, 1);
    largest = std::max(largest, log_size(store));
  }
  std::printf("log at most %ju bytes, share %ju\n", largest, static_cast<uintmax_t>(share));
  // The share, with its frames' headers and the one transaction that
  // crossed it.
  EXPECT_LE(largest, share + (96u << 10));
}

TEST(WriteAheadLog, AFoldThatLackedRoomGoesThroughBeforeTheRetryOnceThereIsRoom) {
  tlw::test::TempDir tmp;
  tlw::test::SmallDisk disk(tmp.path() / "disk", "8m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  auto store = test::open_store(disk.path());
  // Nothing in the log: nothing to fold.
  ASSERT_TRUE(store.checkpoint().ok());
  EXPECT_TRUE(store.fold_for_retry().ok());
  EXPECT_EQ(log_size(store), 0u);

  // Rows on pages the database file does not have yet.
  write_rows(store, test::add_session(store), 300);
  const uintmax_t log = log_size(store);
  disk.fill();
  const auto failed = store.checkpoint();
  ASSERT_FALSE(failed.ok()) << "the fold needed no room: nothing to test";
  EXPECT_TRUE(lacks_room(failed.error(), store.data_dir())) << failed.error().display();
  // Still full: the log stays as it is.
  EXPECT_TRUE(store.fold_for_retry().ok());
  EXPECT_EQ(log_size(store), log);

  disk.free_space();
  EXPECT_TRUE(store.fold_for_retry().ok());
  EXPECT_EQ(log_size(store), 0u);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "300");
}

}  // namespace
}  // namespace tlw::store
