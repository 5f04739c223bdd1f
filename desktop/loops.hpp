#pragma once

// The background loops that keep the agent in step with the server and
// with itself, and the one call that starts every background thread.
//
// - flush: a flusher pass 10 s after start, then every 90 s, or 2 s after a
//   wake-up of flush_wake (every 30 s while the disk refuses to store the
//   batches records wait for, so that they go soon after it has room, or
//   refuses records, which then go from memory after each pass:
//   delivery.hpp); keeps TrackingState.offline and tells the page
//   ("outbox://changed").
// - policy: fetches the desktop policy at once and then every
//   refresh_after_sec (120 s after a failure, 60 s while nobody is signed
//   in; a wake-up of policy_wake cuts any wait), caches it, hands it to the
//   engine and checks the machine's clock against the server's.
// - sign-in loss: waits for the authenticated client's AuthEvent, then
//   stops tracking, clears the user, shows the main window and tells the
//   page ("auth://lost").
// - maintenance: at once and every 300 s, purges old dead letters and looks
//   for an update while no session is open, each at most every 6 h.
// - the blocked-program scan (desktop/blocked_scan.hpp) and the live-status
//   heartbeat (desktop/heartbeat_loop.hpp).
//
// Each loop is a pass function (one cycle, testable on its own) and a
// thread body that waits through a LoopTimer between passes.
//
//   auto lost = state.api.subscribe();     // before anything can lose the sign-in
//   ...restore the sign-in...
//   runtime::Background background(state, std::move(lost));   // everything runs
//   ...
//   background.stop();                     // at exit: asks every thread to end, joins

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/loop_timer.hpp"
#include "base/time.hpp"
#include "desktop/runtime.hpp"
#include "desktop/state.hpp"
#include "desktop/updater.hpp"
#include "net/auth_client.hpp"
#include "net/sync/flusher.hpp"

namespace tlw::runtime {

inline constexpr Duration kFlushFirst = std::chrono::seconds(10);
inline constexpr Duration kFlushPeriod = std::chrono::seconds(90);
inline constexpr Duration kFlushAfterWake = std::chrono::seconds(2);
inline constexpr Duration kFlushWhileBatchesWait = std::chrono::seconds(30);
inline constexpr Duration kPolicyRetry = std::chrono::seconds(120);
inline constexpr Duration kPolicySignedOut = std::chrono::seconds(60);
inline constexpr Duration kMaintenancePeriod = std::chrono::seconds(300);
inline constexpr Duration kPurgeEvery = std::chrono::hours(6);
inline constexpr Duration kUpdateCheckEvery = std::chrono::hours(6);

// ---- flush ----------------------------------------------------------------

// One pass of the flusher (not forced), then the offline flag and the
// page's "outbox://changed".
FlushReport flush_pass(AppState& s);
void flush_loop(AppState& s, LoopTimer& timer, std::stop_token stop);

// ---- policy ---------------------------------------------------------------

// One fetch and its effects; answers how long to wait before the next one.
Duration policy_pass(AppState& s);
void policy_loop(AppState& s, LoopTimer& timer, std::stop_token stop);

// The server's clock against ours, from a fetched policy document: keeps
// TrackingState.clock_offset and reports a wrong clock once per drift (a
// "clock_drift" security event). Nothing without a usable "server_time".
// The caller holds the tracking lock.
void check_clock(AppState& s, TrackingState& rt, const json::Value& document);

// ---- sign-in loss -----------------------------------------------------------

// Stops tracking for the user who lost the sign-in, clears the user, shows
// the main window and emits "auth://lost".
void on_sign_in_lost(AppState& s);
// Runs on_sign_in_lost for every AuthEvent the receiver gets.
void auth_loop(AppState& s, AuthEventReceiver& lost, std::stop_token stop);

// ---- maintenance ---------------------------------------------------------------

using UpdateCheckFn = std::function<Result<std::optional<UpdateOffer>, std::string>(AppState&)>;

struct MaintenanceState {
  std::optional<MonoInstant> purged_at;
  std::optional<MonoInstant> checked_at;
};

// One pass: the purge and the update check when they are due.
void maintenance_pass(AppState& s, MaintenanceState& m, const UpdateCheckFn& check);
void maintenance_loop(AppState& s, LoopTimer& timer, const UpdateCheckFn& check,
                      std::stop_token stop);

// ---- every background thread ----------------------------------------------------

struct BackgroundOptions {
  // Makes the timer of the named loop ("flush", "policy", "maintenance",
  // "scan", "heartbeat"); the system's timer when unset.
  std::function<std::unique_ptr<LoopTimer>(std::string_view loop)> timer;
  UpdateCheckFn update_check;  // updater::check when unset
  // The tick and the watchdog (tests of the loops leave them out).
  bool tick = true;
  // Waits for the keyring and restores what it kept (startup.hpp), on a
  // thread of its own that ends at stop(); none when unset.
  std::function<void(std::stop_token)> keyring;
};

// Starts, in this order, the watchdog and the tick, then the flush, policy,
// sign-in-loss, maintenance, blocked-program and heartbeat loops, and the
// wait for the keyring, each a thread of its own. Nothing ends them but stop() (or destruction).
class Background {
 public:
  Background(AppState& s, AuthEventReceiver lost, BackgroundOptions options = {});
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  // Asks every thread to end and waits for them. A thread inside a server
  // request ends when the request does.
  void stop();

 private:
  void start(std::string_view name, std::function<void(std::stop_token)> body);

  AppState& state_;
  AuthEventReceiver lost_;
  BackgroundOptions options_;
  std::vector<std::unique_ptr<LoopTimer>> timers_;
  TickThreads tick_;
  std::vector<std::jthread> loops_;
};

}  // namespace tlw::runtime
