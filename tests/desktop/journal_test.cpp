// The journal a run's end keeps in the data directory: one file made while
// the disk has room and written in place after, which reads back what every
// leaving of a run noted (ids of any length, no note of one leaving taking
// another's place), outlasts a write cut short, takes notes on a disk with
// no free block, no free inode and no room for a new name, and holds no
// delivery back when it cannot be made. And what applying it does to a real
// store.

#include "desktop/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "net/sync/flusher.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_clock.hpp"
#include "tests/support/small_disk.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace journal_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::test::at;
using Session = store::JournalSession;

constexpr std::string_view kTask = "5e0c8a8e-4c1f-4f45-9a53-2a4c1f7e9b10";

std::string time_log(std::string_view from, std::string_view to, bool billable) {
  TimeLogItem item{at(from), at(to), "tracker", billable,
                   billable ? std::optional<std::string>(kTask) : std::nullopt};
  return json::compact(to_json(item));
}

Session::Part part(std::string_view from, std::string_view to, bool billable = true) {
  return {store::ItemIds::fresh(), time_log(from, to, billable)};
}

// A session of a user whose id is no UUID, with three time logs (the first
// cut at midnight) and a start the store never got.
Session session_of(std::string id, std::string user = "user:é/1") {
  Session s;
  s.local_id = std::move(id);
  s.ended_at = at("2025-03-08T00:30:00.123456789+00:00");
  s.open_attempted = true;
  s.start = Session::Start{std::move(user), std::string(kTask),
                           at("2025-03-07T23:10:00.000000001+00:00"),
                           SessionRequestIds::create(),
                           SessionDevice{"0b8f2f3e-31a4-4d1c-9d0e-5a8c2f1b7e64", "host é"}};
  s.parts = {part("2025-03-07T23:10:00.000000001+00:00", "2025-03-08T00:00:00+00:00"),
             part("2025-03-08T00:00:00+00:00", "2025-03-08T00:12:07.5+00:00"),
             part("2025-03-08T00:12:07.5+00:00", "2025-03-08T00:30:00.123456789+00:00", false)};
  return s;
}

Session::Batch batch_of(std::vector<std::string> items, std::string server = "srv-1",
                        OutboxKind kind = OutboxKind::TimeLog) {
  Session::Batch b;
  b.kind = kind;
  b.request_id = uuid::v4();
  b.server_session_id = std::move(server);
  b.items = std::move(items);
  return b;
}

std::vector<Session> read_back(store::SqliteStore& db) {
  journal::Journal again(db);
  again.open();
  return again.entries();
}

class JournalFile : public ::testing::Test {
 protected:
  JournalFile() : db(store::SqliteStore::open(dir.path()).value()), j(db) { j.open(); }

  fs::path file() const { return dir.path() / std::string(journal::kFileName); }

  test::TempDir dir;
  store::SqliteStore db;
  journal::Journal j;
};

// Two leavings of one run note the same session (a quit cut short, then the
// end of the desktop session): the second one's time logs and requests join
// the first one's, whatever their order and the length of their ids; the
// first end stays (the service may have it).
TEST_F(JournalFile, WhatEveryLeavingNotedReadsBackTogether) {
  ASSERT_TRUE(j.ready());
  EXPECT_EQ(j.slot_bytes(), journal::kMaxSlotBytes);
  EXPECT_EQ(fs::file_size(file()), 2 * journal::kMaxSlotBytes);
  Session first = session_of(uuid::v4(), std::string(4000, 'u') + "\n\u2028é");
  const Session::Batch b1 = batch_of({first.parts[0].ids.id, first.parts[1].ids.id},
                                     std::string(3000, 'S') + "/é");
  ASSERT_TRUE(j.note_session(first));
  ASSERT_TRUE(j.note_batch(first.local_id, b1));

  // The second leaving: the store took the first time log meanwhile, so
  // its copy holds only the rest, and one time log more.
  Session second = first;
  second.ended_at = at("2025-03-08T00:31:00+00:00");
  second.start.reset();
  second.parts.erase(second.parts.begin());
  second.parts.push_back(part("2025-03-08T00:30:00.123456789+00:00", "2025-03-08T00:31:00+00:00"));
  const Session::Batch b2 = batch_of({second.parts[2].ids.id});
  Session::Batch activity = batch_of({uuid::v4(), uuid::v4()}, "srv-1", OutboxKind::ActivityLog);
  ASSERT_TRUE(j.note_session(second));
  ASSERT_TRUE(j.note_batch(second.local_id, b2));
  ASSERT_TRUE(j.note_batch(second.local_id, activity));
  // What became of it once the delivery ended: no answer yet, and the body
  // it carried.
  activity.body = R"({"items":[{"keys":1,"note":"\u2028é"},{"keys":2.5}],"session_id":"srv-1"})";
  ASSERT_TRUE(j.note_batch(second.local_id, activity));
  // Another session's requests only, one of them refused.
  const std::string other = uuid::v4();
  Session::Batch b3 = batch_of({uuid::v4()}, "srv-2", OutboxKind::AppUsage);
  ASSERT_TRUE(j.note_batch(other, b3));
  b3.answer = Session::Batch::Answer{false, "422: \"no\""};
  ASSERT_TRUE(j.note_batch(other, b3));

  Session expected = first;
  expected.parts.push_back(second.parts[2]);
  expected.batches = {b1, b2, activity};
  Session only_requests;
  only_requests.local_id = other;
  only_requests.batches = {b3};
  auto read = read_back(db);
  std::sort(read.begin(), read.end(), [&](const Session& a, const Session& b) {
    return (a.local_id != first.local_id) < (b.local_id != first.local_id);
  });
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0], expected);
  EXPECT_EQ(read[1], only_requests);
  EXPECT_EQ(j.entries({other}).size(), 1u);
}

// A kill (or a crash) while a note is written: what it was writing is lost,
// and nothing before it. Its request never went: notes are on the disk
// before their requests go.
TEST_F(JournalFile, AWriteCutShortLosesOnlyWhatItWasWriting) {
  Session s = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(s));
  const Session::Batch noted = batch_of({s.parts[0].ids.id});
  ASSERT_TRUE(j.note_batch(s.local_id, noted));
  const auto before = fs::file_size(file());
  // The last note, written only in part: a few of its bytes never came.
  ASSERT_TRUE(j.note_batch(s.local_id, batch_of({s.parts[1].ids.id, s.parts[2].ids.id})));
  std::string bytes(j.slot_bytes(), '\0');
  {
    const int fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    // The last record's payload ends in "}}": cut its last byte.
    const size_t end = bytes.find_last_of('}');
    ASSERT_NE(end, std::string::npos);
    ASSERT_EQ(::pwrite(fd, "\0", 1, static_cast<off_t>(end)), 1);
    ::close(fd);
  }
  EXPECT_EQ(fs::file_size(file()), before) << "notes are written in place";
  s.batches = {noted};
  EXPECT_EQ(read_back(db), std::vector<Session>{s});
}

