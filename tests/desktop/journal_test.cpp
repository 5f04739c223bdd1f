// The journal of sessions whose records went to the service from memory
// while the disk was full: one file made while the disk has room and
// written in place after, which outlasts a write cut short, takes notes on
// a disk with no free block, no free inode and no room for a new name,
// keeps what fits of notes too big for it, reads the files earlier
// versions left, and holds no delivery back when it cannot be made. What
// it keeps is checked as the next start sees it: a new journal opened on
// the file and applied to a real store.

#include "desktop/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "net/sync/flusher.hpp"
#include "platform/token_spare.hpp"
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
using store::test::Rows;
using Session = store::JournalSession;

constexpr std::string_view kTask = "5e0c8a8e-4c1f-4f45-9a53-2a4c1f7e9b10";

std::string time_log(UtcTime from, UtcTime to, bool billable) {
  TimeLogItem item{from, to, "tracker", billable,
                   billable ? std::optional<std::string>(kTask) : std::nullopt};
  return json::compact(to_json(item));
}

Session::Part part(std::string_view from, std::string_view to, bool billable = true) {
  return {store::ItemIds::fresh(), time_log(at(from), at(to), billable)};
}

// The time logs of `n` five-minute checkpoints from `from` on, as a
// session tracked that long leaves them waiting in memory.
std::vector<Session::Part> checkpoints(UtcTime from, size_t n) {
  std::vector<Session::Part> out;
  for (size_t i = 0; i < n; ++i) {
    const UtcTime begins = from + std::chrono::minutes(5 * i);
    out.push_back({store::ItemIds::fresh(), time_log(begins, begins + 5min, true)});
  }
  return out;
}

// A session of a user whose id is no UUID, with three time logs (the first
// cut at midnight) and a start the store never got.
Session session_of(std::string id, std::string user = "user:é/1") {
  Session s;
  s.local_id = std::move(id);
  s.ended_at = at("2025-03-08T00:30:00.123456789+00:00");
  s.open_attempted = true;
  s.start = Session::Start{std::move(user), std::string(kTask),
                           at("2025-03-07T23:10:00.000000001+00:00"), SessionRequestIds::create(),
                           SessionDevice{"0b8f2f3e-31a4-4d1c-9d0e-5a8c2f1b7e64", "host é"}};
  s.parts = {part("2025-03-07T23:10:00.000000001+00:00", "2025-03-08T00:00:00+00:00"),
             part("2025-03-08T00:00:00+00:00", "2025-03-08T00:12:07.5+00:00"),
             part("2025-03-08T00:12:07.5+00:00", "2025-03-08T00:30:00.123456789+00:00", false)};
  return s;
}

// ---- the file as the disk holds it ----
//
// A record: its magic, the payload's length (4 bytes), the generation (8
// bytes), the CRC-32 of generation, length and payload (4 bytes), 4 zero
// bytes, then the payload; integers little-endian. A file is two equal
// slots of whole 4 KiB pages. Each slot holds one record of magic "TWJ2"
// at its start, whose payload is the whole journal:
// {"journal":2,"sessions":[note, ...]}. An earlier version appended
// records of magic "TWJ1" to a slot instead, a header ({"journal":1})
// and then one note each ({"session": note}). Written and read here by
// hand, so that files an earlier version left are what they were,
// whatever this version writes.

constexpr size_t kRecordHeaderBytes = 24;
constexpr std::string_view kLegacyHeader = R"({"journal":1})";
constexpr std::string_view kFrame = R"({"journal":2,"sessions":[]})";

std::string le(uint64_t v, int bytes) {
  std::string out;
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  return out;
}

uint64_t le_at(std::string_view bytes, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
  return v;
}

uint32_t crc32(std::string_view bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc & 1) != 0 ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
  }
  return ~crc;
}

uint32_t checksum(uint64_t generation, std::string_view payload) {
  return crc32(le(generation, 8) + le(payload.size(), 4) + std::string(payload));
}

std::string record(std::string_view magic, uint64_t generation, std::string_view payload) {
  return std::string(magic) + le(payload.size(), 4) + le(generation, 8) +
         le(checksum(generation, payload), 4) + le(0, 4) + std::string(payload);
}

// An earlier version's record, and its payload of a session's note.
std::string record(uint64_t generation, std::string_view payload) {
  return record("TWJ1", generation, payload);
}
std::string note_payload(const Session& s) { return R"({"session":)" + journal::to_text(s) + "}"; }
const size_t kLegacyHeaderBytes = record(1, kLegacyHeader).size();

// This version's record of a journal of these notes.
std::string journal_record(uint64_t generation, const std::vector<Session>& notes) {
  std::string payload = R"({"journal":2,"sessions":[)";
  for (size_t i = 0; i < notes.size(); ++i)
    payload += (i > 0 ? "," : "") + journal::to_text(notes[i]);
  return record("TWJ2", generation, payload + "]}");
}

// The bytes a note of `s` adds to a journal, and without its time logs; a
// journal takes kSlotHeaderBytes beside its notes.
size_t note_bytes(const Session& s) { return journal::to_text(s).size() + 1; }
size_t bare_bytes(Session s) {
  s.parts.clear();
  return note_bytes(s);
}
const size_t kSlotHeaderBytes = kRecordHeaderBytes + kFrame.size() - 1;

// The journal file an earlier version left at `file`: two slots of `slot`
// bytes, the first holding the header and these payloads under the first
// generation, the second never written.
void write_earlier_journal(const fs::path& file, uint64_t slot,
                           const std::vector<std::string>& payloads = {}) {
  std::string bytes = record(1, kLegacyHeader);
  for (const auto& payload : payloads) bytes += record(1, payload);
  ASSERT_LE(bytes.size(), slot) << "the notes do not fit the slot";
  bytes.resize(2 * slot, '\0');
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(fs::file_size(file), 2 * slot);
}

// What this version wrote into a slot: its record's generation, its bytes
// and the local ids of the sessions it notes.
struct Written {
  uint64_t generation = 0;
  size_t bytes = 0;
  std::vector<std::string> sessions;
};

std::optional<Written> written_in(std::string_view slot) {
  if (slot.size() < kRecordHeaderBytes || slot.substr(0, 4) != "TWJ2") return std::nullopt;
  const uint64_t size = le_at(slot, 4, 4);
  const uint64_t generation = le_at(slot, 8, 8);
  if (size > slot.size() - kRecordHeaderBytes) return std::nullopt;
  const std::string_view payload = slot.substr(kRecordHeaderBytes, size);
  if (le_at(slot, 16, 4) != checksum(generation, payload)) return std::nullopt;
  Written out{generation, kRecordHeaderBytes + size, {}};
  const auto doc = json::parse(payload);
  if (!doc) return std::nullopt;
  for (const auto& note : (*doc)["sessions"]) out.sessions.push_back(note["id"].get<std::string>());
  return out;
}

