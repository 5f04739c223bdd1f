/*
 * Checks Tracker, which holds either no session or one open Tracking state and answers each call
 * with a result carrying effects or a TrackerError. The Tracking state holds a session id, three
 * request ids, a task, the session start and the current segment start. start_with_task opens a
 * session, set_task and checkpoint close the running segment into time-log drafts, and idle_event
 * reports idle spans. stop_at or stop_with closes the session, emitting Closed, TimeLog and Idle
 * effects in that order, and restore puts a saved state back for recovery or roll-back.
 */
#include "core/tracker.hpp"

#include <gtest/gtest.h>

#include <set>

#include "base/uuid.hpp"
#include "tests/core/engine_sim.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

using test::at;
using test::kT0;

// Returns the open session of the tracker, flagging the test when the tracker is idle.
const TrackerState::Tracking& tracking(const Tracker& t) {
  const auto* s = t.state().tracking();
  EXPECT_NE(s, nullptr);
  return *s;
}

// Returns a tracker with a session already opened on the given task at the given instant.
Tracker started(std::optional<std::string> task, UtcTime when = kT0) {
  Tracker t;
  auto r = t.start_with_task(std::move(task), when);
  EXPECT_TRUE(r.ok());
  return t;
}

TEST(StopCause, WireNamesRoundTrip) {
  // Every stop cause has a fixed wire name, and Close is pinned at ordinal 8.
  const std::pair<StopCause, const char*> table[] = {
      {StopCause::Manual, "manual"},
      {StopCause::Switch, "switch"},
      {StopCause::IdleThreshold, "idle"},
      {StopCause::KeyFlood, "key_flood"},
      {StopCause::MouseJiggler, "mouse_jiggler"},
      {StopCause::BlockedProcess, "blocked_process"},
      {StopCause::ScreenLock, "screen_lock"},
      {StopCause::Sleep, "sleep"},
      {StopCause::Close, "close"},
  };
  for (const auto& [cause, name] : table) {
    EXPECT_EQ(wire_name(cause), name);
  }
  EXPECT_EQ(static_cast<int>(StopCause::Close), 8);
  EXPECT_EQ(wire_name(IdleReason::Idle), "idle");
  EXPECT_EQ(wire_name(IdleReason::ScreenLock), "screen_lock");
  EXPECT_EQ(error_text(TrackerError::AlreadyTracking), "tracker is already tracking");
  EXPECT_EQ(error_text(TrackerError::Idle), "tracker is idle");
}

TEST(Tracker, StartMakesFreshIdentityEachSession) {
  Tracker t;
  EXPECT_FALSE(t.state().is_tracking());
  auto r = t.start_with_task("task-1", kT0);
  ASSERT_TRUE(r.ok());
  // The Started effect repeats the identity and times stored in the new state, and the first
  // segment starts together with the session.
  const auto* s = r->get_if<TrackerEffect::Started>();
  ASSERT_NE(s, nullptr);
  const auto& st = tracking(t);
  EXPECT_EQ(s->local_session_id, st.local_session_id);
  EXPECT_EQ(s->request_ids, st.request_ids);
  EXPECT_EQ(s->task_id, "task-1");
  EXPECT_EQ(s->started_at, kT0);
  EXPECT_EQ(st.segment_start, kT0);

  // A second start is refused and leaves the open session alone.
  const TrackerState before = t.state();
  auto again = t.start_with_task(std::nullopt, at(5));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), TrackerError::AlreadyTracking);
  EXPECT_EQ(t.state(), before);

  ASSERT_TRUE(t.stop_with(at(60), StopCause::Manual).ok());
  ASSERT_TRUE(t.start_with_task(std::nullopt, at(120)).ok());
  const auto& next = tracking(t);
  EXPECT_EQ(next.task_id, std::nullopt);
  // Across two sessions the session ids and the open, backfill and stop request ids are all
  // distinct, so eight ids survive in the set, each a hyphenated 36-character UUID.
  std::set<std::string> ids = {before.tracking()->local_session_id,
                               before.tracking()->request_ids.open,
                               before.tracking()->request_ids.backfill,
                               before.tracking()->request_ids.stop,
                               next.local_session_id,
                               next.request_ids.open,
                               next.request_ids.backfill,
                               next.request_ids.stop};
  EXPECT_EQ(ids.size(), 8u);
  for (const auto& id : ids) {
    EXPECT_TRUE(uuid::is_hyphenated(id)) << id;
    EXPECT_EQ(id.size(), 36u);
  }
}

