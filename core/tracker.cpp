/*
 * Implements the session tracker's transitions and the wire names of stop causes and idle reasons.
 * Starting works only from idle, and every other transition needs an open session. Each one
 * returns effects and never touches storage. started_at stays fixed for the session while
 * segment_start moves to the time of each task switch or checkpoint. stop_at swaps the state to
 * idle before checking it, so even a failed stop leaves the tracker idle.
 */
#include "core/tracker.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "base/uuid.hpp"

namespace tlw {
namespace {

// Indexed by the enum's numeric value, so the order must follow StopCause; IdleThreshold is
// written as "idle".
constexpr std::array<std::string_view, 9> kStopCauseNames = {
    "manual",          "switch",      "idle",  "key_flood", "mouse_jiggler",
    "blocked_process", "screen_lock", "sleep", "close",
};
constexpr std::array<std::string_view, 2> kIdleReasonNames = {"idle", "screen_lock"};

}  // namespace

// A value outside the table, such as one cast from a stored byte, falls back to "manual".
std::string_view wire_name(StopCause cause) {
  const auto i = static_cast<size_t>(cause);
  return i < kStopCauseNames.size() ? kStopCauseNames[i] : std::string_view("manual");
}

std::string_view wire_name(IdleReason reason) {
  const auto i = static_cast<size_t>(reason);
  return i < kIdleReasonNames.size() ? kIdleReasonNames[i] : std::string_view("idle");
}

SessionRequestIds SessionRequestIds::create() {
  SessionRequestIds ids;
  ids.open = uuid::v4();
  ids.backfill = uuid::v4();
  ids.stop = uuid::v4();
  return ids;
}

// The trailing return covers values outside the enum, which the switch does not catch.
std::string_view error_text(TrackerError error) {
  switch (error) {
    case TrackerError::AlreadyTracking: return "tracker is already tracking";
    case TrackerError::Idle: return "tracker is idle";
  }
  return "tracker is idle";
}

Result<TrackerEffect, TrackerError> Tracker::start_with_task(std::optional<std::string> task_id,
                                                             UtcTime now) {
  if (state_.is_tracking()) return err(TrackerError::AlreadyTracking);
  TrackerState::Tracking t;
  t.local_session_id = uuid::v4();
  t.request_ids = SessionRequestIds::create();
  t.task_id = std::move(task_id);
  t.started_at = now;
  t.segment_start = now;
  // Built before t is moved into the state, so the effect holds its own copies of the ids.
  TrackerEffect::Started started{t.local_session_id, t.request_ids, t.task_id, now};
  state_ = std::move(t);
  return TrackerEffect(std::move(started));
}

Result<std::vector<TrackerEffect>, TrackerError> Tracker::set_task(
    std::optional<std::string> task_id, UtcTime at, StopCause reason) {
  auto* t = state_.tracking();
  if (t == nullptr) return err(TrackerError::Idle);
  std::vector<TrackerEffect> effects;
  // Switching to the same task, including none to none, closes no segment and leaves segment_start
  // untouched.
  if (t->task_id == task_id) return effects;
  // A zero-length or reversed segment produces no TimeLog, but the switch still happens.
  if (t->segment_start < at) {
    effects.emplace_back(TrackerEffect::TimeLog{
        TimeLogDraft{t->local_session_id, t->task_id, t->segment_start, at, reason}});
  }
  // A switch dated before the segment start still moves the segment there:
  // the caller's time is the one the next segment is recorded with.
  t->task_id = std::move(task_id);
  t->segment_start = at;
  return effects;
}

Result<std::optional<TimeLogDraft>, TrackerError> Tracker::checkpoint(UtcTime now) {
  auto* t = state_.tracking();
  if (t == nullptr) return err(TrackerError::Idle);
  // A checkpoint at or before the segment start returns none and leaves the segment unchanged; a
  // closed checkpoint segment is tagged Switch.
  if (!(t->segment_start < now)) return std::optional<TimeLogDraft>();
  TimeLogDraft draft{t->local_session_id, t->task_id, t->segment_start, now, StopCause::Switch};
  t->segment_start = now;
  return std::optional<TimeLogDraft>(std::move(draft));
}

std::optional<TrackerEffect> Tracker::idle_event(UtcTime start, UtcTime end,
                                                 IdleReason reason) const {
  const auto* t = state_.tracking();
  if (t == nullptr) return std::nullopt;
  // An idle period that begins before the session is clamped to its start: a session started at
  // 100 s with idle 90–130 s yields 100–130 s.
  const UtcTime effective = std::max(t->started_at, start);
  if (!(effective < end)) return std::nullopt;
  return TrackerEffect(TrackerEffect::Idle{t->local_session_id, effective, end, reason});
}

Result<std::vector<TrackerEffect>, TrackerError> Tracker::stop_at(
    UtcTime at, StopCause cause, std::optional<IdlePeriod> period) {
  // The state is exchanged first, so the tracker is idle whichever way this returns.
  TrackerState old = std::exchange(state_, TrackerState{});
  auto* t = old.tracking();
  if (t == nullptr) return err(TrackerError::Idle);

  std::vector<TrackerEffect> effects;
  // Closed is always the first effect, and its end is never before the session start, even when
  // `at` is earlier.
  effects.emplace_back(TrackerEffect::Closed{t->local_session_id, t->request_ids.stop,
                                             std::max(t->started_at, at), cause});
  if (!(t->started_at < at)) return effects;

  std::optional<TrackerEffect::Idle> idle;
  if (period) {
    const UtcTime effective = std::max(t->started_at, period->start);
    // Only the start is clamped: the end is the caller's, not limited to `at`.
    if (effective < period->end) {
      idle = TrackerEffect::Idle{t->local_session_id, effective, period->end, period->reason};
    }
  }
  // The final segment takes the stop cause as its reason.
  if (t->segment_start < at) {
    effects.emplace_back(TrackerEffect::TimeLog{
        TimeLogDraft{t->local_session_id, std::move(t->task_id), t->segment_start, at, cause}});
  }
  if (idle) effects.emplace_back(std::move(*idle));
  return effects;
}

}  // namespace tlw
