#pragma once

// The application state: one AppState per process, shared by the tick, the
// background loops and the page commands, and the TrackingState (the engine
// and the desktop's tracking flags) behind its one mutex, the tracking lock.
//
// How commands and loops use it:
//
//   AppState& s = ...;                          // lives as long as the process
//   {
//     auto rt = s.tracking.lock();              // short work only
//     if (!rt->user_id) return err("Please sign in first.");
//     auto outputs = rt->engine.stop(StopCause::Manual, s.clock.wall_now(), s.clock.mono_now());
//     apply_outputs(s, *rt, std::move(outputs), comment);   // written, or held until it can be
//     s.ui->close_popup();                      // hands over to the main thread, never waits
//     s.ui->emit_tick(AppState::tick_payload(*rt));
//   }                                           // lock released here
//   s.flush_wake.notify();
//
// Rules of the tracking lock (a std::mutex, one holder):
// - Hold it for in-memory work and the store's short writes only. Never make
//   a server request, a blocking sensor reading (foreground window, capture,
//   process list: s.blocking.spawn(...)), or wait for the main thread
//   (Ui::set_tray_tooltip, shell::invoke_sync) while holding it.
// - Take it before the store's own lock, never the other way round.
// - The main thread never takes it after start-up: window and tray work comes
//   to the core through the Ui, and synchronous page commands that need the
//   tracking state hand their work to s.workers.
// - Server calls (s.api, s.flusher, desktop_config::fetch) run with the lock
//   released; copy what they need first, apply what they bring after, taking
//   the lock again.
//
// Threads: s.workers runs asynchronous commands and one-shot tasks (security
// event posts); s.blocking runs blocking readings. Background loops are
// std::jthreads that wait on a Wakeup (flush_wake, policy_wake) or their own
// period. The AppState must outlive every thread and task that refers to it;
// its pools are joined first when it is destroyed.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/guarded.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "base/space_reserve.hpp"
#include "base/task_pool.hpp"
#include "base/time.hpp"
#include "base/tz.hpp"
#include "base/wakeup.hpp"
#include "core/anticheat.hpp"
#include "core/desktop_policy.hpp"
#include "core/device.hpp"
#include "core/engine.hpp"
#include "core/interfaces.hpp"
#include "core/notice.hpp"
#include "desktop/app_clock.hpp"
#include "desktop/app_platform.hpp"
#include "desktop/config.hpp"
#include "desktop/held_writes.hpp"
#include "desktop/journal.hpp"
#include "desktop/ui.hpp"
#include "desktop/watchdog.hpp"
#include "net/auth_client.hpp"
#include "net/sync/flusher.hpp"
#include "net/sync/mapper.hpp"
#include "net/sync/outbox.hpp"
#include "platform/token_store.hpp"
#include "store/sqlite_store.hpp"

namespace tlw {

using AppApi = AuthenticatedApiClient<platform::KeyringSecretStore>;
using AppFlusher = Flusher<platform::KeyringSecretStore, store::SqliteStore>;

// A screenshot held until its activity interval closes.
struct Staged {
  std::string session_id;  // local session id
  std::vector<uint8_t> jpeg;
  UtcTime captured_at;  // when the capture started
};

// The payload of "tracker://tick"; its JSON keeps the fields in this order.
struct TickPayload {
  bool tracking = false;
  std::optional<std::string> task_id;
  uint64_t session_secs = 0;
  uint64_t today_secs = 0;
  // A task-required session has run for more than 60 s: ending it needs a
  // comment.
  bool comment_required = false;

  json::Ordered to_json() const;
  friend bool operator==(const TickPayload&, const TickPayload&) = default;
};

// The desktop policy as the engine obeys it, with the reminder interval.
EnginePolicy engine_policy_for(const DesktopPolicy& policy, std::optional<Duration> reminder);

struct TrackingState {
  // The start-up values: no user, the given policy, the machine's zone, and
  // both timers at `mono_now`.
  TrackingState(Engine engine, DesktopPolicy policy, TimeZone local_tz, MonoInstant mono_now);

