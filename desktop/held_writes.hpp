#pragma once

// The records about tracked work that the store has not taken yet.
//
// A record write that fails because the disk or the database cannot take it
// now (a full disk, an I/O error, a busy or read-only database) is not lost:
// it is held in memory and tried again at every later tick until it is
// written. Once one record is held, every later one queues behind it, so a
// session's start is written before its segments and its stop, and the
// outbox's order is the order the records were made in. A record keeps the
// ids, request ids and times it was given when it was made: written late,
// it is the same record, and the service, which knows its request id, never
// takes it twice. A write the database refuses for what it holds (a
// constraint, a session it does not know) would fail again at every try:
// it is given up at once and logged, as before.
//
// The bound. The engine makes records at most this fast: an app-usage
// interval per foreground sample (one every 5 s: 12 a minute), an activity
// interval at each boundary and each cut (intervals last at least 30 s: 4 a
// minute), an idle event per idle period (at least 30 s: 2 a minute) and a
// segment at each always-on checkpoint (every 5 min); with starts, stops
// and comments, under 20 a minute. kMaxRecords holds 12 hours of that, a
// working day with room to spare (at a usual pace, one window change a
// minute and 10-minute intervals, it holds days). Beyond it, and beyond
// kMaxDetailBytes of payload, new activity and app-usage records are given
// up ("[Store] event=held_dropped", once per episode; the count comes with
// "[Store] event=write_recovered"). Records of the tracked time itself
// (session starts and stops, segments, idle events, comments: a few an hour)
// are still held, up to kMaxRecordsOfTime in all; only beyond that are they
// given up too, each one logged as an error. Memory: a held record is its
// ids (about 150 bytes) and its payload as JSON text (200 to 500 bytes as a
// rule; an app-usage record with a 1,000-character title a few kilobytes),
// so the bound is about 10 MiB, and kMaxDetailBytes caps the payloads at
// 32 MiB whatever their size.
//
// Not thread-safe: it lives in the TrackingState, under the tracking lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "base/tz.hpp"
#include "core/tracker.hpp"
#include "net/sync/outbox.hpp"
#include "store/error.hpp"
#include "store/sqlite_store.hpp"

namespace tlw {

// The room kept on the disk for leaving while it is full
// (base/space_reserve.hpp): a file in the data directory, made at start and
// again once the disk has space, never more than an eighth of what is free.
// The journal and the database's write-ahead log (a sixteenth of the room
// on a small disk) take their share of the same room, and the agent's own
// files together leave most of a small disk to its rows and to the user.
// So the reserve is whole (64 MiB) where 512 MiB are free, and holds a
// close (kReserveForClose) where 8 MiB are.
// A quit, a sign-out or the end of the desktop session that finds records
// waiting because the disk is full gives it back a step at a time and
// writes them, and the session's close, into the room that frees (the
// write-ahead log folded into the database every few records, so the room
// holds rows, not log). What that takes, measured on a full tmpfs: twelve
// hours of records at the fastest pace with ordinary window titles (12,960
// records) about 9 MiB; the same with 1,000-character titles about 21 MiB;
// the bound's worst, 32 MiB of payload, about 44 MiB. The reserve holds
// that worst with a third to spare.
inline constexpr std::string_view kReserveFileName = "tallyweave.reserve";
inline constexpr uint64_t kReserveBytes = uint64_t{64} << 20;
inline constexpr uint64_t kReserveStep = uint64_t{1} << 20;
// Less than this and the close of a session after a few minutes on a full
// disk may not fit: start-up says so once (what does not fit is sent to the
// service from memory when leaving, desktop/delivery.hpp).
inline constexpr uint64_t kReserveForClose = kReserveStep;

// One record as the store will write it.
struct RecordWrite {
  // A new session's row (the Started effect carries its request ids).
  struct SessionStarted {
    TrackerEffect effect;
    // The device the session's create carries, kept with its row.
    std::optional<SessionDevice> device;
  };
  // The open session's segment moves on; the closed one becomes time logs.
  struct Segment {
    std::string session_id;
    std::optional<TimeLogDraft> closed;
    std::optional<std::string> task_id;
    UtcTime at;
  };
  // A stop: the session's end, its last time logs, idle events and comment.
  struct Stop {
    std::vector<TrackerEffect> effects;
    std::optional<std::string> comment;
    StopCause cause = StopCause::Manual;
  };
  // An activity interval, an app-usage interval or an idle event.
  struct Item {
    OutboxKind kind = OutboxKind::ActivityLog;
    std::string session_id;
    std::string payload;  // compact JSON text
  };

  std::string user_id;
  UtcTime created_at;
  // Where midnight falls for the time logs and idle events it cuts.
  TimeZone zone;
  // The ids of the outbox rows it makes, in the order it makes them.
  std::vector<store::ItemIds> ids;
  std::variant<SessionStarted, Segment, Stop, Item> what;

  static RecordWrite session_started(std::string user, UtcTime created, TimeZone zone,
                                     TrackerEffect started,
                                     std::optional<SessionDevice> device = std::nullopt);
  static RecordWrite segment(std::string user, UtcTime created, TimeZone zone, Segment segment);
  static RecordWrite stop(std::string user, UtcTime created, TimeZone zone, Stop stop);
  static RecordWrite item(std::string user, UtcTime created, TimeZone zone, Item item);

  // Whether it records tracked time rather than what filled it.
  bool of_time() const;
  // What it holds in memory, roughly.
  size_t bytes() const;

