#pragma once

// The agent's one SQLite database, "tallyweave.db" in the data directory:
// sessions, outbox items, batches, per-queue backoff and key-value settings.
// One connection behind one lock; copies of a `SqliteStore` share it, and it
// closes when the last copy goes. Every operation holds the lock from its
// first statement to its last; writes that must stand together run in one
// transaction.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"
#include "base/tz.hpp"
#include "core/tracker.hpp"
#include "net/sync/mapper.hpp"
#include "net/sync/outbox.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tlw::store {

inline constexpr int kSchemaVersion = 6;
inline constexpr std::string_view kDatabaseFile = "tallyweave.db";

// How long a statement waits for another connection's lock.
inline constexpr int kBusyTimeoutMs = 5000;

// Connection settings: a 5 s busy timeout (set first, so that the settings
// after it wait for a lock too), WAL journal, foreign keys on, synchronous
// NORMAL.
StoreResult<void> configure(Connection& conn);
// Brings the schema to the current version. Each step and its
// `user_version` commit together, so an interrupted migration resumes at the
// step it had not finished.
StoreResult<void> migrate(Connection& conn);
// PRAGMA user_version.
StoreResult<int64_t> schema_version(Connection& conn);

// Writes one pending outbox row (no attachment) on a connection whose lock
// the caller holds; starts no transaction of its own.
StoreResult<void> insert_outbox_item(Connection& conn, OutboxKind kind, std::string_view request_id,
                                     std::string_view local_session_id, std::string_view user_id,
                                     const json::Value& payload, UtcTime created_at, int64_t seq);
// One more than the largest `created_seq` present, or 1.
StoreResult<int64_t> next_created_seq(Connection& conn);

// The `task_id` of a session row; none when the row is missing or has none.
StoreResult<std::optional<std::string>> session_task_id(Connection& conn,
                                                        std::string_view local_session_id);

// The file name of a screenshot row's attachment: its id and ".jpg".
std::string screenshot_file_name(std::string_view item_id);

// The ids of one outbox row: its own and the request id the service knows
// it by. A record keeps the ones it was given when it was made, so that a
// write tried again after a failure makes the same row, and the service
// never takes it twice.
struct ItemIds {
  // What a delivery from memory made of the record (desktop/delivery.hpp),
  // should it be written later: the service took it (it is not written at
  // all), refused it (written as dead, with the reason), or has not
  // answered the request that carried it (written in flight on that very
  // request, so that it goes again byte for byte under the same id).
  struct Went {
    enum class Answer { Taken, Refused, Unanswered };
    Answer answer = Answer::Unanswered;
    std::string reason;             // refused
    std::string request_id;         // unanswered: the request's id, body
    std::string server_session_id;  // and session
    std::string body;

    friend bool operator==(const Went&, const Went&) = default;
  };

  ItemIds() = default;
  ItemIds(std::string row_id, std::string request)
      : id(std::move(row_id)), request_id(std::move(request)) {}

  std::string id;
  std::string request_id;
  // A record that may go from two places: from memory while the disk is
  // full, and again from the store or from what the next start makes of
  // its journal's note. Its time logs and its stop's comment then take
  // request ids made from the session (time_log_request_id,
  // stop_comment_request_id) instead of these, and such a time log always
  // goes in a request of its own.
  bool shared = false;
  std::optional<Went> went;

  // New ones (time-ordered UUIDs, as every row's).
  static ItemIds fresh();
  static std::vector<ItemIds> fresh(size_t n);

  friend bool operator==(const ItemIds&, const ItemIds&) = default;
};

// The request id of a time log that may go from two places (ItemIds::
// shared): made from its session and the UTC moment it begins. Such a
// time log goes alone under it (PendingItem::shared), so that its request
// (this id, a body of that one time log) is the same whoever sends it:
// this run from memory, this run's store once it has the row, or the next
// start from the journal's note of it.
std::string time_log_request_id(std::string_view local_session_id, UtcTime start);
// The request id of the comment a shared stop leaves: one per session,
// for the same reason.
std::string stop_comment_request_id(std::string_view local_session_id);