  Engine engine;
  // The signed-in user; nothing is recorded or fetched while absent.
  std::optional<std::string> user_id;
  DesktopPolicy policy;
  std::optional<Staged> staged;
  // The notice the popup shows.
  std::optional<Notice> notice;
  JigglerDetector jiggler;
  // The last foreground reading that found a window.
  std::optional<ForegroundWindow> foreground;
  // Title of the task the open session is attributed to (heartbeat).
  std::optional<std::string> task_title;
  // Drift of the last reported wrong-clock event.
  std::optional<int64_t> last_drift_sec;
  MonoInstant tz_read_at;
  MonoInstant persisted_at;
  MonoInstant checkpointed_at;
  MonoInstant reserve_checked_at;
  // The server's clock minus ours (security event times).
  Duration clock_offset{0};
  // The machine's zone, read again by the tick every 60 s.
  TimeZone local_tz;
  // Score of the last closed activity interval (heartbeat).
  std::optional<uint8_t> last_score;
  // The server was unreachable at the last attempt.
  bool offline = false;
  // Records the store could not take yet, in the order they were made.
  HeldWrites held;

  // The local date of `now` in the policy's zone when it names a known zone,
  // else in the machine's zone.
  Date today(UtcTime now);

  // `user` is signed in from now on: a pause the previous user asked for no
  // longer holds, and what was read of the previous user's work (the
  // foreground window, the activity score) is forgotten.
  void sign_in(std::string user);
  // Nobody is signed in: nothing is recorded or fetched until somebody is,
  // and what was read of the user's work is forgotten.
  void sign_out();

 private:
  // The policy's zone, looked up again only when its name changes.
  struct ZoneCache {
    std::string name;
    std::optional<TimeZone> zone;
  };
  std::optional<ZoneCache> policy_zone_;
};

// Whether screenshot writes fail, and how many were given up since they
// started to: a screenshot that cannot be written is dropped, and that is
// said once per episode, not once per screenshot.
struct ScreenshotWrites {
  std::atomic<bool> failing{false};
  std::atomic<uint64_t> dropped{0};
  // Records of time wait in memory for room on the disk: no screenshot
  // takes that room meanwhile.
  std::atomic<bool> records_wait{false};
};

// The one foreground-window reading that may be in flight, and its result
// waiting for the next tick.
struct ForegroundReading {
  std::mutex mutex;
  // Outer: a finished reading waits; inner: the window it found, if any.
  std::optional<std::optional<ForegroundWindow>> slot;
  std::atomic<bool> in_flight{false};
};

// When the previous run last ticked and saw activity: where recovery closes
// a session that a crash left open.
struct RecoveryMarks {
  std::optional<UtcTime> last_tick;
  std::optional<UtcTime> last_active;
  friend bool operator==(const RecoveryMarks&, const RecoveryMarks&) = default;
};

namespace state {

inline constexpr std::string_view kLastTickKey = "tracker.last_tick";
inline constexpr std::string_view kLastActiveKey = "tracker.last_active";
inline constexpr std::string_view kReminderKey = "settings.reminder_minutes";
inline constexpr std::string_view kTotalKeyPrefix = "total:";
inline constexpr std::string_view kDefaultNotePrefix = "default_note:";
inline constexpr Duration kDefaultReminder = std::chrono::minutes(10);

// The user's own copies of the two marks: "tracker.last_tick:" + user id.
std::string user_mark_key(std::string_view mark_key, std::string_view user_id);

// The reminder interval from "settings.reminder_minutes": absent or
// unreadable 10 minutes; "off" none; "+"? digits that many minutes; anything
// else none.
std::optional<Duration> reminder_from_value(const std::optional<std::string>& stored);
std::optional<Duration> reminder_from_kv(store::SqliteStore& store);

// The day's total as stored under "total:YYYY-MM-DD": whole milliseconds,
// an optional "+" then digits; anything else (or nothing) is zero.
Duration total_from_value(const std::optional<std::string>& stored);

// The local date of `now` by the rule of TrackingState::today.
Date local_date_for(const DesktopPolicy& policy, const TimeZone& local_tz, UtcTime now);

}  // namespace state

class AppState {
 public:
  AppState(AppConfig config, store::SqliteStore store, AppApi api,
           std::shared_ptr<AppPlatform> platform, AppClock clock, TrackingState tracking,
           std::shared_ptr<const DeviceInfo> device, std::shared_ptr<Ui> ui);
  ~AppState();
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  AppConfig config;
  store::SqliteStore store;
  AppApi api;
  // Copies share the store, the client and the device; a loop may take a
  // copy for its pass.
  AppFlusher flusher;
  std::shared_ptr<AppPlatform> platform;
  AppClock clock;
  Guarded<TrackingState> tracking;
  Wakeup flush_wake;
  Wakeup policy_wake;
  std::shared_ptr<const DeviceInfo> device;