// Notes are added to one slot; once it is full, the whole journal is
// written anew into the other one. A write of that cut short leaves the
// slot before it as it was.
TEST_F(JournalFile, AFullSlotIsWrittenAnewInTheOtherAndAWriteOfItCutShortLosesNothing) {
  // Every note of a session adds it whole: a few dozen of this one fill a
  // slot.
  Session s = session_of(uuid::v4(), std::string(16u << 10, 'u'));
  ASSERT_TRUE(j.note_session(s));
  std::vector<Session::Batch> batches;
  for (size_t n = 0; n * (16u << 10) < 3 * j.slot_bytes(); ++n) {
    batches.push_back(batch_of({s.parts[n % 3].ids.id}));
    ASSERT_TRUE(j.note_batch(s.local_id, batches.back())) << n;
    ASSERT_TRUE(j.note_session(s)) << n;
  }
  s.batches = batches;
  EXPECT_EQ(read_back(db), std::vector<Session>{s});

  // The slot that is not live now, written in part by a rewrite cut short.
  std::string slots(2 * j.slot_bytes(), '\0');
  const int fd = ::open(file().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pread(fd, slots.data(), slots.size(), 0), static_cast<ssize_t>(slots.size()));
  for (size_t slot = 0; slot < 2; ++slot) {
    std::string garbled = slots;
    garbled.replace(slot * j.slot_bytes() + 10, 4, "XXXX");
    ASSERT_EQ(::pwrite(fd, garbled.data(), garbled.size(), 0),
              static_cast<ssize_t>(garbled.size()));
    const auto read = read_back(db);
    // One of the two garbled slots is the live one: the other, older one
    // reads back instead, holding less but nothing false.
    ASSERT_EQ(read.size(), 1u) << slot;
    EXPECT_EQ(read[0].parts, s.parts);
    for (const auto& b : read[0].batches) {
      EXPECT_NE(std::find(batches.begin(), batches.end(), b), batches.end());
    }
  }
  ::close(fd);

  // One session bigger than a slot: not noted, and what was noted stays.
  Session huge = session_of(uuid::v4(), std::string(journal::kMaxSlotBytes, 'u'));
  test::LogCapture log;
  EXPECT_FALSE(j.note_session(huge));
  EXPECT_EQ(log.find("[Recovery] event=close_note_failed").size(), 1u);
}

// The full disks the journal is tried on: no free block, and no room for a
// new file either: no free inode, or (ext4) no room for a new name in the
// directory.
struct JournalFullDisk {
  test::SmallDisk::Fs fs;
  const char* options;
  bool inodes;  // no inode left; else no room for a name in the directory
};
constexpr JournalFullDisk kJournalFullDisks[] = {
    {test::SmallDisk::Fs::Tmpfs, "nr_inodes=64", true},
    {test::SmallDisk::Fs::Ext4, "-N 64", true},
    {test::SmallDisk::Fs::Ext4, "", false}};

// What statvfs says may still be written on the disk of `p`.
uint64_t free_on(const fs::path& p) {
  struct statvfs st {};
  if (::statvfs(p.c_str(), &st) != 0) return 0;
  return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
}

// The disk full but for `bytes`.
void leave_free(test::SmallDisk& disk, uint64_t bytes) {
  disk.fill();
  const auto filler = disk.path() / "filler";
  fs::resize_file(filler, fs::file_size(filler) - bytes);
}

// No free block, and no room for a new file in `data` either.
void fill_up(test::SmallDisk& disk, const fs::path& data, bool inodes) {
  if (inodes) disk.take_inodes();
  disk.fill();
  if (!inodes) disk.fill_names(data);
  ASSERT_FALSE(test::SmallDisk::takes_a_new_name(data)) << "the disk is not full";
}

// What the tick does with the journal for `seconds`: look at it every
// second, and once a minute apply it and make or grow it.
void run_ticks(journal::Journal& j, test::ScriptedClock& clock, int seconds) {
  for (int tick = 1; tick <= seconds; ++tick) {
    clock.advance(1s);
    j.check();
    if (tick % 60 != 0) continue;
    if (!j.empty()) (void)j.apply();
    j.replenish();
  }
}