// Writes one pending outbox row with its ids and its payload's compact JSON
// text, like insert_outbox_item.
StoreResult<void> insert_outbox_row(Connection& conn, OutboxKind kind, const ItemIds& ids,
                                    std::string_view local_session_id, std::string_view user_id,
                                    std::string_view payload_json, UtcTime created_at, int64_t seq);

// How many outbox rows record_segment and record_stop_effects make of these
// (the time logs cut at local midnights of `zone`, the idle events, the
// comment): the ids a caller fixes beforehand.
size_t segment_row_count(const std::optional<TimeLogDraft>& closed_segment, const TimeZone& zone);
size_t stop_row_count(const std::vector<TrackerEffect>& effects, const TimeZone& zone);

// What the journal keeps of a session whose records went to the service
// straight from memory while the disk was full (desktop/journal.hpp): its
// end, its start when the store never got its row, and the time logs that
// lived only in memory. Applied to a store, it makes the rows those
// records would have made, with the same ids.
struct JournalSession {
  // A session whose row the store never got.
  struct Start {
    std::string user_id;
    std::optional<std::string> task_id;  // only a UUID text
    UtcTime started_at;
    SessionRequestIds request_ids;
    // What its create carries (none in notes of older versions).
    std::optional<SessionDevice> device;
    friend bool operator==(const Start&, const Start&) = default;
  };
  // One time-log row: its ids and its payload's compact JSON text.
  struct Part {
    ItemIds ids;
    std::string payload;
    friend bool operator==(const Part&, const Part&) = default;
  };

  // Where the session's open segment begins, and its task: what went of
  // its time ends here. Noted for a session still open when its records
  // went from memory while the disk was full, so that, should the process
  // end before the disk takes them, the next start closes it from there
  // (never at an earlier stored mark, which would end it before the time
  // the service has of it).
  struct Segment {
    UtcTime at;
    std::optional<std::string> task_id;
    // How far its time reached when it was noted (the last tick, or the
    // last activity when that was earlier): a close after a crash ends it
    // there, unless the store holds a later mark.
    std::optional<UtcTime> reached;
    friend bool operator==(const Segment&, const Segment&) = default;
  };

  std::string local_id;
  // None: the session was still open (`segment`).
  std::optional<UtcTime> ended_at;
  std::optional<Segment> segment;
  bool open_attempted = false;
  std::optional<Start> start;
  std::vector<Part> parts;

  friend bool operator==(const JournalSession&, const JournalSession&) = default;
};

// What applying a journal changed.
struct JournalApplied {
  bool known = true;   // the store has the session's row (now)
  bool ended = false;  // this call wrote the end
  bool moved = false;  // this call moved the open segment's start on
  size_t parts = 0;    // time-log rows written
};

class SqliteStore {
 public:
  // Creates "outbox/screenshots" below the data directory (0700 for every
  // directory it creates), opens the database there, configures and migrates
  // it and reconciles the screenshot files with the outbox.
  static StoreResult<SqliteStore> open(const std::filesystem::path& data_dir);