TEST(Tracker, OperationsWithoutSessionFail) {
  Tracker t;
  // Without a session every operation is refused with TrackerError::Idle, except idle_event, which
  // simply yields no effect.
  auto set = t.set_task("x", kT0, StopCause::Switch);
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), TrackerError::Idle);
  auto cp = t.checkpoint(kT0);
  ASSERT_FALSE(cp.ok());
  EXPECT_EQ(cp.error(), TrackerError::Idle);
  EXPECT_FALSE(t.idle_event(kT0, at(10), IdleReason::Idle));
  auto stop = t.stop_at(kT0, StopCause::Manual, IdlePeriod{kT0, at(1), IdleReason::Idle});
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error(), TrackerError::Idle);
  EXPECT_FALSE(t.state().is_tracking());
}

TEST(Tracker, SetTaskClosesSegmentOnlyOnChange) {
  Tracker t = started("a");
  const std::string sid = tracking(t).local_session_id;

  // Same task: nothing closes and the segment keeps its start.
  auto same = t.set_task("a", at(30), StopCause::Switch);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->empty());
  EXPECT_EQ(tracking(t).segment_start, kT0);

  // a -> none -> b -> none: each step is a change and closes a segment.
  struct Step {
    std::optional<std::string> task;
    int64_t secs;
  };
  // Each step closes the previous task's segment, from its start to the step instant, with the
  // given cause, then opens the next segment there; started_at does not move.
  const Step steps[] = {{std::nullopt, 60}, {"b", 120}, {std::nullopt, 180}};
  std::optional<std::string> prev_task = "a";
  UtcTime prev_start = kT0;
  for (const auto& step : steps) {
    auto r = t.set_task(step.task, at(step.secs), StopCause::Switch);
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->size(), 1u);
    const auto* log = (*r)[0].get_if<TrackerEffect::TimeLog>();
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->draft,
              (TimeLogDraft{sid, prev_task, prev_start, at(step.secs), StopCause::Switch}));
    EXPECT_EQ(tracking(t).task_id, step.task);
    prev_task = step.task;
    prev_start = at(step.secs);
  }
  EXPECT_EQ(tracking(t).started_at, kT0);
}

TEST(Tracker, SetTaskAtOrBeforeSegmentStartClosesNothing) {
  Tracker t = started("a", at(100));
  // At the same instant: no zero-length segment, but the task changes.
  auto same_instant = t.set_task("b", at(100), StopCause::Switch);
  ASSERT_TRUE(same_instant.ok());
  EXPECT_TRUE(same_instant->empty());
  EXPECT_EQ(tracking(t).task_id, "b");

  // Earlier than the segment start: nothing closes, the segment moves back.
  auto earlier = t.set_task("c", at(40), StopCause::KeyFlood);
  ASSERT_TRUE(earlier.ok());
  EXPECT_TRUE(earlier->empty());
  EXPECT_EQ(tracking(t).task_id, "c");
  EXPECT_EQ(tracking(t).segment_start, at(40));
  EXPECT_EQ(tracking(t).started_at, at(100));
}