// Bytes this process has handed to write calls so far, to any file.
uint64_t bytes_written() {
  std::ifstream in("/proc/self/io");
  std::string key;
  uint64_t value = 0;
  while (in >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// The commits of the ext4 journal of the disk mounted at `mount` so far:
// every sync of something on it makes one. None on another file system.
std::optional<uint64_t> commits_of(const fs::path& mount) {
  struct stat st {};
  if (::stat(mount.c_str(), &st) != 0) return std::nullopt;
  std::ifstream uevent("/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" +
                       std::to_string(minor(st.st_dev)) + "/uevent");
  std::string line;
  std::string device;
  while (std::getline(uevent, line)) {
    if (line.rfind("DEVNAME=", 0) == 0) device = line.substr(8);
  }
  if (device.empty()) return std::nullopt;
  // "<n> transactions (<m> requested), each up to ..."
  std::ifstream info("/proc/fs/jbd2/" + device + "-8/info");
  uint64_t commits = 0;
  if (!(info >> commits)) return std::nullopt;
  return commits;
}

// The data directory on a full disk: no free block, and no room for a new
// file either: no free inode, or (ext4) no room for a new name in the
// directory. The journal's file, made while there was room, takes the
// notes all the same, with ids of any length.
TEST(JournalOnAFullDisk, TakesNotesWhereNoNewFileCouldBeMade) {
  for (const JournalFullDisk& c : kJournalFullDisks) {
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "8m", c.options, c.fs);
    SCOPED_TRACE(std::string(disk.fs_name()) + (c.inodes ? ", no inode" : ", no directory block"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    auto db = store::SqliteStore::open(data).value();
    journal::Journal j(db);
    j.open();
    ASSERT_TRUE(j.ready());
    if (c.inodes) disk.take_inodes();
    disk.fill();
    if (!c.inodes) disk.fill_names(data);
    ASSERT_FALSE(test::SmallDisk::takes_a_new_name(data)) << "the disk is not full";

    Session s = session_of(uuid::v4(), std::string(300, 'u'));
    const Session::Batch b = batch_of({s.parts[0].ids.id, s.parts[2].ids.id}, std::string(300, 's'));
    EXPECT_TRUE(j.note_session(s));
    EXPECT_TRUE(j.note_batch(s.local_id, b));
    s.batches = {b};
    EXPECT_EQ(read_back(db), std::vector<Session>{s});
  }
}

// No file could be made (no room at start): the notes fail, said each
// time, and nothing else does; once there is room the tick makes it.
TEST(JournalOnAFullDisk, AFileThatCannotBeMadeIsMadeOnceThereIsRoom) {
  test::TempDir work;
  test::SmallDisk disk(work.path() / "disk", "2m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  auto db = store::SqliteStore::open(disk.path() / "data").value();
  disk.fill();
  test::LogCapture log;
  journal::Journal j(db);
  j.open();
  EXPECT_FALSE(j.ready());
  EXPECT_EQ(log.find("[Recovery] event=journal_unavailable").size(), 1u);
  EXPECT_EQ(fs::file_size(disk.path() / "data" / std::string(journal::kFileName)), 0u)
      << "a part of a file holds room the store may need";
  const Session s = session_of(uuid::v4());
  EXPECT_FALSE(j.note_session(s));
  const auto failed = log.find("[Recovery] event=close_note_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("error"), "no journal file");

  j.replenish();
  EXPECT_FALSE(j.ready());
  disk.free_space();
  j.replenish();
  ASSERT_TRUE(j.ready());
  EXPECT_TRUE(j.note_session(s));
  EXPECT_EQ(read_back(db), std::vector<Session>{s});
}

// A disk with little room at start: the journal is made small rather than
// not at all (a sixteenth of the room a slot), takes notes, and grows to
// its full size once the disk has room and nothing is noted any more.
TEST(JournalOnAFullDisk, AJournalMadeSmallGrowsOnceThereIsRoomAndNothingIsNoted) {
  test::TempDir work;
  test::SmallDisk disk(work.path() / "disk", "32m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  auto db = store::SqliteStore::open(disk.path() / "data").value();
  leave_free(disk, 1700u << 10);
  journal::Journal j(db);
  j.open();
  ASSERT_TRUE(j.ready());
  EXPECT_EQ(j.slot_bytes(), 104u << 10) << "a sixteenth of 1700 KiB, in whole pages";
  Session s = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(s));

  disk.free_space();
  j.replenish();
  EXPECT_EQ(j.slot_bytes(), 104u << 10) << "grown while it held notes";
  EXPECT_EQ(read_back(db), std::vector<Session>{s});
  EXPECT_TRUE(j.apply());
  j.replenish();
  EXPECT_EQ(j.slot_bytes(), journal::kMaxSlotBytes);
  EXPECT_TRUE(read_back(db).empty()) << "what was applied came back";
  // It takes as much as a full-size journal does.
  Session big = session_of(uuid::v4(), std::string(100u << 10, 'u'));
  ASSERT_TRUE(j.note_session(big));
  EXPECT_EQ(read_back(db), std::vector<Session>{big});
}

// A start on a disk with little room: the journal is made wherever two of
// its smallest slots fit, sized to the room there is (a slot a sixteenth
// of it, in whole pages), and takes the close of a short session. With
// less room than that nothing is written at all.
TEST(JournalOnAFullDisk, AStartMakesAJournalSizedToTheRoomThereIs) {
  struct Case {
    uint64_t free;
    uint64_t slot;  // 0: no journal
  };
  for (const Case c : {Case{12u << 10, 0}, Case{72u << 10, 8u << 10},
                       Case{200u << 10, 12u << 10}, Case{900u << 10, 56u << 10}}) {
    SCOPED_TRACE(std::to_string(c.free >> 10) + " KiB free");
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "16m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    auto db = store::SqliteStore::open(data).value();
    leave_free(disk, c.free);
    ASSERT_EQ(free_on(data), c.free);
    test::LogCapture log;
    EXPECT_EQ(journal::prepare(data), c.slot > 0);
    EXPECT_EQ(fs::file_size(data / std::string(journal::kFileName)), 2 * c.slot);
    journal::Journal j(db);
    j.open();
    EXPECT_EQ(j.slot_bytes(), c.slot);
    if (c.slot == 0) {
      EXPECT_EQ(log.find("[Recovery] event=journal_unavailable").size(), 1u);
      continue;
    }
    const Session s = session_of(uuid::v4());
    EXPECT_TRUE(j.note_session(s));
    EXPECT_EQ(read_back(db), std::vector<Session>{s});
  }
}

// The run that left a journal behind, on a disk with little room: two
// slots of 8 KiB, the smallest, holding the close of `s`.
void leave_a_small_journal(test::SmallDisk& disk, store::SqliteStore& db, const Session& s) {
  leave_free(disk, 96u << 10);
  journal::Journal left(db);
  left.open();
  ASSERT_EQ(left.slot_bytes(), 8u << 10);
  ASSERT_TRUE(left.note_session(s));
}

// The next start finds the journal an earlier, smaller version left (two
// slots of 8 KiB) with the close of a session not applied yet, on a disk
// that is full and stays full. The file is used at its own size and never
// cut, whatever the ticks try; after a crash the start after that, with
// room, reads the close back and applies it.
TEST(JournalOnAFullDisk, AnEarlierSmallerJournalKeepsItsNoteUntilItIsApplied) {
  for (const JournalFullDisk& c : kJournalFullDisks) {
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "8m", c.options, c.fs);
    SCOPED_TRACE(std::string(disk.fs_name()) + (c.inodes ? ", no inode" : ", no directory block"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    const fs::path file = data / std::string(journal::kFileName);
    auto db = store::SqliteStore::open(data).value();
    const Session s = session_of(uuid::v4());
    leave_a_small_journal(disk, db, s);
    const std::string before = store::test::read_text_file(file);
    ASSERT_EQ(before.size(), 16u << 10);
    fill_up(disk, data, c.inodes);

    auto clock = std::make_shared<test::ScriptedClock>();
    {
      journal::Journal next(db, AppClock(clock));
      EXPECT_FALSE(journal::prepare(data));
      next.open();
      EXPECT_TRUE(next.ready());
      EXPECT_EQ(next.entries(), std::vector<Session>{s});
      run_ticks(next, *clock, 180);
      EXPECT_TRUE(store::test::read_text_file(file) == before) << "cut or written over";
    }  // a crash: nothing applied

    disk.free_space();
    disk.free_inodes();
    test::LogCapture log;
    journal::Journal after(db);
    after.open();
    EXPECT_EQ(after.entries(), std::vector<Session>{s});
    EXPECT_TRUE(after.apply());
    EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(), 1u);
    EXPECT_TRUE(db.session_row(s.local_id).value().has_value());
  }
}

// A file of a size no journal has that holds a close not applied yet (its
// growing was cut short), on a full disk: left as it is, its close in
// memory with what is noted meanwhile, for as long as the disk has no
// room. Once it has, the file is extended, never cut, to two slots whose
// second lies beyond all it held, and the journal goes on there with all
// of it.
TEST(JournalOnAFullDisk, AFileOfAnotherSizeIsExtendedNeverCut) {
  for (const JournalFullDisk& c : kJournalFullDisks) {
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "8m", c.options, c.fs);
    SCOPED_TRACE(std::string(disk.fs_name()) + (c.inodes ? ", no inode" : ", no directory block"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    const fs::path file = data / std::string(journal::kFileName);
    auto db = store::SqliteStore::open(data).value();
    const Session s = session_of(uuid::v4());
    leave_a_small_journal(disk, db, s);
    // Zeros written past its two slots, up to no journal's size.
    {
      const int fd = ::open(file.c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      const std::string zeros(10u << 10, '\0');
      ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 16 << 10),
                static_cast<ssize_t>(zeros.size()));
      ::close(fd);
    }
    const std::string before = store::test::read_text_file(file);
    ASSERT_EQ(before.size(), 26u << 10);
    fill_up(disk, data, c.inodes);

    auto clock = std::make_shared<test::ScriptedClock>();
    journal::Journal next(db, AppClock(clock));
    next.open();
    EXPECT_FALSE(next.ready());
    EXPECT_EQ(next.entries(), std::vector<Session>{s});
    const Session later = session_of(uuid::v4());
    EXPECT_FALSE(next.note_session(later)) << "no room to extend it";
    run_ticks(next, *clock, 180);
    EXPECT_TRUE(store::test::read_text_file(file) == before) << "cut or written over";

    // Room again, and a leaving's note: the file is extended first.
    disk.free_space();
    disk.free_inodes();
    const Session last = session_of(uuid::v4());
    EXPECT_TRUE(next.note_session(last));
    ASSERT_TRUE(next.ready());
    const std::string extended = store::test::read_text_file(file);
    EXPECT_EQ(extended.size(), 2 * (28u << 10));
    EXPECT_TRUE(extended.substr(0, before.size()) == before)
        << "what it held was cut or written over";
    auto read = read_back(db);
    std::sort(read.begin(), read.end(),
              [](const Session& a, const Session& b) { return a.local_id < b.local_id; });
    std::vector<Session> expected = {s, later, last};
    std::sort(expected.begin(), expected.end(),
              [](const Session& a, const Session& b) { return a.local_id < b.local_id; });
    EXPECT_EQ(read, expected);
  }
}

// A file of a size no journal has that holds nothing (its making was cut
// short) is cut back and made anew at the size the room gives.
TEST(JournalOnAFullDisk, AFileOfZerosOfAnotherSizeIsMadeAnew) {
  test::TempDir work;
  test::SmallDisk disk(work.path() / "disk", "32m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path data = disk.path() / "data";
  auto db = store::SqliteStore::open(data).value();
  std::ofstream(data / std::string(journal::kFileName)) << std::string(20u << 10, '\0');
  journal::Journal j(db);
  j.open();
  ASSERT_TRUE(j.ready());
  EXPECT_EQ(j.slot_bytes(), journal::kMaxSlotBytes);
  EXPECT_EQ(fs::file_size(data / std::string(journal::kFileName)), 2 * journal::kMaxSlotBytes);
}

// The journal moved aside while the agent runs (its blocks still taken)
// and no new file can be made at its name (no inode left): tried at the
// next tick, then no more than once a minute, though the inodes come back
// at once.
TEST(JournalOnAFullDisk, AJournalThatCannotBeMadeIsTriedAgainOnceAMinute) {
  for (const JournalFullDisk& c : kJournalFullDisks) {
    if (!c.inodes) continue;
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "8m", c.options, c.fs);
    SCOPED_TRACE(disk.fs_name());
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    auto db = store::SqliteStore::open(data).value();
    auto clock = std::make_shared<test::ScriptedClock>();
    journal::Journal j(db, AppClock(clock));
    j.open();
    ASSERT_TRUE(j.ready());
    fs::create_directory(disk.path() / "aside");
    disk.take_inodes();
    fs::rename(data / std::string(journal::kFileName), disk.path() / "aside" / "journal");

    test::LogCapture log;
    j.check();
    EXPECT_EQ(log.find("[Recovery] event=journal_lost").size(), 1u);
    EXPECT_FALSE(j.ready());
    disk.free_inodes();
    for (int tick = 1; tick < 60; ++tick) {
      clock->advance(1s);
      j.check();
      if (tick == 30) j.replenish();
      ASSERT_FALSE(j.ready()) << "tried again " << tick << " s after a try";
    }
    clock->advance(1s);
    j.check();
    EXPECT_TRUE(j.ready());
    EXPECT_EQ(log.find("[Recovery] event=journal_ready").size(), 1u);
  }
}

// The journal moved aside while the agent runs (its blocks still taken) on
// a nearly full disk, then a minute of ticks: what that costs the disk is
// at most one making of a journal of the room's size, and a sync or two;
// with less room than the smallest journal needs, nothing at all.
TEST(JournalOnAFullDisk, AJournalMovedAsideCostsTheDiskAtMostOneMakingAMinute) {
  struct Case {
    test::SmallDisk::Fs fs;
    uint64_t free;
  };
  for (const Case c : {Case{test::SmallDisk::Fs::Tmpfs, 1u << 20},
                       Case{test::SmallDisk::Fs::Tmpfs, 12u << 10},
                       Case{test::SmallDisk::Fs::Ext4, 1u << 20},
                       Case{test::SmallDisk::Fs::Ext4, 12u << 10}}) {
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "8m", "", c.fs);
    SCOPED_TRACE(std::string(disk.fs_name()) + ", " + std::to_string(c.free >> 10) + " KiB free");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    auto db = store::SqliteStore::open(data).value();
    auto clock = std::make_shared<test::ScriptedClock>();
    journal::Journal j(db, AppClock(clock));
    j.open();
    ASSERT_TRUE(j.ready());
    fs::create_directory(disk.path() / "aside");
    fs::rename(data / std::string(journal::kFileName), disk.path() / "aside" / "journal");
    leave_free(disk, c.free);
    const uint64_t free = free_on(data);

    test::LogCapture log;
    const uint64_t written = bytes_written();
    const auto commits = commits_of(disk.path());
    run_ticks(j, *clock, 60);
    const uint64_t cost = bytes_written() - written;
    const auto after = commits_of(disk.path());
    std::string syncs;
    if (commits && after) syncs = ", " + std::to_string(*after - *commits) + " commits";
    std::printf("journal moved aside, %s, %llu KiB free: a minute of ticks wrote %llu bytes%s\n",
                disk.fs_name(), static_cast<unsigned long long>(free >> 10),
                static_cast<unsigned long long>(cost), syncs.c_str());
    EXPECT_EQ(log.find("[Recovery] event=journal_lost").size(), 1u);
    EXPECT_EQ(j.ready(), free >= (16u << 10));
    // A journal of the room's size takes an eighth of it, or the smallest.
    EXPECT_LE(cost, std::max<uint64_t>(free / 8, 16u << 10) + (16u << 10));
    if (commits) {
      ASSERT_TRUE(after.has_value());
      EXPECT_LE(*after - *commits, 4u) << "syncs of the file system";
    }
  }
}
// A file of the journal's name that is not one (damaged, or somebody
// else's): kept for the administrator under another name, said once, and a
// new journal begins.
TEST(JournalDamaged, AFileThatDoesNotReadAsAJournalIsKeptAsideAndANewOneBegins) {
  test::TempDir dir;
  auto db = store::SqliteStore::open(dir.path()).value();
  const std::string foreign = "TWJ1 not really a journal";
  std::ofstream(dir.path() / std::string(journal::kFileName)) << foreign;
  test::LogCapture log;
  journal::Journal j(db);
  j.open();
  EXPECT_EQ(log.find("[Recovery] event=journal_damaged").size(), 1u);
  EXPECT_EQ(store::test::read_text_file(dir.path() / "tallyweave.journal.damaged"), foreign);
  ASSERT_TRUE(j.ready());
  EXPECT_TRUE(j.entries().empty());
  const Session s = session_of(uuid::v4());
  EXPECT_TRUE(j.note_session(s));
  EXPECT_EQ(read_back(db), std::vector<Session>{s});
  EXPECT_EQ(log.find("[Recovery] event=journal_damaged").size(), 1u);
}

// A flipped byte in one note costs that note only: the notes after it read
// back. The journal goes on in the other slot, so a later note of the same
// length written where the damaged one was never lets what followed it
// (applied meanwhile) read back again.
TEST_F(JournalFile, ADamagedNoteCostsOnlyItself) {
  const Session first = session_of(uuid::v4());
  const Session second = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(first));
  ASSERT_TRUE(j.note_session(second));
  {
    std::string bytes(2 * j.slot_bytes(), '\0');
    const int fd = ::open(file().c_str(), O_RDWR);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    const size_t at = bytes.find(first.local_id);
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(::pwrite(fd, "#", 1, static_cast<off_t>(at + 3)), 1);
    ::close(fd);
  }
  test::LogCapture log;
  {
    // The next start: the second session's note reads back, and is applied.
    journal::Journal next(db);
    next.open();
    EXPECT_EQ(next.entries(), std::vector<Session>{second});
    EXPECT_EQ(log.find("[Recovery] event=journal_damaged").size(), 1u);
    EXPECT_TRUE(next.apply());
    EXPECT_TRUE(db.session_row(second.local_id).value().has_value());
    // A note as long as the damaged one.
    Session again = first;
    again.local_id = uuid::v4();
    ASSERT_TRUE(next.note_session(again));
    EXPECT_EQ(read_back(db), std::vector<Session>{again}) << "an applied note read back";
  }
}

// Files at the journal's name that do not read as a journal, one after the
// other: each is kept under a name of its own, none over another.
TEST(JournalDamaged, ACopyKeptForTheAdministratorIsNeverOverwritten) {
  test::TempDir dir;
  auto db = store::SqliteStore::open(dir.path()).value();
  test::LogCapture log;
  const std::vector<std::string> foreign = {"TWJ1 the first", "TWJ1 the second",
                                            "TWJ1 the third"};
  for (const auto& text : foreign) {
    std::ofstream(dir.path() / std::string(journal::kFileName), std::ios::trunc) << text;
    journal::Journal j(db);
    j.open();
    ASSERT_TRUE(j.ready());
  }
  EXPECT_EQ(store::test::read_text_file(dir.path() / "tallyweave.journal.damaged"), foreign[0]);
  EXPECT_EQ(store::test::read_text_file(dir.path() / "tallyweave.journal.damaged.1"), foreign[1]);
  EXPECT_EQ(store::test::read_text_file(dir.path() / "tallyweave.journal.damaged.2"), foreign[2]);
  const auto damaged = log.find("[Recovery] event=journal_damaged");
  ASSERT_EQ(damaged.size(), 3u);
  EXPECT_EQ(damaged[2].field("kept"), "tallyweave.journal.damaged.2");
}

// A damaged file where no other name can be made (a full ext4 directory):
// it stays as it is, said once, and no journal is kept until it can be
// moved aside.
TEST(JournalDamaged, ADamagedFileThatCannotBeMovedAsideStaysAsItIs) {
  test::TempDir work;
  test::SmallDisk disk(work.path() / "disk", "8m", "", test::SmallDisk::Fs::Ext4);
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path data = disk.path() / "data";
  auto db = store::SqliteStore::open(data).value();
  const std::string foreign = "TWJ1 not a journal";
  std::ofstream(data / std::string(journal::kFileName), std::ios::trunc) << foreign;
  disk.fill();
  disk.fill_names(data);
  ASSERT_FALSE(test::SmallDisk::takes_a_new_name(data));
  test::LogCapture log;
  journal::Journal j(db);
  j.open();
  EXPECT_FALSE(j.ready());
  const auto damaged = log.find("[Recovery] event=journal_damaged");
  ASSERT_EQ(damaged.size(), 1u);
  EXPECT_EQ(damaged[0].field("kept"), "tallyweave.journal");
  EXPECT_FALSE(j.note_session(session_of(uuid::v4())));
  j.replenish();
  EXPECT_EQ(store::test::read_text_file(data / std::string(journal::kFileName)), foreign);
  EXPECT_EQ(log.find("[Recovery] event=journal_damaged").size(), 1u);
}

// A session's note that cannot be written (bigger than a slot): what the
// file holds of that session is only what was whole of it, an earlier note
// with its end, never a later request's note alone, which the next start
// would take for all there is.
TEST_F(JournalFile, ANoteThatCannotBeWrittenLeavesNoLesserNoteInItsPlace) {
  struct Case {
    const char* name;
    bool noted_before;  // a note of the session with its end was written earlier
  };
  for (const Case c : {Case{"a request noted first", false}, Case{"an earlier end", true}}) {
    SCOPED_TRACE(c.name);
    Session s = session_of(uuid::v4());
    const Session::Batch before = batch_of({s.parts[0].ids.id});
    if (c.noted_before) {
      ASSERT_TRUE(j.note_session(s));
    }
    ASSERT_TRUE(j.note_batch(s.local_id, before));
    Session bigger = s;
    bigger.parts.push_back(part("2025-03-08T00:30:00.123456789+00:00", "2025-03-08T00:31:00+00:00"));
    bigger.parts.back().payload += std::string(journal::kMaxSlotBytes, ' ');
    test::LogCapture log;
    EXPECT_FALSE(j.note_session(bigger));
    EXPECT_EQ(log.find("[Recovery] event=close_note_failed").size(), 1u);
    EXPECT_FALSE(j.note_batch(s.local_id, batch_of({bigger.parts[3].ids.id})));
    std::vector<Session> expected;
    if (c.noted_before) {
      expected.push_back(s);
      expected.back().batches = {before};
    }
    std::vector<Session> read;
    for (auto& r : read_back(db))
      if (r.local_id == s.local_id) read.push_back(std::move(r));
    EXPECT_EQ(read, expected);
  }
}

// The file deleted while the agent runs (to free room, say): it is made
// anew, at the next tick or at the next note, with everything noted, and a
// note is said to be kept only once it is in the file at the journal's
// name.
TEST_F(JournalFile, AFileDeletedWhileTheAgentRunsIsMadeAnewWithWhatIsNoted) {
  const Session first = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(first));
  test::LogCapture log;
  fs::remove(file());
  j.check();
  EXPECT_EQ(log.find("[Recovery] event=journal_lost").size(), 1u);
  ASSERT_TRUE(fs::exists(file()));
  EXPECT_EQ(read_back(db), std::vector<Session>{first});

  fs::remove(file());
  const Session second = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(second));
  auto read = read_back(db);
  std::sort(read.begin(), read.end(),
            [&](const Session& a, const Session&) { return a.local_id == first.local_id; });
  EXPECT_EQ(read, (std::vector<Session>{first, second}));

  // Where no file can be made at its name (a directory put there), a note
  // written only into the file it had is not kept, and says so.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(j.note_session(session_of(uuid::v4())));
  EXPECT_EQ(log.find("[Recovery] event=close_note_failed").size(), 1u);
  EXPECT_EQ(log.find("[Recovery] event=close_noted").size(), 1u);
}

// The same with the disk full right after the deletion, before any tick:
// the deleted file's inode and blocks are the journal's own until it lets
// go of them, so the note makes it anew from them (a new inode, a new
// block for the directory), on a disk with no inode and no room for a new
// name left.
TEST(JournalOnAFullDisk, AFileDeletedThenTheDiskFullIsMadeAnewFromItsOwnRoom) {
  for (const JournalFullDisk& c : kJournalFullDisks) {
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "8m", c.options, c.fs);
    SCOPED_TRACE(std::string(disk.fs_name()) + (c.inodes ? ", no inode" : ", no directory block"));
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    auto db = store::SqliteStore::open(data).value();
    journal::Journal j(db);
    j.open();
    ASSERT_TRUE(j.ready());
    const Session first = session_of(uuid::v4());
    ASSERT_TRUE(j.note_session(first));
    if (c.inodes) disk.take_inodes();
    fs::remove(data / std::string(journal::kFileName));
    disk.fill();
    if (!c.inodes) disk.fill_names(data);
    ASSERT_FALSE(test::SmallDisk::takes_a_new_name(data)) << "the disk is not full";

    const Session second = session_of(uuid::v4());
    ASSERT_TRUE(j.note_session(second));
    auto read = read_back(db);
    std::sort(read.begin(), read.end(),
              [&](const Session& a, const Session&) { return a.local_id == first.local_id; });
    EXPECT_EQ(read, (std::vector<Session>{first, second}));
  }
}

