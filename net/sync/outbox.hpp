#pragma once

// The storage contract the flusher drives: the six record kinds, the rows
// that cross the contract and the `OutboxStore` concept. The flusher is a
// template over its store; `store::SqliteStore` is the one implementation.
// The flush pass reaches it through `AnyOutboxStore`.

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/time.hpp"

namespace tlw {

// The number is what the store receives; the name is the `type` of outbox
// rows and batches and the name of the kind's backoff queue.
enum class OutboxKind : uint8_t {
  TimeLog = 0,
  IdleEvent = 1,
  ActivityLog = 2,
  AppUsage = 3,
  Comment = 4,
  Screenshot = 5,
};

// One outbox item ready to send.
struct PendingItem {
  std::string id;
  std::string request_id;  // made when the item was written, never changed
  std::string local_session_id;
  std::optional<std::string> server_session_id;  // absent until the server created the session
  json::Value payload;
  std::optional<std::string> attachment_path;  // screenshots only
  uint32_t attempts = 0;
  // A time log whose request id is made from its session and the moment
  // it begins (it may go from two places: from memory while the disk is
  // full, and from the store or the next start later). Each goes alone
  // under that id, so that its request is the same whoever sends it.
  bool shared = false;

  friend bool operator==(const PendingItem&, const PendingItem&) = default;
};

// The device fields of a session's create request, as they went or will
// go: kept with the session, so that a create repeated under its request
// id carries them again, whatever device id a later run has.
struct SessionDevice {
  std::string device_id;  // may be empty
  std::optional<std::string> source_device;

  friend bool operator==(const SessionDevice&, const SessionDevice&) = default;
};

// One recorded work session as the flusher sees it.
struct SessionRow {
  std::string local_id;
  std::string user_id;
  std::optional<std::string> task_id;
  UtcTime started_at;
  std::optional<UtcTime> ended_at;  // absent while the session is open
  std::optional<std::string> server_id;
  std::string open_req_id;
  std::string backfill_req_id;
  std::string stop_req_id;
  bool open_attempted = false;
  bool stop_synced = false;
  // None for a row an older version wrote: the run's device goes.
  std::optional<SessionDevice> device;

  friend bool operator==(const SessionRow&, const SessionRow&) = default;
};

// A batch request that was built and stored but not yet confirmed; it is
// only ever resent with this body and request id.
struct BatchRow {
  std::string id;
  std::string request_id;
  std::string server_session_id;
  std::string body;
  uint32_t attempts = 0;

  friend bool operator==(const BatchRow&, const BatchRow&) = default;
};

// The state of one upload queue. Zero failures and no next attempt means the
// queue is not backing off.
struct Backoff {
  uint32_t failures = 0;
  std::optional<UtcTime> next_attempt;

  bool is_clear() const { return failures == 0 && !next_attempt; }
  friend bool operator==(const Backoff&, const Backoff&) = default;
};

// A failure of an outbox store operation. The flusher only logs or drops it,
// so it carries the display text alone.
struct OutboxError {
  std::string message;