TEST(Tracker, CheckpointClosesSegmentOncePerInstant) {
  Tracker t = started("a");
  // A checkpoint closes the segment with cause Switch, keeps the task and restarts the segment at
  // the checkpoint instant.
  auto first = t.checkpoint(at(300));
  ASSERT_TRUE(first.ok());
  ASSERT_TRUE(first->has_value());
  EXPECT_EQ(**first,
            (TimeLogDraft{tracking(t).local_session_id, "a", kT0, at(300), StopCause::Switch}));
  EXPECT_EQ(tracking(t).segment_start, at(300));
  EXPECT_EQ(tracking(t).task_id, "a");

  // A checkpoint at or before the new segment start closes nothing and leaves the segment where it
  // was.
  auto second = t.checkpoint(at(300));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->has_value());
  auto earlier = t.checkpoint(at(200));
  ASSERT_TRUE(earlier.ok());
  EXPECT_FALSE(earlier->has_value());
  EXPECT_EQ(tracking(t).segment_start, at(300));
}

TEST(Tracker, IdleEventIsClampedToSessionStart) {
  Tracker t = started(std::nullopt, at(100));
  const std::string sid = tracking(t).local_session_id;
  struct Case {
    int64_t start, end;
    std::optional<std::pair<int64_t, int64_t>> want;
  };
  // The span start is raised to the session start at 100. A span left empty or reversed by that
  // yields no effect, as with 50..100, which becomes 100..100.
  const Case cases[] = {
      {120, 180, std::pair<int64_t, int64_t>{120, 180}},
      {50, 180, std::pair<int64_t, int64_t>{100, 180}},  // began before the session
      {50, 100, std::nullopt},                           // ends at the session start
      {20, 60, std::nullopt},                            // wholly before it
      {150, 150, std::nullopt},                          // empty
      {160, 150, std::nullopt},                          // reversed
  };
  for (const auto& c : cases) {
    auto e = t.idle_event(at(c.start), at(c.end), IdleReason::ScreenLock);
    if (!c.want) {
      EXPECT_FALSE(e) << c.start << ".." << c.end;
      continue;
    }
    ASSERT_TRUE(e) << c.start << ".." << c.end;
    EXPECT_EQ(
        *e->get_if<TrackerEffect::Idle>(),
        (TrackerEffect::Idle{sid, at(c.want->first), at(c.want->second), IdleReason::ScreenLock}));
  }
  // Idle events only report; the session stays open.
  EXPECT_TRUE(t.state().is_tracking());
}

TEST(Tracker, StopEmitsClosedTimeLogIdleInOrder) {
  Tracker t = started("a", at(100));
  ASSERT_TRUE(t.set_task("b", at(200), StopCause::Switch).ok());
  const auto st = tracking(t);
  // The session began at 100 and the segment at 200, and the idle span starts at 50.
  auto r =
      t.stop_at(at(500), StopCause::IdleThreshold, IdlePeriod{at(50), at(500), IdleReason::Idle});
  ASSERT_TRUE(r.ok());
  // Effects come as Closed carrying the stop request id, then the last segment's time log, then
  // the idle span.
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(*(*r)[0].get_if<TrackerEffect::Closed>(),
            (TrackerEffect::Closed{st.local_session_id, st.request_ids.stop, at(500),
                                   StopCause::IdleThreshold}));
  EXPECT_EQ((*r)[1].get_if<TrackerEffect::TimeLog>()->draft,
            (TimeLogDraft{st.local_session_id, "b", at(200), at(500), StopCause::IdleThreshold}));
  // The idle period is clamped to the session start, not to the segment.
  EXPECT_EQ(*(*r)[2].get_if<TrackerEffect::Idle>(),
            (TrackerEffect::Idle{st.local_session_id, at(100), at(500), IdleReason::Idle}));
  EXPECT_FALSE(t.state().is_tracking());
}