// ---- applying it ----------------------------------------------------------------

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

  // The body a batch of these items carries.
  std::string body_of(const std::vector<std::string>& payloads, std::string_view server) {
    std::vector<PendingItem> items(payloads.size());
    std::vector<const PendingItem*> listed;
    for (size_t i = 0; i < payloads.size(); ++i) {
      items[i].payload = *json::parse(payloads[i]);
      listed.push_back(&items[i]);
    }
    return flusher::batch_body(listed, server);
  }

  test::TempDir dir;
  store::SqliteStore db;
};

// The session's row was stored, open, with the time log of its first
// segment; the store took the second one since, the rest lived in memory.
// Its time-log request and an activity request went out.
TEST_F(JournalStore, AnOpenRowGetsItsEndTheTimeLogsItLacksAndTheNotedRequests) {
  store::test::SessionSeed seed;
  seed.started_at = "2025-03-07T23:10:00.000000001+00:00";
  seed.server_id = "srv-1";
  const std::string id = store::test::add_session(db, seed);
  Session j = session_of(id);
  j.start.reset();
  const UtcTime created = at("2025-03-08T00:12:08+00:00");
  for (size_t i = 0; i < 2; ++i) {
    ASSERT_TRUE(db.enqueue_json(OutboxKind::TimeLog, "user-1", id, j.parts[i].payload, created,
                                j.parts[i].ids));
  }
  const std::string activity = R"({"bucket_start":"2025-03-08T00:00:00Z","keys":3})";
  const store::ItemIds activity_ids = store::ItemIds::fresh();
  ASSERT_TRUE(db.enqueue_json(OutboxKind::ActivityLog, "user-1", id, activity, created, activity_ids));
  const Session::Batch time_batch =
      batch_of({j.parts[1].ids.id, j.parts[2].ids.id}, "srv-1");
  const Session::Batch activity_batch =
      batch_of({activity_ids.id}, "srv-1", OutboxKind::ActivityLog);
  j.batches = {time_batch, activity_batch};

  auto applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  EXPECT_TRUE(applied->ended);
  EXPECT_EQ(applied->parts, 1u) << "two were there already";
  EXPECT_EQ(applied->batches, 2u);
  EXPECT_EQ(store::test::scalar(db, "SELECT ended_at FROM sessions WHERE local_id = '" + id + "'"),
            "2025-03-08T00:30:00.123456789+00:00");
  EXPECT_EQ(store::test::scalar(db, "SELECT open_attempted FROM sessions"), "1");
  const auto rows = time_logs(id);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0], j.parts[i].ids.id);
    EXPECT_EQ(rows[i][1], j.parts[i].ids.request_id);
    EXPECT_EQ(rows[i][2], i == 0 ? "pending" : "inflight");
    EXPECT_EQ(rows[i][3], j.parts[i].payload);
  }
  // The batches are the very requests that went out: their ids, their bytes.
  EXPECT_EQ(store::test::scalar(db, "SELECT body FROM batches WHERE request_id = '" +
                                        time_batch.request_id + "'"),
            body_of({j.parts[1].payload, j.parts[2].payload}, "srv-1"));
  EXPECT_EQ(store::test::scalar(db, "SELECT type || ' ' || body FROM batches WHERE request_id = '" +
                                        activity_batch.request_id + "'"),
            "activity_log " + body_of({activity}, "srv-1"));

  // Applied again (a crash before the journal was written anew): nothing
  // changes.
  applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(applied->ended);
  EXPECT_EQ(applied->parts + applied->batches, 0u);
  EXPECT_EQ(time_logs(id).size(), 3u);
}