// Both slots of the journal file at `file`.
std::array<std::optional<Written>, 2> slots_of(const fs::path& file) {
  const std::string bytes = store::test::read_text_file(file);
  const std::string_view all(bytes);
  return {written_in(all.substr(0, bytes.size() / 2)), written_in(all.substr(bytes.size() / 2))};
}

// The slot that holds the newest journal; -1 when none does.
int newest_of(const fs::path& file) {
  const auto slots = slots_of(file);
  if (!slots[0] && !slots[1]) return -1;
  if (!slots[1]) return 0;
  if (!slots[0]) return 1;
  return slots[1]->generation > slots[0]->generation ? 1 : 0;
}

// Overwrites `bytes` at `at` of the file.
void poke(const fs::path& file, uint64_t at, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// ---- what the next start makes of it ----

// The next start, on a copy of the journal file at `file`: a data
// directory of its own, whose store the caller may give rows first, and a
// journal opened there and applied to that store.
struct NextStart {
  explicit NextStart(const fs::path& file) {
    fs::copy_file(file, dir.path() / std::string(journal::kFileName));
  }
  // True when nothing is left to apply.
  bool apply() {
    journal = std::make_unique<journal::Journal>(db);
    journal->open();
    return journal->apply();
  }

  test::TempDir dir;
  store::SqliteStore db = store::SqliteStore::open(dir.path()).value();
  std::unique_ptr<journal::Journal> journal;
};

// A store's time logs of a session, in the order they were written: id,
// request id, payload.
Rows time_logs_of(store::SqliteStore& db, const std::string& session) {
  return store::test::rows(db,
                           "SELECT id, request_id, payload FROM outbox_items WHERE type = "
                           "'time_log' AND local_session_id = '" +
                               session + "' ORDER BY created_seq");
}

Rows rows_of(const std::vector<Session::Part>& parts) {
  Rows out;
  for (const auto& p : parts) out.push_back({p.ids.id, p.ids.request_id, p.payload});
  return out;
}

// What a next start made of the session `s` noted: its row (from the noted
// start), with the noted end, and exactly `parts` as its time logs, in
// order, with their ids.
void expect_made(store::SqliteStore& db, const Session& s,
                 const std::vector<Session::Part>& parts) {
  const auto row = db.session_row(s.local_id).value();
  ASSERT_TRUE(row.has_value()) << "no row of " << s.local_id;
  if (s.start) {
    EXPECT_EQ(row->user_id, s.start->user_id);
    EXPECT_EQ(row->task_id, s.start->task_id);
    EXPECT_TRUE(row->started_at == s.start->started_at);
    EXPECT_EQ((SessionRequestIds{row->open_req_id, row->backfill_req_id, row->stop_req_id}),
              s.start->request_ids);
    EXPECT_EQ(row->device, s.start->device);
  }
  EXPECT_TRUE(row->ended_at == s.ended_at)
      << (row->ended_at ? time::rfc3339_db(*row->ended_at) : "open");
  if (s.open_attempted) {
    EXPECT_TRUE(row->open_attempted);
  }
  EXPECT_EQ(time_logs_of(db, s.local_id), rows_of(parts));
}

void expect_made(store::SqliteStore& db, const Session& s) { expect_made(db, s, s.parts); }

// The next start made nothing of this session.
void expect_none(store::SqliteStore& db, const std::string& session) {
  EXPECT_FALSE(db.session_row(session).value().has_value()) << session;
  EXPECT_TRUE(time_logs_of(db, session).empty()) << session;
}

// What a next start made of `s` when its note was cut to fit: all of it
// as noted, but of its time logs only the earliest, in order. How many.
size_t expect_made_with_earliest(store::SqliteStore& db, const Session& s) {
  const size_t n = std::min(time_logs_of(db, s.local_id).size(), s.parts.size());
  expect_made(db, s, {s.parts.begin(), s.parts.begin() + static_cast<std::ptrdiff_t>(n)});
  return n;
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

class JournalFile : public ::testing::Test {
 protected:
  JournalFile() : db(store::SqliteStore::open(dir.path()).value()), j(db) { j.open(); }

  fs::path file() const { return dir.path() / std::string(journal::kFileName); }

  test::TempDir dir;
  store::SqliteStore db;
  journal::Journal j;
};

// Every delivery of a run notes its sessions anew (after each flush pass
// while the disk stays full, and at the run's end). A later note of a
// session keeps the first end and start noted (the service may have them),
// takes the latest open segment, and replaces the time logs: those an
// earlier note had and a later one lacks are at the service. That its
// create may have gone stays noted. The next start makes each session so,
// ids of any length included.
TEST_F(JournalFile, ALaterNoteKeepsTheFirstEndAndStartAndTakesTheLatestSegmentAndTimeLogs) {
  ASSERT_TRUE(j.ready());
  EXPECT_EQ(j.slot_bytes(), journal::kMaxSlotBytes);
  EXPECT_EQ(fs::file_size(file()), 2 * journal::kMaxSlotBytes);
  // Each session's time logs: their ids are its own.
  std::vector<Session::Part> logs;
  const auto some = [&](size_t from, size_t to) {
    return std::vector<Session::Part>(logs.begin() + static_cast<std::ptrdiff_t>(from),
                                      logs.begin() + static_cast<std::ptrdiff_t>(to));
  };
  const UtcTime end = at("2025-03-07T23:35:00.5+00:00");
  const Session::Segment early{at("2025-03-07T23:20:00+00:00"), std::nullopt,
                               at("2025-03-07T23:24:59+00:00")};
  const Session::Segment later{at("2025-03-07T23:30:00+00:00"), std::string(kTask),
                               at("2025-03-07T23:33:10+00:00")};
  const auto note = [&](std::optional<UtcTime> ended, std::optional<Session::Segment> segment,
                        std::vector<Session::Part> parts, bool opened) {
    Session s = session_of(uuid::v4(), std::string(4000, 'u') + "\n\u2028é");
    s.ended_at = ended;
    s.segment = std::move(segment);
    s.parts = std::move(parts);
    s.open_attempted = opened;
    return s;
  };
  // The second note of the first one: another start, which the store got
  // meanwhile or which is none of the first's; of the others, none.
  const auto again = [](const Session& first, std::optional<UtcTime> ended,
                        std::optional<Session::Segment> segment, std::vector<Session::Part> parts,
                        bool opened, bool other_start) {
    Session s = first;
    s.ended_at = ended;
    s.segment = std::move(segment);
    s.parts = std::move(parts);
    s.open_attempted = opened;
    if (other_start) {
      s.start->user_id = "another user";
      s.start->started_at = s.start->started_at + 1s;
      s.start->request_ids = SessionRequestIds::create();
    } else {
      s.start.reset();
    }
    return s;
  };
  struct Case {
    const char* name;
    Session first;
    Session second;
    // What the next start makes of it: the row's end and time logs, where
    // its open segment begins, and how far a crash's close reaches.
    std::optional<UtcTime> ended;
    std::vector<Session::Part> time_logs;
    std::optional<Session::Segment> segment;
  };
  std::vector<Case> cases;
  logs = checkpoints(at("2025-03-07T23:10:00+00:00"), 5);
  const Session ended_twice = note(end, std::nullopt, some(0, 3), true);
  cases.push_back({"ended, then ended later", ended_twice,
                   again(ended_twice, end + 1min, std::nullopt, some(1, 4), false, true), end,
                   some(1, 4), std::nullopt});
  logs = checkpoints(at("2025-03-07T23:10:00+00:00"), 5);
  const Session open_twice = note(std::nullopt, early, some(0, 2), false);
  cases.push_back({"open, then open further on", open_twice,
                   again(open_twice, std::nullopt, later, some(2, 4), true, false), std::nullopt,
                   some(2, 4), later});
  logs = checkpoints(at("2025-03-07T23:10:00+00:00"), 5);
  const Session open_then_ended = note(std::nullopt, early, some(0, 2), true);
  cases.push_back({"open, then ended", open_then_ended,
                   again(open_then_ended, end, std::nullopt, some(0, 5), false, true), end,
                   some(0, 5), std::nullopt});
  logs = checkpoints(at("2025-03-07T23:10:00+00:00"), 5);
  const Session all_went = note(end, std::nullopt, some(0, 3), false);
  cases.push_back({"ended, then every time log at the service",
                   all_went,
                   again(all_went, end, std::nullopt, {}, false, false),
                   end,
                   {},
                   std::nullopt});

  for (const Case& c : cases) ASSERT_TRUE(j.note_session(c.first)) << c.name;
  for (const Case& c : cases) ASSERT_TRUE(j.note_session(c.second)) << c.name;

  NextStart next(file());
  EXPECT_TRUE(next.apply());
  const auto reached = next.journal->crash_reached();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session made = c.first;
    made.ended_at = c.ended;
    made.open_attempted = c.first.open_attempted || c.second.open_attempted;
    expect_made(next.db, made, c.time_logs);
    EXPECT_EQ(store::test::rows(next.db,
                                "SELECT segment_started_at, segment_task_id FROM "
                                "sessions WHERE local_id = '" +
                                    c.first.local_id + "'"),
              (Rows{c.segment ? std::vector<std::string>{time::rfc3339_db(c.segment->at),
                                                         c.segment->task_id.value_or("<null>")}
                              : std::vector<std::string>{"<null>", "<null>"}}));
    if (c.segment) {
      const auto it = reached.find(c.first.local_id);
      ASSERT_NE(it, reached.end());
      EXPECT_TRUE(it->second == *c.segment->reached);
    }
  }
}

// Each write puts the whole journal into the slot that does not hold the
// newest, under the next generation. A kill (or a crash) while a note is
// written, or a slot damaged since: what that slot says is lost, and
// nothing before it, which the other slot holds whole. Its records never
// went: notes are on the disk before their requests go.
TEST_F(JournalFile, AWriteCutShortOrADamagedSlotCostsOnlyTheLastWrite) {
  Session s = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(s));
  EXPECT_EQ(newest_of(file()), 0);
  // The next delivery's note: the first time log went meanwhile, one more
  // waits.
  Session next_note = s;
  next_note.start.reset();
  next_note.parts.erase(next_note.parts.begin());
  next_note.parts.push_back(
      part("2025-03-08T00:30:00.123456789+00:00", "2025-03-08T00:31:00+00:00"));
  ASSERT_TRUE(j.note_session(next_note));
  ASSERT_EQ(newest_of(file()), 1);
  Session both = s;
  both.parts = next_note.parts;
  // Another session's note: the slot with both goes back to the first.
  const Session other = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(other));
  ASSERT_EQ(newest_of(file()), 0);
  const auto slots = slots_of(file());
  ASSERT_TRUE(slots[0] && slots[1]);
  EXPECT_EQ(slots[0]->generation, slots[1]->generation + 1);
  EXPECT_EQ(slots[0]->sessions.size(), 2u);
  const auto before = fs::file_size(file());
  const std::string bytes = store::test::read_text_file(file());

  struct Case {
    const char* name;
    uint64_t at;  // the byte changed
    bool other_kept;
  };
  const Case cases[] = {
      {"the newest write's last byte never came", slots[0]->bytes - 1, false},
      {"a byte of the newest write's header", 10, false},
      {"a byte amid the older write", j.slot_bytes() + slots[1]->bytes / 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;
    poke(file(), c.at, std::string(1, static_cast<char>(bytes[c.at] ^ 0x5a)));
    EXPECT_EQ(fs::file_size(file()), before) << "notes are written in place";
    test::LogCapture log;
    NextStart next(file());
    EXPECT_TRUE(next.apply());
    expect_made(next.db, both);
    if (c.other_kept) {
      expect_made(next.db, other);
    } else {
      expect_none(next.db, other.local_id);
    }
    EXPECT_TRUE(log.find("[Recovery] event=journal_damaged").empty())
        << "one slot that does not read back is no damage";
  }
  std::ofstream(file(), std::ios::binary | std::ios::trunc) << bytes;

  // A note that does not fit a slot even without its time logs: not kept,
  // and what was noted stays.
  const Session huge = session_of(uuid::v4(), std::string(journal::kMaxSlotBytes, 'u'));
  test::LogCapture log;
  EXPECT_FALSE(j.note_session(huge));
  EXPECT_EQ(log.find("[Recovery] event=close_note_failed").size(), 1u);
  NextStart next(file());
  EXPECT_TRUE(next.apply());
  expect_made(next.db, both);
  expect_made(next.db, other);
  expect_none(next.db, huge.local_id);
}