TEST(Tracker, StopEdgeCases) {
  struct Case {
    const char* name;
    int64_t stop;
    std::optional<IdlePeriod> period;
    int64_t want_end;
    bool want_log;
    bool want_idle;
  };
  // Session started at 100, segment moved to 200 by a switch.
  const Case cases[] = {
      {"stop before start", 40, IdlePeriod{at(10), at(90), IdleReason::Idle}, 100, false, false},
      {"stop at start", 100, IdlePeriod{at(10), at(300), IdleReason::Idle}, 100, false, false},
      {"stop at segment start", 200, std::nullopt, 200, false, false},
      {"stop inside first segment", 150, std::nullopt, 150, false, false},
      {"idle ending at session start", 300, IdlePeriod{at(10), at(100), IdleReason::Idle}, 300,
       true, false},
      {"idle past the stop keeps its end", 300,
       IdlePeriod{at(250), at(320), IdleReason::ScreenLock}, 300, true, true},
      {"plain stop", 300, std::nullopt, 300, true, false},
  };
  // The rows trace the stop rules. An end earlier than the session start is raised to it, so 40
  // gives 100. A time log comes only when the stop lies after the segment start at 200, so
  // stopping at 150 ends the session with no log. An idle span clamped to 100..100 is dropped, a
  // span ending after the stop keeps its own end, and stopping exactly at the session start gives
  // neither a log nor an idle effect.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tracker t = started("a", at(100));
    ASSERT_TRUE(t.set_task("b", at(200), StopCause::Switch).ok());
    auto r = t.stop_at(at(c.stop), StopCause::Manual, c.period);
    ASSERT_TRUE(r.ok());
    const auto* closed = (*r)[0].get_if<TrackerEffect::Closed>();
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->ended_at, at(c.want_end));
    size_t i = 1;
    if (c.want_log) {
      ASSERT_GT(r->size(), i);
      EXPECT_TRUE((*r)[i++].is<TrackerEffect::TimeLog>());
    }
    if (c.want_idle) {
      ASSERT_GT(r->size(), i);
      const auto* idle = (*r)[i++].get_if<TrackerEffect::Idle>();
      ASSERT_NE(idle, nullptr);
      EXPECT_EQ(idle->end, c.period->end);
    }
    EXPECT_EQ(r->size(), i);
    EXPECT_FALSE(t.state().is_tracking());
    // A second stop finds the tracker idle.
    EXPECT_FALSE(t.stop_with(at(c.stop), StopCause::Manual).ok());
  }
}

TEST(Tracker, RestoreAndCopiesAreIndependent) {
  Tracker t = started("a");
  // TrackerState is held by value, so the saved copy keeps task a after the switch to b.
  TrackerState saved = t.state();
  ASSERT_TRUE(t.set_task("b", at(60), StopCause::Switch).ok());
  EXPECT_EQ(saved.tracking()->task_id, "a");

  // Crash recovery: a fresh tracker put into a stored state and closed.
  Tracker recovered;
  TrackerState::Tracking row;
  row.local_session_id = "11111111-1111-4111-8111-111111111111";
  row.request_ids = {"o", "b", "s"};
  row.task_id = "t";
  row.started_at = at(0);
  row.segment_start = at(120);
  // A restored row needs no fresh start. stop_with then closes it with the stored stop id and a
  // time log from the stored segment start at 120, and emits no idle effect.
  recovered.restore(row);
  auto r = recovered.stop_with(at(600), StopCause::Close);
  ASSERT_TRUE(r.ok());
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].get_if<TrackerEffect::Closed>()->stop_request_id, "s");
  EXPECT_EQ((*r)[1].get_if<TrackerEffect::TimeLog>()->draft,
            (TimeLogDraft{row.local_session_id, "t", at(120), at(600), StopCause::Close}));

  // Roll-back puts the copy back whole.
  t.restore(saved);
  EXPECT_EQ(t.state(), saved);
  // Restoring a default state leaves the tracker idle.
  t.restore(TrackerState{});
  EXPECT_FALSE(t.state().is_tracking());
}

}  // namespace
}  // namespace tlw