TEST_F(JournalStore, ASessionTheStoreNeverHadIsMadeFromItsStartOrLeftAlone) {
  Session j = session_of(uuid::v4());
  const auto applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok());
  EXPECT_TRUE(applied->known && applied->ended);
  EXPECT_EQ(applied->parts, 3u);
  const auto row = db.session_row(j.local_id).value();
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->user_id, "user:é/1");
  EXPECT_EQ(row->task_id, std::string(kTask));
  EXPECT_EQ(row->open_req_id, j.start->request_ids.open);
  EXPECT_EQ(row->backfill_req_id, j.start->request_ids.backfill);
  EXPECT_EQ(row->stop_req_id, j.start->request_ids.stop);
  EXPECT_TRUE(row->open_attempted);
  // The create goes again with the device it carried, whatever this run's.
  EXPECT_EQ(row->device, j.start->device);

  // A note of an older version kept no device: its row has none either, and
  // the run's goes.
  Session older = session_of(uuid::v4());
  older.start->device.reset();
  const auto read = journal::session_from_text(journal::to_text(older));
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, older);
  ASSERT_TRUE(db.apply_journal(*read).ok());
  EXPECT_EQ(db.session_row(older.local_id).value()->device, std::nullopt);

  for (const bool with_end : {true, false}) {
    Session unknown = session_of(uuid::v4());
    if (with_end) {
      unknown.start.reset();
    } else {
      unknown.ended_at.reset();
    }
    const auto skipped = db.apply_journal(unknown);
    ASSERT_TRUE(skipped.ok());
    EXPECT_FALSE(skipped->known);
    EXPECT_FALSE(db.session_row(unknown.local_id).value().has_value());
  }
}

