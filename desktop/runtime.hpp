#pragma once

// The one-second tick that drives the engine, the foreground-window reading
// it keeps in flight, the always-on tracking mode, and the posting of
// security events. The tick reads the sensors, then holds the tracking lock
// for the engine step, the output application, the always-on start and the
// totals; it publishes its completion (for the watchdog), the page's tick
// event and the tray tooltip only after releasing it.
//
//   runtime::TickLoop tick(state);          // ticks every second until destroyed
//   runtime::tick_once(state, scratch);     // one step (tests, benchmarks)

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/time.hpp"
#include "core/anticheat.hpp"
#include "core/interfaces.hpp"
#include "desktop/state.hpp"

namespace tlw::runtime {

inline constexpr Duration kTickPeriod = std::chrono::seconds(1);
inline constexpr Duration kZoneRefresh = std::chrono::seconds(60);
inline constexpr Duration kPersistPeriod = std::chrono::seconds(15);
// How often the tick has the store fold its write-ahead log into the
// database. On a disk with room the store checkpoints on its own only at
// 10,000 pages (a long upload after a week offline is quicker that way),
// which tracking alone takes about two hours to write: until then the log's
// file grows by about 20 MB an hour, up to 41 MB, and a power cut may take
// back everything written since the last checkpoint (synchronous=NORMAL).
// Every five minutes, the log stays under 2 MB, its file is cut to nothing
// (its blocks go back to the disk), and a power cut costs five minutes at
// most. A small disk's log is checkpointed sooner still (SqliteStore::open).
// A fold that failed for want of room is tried again before the records
// that wait for room are (write_held).
inline constexpr Duration kCheckpointPeriod = std::chrono::minutes(5);
// How often the tick looks whether the disk's reserve (state.hpp) can be
// made whole again; a reserve already whole costs nothing to look at.
inline constexpr Duration kReservePeriod = std::chrono::minutes(1);
inline constexpr Duration kSlowForeground = std::chrono::seconds(2);

// What one tick hands to the next: buffers reused so that a steady tick
// allocates nothing, and the tooltip last set.
struct TickScratch {
  TickPayload payload;
  std::string tooltip;
  std::string tooltip_shown;
};

// One step of the tick: sensors, engine, outputs, always-on mode, totals,
// then (lock released) the store's checkpoint when due, the beat,
// "tracker://tick" and the tooltip.
void tick_once(AppState& s, TickScratch& scratch);

// Starts a foreground reading on the blocking pool unless one is in flight.
void request_foreground(AppState& s);
// A finished reading, emptying the slot: outer none when nothing finished
// since the last call; inner none when the reading found no window.
std::optional<std::optional<ForegroundWindow>> take_foreground(AppState& s);

// Always-on mode: starts (and records) a background session for the signed-in
// user when none runs and the user has not paused; task-required mode: stops
// a session without a task. The caller holds the tracking lock.
void apply_tracking_mode(AppState& s, TrackingState& rt);

// Posts the events to the server on the worker pool; the caller does not
// wait. A failure is logged and the events are lost. With a user they go
// out under that user's sign-in only, never under another user's.
void post_security_events(AppState& s, const std::optional<std::string>& user,
                          std::vector<SecurityEvent> events);

// "Tallyweave: not tracking", or "Tallyweave: tracking {h}h {mm}m" with the
// session's whole hours (not wrapped at 24) and minutes, into `out`.
void tooltip_text(bool tracking, uint64_t session_secs, std::string& out);

// The tick task: one step at once, then one a period after the previous
// one. A step that comes late delays the next by a full period (no
// catching up). Stops, and joins, when destroyed.
class TickLoop {
 public:
  explicit TickLoop(AppState& s, Duration period = kTickPeriod);
  ~TickLoop();
  TickLoop(const TickLoop&) = delete;
  TickLoop& operator=(const TickLoop&) = delete;

  void stop();

 private:
  void run(std::stop_token stop);

  AppState& state_;
  const Duration period_;
  std::jthread thread_;
};

// The tick and the watchdog as the agent starts them: the tick's origin
// first, then the watchdog thread ("[Tracker] event=watchdog_spawn_failed"
// and none when it cannot be created), then the tick. Keep the value for
// as long as the process runs; destroying it stops both.
struct TickThreads {
  std::optional<std::jthread> watchdog;
  std::unique_ptr<TickLoop> tick;
};
TickThreads start_tick_and_watchdog(AppState& s);

}  // namespace tlw::runtime
