#pragma once

// The live-status heartbeat: every 30 s (after the previous cycle ended)
// while the policy has live status on and a signed-in user's session runs,
// what the user is doing now goes to "tracker/heartbeat". A reply whose
// "capture_now" is the JSON boolean true asks for a screenshot at once,
// taken when the same session of the same user still runs and screenshots
// are on.
//
//   runtime::heartbeat_cycle(state);     // one cycle (the loop sleeps 30 s first)

#include <stop_token>

#include "base/loop_timer.hpp"
#include "desktop/state.hpp"

namespace tlw::runtime {

inline constexpr Duration kHeartbeatPeriod = std::chrono::seconds(30);

void heartbeat_cycle(AppState& s);
void heartbeat_loop(AppState& s, LoopTimer& timer, std::stop_token stop);

}  // namespace tlw::runtime
