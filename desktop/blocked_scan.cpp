/*
 * Runs the periodic scan for blocked processes and the security stop it can trigger. process_scan
 * copies the blocked list, the stop setting and the user id under the tracking lock. It then
 * releases the lock to read process names on the blocking pool. A BlockedTracker kept by the loop
 * reports matches that are new since earlier scans, which are posted once as security events, and
 * whether anything matches now, which stops or strips the session when the policy says stop.
 */
#include "desktop/blocked_scan.hpp"

#include <exception>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/notice.hpp"
#include "desktop/outputs.hpp"
#include "desktop/runtime.hpp"

namespace tlw {
namespace runtime {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::blocked_scan";

// The process names, read on the blocking pool; the failure's text when the
// reading ended abnormally.
Result<std::vector<std::string>, std::string> read_processes(AppState& s) {
  // The promise is shared with the pool task so it outlives this frame's ownership; an exception
  // from process_names travels back through it, and get blocks this thread until the pool task
  // finishes.
  auto promise = std::make_shared<std::promise<std::vector<std::string>>>();
  auto names = promise->get_future();
  s.blocking.spawn([platform = s.platform, promise] {
    try {
      promise->set_value(platform->process_names());
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  try {
    return names.get();
  } catch (const std::exception& e) {
    return err(std::string(e.what()));
  }
}

}  // namespace

void process_scan(AppState& s, BlockedTracker& seen) {
  std::vector<std::string> blocked;
  bool stop_on_match = false;
  std::optional<std::string> user;
  {
    auto rt = s.tracking.lock();
    const bool enforced = rt->policy.anticheat_action != AnticheatAction::Off;
    // Returns before touching `seen` when enforcement is off, the list is empty or no session is
    // open.
    if (!enforced || rt->policy.blocked_processes.empty() || !rt->engine.is_tracking()) return;
    blocked = rt->policy.blocked_processes;
    stop_on_match = rt->policy.anticheat_action == AnticheatAction::Stop;
    user = rt->user_id;
  }

  auto names = read_processes(s);
  if (!names) {
    log::warn(kTarget, "[Security] event=process_list_panicked", {{"error", names.error()}});
    return;
  }
  const BlockedUpdate update = seen.update(anticheat::blocked_matches(*names, blocked));

  if (!update.newly_matched.empty()) {
    UtcTime at;
    {
      auto rt = s.tracking.lock();
      // Event time is the wall clock shifted by the clock offset held in the tracking state, read
      // under the lock.
      at = s.clock.wall_now() + rt->clock_offset;
    }
    std::vector<SecurityEvent> events;
    events.reserve(update.newly_matched.size());
    for (const auto& entry : update.newly_matched) events.push_back(SecurityEvent::blocked_process(at, entry));
    post_security_events(s, user, std::move(events));
  }
  // The stop repeats on each scan while any match persists; stop_for_security does nothing once no
  // session is open.
  if (update.any_matched && stop_on_match) {
    log::warn(kTarget, "[Security] event=blocked_process_stop");
    commands::stop_for_security(s, kBlockedStopMessage);
  }
}

// Waits before the first scan; a thrown scan is logged and the loop goes on with the same tracker.
void process_loop(AppState& s, LoopTimer& timer, std::stop_token stop) {
  BlockedTracker seen;
  for (;;) {
    timer.wait(stop, kScanPeriod, nullptr);
    if (stop.stop_requested()) return;
    try {
      process_scan(s, seen);
    } catch (const std::exception& e) {
      log::error(kTarget, "[App] event=loop_failed", {{"loop", "scan"}, {"error", e.what()}});
    }
  }
}

}  // namespace runtime

namespace commands {

void stop_for_security(AppState& s, std::string_view message) {
  auto rt = s.tracking.lock();
  if (!rt->engine.is_tracking()) return;
  const UtcTime wall = s.clock.wall_now();
  const MonoInstant mono = s.clock.mono_now();
  const Notice notice{NoticeKind::Irregularity, "Irregularity Detected", std::string(message)};

  EngineOutputs outputs;
  // With tracking always on, only the task is cleared and the session keeps running; otherwise the
  // session stops with the blocked-process cause.
  if (rt->policy.tracking_always_on) {
    // The session goes on without its task; the notice shows at every scan.
    auto changed = rt->engine.set_task(std::nullopt, wall);
    if (changed) outputs = std::move(*changed);
    outputs.emplace_back(EngineOutput::Notice{notice});
    rt->task_title.reset();
  } else {
    outputs = rt->engine.stop_with_notice(StopCause::BlockedProcess, wall, mono, notice);
  }
  apply_outputs(s, *rt, std::move(outputs), std::nullopt);
}

}  // namespace commands
}  // namespace tlw