  const std::filesystem::path& database_path() const { return db_path_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  std::filesystem::path screenshot_dir() const;

  // ---- key-value settings ----
  StoreResult<std::optional<std::string>> get(std::string_view key);
  StoreResult<void> put(std::string_view key, std::string_view value);
  // Several settings in one transaction: all of them or none.
  StoreResult<void> put_all(const std::vector<std::pair<std::string, std::string>>& entries);
  // Removes the key; a missing key is no error.
  StoreResult<void> remove(std::string_view key);

  // ---- sessions ----
  // Writes the row of a new session from the tracker's Started effect; any
  // other effect writes nothing. `device`: what the session's create is to
  // carry, kept with it.
  StoreResult<void> record_session_started(std::string_view user_id, const TrackerEffect& effect,
                                           const std::optional<SessionDevice>& device = {});
  // Moves the open session's current segment to a new start and task and,
  // in the same transaction, writes the closed segment's time logs (cut at
  // local midnights of `zone`). Returns the items written. The rows take
  // their ids from `ids` in order (see segment_row_count), new ones when
  // none are given.
  StoreResult<size_t> record_segment(std::string_view user_id, std::string_view local_session_id,
                                     const std::optional<TimeLogDraft>& closed_segment,
                                     const std::optional<std::string>& new_segment_task,
                                     UtcTime new_segment_start, UtcTime created_at,
                                     const TimeZone& zone, const std::vector<ItemIds>& ids = {});
  // Records a stop in one transaction: the session's end, its final time
  // logs, its idle events and, when there was a final time log, the closing
  // comment. A session that has already ended is left alone (0 items). The
  // rows take their ids from `ids` as record_segment's do.
  StoreResult<size_t> record_stop_effects(std::string_view user_id,
                                          const std::vector<TrackerEffect>& effects,
                                          UtcTime created_at, const TimeZone& zone,
                                          const std::optional<std::string>& comment,
                                          const std::vector<ItemIds>& ids = {});
  // Closes the user's sessions that a crash left open, at the earlier of the
  // last tick and the last activity (never before the open segment began).
  // Returns the local ids closed, in order; stops at the first failure.
  // Each is closed as one whose records may have gone from memory at the
  // end of the previous run, without a trace here: marked as one whose
  // open create may have gone (the service gets its open create, again or
  // for the first time, and its stop, never a second session created with
  // its end), and its last time log and comment made with shared ids
  // (ItemIds::shared), so that the service takes the stretch once.
  StoreResult<std::vector<std::string>> recover_open_sessions(std::string_view user_id,
                                                              std::optional<UtcTime> last_tick,
                                                              std::optional<UtcTime> last_activity,
                                                              UtcTime now, const TimeZone& zone);
  // What recover_open_sessions writes, without writing it: each session a
  // crash left open, with the stop that closes it at those marks. The
  // caller writes each with record_stop_effects under shared ids
  // (ItemIds::shared), after remember_open; one the store cannot take now
  // keeps the end it was given here until it can.
  struct CrashClose {
    std::string local_id;
    std::vector<TrackerEffect> effects;
  };
  // `reached`: how far the time of some of them reached by the journal
  // of their run (JournalSession::Segment), where that is later.
  StoreResult<std::vector<CrashClose>> crash_left_closes(
      std::string_view user_id, std::optional<UtcTime> last_tick,
      std::optional<UtcTime> last_activity,
      const std::map<std::string, UtcTime, std::less<>>& reached = {});

  // ---- outbox items and attachments ----
  // Activity logs, app usage and idle events outside a stop.
  StoreResult<void> enqueue_item(OutboxKind kind, std::string_view user_id,
                                 std::string_view local_session_id, const json::Value& payload,
                                 UtcTime created_at);
  // The same with the payload as compact JSON text and the row's own ids.
  StoreResult<void> enqueue_json(OutboxKind kind, std::string_view user_id,
                                 std::string_view local_session_id, std::string_view payload_json,
                                 UtcTime created_at, const ItemIds& ids);
  // Writes the JPEG as "<id>.jpg" in the screenshot directory (synced, then
  // renamed into place) and then its row; the file is removed again when the
  // row cannot be written.
  StoreResult<void> enqueue_screenshot(std::string_view user_id, std::string_view local_session_id,
                                       UtcTime captured_at, std::string_view jpeg);
  // Start-up reconciliation of the screenshot directory with the outbox.
  StoreResult<void> sweep_attachments();
  // Deletes dead rows older than 30 days, with their files, and the
  // rejected sessions nothing refers to any more. Returns the rows deleted.
  StoreResult<uint64_t> purge_dead_letters(UtcTime now);
  struct QueueCounts {
    // What the service does not have yet, as the flusher will send it:
    // pending and in-flight rows, and the calls that give it a session's
    // start and end (one for a session it does not know, with the end
    // when there is one; one for the end of a session it knows).
    int64_t pending = 0;
    int64_t failed = 0;  // dead rows plus sessions whose stop was refused
    friend bool operator==(const QueueCounts&, const QueueCounts&) = default;
  };
  // `stops_waiting`: stored open sessions whose stop waits in memory to be
  // written (desktop/held_writes.hpp); each adds the call its end will
  // need once written, when that is a call of its own.
  StoreResult<QueueCounts> queue_counts(std::string_view user_id,
                                        const std::vector<std::string>& stops_waiting = {});

  // ---- the outbox contract (see OutboxStore) ----
  OutboxResult<std::vector<PendingItem>> pending_items(OutboxKind kind, std::string_view user_id,
                                                       int64_t limit);
  OutboxResult<std::vector<BatchRow>> inflight_batches(OutboxKind kind, std::string_view user_id);
  OutboxResult<std::vector<SessionRow>> sessions_to_create(std::string_view user_id);
  OutboxResult<std::vector<SessionRow>> sessions_to_stop(std::string_view user_id);
  OutboxResult<Backoff> backoff(std::string_view queue);

  // Marks the listed items in flight on a new batch. Items that are no longer
  // pending make the whole call fail without effect.
  OutboxResult<std::string> create_batch(OutboxKind kind, std::string_view server_session_id,
                                         std::string_view request_id, std::string_view body,
                                         const std::vector<std::string>& item_ids);
  // Several confirmed batches in one transaction: their rows share most of
  // the index pages a deletion rewrites, so together they cost far less
  // than one commit each.
  OutboxResult<void> complete_batches(const std::vector<std::string>& batch_ids);
  OutboxResult<uint32_t> fail_batch(std::string_view batch_id, std::string_view error,
                                    bool counted);
  OutboxResult<void> dead_letter_batch(std::string_view batch_id, std::string_view error);
  OutboxResult<void> complete_item(std::string_view item_id);
  OutboxResult<uint32_t> fail_item(std::string_view item_id, std::string_view error, bool counted);
  OutboxResult<void> dead_letter_item(std::string_view item_id, std::string_view error);
  OutboxResult<void> set_backoff(std::string_view queue, Backoff backoff);

  OutboxResult<void> mark_open_attempted(std::string_view local_id);
  OutboxResult<void> set_server_id(std::string_view local_id, std::string_view server_id,
                                   bool adopted, bool stop_synced);
  OutboxResult<void> mark_stop_synced(std::string_view local_id);
  OutboxResult<void> mark_stop_failed(std::string_view local_id, std::string_view error);
  OutboxResult<void> kill_session(std::string_view local_id, std::string_view reason);
  OutboxResult<void> drop_session_task(std::string_view local_id);
  OutboxResult<void> cleanup_synced_sessions();

  // ---- records the disk cannot take ----
  // A store of the same shape in memory only, with copies of the rows of
  // these sessions that exist here: records that wait because the disk is
  // full are written there as they would be here, and sent from there.
  // Nothing of it reaches the disk. Reads this store only.
  StoreResult<SqliteStore> scratch_copy(const std::vector<std::string>& session_ids);
  // The open create of this session may have gone in this run (from
  // memory, say) while its row says otherwise: whenever its end is written
  // here, the mark goes with it, so that the session is never created a
  // second time with its end. mark_open_attempted remembers it too.
  void remember_open(std::string_view local_id);
  // The local ids of the sessions that have not ended.
  StoreResult<std::vector<std::string>> open_sessions();
  // What the service has not answered yet: pending and in-flight rows, and
  // sessions it has yet to create, or to learn the end of.
  StoreResult<int64_t> unanswered();
  // Of these sessions, those whose end the service has: the stop was
  // synchronised (or the row cleared away after it was), or the service
  // refused the session.
  StoreResult<std::vector<std::string>> ends_answered(const std::vector<std::string>& session_ids);
  // Sets the end of a session that has not ended, and nothing else: what
  // the service has of it came another way. False when there was none.
  StoreResult<bool> set_session_end(std::string_view local_id, UtcTime ended_at);

  // One session row, whoever it belongs to.
  StoreResult<std::optional<SessionRow>> session_row(std::string_view local_id);
  // Where the open segment of a session begins (its start when it has
  // had no other), and its task; none for a session the store lacks.
  StoreResult<std::optional<JournalSession::Segment>> open_segment(std::string_view local_id);
  // The time-log rows of a session that have not been sent, in the order
  // they were written, with their ids.
  StoreResult<std::vector<JournalSession::Part>> time_log_parts(std::string_view local_id);
  // Writes what the journal keeps of a session, in one transaction: a row
  // the store lacks (from its start); for a row still open, its end and
  // the time logs it closed with that the store does not hold, or its open
  // segment moved on with the time logs before it. Applying it again
  // changes nothing.
  StoreResult<JournalApplied> apply_journal(const JournalSession& journal);
  // What a delivery from memory made of these rows, from a scratch copy
  // that sent them (ItemIds::Went): taken, refused, or in flight on a
  // request not answered. Rows that never went are left out; so are ids
  // the copy never held, which the caller knows.
  StoreResult<std::map<std::string, ItemIds::Went, std::less<>>> went_of(
      const std::vector<std::string>& item_ids);
  // A scratch copy's session the journal could not note: its time logs
  // and comment leave the copy, and its end is taken back, so that a pass
  // over the copy sends neither (what the next start makes of the store's
  // row would be other bodies under their ids). The ids of the rows taken
  // out.
  StoreResult<std::vector<std::string>> withhold(std::string_view local_id);
  // The sessions a journal speaks of that is not applied yet: until it is,
  // no pass sends anything of them (what the service may have must go
  // again as it went) and crash recovery does not close them.
  void set_journaled(std::vector<std::string> local_ids);
  // Makes the empty database scratch copies start from, so that a copy at
  // the end of a run costs a copy of pages, not a schema's migration.
  StoreResult<void> prepare_scratch();

  // Folds the write-ahead log into the database and cuts the log's file to
  // nothing, giving its blocks back to the disk. It waits for nobody: with
  // a reader of another process on an older snapshot it fails (busy).
  StoreResult<void> checkpoint();
  // The fold before records that could not be written for want of room
  // are tried again. The log's file holds what the last writes added, and
  // while the disk is full the log can only grow: a fold that failed for
  // want of room is tried again once there is room, before the retries
  // take it, and the room then holds rows rather than ever more copies of
  // log pages. Nothing while the log's file is empty, nor while the disk
  // has no more room than when a fold last failed for want of it (the fold
  // would copy the log again only to fail).
  StoreResult<void> fold_for_retry();

  // A fault seam for tests: the next `count` writes of records (session
  // starts, segments, stops, outbox items, screenshots) fail before they
  // touch anything, with the SQLite result `code` (SQLITE_FULL: "database
  // or disk is full", as a full disk makes them fail). Zero ends it.
  void fail_next_writes(int count, int code);

  // Runs `body` on the connection under the store's lock, like any store
  // operation (diagnostics and tests). An exception escaping `body` poisons
  // the lock and is reported as LockPoisoned.
  StoreResult<void> with_connection(const std::function<StoreResult<void>(Connection&)>& body);

  struct Shared;

 private:
  SqliteStore(std::filesystem::path db_path, std::filesystem::path data_dir,
              std::shared_ptr<Shared> shared)
      : db_path_(std::move(db_path)), data_dir_(std::move(data_dir)), shared_(std::move(shared)) {}

  template <class F>
  auto locked(F&& body);
  StoreResult<void> fold_and_note(Shared& s);

  std::filesystem::path db_path_;
  std::filesystem::path data_dir_;
  std::shared_ptr<Shared> shared_;
};

static_assert(OutboxStore<SqliteStore>);

}  // namespace tlw::store

// The session-row readers live beside the rest of the outbox vocabulary.
namespace tlw::outbox {

// Reads the session rows that match a where-clause of ours (a constant),
// with the parameters bound as ?1, ?2, ... in order.
store::StoreResult<std::vector<SessionRow>> query_sessions(store::Connection& conn,
                                                           std::string_view where,
                                                           const std::vector<std::string>& params);
// One session row, by column name.
SessionRow session_from_row(const store::Statement& row);

}  // namespace tlw::outbox