  std::shared_ptr<Ui> ui;
  TickBeat beat;
  ForegroundReading foreground_reading;
  ScreenshotWrites screenshot_writes;
  // Room on the disk for leaving while it is full (kReserveFileName); holds
  // nothing until start-up opens it.
  files::SpaceReserve reserve;
  // Held by the leaving that sends what waits in memory (delivery.hpp): one
  // at a time, so that records go out, and come back, in their order.
  std::timed_mutex leaving;
  // Set while a leaving waits for it: a delivery during the run gives way
  // at once (its requests end where they stand).
  std::atomic<bool> leaving_waits{false};
  // What a leaving sent from memory, for the next start or for this run
  // once the disk takes the records (journal.hpp).
  journal::Journal journal{store, clock};

  // --- work on a locked TrackingState (the caller holds the lock throughout) ---

  // Saves the day's total (never lowering a stored one), the last tick and
  // the last activity time.
  void persist_totals(TrackingState& rt, UtcTime now);

  // Closes the user's sessions that a crash left open, at the marks of the
  // run before this one, once the journal of the last run's end is applied
  // (a session it speaks of and cannot apply yet is left open for the next
  // try). Call it in the same hold of the lock that sets
  // TrackingState.user_id. Put off while records wait to be written (the
  // stop of a session of this run may be among them): the next sign-in
  // does it.
  void recover_open_sessions(TrackingState& rt, std::string_view user_id);

  static TickPayload tick_payload(const TrackingState& rt);
  // The same into an existing payload (the tick reuses one).
  static void fill_tick_payload(const TrackingState& rt, TickPayload& out);

  // --- without the lock ---

  // Writes what the flusher's ledger holds (answers of the service the
  // store could not record while the disk was full), with the disk's
  // reserve when only room is missing. The end of the state calls it.
  void save_ledger();

  // The last chance for what waits in memory, once nothing else runs (the
  // loops stopped): written with the disk's reserve spent on it as any
  // leaving does, then the ledger (save_ledger). False when records were
  // lost, which the log counts ("[Store] event=unsaved_at_exit"); marks the
  // ledger could not write are not records lost (they go once more under
  // their request ids). Runs once: later calls answer the first one's
  // result, and the end of the state runs it when nobody did.
  bool write_at_exit();

  // The marks recovery uses for the user: the user's own as they were
  // before this run first wrote them, else the shared ones read at start-up.
  RecoveryMarks recovery_marks(std::string_view user_id);
  const RecoveryMarks& startup_marks() const { return startup_marks_; }

 private:
  RecoveryMarks startup_marks_;
  std::optional<bool> kept_at_exit_;
  std::mutex marks_mutex_;
  std::map<std::string, RecoveryMarks, std::less<>> user_marks_;

 public:
  // Declared last: destroyed (joined) first, while everything their tasks
  // use still exists. Workers go before the blocking pool, since a worker
  // task may still hand work to it (a capture) while it ends.
  TaskPool blocking;
  TaskPool workers;
};

}  // namespace tlw
