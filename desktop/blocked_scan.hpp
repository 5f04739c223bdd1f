#pragma once

// The blocked-program scan: once a minute, while a session is open and the
// policy names blocked programs with an anti-cheat action other than "off",
// the running processes are matched against the list. A program that starts
// to match is reported once as a "blocked_process" security event; with the
// action "stop", tracking is stopped (task-required mode) or the task dropped
// (always-on mode) at every scan while a listed program runs.
//
//   BlockedTracker seen;
//   runtime::process_scan(state, seen);         // one cycle (the loop sleeps 60 s first)

#include <stop_token>
#include <string_view>

#include "base/loop_timer.hpp"
#include "core/anticheat.hpp"
#include "desktop/state.hpp"

namespace tlw {

namespace runtime {

inline constexpr Duration kScanPeriod = std::chrono::seconds(60);
inline constexpr std::string_view kBlockedStopMessage =
    "A blocked program is running. Tracking has stopped.";

// One scan; `seen` carries the matches of the last scan that read the
// process list.
void process_scan(AppState& s, BlockedTracker& seen);
// Sleeps 60 s, scans, forever.
void process_loop(AppState& s, LoopTimer& timer, std::stop_token stop);

}  // namespace runtime

namespace commands {

// Ends the session (task-required mode) or drops its task (always-on mode)
// for a security reason, with an "Irregularity Detected" notice carrying
// `message`. Nothing without an open session.
void stop_for_security(AppState& s, std::string_view message);

}  // namespace commands
}  // namespace tlw
