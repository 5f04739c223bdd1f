// Starting, switching, stopping and resuming tracking.
//
// Each command holds the tracking lock from its first check to its answer,
// so the tick and the other commands see the state before or after it,
// never half of it; nothing here waits on the network. A change whose
// recording fails is rolled back, so that the engine and the store agree.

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

// The roll-back point of one change. The whole engine is kept, not only the
// session: a stop closes the activity bucket and the app-usage stretch, and
// when the stop cannot be recorded they must stay open to be recorded with
// the next one. The title goes with it: the failed stop cleared it.
struct Snapshot {
  Engine engine;
  std::optional<std::string> task_title;

  static Snapshot of(const TrackingState& rt) { return Snapshot{rt.engine, rt.task_title}; }
  void restore(TrackingState& rt) {
    rt.engine = std::move(engine);
    rt.task_title = std::move(task_title);
  }
};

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
    // A session recorded but not fully applied stays open all the same.
    if (auto begun = begin_session(s, rt, std::nullopt, wall, mono); !begun) {
      return err(std::move(begun.error().text));
    }
  }
  Snapshot before = Snapshot::of(rt);
  auto changed = rt.engine.set_task(task_id, wall);
  if (!changed) return err(refusal(changed.error()));
  if (auto applied = apply_outputs(s, rt, std::move(*changed), std::nullopt); !applied) {
    before.restore(rt);
    return err(std::move(applied).error());
  }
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
    Snapshot before = Snapshot::of(rt);
    auto stopped = rt.engine.stop(StopCause::Switch, wall, mono);
    if (auto applied = apply_outputs(s, rt, std::move(stopped), comment); !applied) {
      before.restore(rt);
      return err(std::move(applied).error());
    }
  }
  // A failed start leaves the session stopped above stopped and recorded.
  auto begun = begin_session(s, rt, task_id, wall, mono);
  if (!begun && begun.error().stage != BeginError::Stage::NotApplied) {
    return err(std::move(begun.error().text));
  }
  rt.task_title = cached_task_title(s, rt.user_id, task_id);
  if (!begun) return err(std::move(begun.error().text));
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
    Snapshot before = Snapshot::of(*rt);
    if (open->task_id) {
      // The task comes off; the session goes on in the background.
      auto changed = rt->engine.set_task(std::nullopt, s.clock.wall_now());
      if (!changed) return err(refusal(changed.error()));
      if (auto applied = apply_outputs(s, *rt, std::move(*changed), std::nullopt); !applied) {
        before.restore(*rt);
        return err(std::move(applied).error());
      }
      rt->task_title.reset();
      s.flush_wake.notify();
    } else if (rt->policy.allow_user_pause) {
      const UtcTime wall = s.clock.wall_now();
      const MonoInstant mono = s.clock.mono_now();
      auto paused = rt->engine.pause(StopCause::Manual, wall, mono);
      if (auto applied = apply_outputs(s, *rt, std::move(paused), comment); !applied) {
        // The whole engine goes back, the pause flag with it.
        before.restore(*rt);
        return err(std::move(applied).error());
      }
    }
    app.ui().emit_tick(AppState::tick_payload(*rt));
    return null_answer();
  }

  if (needs_comment(*rt, comment)) return err(std::string(kCommentRequired));
  Snapshot before = Snapshot::of(*rt);
  const UtcTime wall = s.clock.wall_now();
  const MonoInstant mono = s.clock.mono_now();
  auto stopped = rt->engine.stop(StopCause::Manual, wall, mono);
  if (auto applied = apply_outputs(s, *rt, std::move(stopped), comment); !applied) {
    before.restore(*rt);
    return err(std::move(applied).error());
  }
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