  const std::string& text() const { return message; }
  friend bool operator==(const OutboxError&, const OutboxError&) = default;
};

template <class T>
using OutboxResult = Result<T, OutboxError>;

namespace outbox {

inline constexpr std::array<OutboxKind, 6> kAllKinds = {
    OutboxKind::TimeLog,  OutboxKind::IdleEvent, OutboxKind::ActivityLog,
    OutboxKind::AppUsage, OutboxKind::Comment,   OutboxKind::Screenshot};

// The backoff queue of session creation and stop calls.
inline constexpr std::string_view kSessionsQueue = "sessions";

// "time_log", "idle_event", "activity_log", "app_usage", "comment", "screenshot".
std::string_view kind_name(OutboxKind kind);
// The kind's POST endpoint relative to the API base URL, e.g. "tracker/time-logs".
std::string_view endpoint(OutboxKind kind);
// Time logs, idle events, activity logs and app usage go in batches;
// comments and screenshots one request per item.
bool is_batched(OutboxKind kind);
// Pending items read per flush pass: 4000 for the batched kinds, 500
// comments, 30 screenshots.
int64_t pass_limit(OutboxKind kind);
// Items per batch request.
inline constexpr size_t kBatchSize = 500;

// RFC 3339 text with any offset, as UTC; none for absent or unreadable text.
std::optional<UtcTime> parse_ts(const std::optional<std::string>& text);

}  // namespace outbox

// The operations the flusher needs, each synchronous and atomic with respect
// to the other users of the store. Only the four reads take a user id; all
// other operations address rows by id.
template <class S>
concept OutboxStore = requires(S& s, OutboxKind kind, std::string_view text, int64_t limit,
                               bool flag, const std::vector<std::string>& ids, Backoff backoff) {
  // Reading
  { s.pending_items(kind, text, limit) } -> std::same_as<OutboxResult<std::vector<PendingItem>>>;
  { s.inflight_batches(kind, text) } -> std::same_as<OutboxResult<std::vector<BatchRow>>>;
  { s.sessions_to_create(text) } -> std::same_as<OutboxResult<std::vector<SessionRow>>>;
  { s.sessions_to_stop(text) } -> std::same_as<OutboxResult<std::vector<SessionRow>>>;
  { s.backoff(text) } -> std::same_as<OutboxResult<Backoff>>;
  // Outcomes of items and batches
  { s.create_batch(kind, text, text, text, ids) } -> std::same_as<OutboxResult<std::string>>;
  { s.complete_batches(ids) } -> std::same_as<OutboxResult<void>>;
  { s.fail_batch(text, text, flag) } -> std::same_as<OutboxResult<uint32_t>>;
  { s.dead_letter_batch(text, text) } -> std::same_as<OutboxResult<void>>;
  { s.complete_item(text) } -> std::same_as<OutboxResult<void>>;
  { s.fail_item(text, text, flag) } -> std::same_as<OutboxResult<uint32_t>>;
  { s.dead_letter_item(text, text) } -> std::same_as<OutboxResult<void>>;
  { s.set_backoff(text, backoff) } -> std::same_as<OutboxResult<void>>;
  // Outcomes of sessions
  { s.mark_open_attempted(text) } -> std::same_as<OutboxResult<void>>;
  { s.set_server_id(text, text, flag, flag) } -> std::same_as<OutboxResult<void>>;
  { s.mark_stop_synced(text) } -> std::same_as<OutboxResult<void>>;
  { s.mark_stop_failed(text, text) } -> std::same_as<OutboxResult<void>>;
  { s.kill_session(text, text) } -> std::same_as<OutboxResult<void>>;
  { s.drop_session_task(text) } -> std::same_as<OutboxResult<void>>;
  { s.cleanup_synced_sessions() } -> std::same_as<OutboxResult<void>>;
};

// Any outbox store (the `OutboxStore` operations and the directory its
// screenshot files live in) behind one virtual interface: the flush pass is
// compiled once, whatever the store.
class AnyOutboxStore {
 public:
  virtual ~AnyOutboxStore() = default;
  virtual OutboxResult<std::vector<PendingItem>> pending_items(OutboxKind kind,
                                                               std::string_view user_id,
                                                               int64_t limit) = 0;
  virtual OutboxResult<std::vector<BatchRow>> inflight_batches(OutboxKind kind,
                                                               std::string_view user_id) = 0;
  virtual OutboxResult<std::vector<SessionRow>> sessions_to_create(std::string_view user_id) = 0;
  virtual OutboxResult<std::vector<SessionRow>> sessions_to_stop(std::string_view user_id) = 0;
  virtual OutboxResult<Backoff> backoff(std::string_view queue) = 0;
  virtual OutboxResult<std::string> create_batch(OutboxKind kind,
                                                 std::string_view server_session_id,
                                                 std::string_view request_id, std::string_view body,
                                                 const std::vector<std::string>& item_ids) = 0;
  virtual OutboxResult<void> complete_batches(const std::vector<std::string>& batch_ids) = 0;
  virtual OutboxResult<uint32_t> fail_batch(std::string_view batch_id, std::string_view error,
                                            bool counted) = 0;
  virtual OutboxResult<void> dead_letter_batch(std::string_view batch_id,
                                               std::string_view error) = 0;
  virtual OutboxResult<void> complete_item(std::string_view item_id) = 0;
  virtual OutboxResult<uint32_t> fail_item(std::string_view item_id, std::string_view error,
                                           bool counted) = 0;
  virtual OutboxResult<void> dead_letter_item(std::string_view item_id, std::string_view error) = 0;
  virtual OutboxResult<void> set_backoff(std::string_view queue, Backoff backoff) = 0;
  virtual OutboxResult<void> mark_open_attempted(std::string_view local_id) = 0;
  virtual OutboxResult<void> set_server_id(std::string_view local_id, std::string_view server_id,
                                           bool adopted, bool stop_synced) = 0;
  virtual OutboxResult<void> mark_stop_synced(std::string_view local_id) = 0;
  virtual OutboxResult<void> mark_stop_failed(std::string_view local_id,
                                              std::string_view error) = 0;
  virtual OutboxResult<void> kill_session(std::string_view local_id, std::string_view reason) = 0;
  virtual OutboxResult<void> drop_session_task(std::string_view local_id) = 0;
  virtual OutboxResult<void> cleanup_synced_sessions() = 0;
  virtual std::filesystem::path screenshot_dir() const = 0;
};

// A store of a known type behind that interface (a copy: stores are cheap
// handles on one database).
template <class S>
class OutboxStoreOf final : public AnyOutboxStore {
 public:
  explicit OutboxStoreOf(S store) : s_(std::move(store)) {}

