// Starting, switching, stopping and resuming tracking.
//
// Each command holds the tracking lock from its first check to its answer,
// so the tick and the other commands see the state before or after it,
// never half of it; nothing here waits on the network. What the user asked
// for happens in memory and is answered at once: its records are written
// now, or held and written as soon as the store takes them again
// (desktop/outputs.hpp), so a full disk never leaves a session running
// that the user stopped.

#include <chrono>
#include <string>

#include "base/log.hpp"
#include "base/text.hpp"
#include "desktop/commands/bodies.hpp"
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::commands";
constexpr Duration kCommentAfter = std::chrono::seconds(60);

json::Ordered null_answer() { return json::Ordered(nullptr); }

std::string refusal(TrackerError e) { return std::string(error_text(e)); }

void announce_change(AppHandle& app, AppState& s, const TrackingState& rt) {
  app.ui().close_popup();
  s.flush_wake.notify();
  app.ui().emit_tick(AppState::tick_payload(rt));
}

// Always-on: the task goes onto the running session, which is started (and
// recorded) first when none runs. The comment plays no part.
Answer attach_task(AppHandle& app, AppState& s, TrackingState& rt, const std::string& task_id,
                   UtcTime wall, MonoInstant mono) {
  if (!rt.engine.is_tracking()) {
    if (auto begun = begin_session(s, rt, std::nullopt, wall, mono); !begun) {
      return err(std::move(begun).error());
    }
  }
  auto changed = rt.engine.set_task(task_id, wall);
  if (!changed) return err(refusal(changed.error()));
  apply_outputs(s, rt, std::move(*changed), std::nullopt);
  rt.task_title = cached_task_title(s, rt.user_id, task_id);
  announce_change(app, s, rt);
  log::info(kTarget, "[Tracker] event=task_attribution_started");
  return null_answer();
}

// Task-required: the running session (if any) stops with "switch" under
// the comment rule, and a new one starts with the task.
Answer switch_to_task(AppHandle& app, AppState& s, TrackingState& rt, const std::string& task_id,
                      const std::optional<std::string>& comment, UtcTime wall, MonoInstant mono) {
  if (rt.engine.is_tracking()) {
    if (needs_comment(rt, comment)) return err(std::string(kCommentRequired));
    apply_outputs(s, rt, rt.engine.stop(StopCause::Switch, wall, mono), comment);
  }
  // A start the engine refuses leaves the session stopped above stopped.
  if (auto begun = begin_session(s, rt, task_id, wall, mono); !begun) {
    return err(std::move(begun).error());
  }
  rt.task_title = cached_task_title(s, rt.user_id, task_id);
  announce_change(app, s, rt);
  log::info(kTarget, "[Tracker] event=started");
  return null_answer();
}

}  // namespace

Answer start_task(AppHandle& app, AppState& s, std::string task_id,
                  std::optional<std::string> comment) {
  auto rt = s.tracking.lock();
  if (!rt->user_id) return err(std::string("Please sign in first."));
  if (const auto* open = rt->engine.session(); open != nullptr && open->task_id == task_id) {
    return null_answer();
  }
  // One reading for every engine call of this command.
  const UtcTime wall = s.clock.wall_now();
  const MonoInstant mono = s.clock.mono_now();
  if (rt->policy.tracking_always_on) return attach_task(app, s, *rt, task_id, wall, mono);
  return switch_to_task(app, s, *rt, task_id, comment, wall, mono);
}

Answer stop_task(AppHandle& app, AppState& s, std::optional<std::string> comment) {
  auto rt = s.tracking.lock();
  const auto* open = rt->engine.session();
  if (open == nullptr) return null_answer();

  if (rt->policy.tracking_always_on) {
    if (open->task_id) {
      // The task comes off; the session goes on in the background.
      auto changed = rt->engine.set_task(std::nullopt, s.clock.wall_now());
      if (!changed) return err(refusal(changed.error()));
      apply_outputs(s, *rt, std::move(*changed), std::nullopt);
      rt->task_title.reset();
      s.flush_wake.notify();
    } else if (rt->policy.allow_user_pause) {
      const UtcTime wall = s.clock.wall_now();
      const MonoInstant mono = s.clock.mono_now();
      apply_outputs(s, *rt, rt->engine.pause(StopCause::Manual, wall, mono), comment);
    }
    app.ui().emit_tick(AppState::tick_payload(*rt));
    return null_answer();
  }

  if (needs_comment(*rt, comment)) return err(std::string(kCommentRequired));
  const UtcTime wall = s.clock.wall_now();
  const MonoInstant mono = s.clock.mono_now();
  apply_outputs(s, *rt, rt->engine.stop(StopCause::Manual, wall, mono), comment);
  app.ui().emit_tick(AppState::tick_payload(*rt));
  return null_answer();
}

Answer resume_tracking(AppState& s) {
  auto rt = s.tracking.lock();
  rt->engine.set_paused_by_user(false);
  return null_answer();
}

bool needs_comment(const TrackingState& rt, const std::optional<std::string>& comment) {
  const Engine& engine = rt.engine;
  if (!engine.is_tracking() || engine.policy().tracking_always_on) return false;
  if (engine.session_tracked() <= kCommentAfter) return false;
  return !comment || text::trim(*comment).empty();
}

}  // namespace tlw::commands