// A write cut short leaves a slot whose record fails its check, whatever
// generation its header says: it never counts, and the next write goes
// over it, never mixing with what it left. The same where an earlier
// version was writing its slot anew when it was cut short (its notes
// written, its header not yet: zeros, or an older generation's header,
// which still reads back).
TEST(JournalCutShort, AWriteCutShortNeverCountsAndTheNextGoesOverIt) {
  constexpr uint64_t kSlot = 8u << 10;
  enum class Left { Torn, EarlierOverZeros, EarlierOverAnOlderHeader };
  for (const Left left : {Left::Torn, Left::EarlierOverZeros, Left::EarlierOverAnOlderHeader}) {
    SCOPED_TRACE(left == Left::Torn               ? "a write of this version"
                 : left == Left::EarlierOverZeros ? "an earlier version's, over zeros"
                                                  : "an earlier version's, over an older header");
    test::TempDir dir;
    const fs::path file = dir.path() / std::string(journal::kFileName);
    Session noted = session_of(uuid::v4());
    noted.parts.resize(1);
    // What was being written: the same session with more, and another.
    Session more = noted;
    more.parts = session_of(noted.local_id).parts;
    const Session other = session_of(uuid::v4());
    const uint64_t live = 5;
    std::string first;
    std::string second;
    if (left == Left::Torn) {
      first = journal_record(live, {noted});
      second = journal_record(live + 1, {more, other});
      second.resize(second.size() - 7);
    } else {
      first = record(live, kLegacyHeader) + record(live, note_payload(noted));
      second = left == Left::EarlierOverZeros ? std::string(kLegacyHeaderBytes, '\0')
                                              : record(live - 1, kLegacyHeader);
      second += record(live + 1, note_payload(more)) + record(live + 1, note_payload(other));
    }
    ASSERT_LE(second.size(), kSlot);
    first.resize(kSlot, '\0');
    second.resize(kSlot, '\0');
    std::ofstream(file, std::ios::binary | std::ios::trunc) << first + second;

    {
      NextStart next(file);
      EXPECT_TRUE(next.apply());
      expect_made(next.db, noted);
      expect_none(next.db, other.local_id);
    }
    // This run goes on with the file: its next write is read whole by the
    // start after it, with nothing of the one cut short.
    store::SqliteStore db = store::SqliteStore::open(dir.path()).value();
    journal::Journal j(db);
    j.open();
    const Session later = session_of(uuid::v4());
    ASSERT_TRUE(j.note_session(later));
    if (left == Left::Torn) {
      EXPECT_EQ(newest_of(file), 1) << "not written over the write cut short";
    }
    NextStart next(file);
    EXPECT_TRUE(next.apply());
    expect_made(next.db, noted);
    expect_made(next.db, later);
    expect_none(next.db, other.local_id);
  }
}