  OutboxResult<std::vector<PendingItem>> pending_items(OutboxKind kind, std::string_view user_id,
                                                       int64_t limit) override {
    return s_.pending_items(kind, user_id, limit);
  }
  OutboxResult<std::vector<BatchRow>> inflight_batches(OutboxKind kind,
                                                       std::string_view user_id) override {
    return s_.inflight_batches(kind, user_id);
  }
  OutboxResult<std::vector<SessionRow>> sessions_to_create(std::string_view user_id) override {
    return s_.sessions_to_create(user_id);
  }
  OutboxResult<std::vector<SessionRow>> sessions_to_stop(std::string_view user_id) override {
    return s_.sessions_to_stop(user_id);
  }
  OutboxResult<Backoff> backoff(std::string_view queue) override { return s_.backoff(queue); }
  OutboxResult<std::string> create_batch(OutboxKind kind, std::string_view server_session_id,
                                         std::string_view request_id, std::string_view body,
                                         const std::vector<std::string>& item_ids) override {
    return s_.create_batch(kind, server_session_id, request_id, body, item_ids);
  }
  OutboxResult<void> complete_batches(const std::vector<std::string>& batch_ids) override {
    return s_.complete_batches(batch_ids);
  }
  OutboxResult<uint32_t> fail_batch(std::string_view batch_id, std::string_view error,
                                    bool counted) override {
    return s_.fail_batch(batch_id, error, counted);
  }
  OutboxResult<void> dead_letter_batch(std::string_view batch_id, std::string_view error) override {
    return s_.dead_letter_batch(batch_id, error);
  }
  OutboxResult<void> complete_item(std::string_view item_id) override {
    return s_.complete_item(item_id);
  }
  OutboxResult<uint32_t> fail_item(std::string_view item_id, std::string_view error,
                                   bool counted) override {
    return s_.fail_item(item_id, error, counted);
  }
  OutboxResult<void> dead_letter_item(std::string_view item_id, std::string_view error) override {
    return s_.dead_letter_item(item_id, error);
  }
  OutboxResult<void> set_backoff(std::string_view queue, Backoff backoff) override {
    return s_.set_backoff(queue, backoff);
  }
  OutboxResult<void> mark_open_attempted(std::string_view local_id) override {
    return s_.mark_open_attempted(local_id);
  }
  OutboxResult<void> set_server_id(std::string_view local_id, std::string_view server_id,
                                   bool adopted, bool stop_synced) override {
    return s_.set_server_id(local_id, server_id, adopted, stop_synced);
  }
  OutboxResult<void> mark_stop_synced(std::string_view local_id) override {
    return s_.mark_stop_synced(local_id);
  }
  OutboxResult<void> mark_stop_failed(std::string_view local_id, std::string_view error) override {
    return s_.mark_stop_failed(local_id, error);
  }
  OutboxResult<void> kill_session(std::string_view local_id, std::string_view reason) override {
    return s_.kill_session(local_id, reason);
  }
  OutboxResult<void> drop_session_task(std::string_view local_id) override {
    return s_.drop_session_task(local_id);
  }
  OutboxResult<void> cleanup_synced_sessions() override { return s_.cleanup_synced_sessions(); }
  std::filesystem::path screenshot_dir() const override { return s_.screenshot_dir(); }

 private:
  S s_;
};

}  // namespace tlw