// A run's end could not write the mark that its session's open create went
// (the row holds the end): the journal's note of it makes the next start
// mark it, so the session is never created again with its end.
TEST_F(JournalStore, ANotedOpenMarksAnEndedRow) {
  store::test::SessionSeed seed;
  seed.ended_at = "2025-03-08T00:30:00+00:00";
  const std::string id = store::test::add_session(db, seed);
  Session note;
  note.local_id = id;
  note.ended_at = at("2025-03-08T00:30:00+00:00");
  note.open_attempted = true;
  ASSERT_TRUE(db.apply_journal(note).ok());
  EXPECT_TRUE(db.session_row(id).value()->open_attempted);
  EXPECT_EQ(store::test::scalar(db, "SELECT ended_at FROM sessions"), "2025-03-08T00:30:00+00:00");
}

// The records were written later in the same run (the disk had room again):
// the row has ended with its stop, and no time log is made again. A noted
// request goes again as it went: pinned to its items when they all wait,
// made whole from the body it carried when some of them never reached the
// store; one whose body is not noted and whose items do not make it leaves
// them as they are (nothing is given up). The items of a request the
// service answered are done as it answered. A scratch copy, whose rows are
// the store's and whose items are what waited in memory, gets every time
// log it lacks and every noted request made whole from its body.
TEST_F(JournalStore, AnEndedRowGetsItsRequestsMadeAgainAsTheyWentAndNoTimeLogTwice) {
  Session j = session_of(uuid::v4());
  ASSERT_TRUE(db.apply_journal([&] {
                  auto first = j;
                  first.batches.clear();
                  return first;
                }())
                  .ok());
  store::SqliteStore scratch_like = store::SqliteStore::open(dir.path() / "copy").value();
  ASSERT_TRUE(scratch_like.apply_journal([&] {
                            auto first = j;
                            first.batches.clear();
                            first.parts.pop_back();
                            return first;
                          }())
                  .ok());
  // Activity the disk took back in part: two of a request's three records,
  // one record of a request the service took, one of one it refused.
  const auto activity = [](int minute) {
    return R"({"bucket_end":"2025-03-08T00:0)" + std::to_string(minute + 1) +
           R"(:00Z","bucket_start":"2025-03-08T00:0)" + std::to_string(minute) + R"(:00Z","keys":3})";
  };
  const auto ids = store::ItemIds::fresh(6);
  for (const size_t i : {0, 1, 3, 4}) {
    ASSERT_TRUE(db.enqueue_json(OutboxKind::ActivityLog, "user:é/1", j.local_id,
                                activity(static_cast<int>(i)), at("2025-03-08T00:20:00+00:00"),
                                ids[i]));
  }
  Session::Batch whole = batch_of({ids[0].id, ids[1].id, ids[2].id}, "srv-1",
                                  OutboxKind::ActivityLog);
  whole.body = body_of({activity(0), activity(1), activity(2)}, "srv-1");
  // Its body could not be noted: its items cannot make it again.
  const Session::Batch unmade =
      batch_of({j.parts[2].ids.id, ids[5].id}, "srv-1", OutboxKind::TimeLog);
  Session::Batch taken = batch_of({ids[3].id}, "srv-1", OutboxKind::ActivityLog);
  taken.answer = Session::Batch::Answer{};
  Session::Batch refused = batch_of({ids[4].id}, "srv-1", OutboxKind::ActivityLog);
  refused.answer = Session::Batch::Answer{false, "422: refused"};
  j.batches = {batch_of({j.parts[0].ids.id, j.parts[1].ids.id}), whole, unmade, taken, refused};

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "applied" : "applied again");
    auto applied = db.apply_journal(j);
    ASSERT_TRUE(applied.ok()) << applied.error().display();
    EXPECT_FALSE(applied->ended);
    EXPECT_EQ(applied->parts, 0u);
    EXPECT_EQ(applied->batches, round == 0 ? 2u : 0u);
    EXPECT_EQ(applied->answered, round == 0 ? 2u : 0u);
    EXPECT_EQ(store::test::scalar(db, "SELECT body FROM batches WHERE request_id = '" +
                                          whole.request_id + "'"),
              *whole.body);
    EXPECT_EQ(store::test::rows(db, "SELECT o.id, o.payload FROM outbox_items o JOIN batches b "
                                    "ON b.id = o.batch_id WHERE b.request_id = '" +
                                        whole.request_id + "' AND o.status = 'inflight' "
                                                           "ORDER BY o.created_seq"),
              (std::vector<std::vector<std::string>>{{ids[0].id, activity(0)},
                                                     {ids[1].id, activity(1)},
                                                     {ids[2].id, activity(2)}}));
    EXPECT_EQ(store::test::scalar(db, "SELECT status FROM outbox_items WHERE id = '" +
                                          j.parts[2].ids.id + "'"),
              "pending");
    EXPECT_EQ(store::test::scalar(db, "SELECT COUNT(*) FROM outbox_items WHERE id = '" +
                                          ids[3].id + "'"),
              "0");
    EXPECT_EQ(store::test::scalar(db, "SELECT status || ' ' || last_error FROM outbox_items "
                                      "WHERE id = '" + ids[4].id + "'"),
              "dead 422: refused");
    EXPECT_EQ(store::test::scalar(db, "SELECT COUNT(*) FROM batches"), "2");
  }

  auto applied = scratch_like.apply_journal(j, /*every_part=*/true);
  ASSERT_TRUE(applied.ok());
  EXPECT_EQ(applied->parts, 1u);
  EXPECT_EQ(applied->batches, 2u);
  EXPECT_EQ(store::test::scalar(scratch_like, "SELECT body FROM batches WHERE request_id = '" +
                                                  whole.request_id + "'"),
            *whole.body);
  EXPECT_EQ(store::test::scalar(scratch_like,
                                "SELECT COUNT(*) FROM outbox_items WHERE status = 'inflight'"),
            "5");
}

