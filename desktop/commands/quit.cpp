// Quitting, exiting and restarting the agent.
//
// A quit closes the session under the comment rule, saves the totals,
// uploads for at most 8 s without the tracking lock, arranges the relaunch
// the policy asks for and ends the process. On a full disk, what waits in
// memory is written into the disk's reserve, or sent from memory within the
// same 8 s; when neither can take it, the quit waits for the user to try
// again. In always-on mode the session
// is paused rather than stopped, so that the tick does not open a new
// background session while the upload and the relaunch are under way.
// An exit (the page's, while nobody is signed in) closes and uploads
// nothing, but is put off like a quit while records wait in memory.

#include <chrono>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/delivery.hpp"
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::commands";
constexpr Duration kFinalUpload = std::chrono::seconds(8);
constexpr Duration kRelaunchWait = std::chrono::seconds(5);

}  // namespace

void schedule_relaunch(AppHandle& app, TaskPool& pool, Duration delay, Duration wait) {
  using Outcome = Result<platform::relaunch::LocalTime, std::string>;
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  // The task keeps what it needs: a call still running when the wait ends
  // finishes on its own, and nobody reads its result.
  pool.spawn([&app, promise, delay] {
    try {
      promise->set_value(app.schedule_relaunch(delay));
    } catch (const std::exception& e) {
      promise->set_value(err(std::string(e.what())));
    } catch (...) {
      promise->set_value(err(std::string("the relaunch task failed")));
    }
  });
  if (future.wait_for(wait) != std::future_status::ready) {
    log::warn(kTarget, "[App] event=relaunch_schedule_failed", {{"error", "timed out"}});
    return;
  }
  const Outcome due = future.get();
  if (!due) {
    log::warn(kTarget, "[App] event=relaunch_schedule_failed", {{"error", due.error()}});
    return;
  }
  log::info(kTarget, "[App] event=relaunch_scheduled",
            {{"due", platform::relaunch::format_due(*due)}});
}

Answer quit_app(AppHandle& app, AppState& s, std::optional<std::string> comment) {
  const auto deadline = std::chrono::steady_clock::now() + kFinalUpload;
  const UtcTime wall = s.clock.wall_now();
  bool waiting = false;
  {
    auto rt = s.tracking.lock();
    if (needs_comment(*rt, comment)) return err(std::string(kCommentRequired));
    const MonoInstant mono = s.clock.mono_now();
    EngineOutputs outputs = rt->engine.policy().tracking_always_on
                                ? rt->engine.pause(StopCause::Close, wall, mono)
                                : rt->engine.stop(StopCause::Close, wall, mono);
    apply_outputs(s, *rt, std::move(outputs), comment);
    // Records that wait in memory would be lost with the process: they are
    // written into the disk's reserve when the disk is full, and what even
    // that cannot take goes to the service from memory, below.
    waiting = unsaved(s, *rt).has_value();
  }
  uint64_t sent = 0;
  if (waiting) sent += deliver_held(s, deadline).report.sent;

  uint32_t minutes = 0;
  {
    auto rt = s.tracking.lock();
    // Neither written nor taken by the service: the agent stays until they
    // are. Tracking has stopped all the same.
    if (!rt->held.empty()) {
      log::warn(kTarget, "[App] event=quit_put_off", {{"held", rt->held.size()}});
      return err(cannot_leave_text(rt->held.failure_cause(), "quit", "quit"));
    }
    s.persist_totals(*rt, wall);
    minutes = rt->policy.relaunch_after_quit_minutes;
  }

  const auto left =
      std::chrono::duration_cast<Duration>(deadline - std::chrono::steady_clock::now());
  std::optional<FlushReport> report;
  if (left > Duration::zero()) report = s.flusher.drain_for(left);
  if (report || sent > 0) {
    const FlushReport r = report.value_or(FlushReport{});
    log::info(kTarget, "[App] event=quit", {{"sent", sent + r.sent}, {"offline", r.offline}});
  } else {
    // No pass finished in time and nothing went out: whether the server
    // could be reached is unknown.
    log::info(kTarget, "[App] event=quit");
  }
  if (minutes > 0) {
    schedule_relaunch(app, s.blocking, std::chrono::minutes(minutes), kRelaunchWait);
  }
  app.ui().exit(0);
  return json::Ordered(nullptr);
}

Answer exit_app(AppHandle& app, AppState& s) {
  {
    auto rt = s.tracking.lock();
    // Signed out, nothing is tracked, but records may still wait in memory
    // (the stop written when the sign-in was lost on a full disk): as for a
    // quit, the agent stays until they are written.
    if (unsaved(s, *rt)) {
      log::warn(kTarget, "[App] event=quit_put_off", {{"held", rt->held.size()}});
      return err(cannot_leave_text(rt->held.failure_cause(), "quit", "quit"));
    }
  }
  log::info(kTarget, "[App] event=exit");
  app.ui().exit(0);
  return json::Ordered(nullptr);
}

Answer restart_app(AppHandle& app) {
  log::warn(kTarget, "[App] event=restart_requested");
  app.restart();
  // Not reached: the handle's restart replaces the process or ends it.
  std::abort();
}

}  // namespace tlw::commands