  store::StoreResult<void> write_to(store::SqliteStore& store) const;
};

// A write the store refused for what it holds (it would refuse it at every
// try): logged as such refusals always were.
void report_refused(const RecordWrite& record, const store::StoreError& error);

// Why a record could not be written, with what the one rule of a full disk
// (store::lacks_room) says of it: the texts the user sees follow it, and
// only then can the room kept on the disk let the record through.
struct WriteFailure {
  store::StoreError error;
  bool no_room = false;

  static WriteFailure of(store::StoreError error, const std::filesystem::path& dir);
  friend bool operator==(const WriteFailure&, const WriteFailure&) = default;
};

// "Tallyweave cannot save your tracked time: " and why, in plain words.
std::string save_failure_text(const WriteFailure& failure);

// Why the agent cannot yet do what would lose the records that wait (quit,
// sign the user out), and what the user can do about it: "Tallyweave cannot
// quit yet: ..., then quit again." `action` is what cannot be done ("quit",
// "sign you out"), `again` what the user does once the cause is mended
// ("quit", "sign out").
std::string cannot_leave_text(const std::optional<WriteFailure>& cause, std::string_view action,
                              std::string_view again);

class HeldWrites {
 public:
  static constexpr size_t kMaxRecords = 14'400;
  static constexpr size_t kMaxRecordsOfTime = 28'800;
  static constexpr size_t kMaxDetailBytes = size_t{32} << 20;
  // Writes a retry makes at most, so that writing a day's records back
  // holds the tracking lock for tens of milliseconds at a time, not seconds.
  static constexpr size_t kMaxWritesPerRetry = 1'000;

  struct Limits {
    size_t records = kMaxRecords;
    size_t records_of_time = kMaxRecordsOfTime;
    size_t detail_bytes = kMaxDetailBytes;
    size_t writes_per_retry = kMaxWritesPerRetry;
  };

  HeldWrites() = default;
  explicit HeldWrites(Limits limits) : limits_(limits) {}

  // What a call changed about the episode of failing writes.
  enum class Change {
    None,
    Failing,    // writes started to fail: failure() says why
    Recovered,  // everything held was written
  };

  // Writes the record now when nothing is held, else queues it behind the
  // held ones (or gives it up beyond the bound).
  Change submit(store::SqliteStore& store, RecordWrite record);
  // Tries the held records in order; stops at the first that fails again,
  // or after `max_writes` (the limits' writes_per_retry when none).
  Change retry(store::SqliteStore& store, std::optional<size_t> max_writes = std::nullopt);

  // Takes the held records out, to be sent to the service from memory
  // (desktop/delivery.hpp). Until they come back through settle, new
  // records queue behind them and retries write nothing, so the order
  // holds whatever happens to them.
  std::deque<RecordWrite> lend();
  // The lent records come back: sent, they are given up here (and when
  // nothing else waits, the episode ends: Recovered); not sent, they wait
  // again in front of what came since.
  Change settle(std::deque<RecordWrite> records, bool sent);
  // The lent records come back from a delivery during the run, each with
  // what became of it: they wait again in front of what came since, but
  // for activity, app-usage and idle records the service took (nothing of
  // them is left to write) and segments whose time logs it took that a
  // later segment or stop of their session writes over, which are done.
  struct Kept {
    Change change = Change::None;
    size_t done = 0;
  };
  Kept give_back(std::deque<RecordWrite> records);

  // What the held records of `user` will upload once written, counted as
  // the store counts what it holds (store::SqliteStore::queue_counts): the
  // outbox rows they make and the sessions they start (a call each, which
  // carries the end too when that waits here as well). A stop waiting here
  // for a stored session adds a call of its own or not as that row says:
  // those sessions are named for the store to count.
  struct Uploads {
    int64_t rows = 0;
    int64_t sessions = 0;
    std::vector<std::string> stops_of_stored;
  };
  Uploads uploads_of(std::string_view user) const;

  // The crash-recovery marks (how far the open session's time reached)
  // wait as well while the disk refuses them, and while records wait (the
  // store does not hold the time they would claim then). Until they are
  // written, what they say goes into the journal with the notes made
  // while the disk is full (delivery.hpp), and the episode of failing
  // writes does not end. Refused: the first refusal starts an episode
  // (Failing) as a record's would.
  Change marks_refused(const store::SqliteStore& store, const store::StoreError& error);
  // Records wait: the marks are not written, and wait with them.
  void marks_held() { marks_ = true; }
  // The marks are written: the episode ends when nothing else waits.
  Change marks_written();
  bool marks_wait() const { return marks_; }

  bool empty() const { return held_.empty() && lent_ == 0; }
  // Whether records are out being sent (between lend and settle).
  bool lent() const { return lent_ > 0; }
  size_t size() const { return held_.size() + lent_; }
  const std::deque<RecordWrite>& records() const { return held_; }
  // While writes fail: the text for the user, and the store's error.
  const std::optional<std::string>& failure() const { return failure_; }
  const std::optional<WriteFailure>& failure_cause() const { return cause_; }

 private:
  void hold(RecordWrite record);
  // What a record counted against the bound, given back.
  void forget(const RecordWrite& record);
  Change end_episode();
  Change fail(const store::SqliteStore& store, const store::StoreError& error,
              std::string_view kind);

  Limits limits_;
  std::deque<RecordWrite> held_;
  size_t lent_ = 0;
  size_t detail_bytes_ = 0;
  std::optional<std::string> failure_;
  std::optional<WriteFailure> cause_;
  // The episode's figures, logged when it ends.
  uint64_t written_ = 0;
  uint64_t dropped_ = 0;
  bool drop_logged_ = false;
  bool marks_ = false;
};

}  // namespace tlw