// The full disks the journal is tried on: no free block, and no room for a
// new file either: no free inode, or (ext4) no room for a new name in the
// directory.
struct JournalFullDisk {
  test::SmallDisk::Fs fs;
  const char* options;
  bool inodes;  // no inode left; else no room for a name in the directory
};
constexpr JournalFullDisk kJournalFullDisks[] = {{test::SmallDisk::Fs::Tmpfs, "nr_inodes=64", true},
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
// notes all the same, ids of any length and a later note of a session too.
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
    s.local_id += std::string(300, 'i');
    EXPECT_TRUE(j.note_session(s));
    // The next delivery: the first time log went, one more waits.
    s.parts.erase(s.parts.begin());
    s.parts.push_back(part("2025-03-08T00:30:00.123456789+00:00", "2025-03-08T00:31:00+00:00"));
    EXPECT_TRUE(j.note_session(s));
    NextStart next(data / std::string(journal::kFileName));
    EXPECT_TRUE(next.apply());
    expect_made(next.db, s);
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
  NextStart next(disk.path() / "data" / std::string(journal::kFileName));
  EXPECT_TRUE(next.apply());
  expect_made(next.db, s);
}

// A disk with little room at start: the journal is made small rather than
// not at all (a sixteenth of the room a slot), takes notes, and grows to
// its full size once the disk has room and nothing is noted any more.
TEST(JournalOnAFullDisk, AJournalMadeSmallGrowsOnceThereIsRoomAndNothingIsNoted) {
  test::TempDir work;
  test::SmallDisk disk(work.path() / "disk", "32m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  const fs::path file = disk.path() / "data" / std::string(journal::kFileName);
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
  {
    NextStart next(file);
    EXPECT_TRUE(next.apply());
    expect_made(next.db, s);
  }
  EXPECT_TRUE(j.apply());
  j.replenish();
  EXPECT_EQ(j.slot_bytes(), journal::kMaxSlotBytes);
  {
    test::LogCapture log;
    NextStart next(file);
    EXPECT_TRUE(next.apply());
    EXPECT_TRUE(log.find("[Recovery] event=close_note_applied").empty())
        << "what was applied came back";
    expect_none(next.db, s.local_id);
  }
  // It takes as much as a full-size journal does.
  Session big = session_of(uuid::v4(), std::string(100u << 10, 'u'));
  ASSERT_TRUE(j.note_session(big));
  NextStart next(file);
  EXPECT_TRUE(next.apply());
  expect_made(next.db, big);
}

// A start on a disk with little room: the sign-in's spare (8 KiB) and the
// journal are made wherever both fit, the spare first, and the journal
// sized to the room left (a slot a sixteenth of it, in whole pages); it
// takes the close of a short session. With less room than that nothing is
// written at all, and the store keeps the room; the journal's making at
// open then makes what fits, the spare first. A database that cannot open
// gets the room of both back, but a spare that keeps a sign-in.
TEST(JournalOnAFullDisk, AStartMakesAJournalSizedToTheRoomThereIs) {
  struct Case {
    uint64_t free;
    uint64_t slot;  // 0: no journal
    bool spare_at_open;
  };
  for (const Case c :
       {Case{4u << 10, 0, false}, Case{12u << 10, 0, true}, Case{72u << 10, 8u << 10, true},
        Case{200u << 10, 12u << 10, true}, Case{908u << 10, 56u << 10, true}}) {
    SCOPED_TRACE(std::to_string(c.free >> 10) + " KiB free");
    test::TempDir work;
    test::SmallDisk disk(work.path() / "disk", "16m");
    if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
    const fs::path data = disk.path() / "data";
    const fs::path spare = data / std::string(platform::TokenSpare::kFileName);
    auto db = store::SqliteStore::open(data).value();
    leave_free(disk, c.free);
    ASSERT_EQ(free_on(data), c.free);
    test::LogCapture log;
    EXPECT_EQ(journal::prepare(data), c.slot > 0);
    EXPECT_EQ(fs::file_size(data / std::string(journal::kFileName)), 2 * c.slot);
    EXPECT_EQ(fs::exists(spare), c.slot > 0);
    if (c.slot > 0) {
      journal::unprepare(data);
      EXPECT_EQ(free_on(data), c.free) << "room kept from the database";
      ASSERT_TRUE(journal::prepare(data));
      platform::TokenSpare kept(spare);
      TokenPair pair;
      pair.access_token = "access";
      pair.refresh_token = "refresh";
      std::string error;
      ASSERT_EQ(kept.keep(pair, error), platform::TokenSpare::Kept::Written);
      journal::unprepare(data);
      EXPECT_TRUE(fs::exists(spare)) << "a sign-in given up";
      ASSERT_TRUE(kept.clear(error));
      ASSERT_TRUE(journal::prepare(data));
    }
    journal::Journal j(db);
    j.open();
    EXPECT_EQ(j.slot_bytes(), c.slot);
    EXPECT_EQ(fs::exists(spare), c.spare_at_open);
    if (c.slot == 0) {
      EXPECT_EQ(log.find("[Recovery] event=journal_unavailable").size(), 1u);
      continue;
    }
    const Session s = session_of(uuid::v4());
    EXPECT_TRUE(j.note_session(s));
    NextStart next(data / std::string(journal::kFileName));
    EXPECT_TRUE(next.apply());
    expect_made(next.db, s);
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
      EXPECT_FALSE(next.empty());
      run_ticks(next, *clock, 180);
      EXPECT_TRUE(store::test::read_text_file(file) == before) << "cut or written over";
    }  // a crash: nothing applied

    disk.free_space();
    disk.free_inodes();
    test::LogCapture log;
    journal::Journal after(db);
    after.open();
    EXPECT_TRUE(after.apply());
    EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(), 1u);
    expect_made(db, s);
  }
}