// One session's notes the store refuses for good, one it cannot take yet,
// one it applies: the refused notes are kept aside and said once, the
// waiting one is left out of passes and recovery until it applies, and
// neither holds back anything else.
TEST_F(JournalStore, NotesThatCannotBeAppliedHoldBackNothingElse) {
  journal::Journal j(db);
  j.open();
  // Refused for good: its start's request ids are another session's.
  store::test::SessionSeed ended;
  ended.ended_at = "2024-05-01T10:00:00+00:00";
  const std::string taken = store::test::add_session(db, ended);
  Session refused = session_of("b-" + uuid::v4());
  refused.start->request_ids.open = db.session_row(taken).value()->open_req_id;
  // Cannot be applied yet (the disk): the first one applied, by its id.
  store::test::SessionSeed seed;
  seed.local_id = "a-" + uuid::v4();
  seed.started_at = "2025-03-07T23:10:00+00:00";
  Session later = session_of(store::test::add_session(db, seed));
  later.start.reset();
  ASSERT_TRUE(db.enqueue_json(OutboxKind::TimeLog, "user-1", later.local_id, later.parts[0].payload,
                              at("2025-03-07T23:11:00+00:00"), later.parts[0].ids));
  const Session applies = session_of("c-" + uuid::v4());
  // A session the last run left open that no journal speaks of.
  seed.local_id = uuid::v4();
  const std::string crashed = store::test::add_session(db, seed);
  for (const auto& s : {refused, later, applies}) ASSERT_TRUE(j.note_session(s));

  test::LogCapture log;
  db.fail_next_writes(1, SQLITE_FULL);
  EXPECT_FALSE(j.apply());
  EXPECT_EQ(log.find("[Recovery] event=close_note_not_applied").size(), 1u);
  const auto aside = log.find("[Recovery] event=close_note_set_aside");
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0].field("session"), refused.local_id);
  const std::string kept =
      store::test::read_text_file(dir.path() / std::string(journal::kSetAsideFileName));
  EXPECT_NE(kept.find(refused.start->request_ids.stop), std::string::npos) << kept;
  EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(), 1u);
  EXPECT_TRUE(db.session_row(applies.local_id).value().has_value());
  EXPECT_FALSE(db.session_row(refused.local_id).value().has_value());

  // The waiting session: no pass sends anything of it, recovery leaves it
  // open; the crash-left one is closed as ever.
  auto pending = db.pending_items(OutboxKind::TimeLog, "user-1", 100);
  ASSERT_TRUE(pending.ok());
  for (const auto& item : *pending) EXPECT_NE(item.local_session_id, later.local_id);
  auto creates = db.sessions_to_create("user-1");
  ASSERT_TRUE(creates.ok());
  for (const auto& row : *creates) EXPECT_NE(row.local_id, later.local_id);
  const auto closed = db.recover_open_sessions("user-1", at("2025-03-07T23:20:00+00:00"),
                                               std::nullopt, at("2025-03-09T00:00:00+00:00"),
                                               TimeZone::utc());
  ASSERT_TRUE(closed.ok()) << closed.error().display();
  EXPECT_EQ(*closed, std::vector<std::string>{crashed});

  // The next try applies it; the journal has nothing left, and the next
  // start (a new journal on the same file) finds nothing either.
  EXPECT_TRUE(j.apply());
  EXPECT_EQ(log.find("[Recovery] event=close_note_not_applied").size(), 1u);
  EXPECT_EQ(store::test::scalar(db, "SELECT ended_at FROM sessions WHERE local_id = '" +
                                        later.local_id + "'"),
            "2025-03-08T00:30:00.123456789+00:00");
  EXPECT_EQ(time_logs(later.local_id).size(), 3u);
  EXPECT_TRUE(j.empty());
  EXPECT_TRUE(read_back(db).empty());
  EXPECT_EQ(log.find("[Recovery] event=close_note_set_aside").size(), 1u);
}

}  // namespace journal_test
}  // namespace tlw