// A file of a size no journal has that holds a close not applied yet
// (somebody else's doing: no journal is left so), on a full disk: left as
// it is, its close in memory with what is noted meanwhile, for as long as
// the disk has no room for a new journal. Once it has, the file is kept
// for the administrator, never cut, and a new journal holds all of it.
TEST(JournalOnAFullDisk, AFileOfAnotherSizeWithNotesIsKeptAsideNeverCut) {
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
    poke(file, 16 << 10, std::string(10u << 10, '\0'));
    const std::string before = store::test::read_text_file(file);
    ASSERT_EQ(before.size(), 26u << 10);
    fill_up(disk, data, c.inodes);

    auto clock = std::make_shared<test::ScriptedClock>();
    journal::Journal next(db, AppClock(clock));
    next.open();
    EXPECT_FALSE(next.ready());
    EXPECT_FALSE(next.empty());
    const Session later = session_of(uuid::v4());
    EXPECT_FALSE(next.note_session(later)) << "no room for a new journal";
    run_ticks(next, *clock, 180);
    EXPECT_TRUE(store::test::read_text_file(file) == before) << "cut or written over";

    // Room again, and a leaving's note: the file goes aside first.
    disk.free_space();
    disk.free_inodes();
    const Session last = session_of(uuid::v4());
    EXPECT_TRUE(next.note_session(last));
    ASSERT_TRUE(next.ready());
    EXPECT_TRUE(store::test::read_text_file(data / "tallyweave.journal.damaged") == before)
        << "what it held was not kept";
    NextStart after(file);
    EXPECT_TRUE(after.apply());
    for (const Session& noted : {s, later, last}) expect_made(after.db, noted);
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
  for (const Case c :
       {Case{test::SmallDisk::Fs::Tmpfs, 1u << 20}, Case{test::SmallDisk::Fs::Tmpfs, 12u << 10},
        Case{test::SmallDisk::Fs::Ext4, 1u << 20}, Case{test::SmallDisk::Fs::Ext4, 12u << 10}}) {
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
  EXPECT_TRUE(j.empty());
  const Session s = session_of(uuid::v4());
  EXPECT_TRUE(j.note_session(s));
  EXPECT_EQ(log.find("[Recovery] event=journal_damaged").size(), 1u);
  NextStart next(dir.path() / std::string(journal::kFileName));
  EXPECT_TRUE(next.apply());
  expect_made(next.db, s);
}

// Files at the journal's name that do not read as a journal, one after the
// other: each is kept under a name of its own, none over another.
TEST(JournalDamaged, ACopyKeptForTheAdministratorIsNeverOverwritten) {
  test::TempDir dir;
  auto db = store::SqliteStore::open(dir.path()).value();
  test::LogCapture log;
  const std::vector<std::string> foreign = {"TWJ1 the first", "TWJ1 the second", "TWJ1 the third"};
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

// Notes that do not all fit even without their time logs. The note of a
// session still open comes first whatever the room: the room goes to the
// ended sessions in the order they were first noted, and a later one that
// does not fit is refused, said, leaving the others as they were. Where
// the open session's note takes the room of an ended one the file held,
// that one is said to be left out.
TEST(JournalSmall, AnOpenSessionsNoteComesFirstAndALaterNoteThatDoesNotFitIsRefused) {
  // The smallest journal a file may hold: two slots of 4 KiB.
  constexpr uint64_t kSlot = 4u << 10;
  struct Case {
    const char* name;
    bool open_last;  // the open session is noted after the ended one
  };
  for (const Case c : {Case{"an ended session, then another", false},
                       Case{"an ended session, then an open one", true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const fs::path file = dir.path() / std::string(journal::kFileName);
    write_earlier_journal(file, kSlot);
    auto db = store::SqliteStore::open(dir.path()).value();
    journal::Journal j(db);
    j.open();
    ASSERT_EQ(j.slot_bytes(), kSlot);

    Session open = session_of("b-" + uuid::v4());
    open.ended_at.reset();
    open.segment = Session::Segment{at("2025-03-08T00:00:00+00:00"), std::string(kTask),
                                    at("2025-03-08T00:10:00+00:00")};
    open.parts.clear();
    Session later = session_of("c-" + uuid::v4());
    later.parts.clear();
    const Session& second = c.open_last ? open : later;
    // A session whose note leaves a few bytes too few for the second one.
    Session first = session_of("a-" + uuid::v4(), "");
    first.parts.clear();
    const size_t room = kSlot - kSlotHeaderBytes - bare_bytes(second) - note_bytes(first);
    first.start->user_id = std::string(room + 8, 'u');

    ASSERT_TRUE(j.note_session(first));
    test::LogCapture log;
    EXPECT_EQ(j.note_session(second), c.open_last);
    const auto failed = log.find("[Recovery] event=close_note_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("session"), c.open_last ? first.local_id : later.local_id);
    EXPECT_EQ(j.holds(first.local_id), !c.open_last);
    EXPECT_EQ(j.holds(second.local_id), c.open_last);

    NextStart next(file);
    EXPECT_TRUE(next.apply());
    if (!c.open_last) {
      expect_made(next.db, first);
      expect_none(next.db, later.local_id);
      continue;
    }
    expect_none(next.db, first.local_id);
    expect_made(next.db, open);
    EXPECT_EQ(store::test::scalar(next.db,
                                  "SELECT segment_started_at FROM sessions WHERE "
                                  "local_id = '" +
                                      open.local_id + "'"),
              time::rfc3339_db(open.segment->at));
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
  {
    NextStart next(file());
    EXPECT_TRUE(next.apply());
    expect_made(next.db, first);
  }

  fs::remove(file());
  const Session second = session_of(uuid::v4());
  ASSERT_TRUE(j.note_session(second));
  {
    NextStart next(file());
    EXPECT_TRUE(next.apply());
    expect_made(next.db, first);
    expect_made(next.db, second);
  }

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
    NextStart next(data / std::string(journal::kFileName));
    EXPECT_TRUE(next.apply());
    expect_made(next.db, first);
    expect_made(next.db, second);
  }
}

// ---- what does not fit ----------------------------------------------------------

// The journal a start on a nearly full disk makes, the smallest: two slots
// of 8 KiB, here as an earlier version left it, empty.
constexpr uint64_t kSmallestSlot = journal::kMinSlotBytes;

struct SmallJournal {
  SmallJournal() {
    write_earlier_journal(file, kSmallestSlot);
    j.open();
    EXPECT_EQ(j.slot_bytes(), kSmallestSlot);
  }

  test::TempDir dir;
  fs::path file = dir.path() / std::string(journal::kFileName);
  store::SqliteStore db = store::SqliteStore::open(dir.path()).value();
  journal::Journal j{db};
};

// A long session's close on the smallest journal: three or twelve hours
// of five-minute checkpoints waited in memory. The note keeps the end and
// start and as many of the earliest time logs as there is room for, and
// says so; the next start closes the session at that end with exactly
// those time logs, in order, and none after them. The next delivery's
// note, once the service took all but the last few, fits and goes whole.
TEST(JournalSmall, ALongSessionKeepsItsEndAndStartAndTheEarliestTimeLogsThatFit) {
  for (const size_t n : {size_t{36}, size_t{145}}) {
    SCOPED_TRACE(std::to_string(n) + " time logs");
    SmallJournal small;
    Session s = session_of(uuid::v4());
    s.parts = checkpoints(s.start->started_at, n);
    s.ended_at = s.start->started_at + std::chrono::minutes(5 * n);

    test::LogCapture log;
    ASSERT_TRUE(small.j.note_session(s));
    EXPECT_TRUE(log.find("[Recovery] event=close_note_failed").empty());
    const auto cut = log.find("[Recovery] event=close_note_cut");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].field("session"), s.local_id);
    const size_t kept = std::stoul(cut[0].field("time_logs"));
    ASSERT_LT(kept, n);
    EXPECT_EQ(cut[0].field("left_out"), std::to_string(n - kept));
    const auto noted = log.find("[Recovery] event=close_noted");
    ASSERT_EQ(noted.size(), 1u);
    EXPECT_EQ(noted[0].field("time_logs"), std::to_string(kept));
    // No room was left for one more.
    Session more = s;
    more.parts.resize(kept + 1);
    EXPECT_GT(kSlotHeaderBytes + note_bytes(more), kSmallestSlot);
    {
      NextStart next(small.file);
      EXPECT_TRUE(next.apply());
      expect_made(next.db, s,
                  {s.parts.begin(), s.parts.begin() + static_cast<std::ptrdiff_t>(kept)});
    }

    Session later = s;
    later.start.reset();
    later.parts.erase(later.parts.begin(), later.parts.end() - 5);
    ASSERT_TRUE(small.j.note_session(later));
    EXPECT_EQ(log.find("[Recovery] event=close_note_cut").size(), 1u);
    const auto again = log.find("[Recovery] event=close_noted");
    ASSERT_EQ(again.size(), 2u);
    EXPECT_EQ(again[1].field("time_logs"), "5");
    NextStart next(small.file);
    EXPECT_TRUE(next.apply());
    expect_made(next.db, s, later.parts);
  }
}

// Two long sessions' closes on the smallest journal: each keeps its end
// and start before either keeps any time; the room left goes to their time
// logs in order (by session), the earliest of each first.
TEST(JournalSmall, TwoLongSessionsEachKeepTheirEndFirstAndTheRoomLeftGoesInOrder) {
  SmallJournal small;
  Session first = session_of("a-" + uuid::v4());
  first.parts = checkpoints(first.start->started_at, 36);
  Session second = session_of("b-" + uuid::v4());
  second.ended_at = *first.ended_at + 1h;
  second.parts = checkpoints(first.start->started_at + 1h, 36);

  test::LogCapture log;
  ASSERT_TRUE(small.j.note_session(first));
  ASSERT_TRUE(small.j.note_session(second));
  // Each cut is said, the first session's again where the second's note
  // took more of its room.
  std::map<std::string, std::string> last_cut;
  for (const auto& line : log.find("[Recovery] event=close_note_cut"))
    last_cut[line.field("session")] = line.field("time_logs");
  ASSERT_EQ(last_cut.size(), 2u);

  NextStart next(small.file);
  EXPECT_TRUE(next.apply());
  const size_t kept_first = expect_made_with_earliest(next.db, first);
  const size_t kept_second = expect_made_with_earliest(next.db, second);
  EXPECT_EQ(last_cut[first.local_id], std::to_string(kept_first));
  EXPECT_EQ(last_cut[second.local_id], std::to_string(kept_second));
  EXPECT_GT(kept_first, 0u);
  // The first took what room there was beside the second's end and start;
  // the second, what the first left.
  Session more = first;
  more.parts.resize(kept_first + 1);
  EXPECT_GT(kSlotHeaderBytes + note_bytes(more) + bare_bytes(second), kSmallestSlot);
  Session less = first;
  less.parts.resize(kept_first);
  more = second;
  more.parts.resize(kept_second + 1);
  EXPECT_GT(kSlotHeaderBytes + note_bytes(less) + note_bytes(more), kSmallestSlot);
}

// Closes of many sessions on the smallest journal: every one keeps its end
// and start before any keeps time, and only a close that does not fit even
// without its time logs is not kept. The closes kept before it stay.
TEST(JournalSmall, OnlyACloseThatDoesNotFitEvenWithoutItsTimeLogsIsNotKept) {
  SmallJournal small;
  std::vector<Session> kept;
  std::optional<Session> refused;
  test::LogCapture log;
  for (int i = 0; i < 40 && !refused; ++i) {
    Session s = session_of(uuid::v4());
    if (small.j.note_session(s)) {
      kept.push_back(std::move(s));
    } else {
      refused = std::move(s);
    }
  }
  ASSERT_TRUE(refused.has_value()) << "every close fit";
  ASSERT_GE(kept.size(), 2u);
  const auto failed = log.find("[Recovery] event=close_note_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].field("session"), refused->local_id);
  size_t bare = kSlotHeaderBytes + bare_bytes(*refused);
  for (const auto& s : kept) bare += bare_bytes(s);
  EXPECT_GT(bare, kSmallestSlot) << "refused though it fit without its time logs";

  NextStart next(small.file);
  EXPECT_TRUE(next.apply());
  for (const auto& s : kept) expect_made_with_earliest(next.db, s);
  expect_none(next.db, refused->local_id);
}

// ---- files earlier versions left ------------------------------------------------

// An earlier version noted each batch request of a session too, before it
// went and again once answered, beside the session's note or within it.
// Requests go alone now: the next start applies the session's note (its
// end and time logs) and keeps the request notes aside for whoever looks
// after the machine, logged, holding nothing back. The same when this
// version wrote that journal anew before it could apply it (a close of its
// own did not fit beside those notes).
TEST(JournalOfAnEarlierVersion, ItsSessionNotesApplyAndItsRequestNotesAreSetAside) {
  for (const bool anew : {false, true}) {
    SCOPED_TRACE(anew ? "written anew" : "as it was left");
    test::TempDir dir;
    const fs::path file = dir.path() / std::string(journal::kFileName);
    auto db = store::SqliteStore::open(dir.path()).value();
    const std::string server = "srv-1";

    Session ended = session_of("a-" + uuid::v4());
    ended.start->device.reset();
    const auto request = [&](std::string_view kind, const std::vector<std::string>& items) {
      json::Value ids = json::Value::array();
      for (const auto& id : items) ids.push_back(id);
      return json::Value{{"kind", std::string(kind)},
                         {"request_id", uuid::v4()},
                         {"server_session_id", server},
                         {"items", std::move(ids)}};
    };
    json::Value time_logs = json::Value::array();
    for (const auto& p : ended.parts) {
      time_logs.push_back(
          {{"id", p.ids.id}, {"request_id", p.ids.request_id}, {"payload", p.payload}});
    }
    json::Value within = json::Value::array();
    within.push_back(request("time_log", {ended.parts[0].ids.id, ended.parts[1].ids.id}));
    const json::Value session_note = {{"session",
                                       {{"id", ended.local_id},
                                        {"ended_at", "2025-03-08T00:30:00.123456789+00:00"},
                                        {"open_attempted", true},
                                        {"start",
                                         {{"user_id", ended.start->user_id},
                                          {"task_id", std::string(kTask)},
                                          {"started_at", "2025-03-07T23:10:00.000000001+00:00"},
                                          {"open_req_id", ended.start->request_ids.open},
                                          {"backfill_req_id", ended.start->request_ids.backfill},
                                          {"stop_req_id", ended.start->request_ids.stop}}},
                                        {"time_logs", std::move(time_logs)},
                                        {"batches", std::move(within)}}}};
    json::Value apart = request("activity_log", {uuid::v4()});
    apart["session"] = ended.local_id;
    apart["taken"] = true;
    write_earlier_journal(
        file, 16u << 10,
        {json::compact(session_note), json::compact(json::Value{{"batch", std::move(apart)}})});

    Session own = session_of("c-" + uuid::v4());
    own.parts = checkpoints(own.start->started_at, 36);
    test::LogCapture log;
    if (anew) {
      // This run notes a close of its own, and ends before it applies
      // anything.
      journal::Journal run(db);
      run.open();
      ASSERT_TRUE(run.note_session(own));
      const int newest = newest_of(file);
      ASSERT_GE(newest, 0) << "not written anew";
      EXPECT_EQ(slots_of(file)[static_cast<size_t>(newest)]->sessions.size(), 2u);
    }

    journal::Journal next(db);
    next.open();
    EXPECT_TRUE(next.apply());
    EXPECT_EQ(log.find("[Recovery] event=close_note_set_aside").size(), 1u) << log.all_text();
    EXPECT_NE(store::test::read_text_file(dir.path() / std::string(journal::kSetAsideFileName))
                  .find("\\\"batch\\\""),
              std::string::npos);
    expect_made(db, ended);
    EXPECT_EQ(store::test::scalar(db, "SELECT COUNT(*) FROM batches"), "0");
    if (anew) expect_made_with_earliest(db, own);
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

  test::TempDir dir;
  store::SqliteStore db;
};

// The session's row was stored, open, with the time log of its first
// segment; the store took the second one since, the rest lived in memory.
TEST_F(JournalStore, AnOpenRowGetsItsEndAndTheTimeLogsItLacks) {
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

  auto applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  EXPECT_TRUE(applied->ended);
  EXPECT_EQ(applied->parts, 1u) << "two were there already";
  EXPECT_EQ(store::test::scalar(db, "SELECT ended_at FROM sessions WHERE local_id = '" + id + "'"),
            "2025-03-08T00:30:00.123456789+00:00");
  EXPECT_EQ(store::test::scalar(db, "SELECT open_attempted FROM sessions"), "1");
  const auto rows = time_logs(id);
  ASSERT_EQ(rows.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(rows[i][0], j.parts[i].ids.id);
    EXPECT_EQ(rows[i][1], j.parts[i].ids.request_id);
    EXPECT_EQ(rows[i][2], "pending");
    EXPECT_EQ(rows[i][3], j.parts[i].payload);
  }

  // Applied again (a crash before the journal was written anew): nothing
  // changes.
  applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok());
  EXPECT_FALSE(applied->ended);
  EXPECT_EQ(applied->parts, 0u);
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

// The records were written later in the same run (the disk had room again)
// and some of its time logs went since: the row has ended with its stop,
// and no time log is made again, sent or not.
TEST_F(JournalStore, AnEndedRowGetsNoTimeLogTwice) {
  Session j = session_of(uuid::v4());
  ASSERT_TRUE(db.apply_journal(j).ok());
  store::test::exec(db, "DELETE FROM outbox_items WHERE id = '" + j.parts[0].ids.id + "'");
  const auto applied = db.apply_journal(j);
  ASSERT_TRUE(applied.ok()) << applied.error().display();
  EXPECT_FALSE(applied->ended);
  EXPECT_EQ(applied->parts, 0u);
  EXPECT_EQ(time_logs(j.local_id).size(), 2u);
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
  const auto closed =
      db.recover_open_sessions("user-1", at("2025-03-07T23:20:00+00:00"), std::nullopt,
                               at("2025-03-09T00:00:00+00:00"), TimeZone::utc());
  ASSERT_TRUE(closed.ok()) << closed.error().display();
  EXPECT_EQ(*closed, std::vector<std::string>{crashed});

  // The next try applies it; the journal has nothing left, and the next
  // start (a new journal on the same file) finds nothing either.
  EXPECT_TRUE(j.apply());
  EXPECT_EQ(log.find("[Recovery] event=close_note_not_applied").size(), 1u);
  EXPECT_EQ(store::test::scalar(
                db, "SELECT ended_at FROM sessions WHERE local_id = '" + later.local_id + "'"),
            "2025-03-08T00:30:00.123456789+00:00");
  EXPECT_EQ(time_logs(later.local_id).size(), 3u);
  EXPECT_TRUE(j.empty());
  journal::Journal next(db);
  next.open();
  EXPECT_TRUE(next.empty());
  EXPECT_EQ(log.find("[Recovery] event=close_note_set_aside").size(), 1u);
}

// A session still open when its records went from memory: its note says
// where its open segment begins, with the time logs before it that the
// service had not answered. Where the stored segment begins earlier, the
// segment moves there and the store gets those time logs it lacks; where
// the store's own records got as far (the disk took them in the same run)
// or the session has ended since, nothing changes, not even a time log
// that went and was removed since; a session the store lacks is made from
// the noted start with that segment.
TEST_F(JournalStore, AnOpenSessionsNoteMovesOnlyASegmentThatBeginsEarlier) {
  struct Case {
    const char* name;
    bool row;  // the store has the session's row
    // Where its stored open segment begins, when not at its start.
    std::optional<std::string_view> stored;
    bool ended;  // it has ended in the store since
    bool moves;
  };
  const Case cases[] = {
      {"it began at its start", true, std::nullopt, false, true},
      {"it began earlier", true, "2025-03-07T23:40:00+00:00", false, true},
      {"it began there", true, "2025-03-08T00:00:00+00:00", false, false},
      {"it began later", true, "2025-03-08T00:20:00+00:00", false, false},
      {"the session has ended", true, std::nullopt, true, false},
      {"no row", false, std::nullopt, false, true},
  };
  const Session::Segment segment{at("2025-03-08T00:00:00+00:00"), std::string(kTask),
                                 at("2025-03-08T00:12:00+00:00")};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session note = session_of(uuid::v4(), "user-1");
    note.ended_at.reset();
    note.segment = segment;
    note.parts = {part("2025-03-07T23:10:00.000000001+00:00", "2025-03-07T23:40:00+00:00"),
                  part("2025-03-07T23:40:00+00:00", "2025-03-08T00:00:00+00:00")};
    if (c.row) {
      // The store took the first time log; the second lived in memory.
      store::test::SessionSeed seed;
      seed.local_id = note.local_id;
      seed.started_at = "2025-03-07T23:10:00.000000001+00:00";
      if (c.ended) seed.ended_at = "2025-03-08T00:05:00+00:00";
      store::test::add_session(db, seed);
      if (c.stored) {
        store::test::exec(db, "UPDATE sessions SET segment_started_at = '" +
                                  time::rfc3339_db(at(*c.stored)) + "' WHERE local_id = '" +
                                  note.local_id + "'");
      }
      ASSERT_TRUE(db.enqueue_json(OutboxKind::TimeLog, "user-1", note.local_id,
                                  note.parts[0].payload, at("2025-03-07T23:40:00+00:00"),
                                  note.parts[0].ids));
      note.start.reset();
    }
    {
      journal::Journal run(db);
      run.open();
      ASSERT_TRUE(run.note_session(note));
    }
    test::LogCapture log;
    journal::Journal next(db);
    next.open();
    EXPECT_TRUE(next.apply());
    EXPECT_EQ(log.find("[Recovery] event=close_note_applied").size(), 1u);

    const std::vector<std::string> stored_segment{
        c.stored ? time::rfc3339_db(at(*c.stored)) : "<null>", "<null>"};
    EXPECT_EQ(
        store::test::rows(db,
                          "SELECT segment_started_at, segment_task_id FROM sessions "
                          "WHERE local_id = '" +
                              note.local_id + "'"),
        (Rows{c.moves ? std::vector<std::string>{time::rfc3339_db(segment.at), std::string(kTask)}
                      : stored_segment}));
    EXPECT_EQ(store::test::scalar(db,
                                  "SELECT COALESCE(ended_at, 'open') FROM sessions WHERE "
                                  "local_id = '" +
                                      note.local_id + "'"),
              c.ended ? "2025-03-08T00:05:00+00:00" : "open");
    EXPECT_EQ(time_logs_of(db, note.local_id),
              rows_of(c.moves ? note.parts : std::vector<Session::Part>{note.parts[0]}));
    if (!c.row) expect_made(db, note);
  }
}

// How far an open session's time reached, as an earlier run noted it: a
// crash's close ends the session no earlier, and later where the stored
// marks say so. A journal answers it for what it read at its start only,
// never for its own notes.
TEST_F(JournalStore, ASessionAnEarlierRunNotedOpenIsClosedNoEarlierThanItsTimeReached) {
  store::test::SessionSeed seed;
  seed.started_at = "2025-03-07T23:10:00+00:00";
  Session open;
  open.local_id = store::test::add_session(db, seed);
  open.segment = Session::Segment{at("2025-03-08T00:00:00+00:00"), std::string(kTask),
                                  at("2025-03-08T00:25:00+00:00")};
  open.parts = {part("2025-03-07T23:10:00+00:00", "2025-03-08T00:00:00+00:00")};
  const Session ended = session_of(uuid::v4(), "user-1");
  {
    journal::Journal run(db);
    run.open();
    ASSERT_TRUE(run.note_session(open));
    ASSERT_TRUE(run.note_session(ended));
    EXPECT_TRUE(run.crash_reached().empty()) << "what this run noted itself";
  }
  journal::Journal next(db);
  next.open();
  const auto reached = next.crash_reached();
  ASSERT_EQ(reached.size(), 1u);
  ASSERT_EQ(reached.begin()->first, open.local_id);
  EXPECT_TRUE(reached.begin()->second == *open.segment->reached);
  EXPECT_TRUE(next.apply());

  struct Case {
    const char* marks;
    std::string_view last_tick;
    std::string_view ends;
  };
  for (const Case c : {Case{"earlier", "2025-03-08T00:10:00+00:00", "2025-03-08T00:25:00+00:00"},
                       Case{"later", "2025-03-08T00:40:00+00:00", "2025-03-08T00:40:00+00:00"}}) {
    SCOPED_TRACE(std::string("the stored marks ") + c.marks);
    const auto closes =
        db.crash_left_closes("user-1", at(c.last_tick), at(c.last_tick), next.crash_reached());
    ASSERT_TRUE(closes.ok()) << closes.error().display();
    ASSERT_EQ(closes->size(), 1u) << "the ended session is no crash's";
    EXPECT_EQ(closes->front().local_id, open.local_id);
    std::optional<UtcTime> from;
    std::optional<UtcTime> to;
    for (const auto& e : closes->front().effects) {
      if (const auto* log = e.get_if<TrackerEffect::TimeLog>()) from = log->draft.start;
      if (const auto* closed = e.get_if<TrackerEffect::Closed>()) to = closed->ended_at;
    }
    ASSERT_TRUE(from && to);
    EXPECT_TRUE(*from == open.segment->at) << time::rfc3339_db(*from);
    EXPECT_TRUE(*to == at(c.ends)) << time::rfc3339_db(*to);
  }
}

}  // namespace journal_test
}  // namespace tlw
