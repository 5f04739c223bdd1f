/*
 * Tests the engine's per-step behaviour through the Sim harness. Each test builds a Sim from a
 * policy, usually calls first() and start(), and then feeds steps whose readings include clock
 * deltas, idle seconds, lock state, foreground window, input counts and irregularity flags. After
 * each step it checks two things: the space-joined kinds of the outputs in order, and the engine's
 * tracked totals, periods and boundaries. A default step advances both clocks by 1 s, and
 * wall_at(n) is n seconds after kT0. Log capture lets the stall warning be looked for by its event
 * text.
 */
#include <gtest/gtest.h>

#include <utility>

#include "core/engine.hpp"
#include "tests/core/engine_sim.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::kDay0;
using test::kinds;
using test::kM0;
using test::kT0;
using test::nth;
using test::Sim;
using test::Step;
using test::wall_at;
using test::window;

// Text of the warning a stall writes; tests look for it in the captured log and expect either no
// match or exactly one.
constexpr std::string_view kStallEvent = "[Tracker] event=tick_stall action=keep_tracking";

// Copies the given policy and turns always-on tracking on. The default argument is the quiet test
// policy, so a caller can also pass a policy that already has capture flags set.
EnginePolicy always_on(EnginePolicy p = test::quiet_policy()) {
  p.tracking_always_on = true;
  return p;
}

// A stop's effects must begin with Closed. Otherwise the helper records a non-fatal failure and
// returns a static empty value, so the caller's checks still run instead of dereferencing null.
const TrackerEffect::Closed& closed_of(const EngineOutput::Stopped& stopped) {
  static const TrackerEffect::Closed kNone{};
  if (stopped.effects.empty() || !stopped.effects[0].is<TrackerEffect::Closed>()) {
    ADD_FAILURE() << "a stop starts with Closed";
    return kNone;
  }
  return *stopped.effects[0].get_if<TrackerEffect::Closed>();
}

// The 500 s monotonic and 900 s wall jumps at the first step after start give no output, no credit
// and no stall warning. Only the following plain step adds 1 s.
TEST(EngineTick, FirstStepHasNoGaps) {
  test::LogCapture logs;
  Sim sim;
  sim.start();
  // Whatever the clocks did before, the first step measures nothing.
  auto out = sim.tick({.mono_dt = 500s, .wall_dt = 900s, .idle = std::nullopt});
  EXPECT_EQ(kinds(out), "");
  EXPECT_TRUE(sim.engine.is_tracking());
  EXPECT_EQ(sim.engine.session_tracked(), 0s);
  EXPECT_TRUE(logs.find(kStallEvent).empty());
  sim.tick();
  EXPECT_EQ(sim.engine.session_tracked(), 1s);
}

// The rows pin down how one gap is classed. A monotonic gap over 30 s is sleep when idle plus a 5
// s slack reaches it: 35 + 5 = 40 covers 40 s, but 34 + 5 = 39 does not. A wall clock that drifts
// more than 25 s from the monotonic one, in either direction, or a power event, is also sleep. A
// non-sleep gap adds at most 2 s: 30 s and 31 s both add 2 s, 1 s adds 1 s and 0 s adds 0 s.
TEST(EngineTick, SleepOrStall) {
  enum Outcome { kNone, kSleep, kStall };
  struct Row {
    const char* what;
    Duration mono_dt;
    Duration wall_dt;
    // Seconds of idle at the step; nullopt means the step has no idle reading.
    std::optional<uint64_t> idle;
    bool power;
    Outcome outcome;
    // Time the gap step adds to the session and day totals on top of the 1 s from the step before
    // it.
    Duration credit;
  };
  const Row rows[] = {
      {"long gap the user was idle through", 31s, 31s, 40, false, kSleep, 0s},
      {"long gap with recent input", 31s, 31s, 10, false, kStall, 2s},
      {"long gap without idle reading", 31s, 31s, std::nullopt, false, kStall, 2s},
      {"gap of exactly 30 s is not long", 30s, 30s, 40, false, kNone, 2s},
      {"30 s and one nanosecond is long", 30s + 1ns, 30s + 1ns, 40, false, kSleep, 0s},
      {"idle plus slack just covers the gap", 40s, 40s, 35, false, kSleep, 0s},
      {"idle plus slack falls short", 40s, 40s, 34, false, kStall, 2s},
      {"wall clock 27 s ahead of 1 s", 1s, 27s, 0, false, kSleep, 0s},
      {"wall clock 26 s ahead of 1 s", 1s, 26s, 0, false, kNone, 1s},
      {"power event", 1s, 1s, 0, true, kSleep, 0s},
      // A wall clock stepped back would date the rest of the session before
      // its segment start, and such a segment is never recorded.
      {"wall clock stepped back an hour", 1s, -3600s, 0, false, kSleep, 0s},
      {"wall clock 26 s behind the monotonic one", 1s, -25s, 0, false, kSleep, 0s},
      {"wall clock 25 s behind the monotonic one", 1s, -24s, 0, false, kNone, 1s},
      {"monotonic clock did not move", 0s, 1s, 0, false, kNone, 0s},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    test::LogCapture logs;
    Sim sim;
    sim.first();
    sim.start();
    // After first() and start(), this plain step gives every row a baseline step and 1 s tracked.
    sim.tick();
    // Wall time of the last step before the gap; a sleep stop is dated here.
    const UtcTime before = sim.wall;
    auto out = sim.tick(
        {.mono_dt = row.mono_dt, .wall_dt = row.wall_dt, .idle = row.idle, .power = row.power});
    const auto stalls = logs.find(kStallEvent);
    if (row.outcome == kSleep) {
      ASSERT_EQ(kinds(out), "Stopped BucketCutShort");
      const auto& stopped = nth<EngineOutput::Stopped>(out, 0);
      EXPECT_EQ(stopped.cause, StopCause::Sleep);
      EXPECT_FALSE(stopped.notice);
      // Stopped at the last step before the gap; the gap is not tracked.
      EXPECT_EQ(closed_of(stopped).ended_at, before);
      // A sleep stop carries only Closed and a time log, with no idle period, and all of them end
      // at the baseline step.
      ASSERT_EQ(stopped.effects.size(), 2u);
      EXPECT_EQ(stopped.effects[1].get_if<TrackerEffect::TimeLog>()->draft.end, before);
      EXPECT_EQ(nth<EngineOutput::BucketCutShort>(out, 1).bucket.bucket_end, before);
      EXPECT_FALSE(sim.engine.is_tracking());
      // Only the baseline second remains in the day total; the gap adds nothing.
      EXPECT_EQ(sim.engine.today_tracked(), 1s);
      EXPECT_TRUE(stalls.empty());
      continue;
    }
    EXPECT_EQ(kinds(out), "");
    EXPECT_TRUE(sim.engine.is_tracking());
    // Rows that keep tracking add their credit to the baseline second, for example 1 s + 2 s = 3 s
    // for a 31 s stall.
    EXPECT_EQ(sim.engine.session_tracked(), 1s + row.credit);
    EXPECT_EQ(sim.engine.today_tracked(), 1s + row.credit);
    if (row.outcome == kStall) {
      ASSERT_EQ(stalls.size(), 1u);
      EXPECT_EQ(stalls[0].level, log::Level::Warn);
      // The warning gives the gap in whole monotonic seconds, for example "31" for a 31 s gap.
      EXPECT_EQ(stalls[0].field("gap_sec"), std::to_string(time::whole_secs(row.mono_dt)));
    } else {
      EXPECT_TRUE(stalls.empty());
    }
  }
}

// With a 120 s gap and only 1 s idle this step would be a stall, but no session is running, so
// nothing is logged.
TEST(EngineTick, StallWithoutSessionIsNotLogged) {
  test::LogCapture logs;
  Sim sim;
  sim.first();
  sim.tick({.mono_dt = 120s, .wall_dt = 120s, .idle = 1});
  EXPECT_TRUE(logs.find(kStallEvent).empty());
}

// No step has been seen before the power event, so the stop is dated at this step's own wall time,
// wall_at(1), rather than at an earlier one.
TEST(EngineTick, SleepAtTheFirstStepStopsAtNow) {
  Sim sim;
  sim.start();
  auto out = sim.tick({.power = true});
  ASSERT_EQ(kinds(out), "Stopped BucketCutShort");
  EXPECT_EQ(closed_of(nth<EngineOutput::Stopped>(out, 0)).ended_at, wall_at(1));
}

TEST(EngineTick, DayChangeResetsOnlyTheDayTotal) {
  const Date next{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{8}};
  // The second argument seeds 5000 s already tracked today, so ten steps bring the day total to
  // 5010 s.
  Sim sim(test::quiet_policy(), 5000s);
  sim.first();
  sim.start();
  sim.run(10);
  EXPECT_EQ(sim.engine.today_tracked(), 5010s);
  // This step's date is the next day. The day total restarts from this step's 1 s, while the
  // session keeps counting from 10 s to 11 s.
  auto out = sim.tick({.date = next});
  EXPECT_EQ(kinds(out), "") << "no split of the session";
  EXPECT_TRUE(sim.engine.is_tracking());
  EXPECT_EQ(sim.engine.today(), next);
  EXPECT_EQ(sim.engine.today_tracked(), 1s) << "the step's credit counts for the new day";
  EXPECT_EQ(sim.engine.session_tracked(), 11s);

  // Without a session the day still follows the date.
  sim.engine.stop(StopCause::Manual, sim.wall, sim.mono);
  sim.tick({.date = kDay0});
  EXPECT_EQ(sim.engine.today(), kDay0);
  EXPECT_EQ(sim.engine.today_tracked(), 0s);
}

// first() leaves the wall clock at kT0, so the ticks below land at wall_at(1), wall_at(2) and so
// on. last_active is the step's wall time minus its idle reading, and it is only moved forward.
TEST(EngineTick, LastActive) {
  Sim sim;
  sim.first();
  sim.tick({.idle = 30});
  EXPECT_FALSE(sim.engine.last_active()) << "only followed while a session runs";
  sim.start();
  sim.tick({.idle = 30});
  // The step at wall_at(2) with 30 s idle puts the last input at wall_at(-28).
  EXPECT_EQ(sim.engine.last_active(), wall_at(2 - 30));
  sim.tick({.idle = 100});
  // 100 s idle at wall_at(3) would give wall_at(-97), which is earlier, so the value stays.
  EXPECT_EQ(sim.engine.last_active(), wall_at(2 - 30)) << "never moves back";
  // An unknown lock state does not hold the value back: 0 s idle at wall_at(4) moves it to
  // wall_at(4).
  sim.tick({.idle = 0, .lock = LockState::Unknown});
  EXPECT_EQ(sim.engine.last_active(), wall_at(4));
  // Always-on keeps the next locked step from stopping the session, so the locked case can be
  // checked while a session runs.
  sim.engine.set_policy(always_on(), sim.wall);
  sim.tick({.idle = 0, .lock = LockState::Locked});
  EXPECT_EQ(sim.engine.last_active(), wall_at(4)) << "not while locked";
  sim.tick({.idle = std::nullopt});
  EXPECT_EQ(sim.engine.last_active(), wall_at(4));
}

// Ticks n steps, answering the step numbers (1-based) that gave a notice.
std::vector<int> reminder_steps(Sim& sim, int n, Step step) {
  // Indices count from 1 within this call, not from the Sim's creation. Any step with output must
  // give exactly one Notice, and a mismatch is recorded without ending the loop.
  std::vector<int> at;
  for (int i = 1; i <= n; ++i) {
    auto out = sim.tick(step);
    if (!out.empty()) {
      EXPECT_EQ(kinds(out), "Notice");
      at.push_back(i);
    }
  }
  return at;
}

// With a 600 s interval and no session, a reminder is due each time a full interval of active
// steps has passed.
TEST(EngineTick, Reminder) {
  EnginePolicy p = test::quiet_policy();
  p.reminder = 600s;

  {
    Sim sim(p);
    sim.first();
    // Counted from creation: one notice per interval while the user works.
    auto out = sim.run(599, {.idle = 3});
    EXPECT_EQ(kinds(out), "");
    out = sim.tick({.idle = 3});
    ASSERT_EQ(kinds(out), "Notice");
    const Notice& n = nth<EngineOutput::Notice>(out, 0).notice;
    EXPECT_EQ(n.kind, NoticeKind::Reminder);
    EXPECT_EQ(n.title, "Forgot To Start Tracker");
    EXPECT_EQ(n.body,
              "It appears you are actively using the system. Would you like to start the "
              "tracker?");
    // After the first reminder the count starts again, so the next ones come 600 and 1200 steps
    // later.
    EXPECT_EQ(reminder_steps(sim, 1200, {.idle = 3}), (std::vector<int>{600, 1200}));
  }

  // The step's readings, not a whole Step: GCC 12 at -O3 reports a false
  // -Wmaybe-uninitialized for an array of rows holding its variant.
  struct Row {
    const char* what;
    std::optional<uint64_t> idle;
    LockState lock;
    bool always;
    std::vector<int> expected;
  };
  // Reading the rows: 599 s idle still counts as active, but 600 s idle, no reading, a locked
  // screen or always-on mode each suppress every reminder across 1800 steps.
  const Row rows[] = {
      {"active", 3, LockState::Unlocked, false, {600, 1200, 1800}},
      {"idle 599 s is still active", 599, LockState::Unlocked, false, {600, 1200, 1800}},
      {"idle for the whole interval", 600, LockState::Unlocked, false, {}},
      {"no idle reading", std::nullopt, LockState::Unlocked, false, {}},
      {"screen locked", 3, LockState::Locked, false, {}},
      {"always-on mode", 3, LockState::Unlocked, true, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Sim sim(row.always ? always_on(p) : p);
    sim.first();
    EXPECT_EQ(reminder_steps(sim, 1800, {.idle = row.idle, .lock = row.lock}), row.expected);
  }

  {
    SCOPED_TRACE("a suppressed check starts the interval again");
    Sim sim(p);
    sim.first();
    // 600 locked steps give no notice. The notices that follow come 600 and 1200 steps after
    // those, not at a total of 600 steps since creation.
    EXPECT_EQ(reminder_steps(sim, 600, {.idle = 3, .lock = LockState::Locked}), std::vector<int>{});
    EXPECT_EQ(reminder_steps(sim, 1200, {.idle = 3}), (std::vector<int>{600, 1200}));
  }
  {
    SCOPED_TRACE("the end of a session starts the interval again");
    Sim sim(p);
    sim.first();
    sim.start();
    // 500 s inside a session, and the stop, do not count toward the interval. The count starts at
    // the stop.
    sim.run(500);
    sim.engine.stop(StopCause::Manual, sim.wall, sim.mono);
    EXPECT_EQ(reminder_steps(sim, 1200, {.idle = 3}), (std::vector<int>{600, 1200}));
  }
  {
    SCOPED_TRACE("no reminder without an interval");
    // The default test policy has no reminder interval.
    Sim sim;
    sim.first();
    EXPECT_EQ(reminder_steps(sim, 1800, {.idle = 3}), std::vector<int>{});
  }
}

TEST(EngineTick, TaskRequiredScreenLock) {
  Sim sim;
  sim.first();
  sim.start();
  // The session starts at kT0, so after five steps the wall clock is at wall_at(5).
  sim.run(5);
  EXPECT_EQ(kinds(sim.tick({.lock = LockState::Unknown})), "") << "unknown is not locked";
  // Locked at wall_at(7). Unlike sleep, this stop is dated at the locked step itself rather than
  // the one before.
  auto out = sim.tick({.lock = LockState::Locked});
  ASSERT_EQ(kinds(out), "Stopped BucketCutShort");
  const auto& stopped = nth<EngineOutput::Stopped>(out, 0);
  EXPECT_EQ(stopped.cause, StopCause::ScreenLock);
  EXPECT_EQ(closed_of(stopped).ended_at, wall_at(7));
  ASSERT_EQ(stopped.effects.size(), 2u) << "no idle event for a lock";
  EXPECT_TRUE(stopped.effects[1].is<TrackerEffect::TimeLog>());

  // A session started while the screen is locked runs until the screen is
  // unlocked and locked again.
  sim.start();
  EXPECT_EQ(kinds(sim.run(5, {.lock = LockState::Locked})), "");
  // The unlocked step is what lets the next locked step stop the session.
  EXPECT_EQ(kinds(sim.tick({.lock = LockState::Unlocked})), "");
  EXPECT_EQ(kinds(sim.tick({.lock = LockState::Locked})), "Stopped BucketCutShort");
}

TEST(EngineTick, AlwaysOnScreenLock) {
  EnginePolicy p = always_on();
  p.capture_screenshots = true;
  p.capture_app_usage = true;
  Sim sim(p);
  sim.wall = wall_at(-300);  // 09:55
  sim.first();
  // With screenshots on, start at once asks for a screenshot.
  EXPECT_EQ(kinds(sim.start()), "ScreenshotDue");
  const std::string id = sim.session_id();
  // 299 steps bring the wall clock to one second before kT0. The next step is 300 s into the
  // session, which is when an always-on checkpoint falls.
  EXPECT_EQ(kinds(sim.run(299, {.foreground = window("gedit")})), "");

  // 10:00: locked. The checkpoint comes first, then the bucket and the app
  // usage are cut at the lock.
  auto out = sim.tick({.lock = LockState::Locked});
  ASSERT_EQ(kinds(out), "SegmentChanged BucketCutShort AppUsage");
  const auto& cut = nth<EngineOutput::BucketCutShort>(out, 1);
  EXPECT_EQ(cut.local_session_id, id);
  EXPECT_EQ(cut.bucket.bucket_start, wall_at(-300));
  EXPECT_EQ(cut.bucket.bucket_end, kT0);
  EXPECT_EQ(nth<EngineOutput::AppUsage>(out, 2).interval.ended_at, kT0);
  // The lock period opens at kT0.
  EXPECT_EQ(sim.engine.locked_since(), kT0);

  // Locked for 30 minutes: checkpoints only; no bucket at the 10:00 and
  // 10:10 boundaries, no screenshot, no app usage.
  out = sim.run(
      1799, {.lock = LockState::Locked, .foreground = window("gedit"), .counts = test::input(1)});
  // In the 1799 locked steps, checkpoints fall at 300, 600, 900, 1200 and 1500 s after kT0, which
  // makes five.
  EXPECT_EQ(kinds(out),
            "SegmentChanged SegmentChanged SegmentChanged SegmentChanged SegmentChanged");
  EXPECT_FALSE(sim.engine.app_usage().current());

  // 10:30: unlocked.
  out = sim.tick();
  // The unlocking step at wall_at(1800) is also a checkpoint. It closes the lock period from kT0
  // to now and asks for a screenshot again.
  ASSERT_EQ(kinds(out), "SegmentChanged IdleEvent ScreenshotDue");
  const auto& idle = nth<EngineOutput::IdleEvent>(out, 1).idle;
  EXPECT_EQ(idle.local_session_id, id);
  EXPECT_EQ(idle.start, kT0);
  EXPECT_EQ(idle.end, wall_at(1800));
  EXPECT_EQ(idle.reason, IdleReason::ScreenLock);
  EXPECT_TRUE(sim.engine.is_tracking());
  // 300 s before the lock plus 1800 s locked makes 2100 s.
  EXPECT_EQ(sim.engine.session_tracked(), 2100s) << "tracked throughout the lock";
  // The locked stretch belongs to no bucket; its counts go to the next one.
  EXPECT_EQ(sim.engine.bucket_start(), wall_at(1800));
  // Input counted on each locked step, one key per step for 1799 steps, is kept for the bucket
  // that opens at unlock.
  EXPECT_EQ(sim.engine.keyboard_events(), 1799u);
  // The unlock at 10:30 opens a bucket that runs to the next 10-minute mark, 10:40, which is
  // wall_at(2400).
  EXPECT_EQ(sim.engine.bucket_boundary(), wall_at(2400));
  EXPECT_FALSE(sim.engine.locked_since());
}

TEST(EngineTick, AlwaysOnLockEndsAnIdlePeriod) {
  Sim sim(always_on());
  sim.first();
  sim.start();
  // 400 active steps, then 300 steps with 1 s idle, bring the wall clock to wall_at(700).
  sim.run(400);
  sim.run(300, {.idle = 1});
  // 300 s idle at wall_at(701) opens an idle period back-dated to wall_at(401). The bucket is cut
  // there.
  auto out = sim.tick({.idle = 300});
  ASSERT_EQ(kinds(out), "BucketCutShort");
  EXPECT_EQ(nth<EngineOutput::BucketCutShort>(out, 0).bucket.bucket_end, wall_at(401));
  EXPECT_EQ(sim.engine.idle_since(), wall_at(401));
  // The lock at wall_at(702) ends the idle period at the lock, not at the last input, and opens a
  // lock period at the same instant.
  out = sim.tick({.idle = 301, .lock = LockState::Locked});
  ASSERT_EQ(kinds(out), "IdleEvent BucketCutShort");
  const auto& idle = nth<EngineOutput::IdleEvent>(out, 0).idle;
  EXPECT_EQ(idle.start, wall_at(401));
  EXPECT_EQ(idle.end, wall_at(702));
  EXPECT_EQ(idle.reason, IdleReason::Idle);
  EXPECT_FALSE(sim.engine.idle_since());
  EXPECT_EQ(sim.engine.locked_since(), wall_at(702));
  // While locked no idle period opens, and the stop closes the lock period.
  EXPECT_EQ(kinds(sim.run(10, {.idle = 400, .lock = LockState::Locked})), "");
  out = sim.engine.stop(StopCause::Close, sim.wall, sim.mono);
  const auto& effects = nth<EngineOutput::Stopped>(out, 0).effects;
  // The effects are Closed, the time log and then the open lock period, which runs to the stop at
  // wall_at(712).
  ASSERT_EQ(effects.size(), 3u);
  const auto* lock = effects[2].get_if<TrackerEffect::Idle>();
  ASSERT_NE(lock, nullptr);
  EXPECT_EQ(lock->start, wall_at(702));
  EXPECT_EQ(lock->end, wall_at(712));
  EXPECT_EQ(lock->reason, IdleReason::ScreenLock);
}

TEST(EngineTick, AStopInsideALockOrIdlePeriodClosesNoBucket) {
  // 10:02:01 the period opens; the stop comes ten minutes later. The bucket
  // was cut when the period opened, and the stretch after it belongs to no
  // bucket, whatever ends the session.
  enum class Period { Lock, Idle };
  enum class Ending { Manual, Close, Sleep };
  // Six combinations: each period kind with each of a manual stop, a close and a sleep.
  for (const Period period : {Period::Lock, Period::Idle}) {
    for (const Ending ending : {Ending::Manual, Ending::Close, Ending::Sleep}) {
      SCOPED_TRACE(testing::Message() << "period " << static_cast<int>(period) << ", ending "
                                      << static_cast<int>(ending));
      EnginePolicy p = always_on();
      p.capture_screenshots = true;
      Sim sim(p);
      sim.first();
      sim.start();
      // 120 steps bring the wall clock to wall_at(120).
      sim.run(120, {.counts = test::input(2)});
      EngineOutputs out;
      if (period == Period::Lock) {
        out = sim.tick({.lock = LockState::Locked});  // 10:02:01
        // The lock at wall_at(121) opens the period, and 600 more locked steps bring the wall
        // clock to wall_at(721).
        sim.run(600, {.lock = LockState::Locked});
      } else {
        sim.run(300, {.idle = 1});
        out = sim.tick({.idle = 300});  // idle since 10:02:01
        // 300 steps with 1 s idle reach wall_at(420). The 300 s reading at wall_at(421) dates the
        // period to wall_at(121), and 300 idle steps reach wall_at(721).
        sim.run(300, {.idle = 600});
      }
      ASSERT_EQ(kinds(out), "BucketCutShort");
      EXPECT_EQ(nth<EngineOutput::BucketCutShort>(out, 0).bucket.bucket_end, wall_at(121));
      ASSERT_EQ(sim.wall, wall_at(721));

      if (ending == Ending::Sleep) {
        // A 3600 s wall jump against a 1 s monotonic step is classed as sleep. The lock case stays
        // locked, so the step does not also end the lock.
        out = sim.tick({.mono_dt = 1s,
                        .wall_dt = 3600s,
                        .idle = 4200,
                        .lock = period == Period::Lock ? LockState::Locked : LockState::Unlocked});
      } else {
        out = sim.engine.stop(ending == Ending::Manual ? StopCause::Manual : StopCause::Close,
                              sim.wall, sim.mono);
      }
      // No BucketCutShort follows the stop, because no bucket is open inside the period.
      ASSERT_EQ(kinds(out), "Stopped");
      // The period itself is recorded with the stop.
      const auto& effects = nth<EngineOutput::Stopped>(out, 0).effects;
      ASSERT_FALSE(effects.empty());
      const auto* idle = effects.back().get_if<TrackerEffect::Idle>();
      ASSERT_NE(idle, nullptr);
      EXPECT_EQ(idle->start, wall_at(121));
      EXPECT_EQ(idle->reason, period == Period::Lock ? IdleReason::ScreenLock : IdleReason::Idle);
    }
  }
}

TEST(EngineTick, AlwaysOnIdlePeriod) {
  EnginePolicy p = always_on();
  p.capture_app_usage = true;
  Sim sim(p);
  sim.first();
  sim.start();
  const std::string id = sim.session_id();
  // Working for 10 minutes with the editor in front.
  sim.run(600, {.foreground = window("gedit"), .counts = test::input(1)});

  // The idle reading climbs; at 300 s a period opens, back-dated.
  for (uint64_t idle = 1; idle < 300; ++idle) {
    auto out = sim.tick({.idle = idle});
    EXPECT_TRUE(out.empty() || kinds(out) == "SegmentChanged") << kinds(out);
  }
  auto out = sim.tick({.idle = 300});  // 10:15:00
  // wall_at(900) is three checkpoint periods into the session. The 300 s reading back-dates the
  // idle start to wall_at(600), and both the bucket and the app usage are cut there, not at this
  // step.
  ASSERT_EQ(kinds(out), "SegmentChanged BucketCutShort AppUsage");
  const auto& cut = nth<EngineOutput::BucketCutShort>(out, 1).bucket;
  EXPECT_EQ(cut.bucket_start, kT0);
  EXPECT_EQ(cut.bucket_end, wall_at(600));
  // One key on each of the 600 active steps.
  EXPECT_EQ(cut.keyboard_events, 600u);
  const auto& usage = nth<EngineOutput::AppUsage>(out, 2).interval;
  EXPECT_EQ(usage.session_id, id);
  // The first foreground sample came at wall_at(1), the first step of the session.
  EXPECT_EQ(usage.started_at, wall_at(1));
  EXPECT_EQ(usage.ended_at, wall_at(600));
  EXPECT_EQ(sim.engine.idle_since(), wall_at(600));

  // While idle: no app usage, foreground stays due.
  EXPECT_EQ(kinds(sim.run(99, {.idle = 301, .foreground = window("gedit")})), "");
  EXPECT_TRUE(sim.engine.foreground_due(sim.mono));
  EXPECT_FALSE(sim.engine.app_usage().current());

  // Input returns 2 s before the step that sees it.
  out = sim.tick({.idle = 2});  // 10:16:40
  ASSERT_EQ(kinds(out), "IdleEvent");
  const auto& idle = nth<EngineOutput::IdleEvent>(out, 0).idle;
  EXPECT_EQ(idle.start, wall_at(600));
  EXPECT_EQ(idle.end, wall_at(998));
  EXPECT_EQ(idle.reason, IdleReason::Idle);
  EXPECT_EQ(sim.engine.bucket_start(), wall_at(1000));
  EXPECT_TRUE(sim.engine.is_tracking());
  // Idle time is still tracked, so the session holds all 1000 s.
  EXPECT_EQ(sim.engine.session_tracked(), 1000s);

  // A new period never starts before the last resume.
  sim.run(400, {.idle = 1});
  // At wall_at(1401), 1000 s idle would start the period at wall_at(401). It is clamped to the
  // last resume, wall_at(998).
  sim.tick({.idle = 1000});
  EXPECT_EQ(sim.engine.idle_since(), wall_at(998));

  // A stop closes the open period.
  sim.run(5, {.idle = 1005});
  out = sim.engine.stop(StopCause::Manual, sim.wall, sim.mono);
  const auto& effects = nth<EngineOutput::Stopped>(out, 0).effects;
  ASSERT_EQ(effects.size(), 3u);
  // Five more steps put the stop at wall_at(1406), which closes the period from wall_at(998).
  EXPECT_EQ(*effects[2].get_if<TrackerEffect::Idle>(),
            (TrackerEffect::Idle{id, wall_at(998), wall_at(1406), IdleReason::Idle}));
  EXPECT_FALSE(sim.engine.idle_since());
}

TEST(EngineTick, TaskRequiredIdleStop) {
  Sim sim;
  sim.first();
  sim.start();
  // A session shorter than the threshold is not stopped for idleness.
  EXPECT_EQ(kinds(sim.run(299, {.idle = 400})), "");
  auto out = sim.tick({.idle = 400});
  ASSERT_EQ(kinds(out), "Stopped BucketCutShort");
  const auto& stopped = nth<EngineOutput::Stopped>(out, 0);
  EXPECT_EQ(stopped.cause, StopCause::IdleThreshold);
  // The notice reports the threshold, 300 s, rather than the 400 s reading.
  EXPECT_EQ(stopped.notice, Notice::idle(300));
  ASSERT_EQ(stopped.effects.size(), 3u);
  EXPECT_EQ(closed_of(stopped).ended_at, wall_at(300));
  // The time log runs to now; the idle period is back-dated and clamped to
  // the session's start.
  const auto* log = stopped.effects[1].get_if<TrackerEffect::TimeLog>();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->draft.end, wall_at(300));
  const auto* idle = stopped.effects[2].get_if<TrackerEffect::Idle>();
  ASSERT_NE(idle, nullptr);
  // 400 s back from wall_at(300) would be before the session began, so the start is clamped to
  // kT0.
  EXPECT_EQ(idle->start, kT0);
  EXPECT_EQ(idle->end, wall_at(300));
  EXPECT_EQ(idle->reason, IdleReason::Idle);

  // The notice names the threshold, not the measured idle time.
  EnginePolicy p = test::quiet_policy();
  p.idle_threshold = 90s;
  Sim short_threshold(p);
  short_threshold.first();
  short_threshold.start();
  short_threshold.run(100);
  out = short_threshold.tick({.idle = 1000});
  ASSERT_EQ(kinds(out), "Stopped BucketCutShort");
  // The 90 s threshold appears as " 1 minutes", a whole number, where 90 s is 1.5 minutes.
  EXPECT_NE(nth<EngineOutput::Stopped>(out, 0).notice->body.find(" 1 minutes"), std::string::npos);
  // 1000 s idle at wall_at(101) also clamps to the session start.
  EXPECT_EQ(nth<EngineOutput::Stopped>(out, 0).effects[2].get_if<TrackerEffect::Idle>()->start,
            kT0);
}

TEST(EngineTick, Irregularities) {
  const Notice kFloodStop{NoticeKind::Irregularity, "An Issue Detected",
                          "Oops, the system has detected an irregularity in keyboard input. The "
                          "tracker is paused."};
  const Notice kFloodDrop{NoticeKind::Irregularity, "An Issue Detected",
                          "The system detected an irregularity in keyboard input, so your task "
                          "was stopped. Tracking continues without a task."};
  const Notice kJigglerStop{NoticeKind::Irregularity, "Irregularity Detected",
                            "The tracker detected mouse movement without real use (a mouse "
                            "jiggler). Tracking has stopped."};
  const Notice kJigglerDrop{NoticeKind::Irregularity, "Irregularity Detected",
                            "The tracker detected mouse movement without real use (a mouse "
                            "jiggler), so your task was stopped. Tracking continues without a "
                            "task."};
  // kinds is the expected output sequence. cause is set only for rows that stop, and notice for
  // rows that stop or drop the task.
  struct Row {
    const char* what;
    bool always;
    bool anticheat_stop;
    bool has_task;
    bool flood;
    bool jiggler;
    const char* kinds;
    std::optional<StopCause> cause;
    std::optional<Notice> notice;
  };
  // A key flood acts in every mode. A jiggler acts only when anticheat_stop is set. When both
  // happen, the flood's stop or notice wins. Always-on mode drops the task and keeps tracking, and
  // without a task a flood does nothing.
  const Row rows[] = {
      {"flood, task-required", false, false, true, true, false, "Stopped BucketCutShort",
       StopCause::KeyFlood, kFloodStop},
      {"flood, always-on with task", true, false, true, true, false, "SegmentChanged Notice",
       std::nullopt, kFloodDrop},
      {"flood, always-on without task", true, false, false, true, false, "", std::nullopt,
       std::nullopt},
      {"jiggler, action not stop", false, false, true, false, true, "", std::nullopt, std::nullopt},
      {"jiggler, task-required", false, true, true, false, true, "Stopped BucketCutShort",
       StopCause::MouseJiggler, kJigglerStop},
      {"jiggler, always-on with task", true, true, true, false, true, "SegmentChanged Notice",
       std::nullopt, kJigglerDrop},
      {"both, task-required: the flood stops first", false, true, true, true, true,
       "Stopped BucketCutShort", StopCause::KeyFlood, kFloodStop},
      {"both, always-on: the task goes once", true, true, true, true, true, "SegmentChanged Notice",
       std::nullopt, kFloodDrop},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    EnginePolicy p = test::quiet_policy();
    p.tracking_always_on = row.always;
    p.anticheat_stop = row.anticheat_stop;
    Sim sim(p);
    sim.first();
    sim.start(row.has_task ? std::optional<std::string>("task-1") : std::nullopt);
    // Ten steps put the irregular step at wall_at(11).
    sim.run(10);
    auto out = sim.tick({.key_flood = row.flood, .jiggler = row.jiggler});
    ASSERT_EQ(kinds(out), row.kinds);
    if (row.cause) {
      const auto& stopped = nth<EngineOutput::Stopped>(out, 0);
      EXPECT_EQ(stopped.cause, *row.cause);
      EXPECT_EQ(stopped.notice, row.notice);
      EXPECT_FALSE(sim.engine.is_tracking());
    } else {
      EXPECT_TRUE(sim.engine.is_tracking());
      // The task survives only if there was one and the row drops nothing.
      EXPECT_EQ(sim.engine.session()->task_id.has_value(), row.has_task && !row.notice);
      if (row.notice) {
        const auto& changed = nth<EngineOutput::SegmentChanged>(out, 0);
        EXPECT_FALSE(changed.task_id);
        // The dropped task's segment is closed at the irregular step, and tracking continues with
        // no task.
        ASSERT_TRUE(changed.closed);
        EXPECT_EQ(changed.closed->task_id, "task-1");
        EXPECT_EQ(changed.closed->end, wall_at(11));
        EXPECT_EQ(nth<EngineOutput::Notice>(out, 1).notice, *row.notice);
      }
    }
  }
}

TEST(EngineTick, BucketBoundariesAndScreenshotDeadlines) {
  EnginePolicy p = test::quiet_policy();
  p.capture_screenshots = true;
  Sim sim(p);
  // Ticks run from wall_at(201) to wall_at(1300). Bucket boundaries fall on 10-minute marks, and
  // the first is 10:10, wall_at(600).
  sim.wall = wall_at(200);  // 10:03:20Z
  sim.first();
  sim.start();
  const std::string id = sim.session_id();
  // Deadlines 344, 363 and 350 s apart (the generator of an engine created
  // at this monotonic instant); boundaries at 10:10 and 10:20.
  std::vector<std::pair<int64_t, std::string>> seen;
  for (int i = 0; i < 1100; ++i) {
    for (const auto& o : sim.tick({.counts = test::input(1, 1)})) {
      // Each output is stored with its second after kT0 and its own single kind name.
      seen.emplace_back(sim.wall.secs - kT0.secs, kinds({o}));
      if (auto* shot = o.get_if<EngineOutput::ScreenshotDue>()) {
        EXPECT_EQ(shot->local_session_id, id);
      }
      if (auto* closed = o.get_if<EngineOutput::BucketClosed>()) {
        EXPECT_EQ(closed->local_session_id, id);
        EXPECT_FALSE(closed->user_stop);
        EXPECT_EQ(closed->bucket.bucket_end, sim.wall);
        // One key per step makes a bucket's key count equal its length in seconds, for example 600
        // − 200 = 400 for the first bucket.
        EXPECT_EQ(closed->bucket.keyboard_events,
                  time::whole_secs(closed->bucket.bucket_end - closed->bucket.bucket_start));
      }
    }
  }
  const std::vector<std::pair<int64_t, std::string>> expected = {
      {544, "ScreenshotDue"}, {600, "BucketClosed"},   {907, "ScreenshotDue"},
      {1200, "BucketClosed"}, {1257, "ScreenshotDue"},
  };
  EXPECT_EQ(seen, expected);

  // A boundary passed during a stalled stretch closes at the step that
  // sees it, and the next one follows that step.
  sim.run(1799 - 1300);
  // A 20 s gap with input is a stall, not sleep. It lands at wall_at(1819), past the mark.
  auto out = sim.tick({.mono_dt = 20s, .wall_dt = 20s, .idle = 0});
  ASSERT_EQ(kinds(out), "BucketClosed");
  EXPECT_EQ(nth<EngineOutput::BucketClosed>(out, 0).bucket.bucket_end, wall_at(1819));
  // The next boundary is the first 10-minute mark after wall_at(1819), which is 10:40.
  EXPECT_EQ(sim.engine.bucket_boundary(), wall_at(2400));
}

TEST(EngineTick, ScreenshotsOffLeaveOneBucketPerSession) {
  Sim sim;
  sim.first();
  sim.start();
  // With screenshots off, 1300 steps cross the 10:10 and 10:20 marks and still close no bucket.
  EXPECT_EQ(kinds(sim.run(1300)), "");
  auto out = sim.engine.stop(StopCause::Close, sim.wall, sim.mono);
  ASSERT_EQ(kinds(out), "Stopped BucketCutShort");
  EXPECT_EQ(nth<EngineOutput::BucketCutShort>(out, 1).bucket.bucket_start, kT0);
  EXPECT_EQ(nth<EngineOutput::BucketCutShort>(out, 1).bucket.bucket_end, wall_at(1300));
}

TEST(EngineTick, AppUsageFeeding) {
  EnginePolicy p = test::quiet_policy();
  p.capture_app_usage = true;
  Sim sim(p);
  sim.first();
  // No session: samples are not used.
  sim.tick({.foreground = window("firefox")});
  EXPECT_FALSE(sim.engine.app_usage().current());

  sim.start();
  const std::string id = sim.session_id();
  sim.tick({.foreground = window("firefox", "Inbox", "https://WWW.Example.org:8443/mail?x#y")});
  ASSERT_TRUE(sim.engine.app_usage().current());
  auto current = *sim.engine.app_usage().current();
  EXPECT_EQ(current.session_id, id);
  EXPECT_EQ(current.app_name, "firefox");
  EXPECT_EQ(current.window_title, "Inbox");
  EXPECT_EQ(current.url, "example.org") << "only the bare host is kept";

  // Steps without a sample leave the recorder alone.
  sim.run(4);
  EXPECT_EQ(sim.engine.app_usage().current()->ended_at, wall_at(2));
  // The same foreground continues the stretch.
  sim.tick({.foreground = window("firefox", "Inbox", "https://example.org/other")});
  EXPECT_EQ(sim.engine.app_usage().current()->ended_at, wall_at(7));
  // A sample that found no window closes it and opens none.
  auto out = sim.tick({.foreground = ForegroundSample::no_window()});
  ASSERT_EQ(kinds(out), "AppUsage");
  // A window-less sample at wall_at(8) closes the stretch from wall_at(2) to wall_at(8).
  EXPECT_EQ(nth<EngineOutput::AppUsage>(out, 0).interval.started_at, wall_at(2));
  EXPECT_EQ(nth<EngineOutput::AppUsage>(out, 0).interval.ended_at, wall_at(8));
  EXPECT_FALSE(sim.engine.app_usage().current());

  // Titles and addresses only as the policy allows.
  struct Row {
    bool titles;
    bool urls;
    std::optional<std::string> title;
    std::optional<std::string> url;
  };
  // Each row shows that capture_window_titles gates the title and capture_urls gates the host
  // independently.
  const Row rows[] = {
      {true, true, "Inbox", "example.org"},
      {false, true, std::nullopt, "example.org"},
      {true, false, "Inbox", std::nullopt},
  };
  for (const auto& row : rows) {
    EnginePolicy q = p;
    q.capture_window_titles = row.titles;
    q.capture_urls = row.urls;
    Sim s(q);
    s.start();
    s.tick({.foreground = window("firefox", "Inbox", "https://example.org/")});
    ASSERT_TRUE(s.engine.app_usage().current());
    EXPECT_EQ(s.engine.app_usage().current()->window_title, row.title);
    EXPECT_EQ(s.engine.app_usage().current()->url, row.url);
  }
  // An address that is no web address is not recorded.
  Sim s(p);
  s.start();
  // A mailto address has no web host to keep.
  s.tick({.foreground = window("firefox", std::nullopt, "mailto:someone@example.org")});
  EXPECT_EQ(s.engine.app_usage().current()->url, std::nullopt);
}

TEST(EngineTick, AlwaysOnCheckpointEvery300Seconds) {
  Sim sim(always_on());
  sim.first();
  sim.start("task-1");
  const std::string id = sim.session_id();
  // With the session started at kT0, 299 steps pass without a checkpoint.
  EXPECT_EQ(kinds(sim.run(299)), "");
  auto out = sim.tick();
  ASSERT_EQ(kinds(out), "SegmentChanged");
  const auto& changed = nth<EngineOutput::SegmentChanged>(out, 0);
  EXPECT_EQ(changed.local_session_id, id);
  EXPECT_EQ(changed.task_id, "task-1");
  EXPECT_EQ(changed.at, wall_at(300));
  ASSERT_TRUE(changed.closed);
  // The checkpoint closes a segment from kT0 to wall_at(300) with cause Switch and keeps the same
  // task.
  EXPECT_EQ(*changed.closed, (TimeLogDraft{id, "task-1", kT0, wall_at(300), StopCause::Switch}));
  // The next 300 steps reach wall_at(600) and give one more checkpoint.
  EXPECT_EQ(kinds(sim.run(300)), "SegmentChanged");

  // A task switch restarts the period.
  sim.run(100);
  // At wall_at(700) the task changes. The 300 s period then counts from here, so the next
  // checkpoint comes at wall_at(1000) rather than wall_at(900).
  ASSERT_TRUE(sim.engine.set_task("task-2", sim.wall).ok());
  EXPECT_EQ(kinds(sim.run(299)), "");
  EXPECT_EQ(kinds(sim.tick()), "SegmentChanged");

  Sim task_required;
  task_required.first();
  task_required.start();
  // Task-required sessions never checkpoint, even across 1000 steps.
  EXPECT_EQ(kinds(task_required.run(1000)), "");
}

TEST(EngineTick, IdlePeriodEndsAfterAlwaysOnIsSwitchedOff) {
  // An always-on idle period that is still open when the policy turns the
  // mode off ends when input returns; buckets and screenshots come back.
  EnginePolicy p = always_on();
  p.capture_screenshots = true;
  Sim sim(p);
  sim.first();
  sim.start();
  sim.run(400);
  sim.run(299, {.idle = 1});
  // 400 active steps, then 299 steps with 1 s idle, reach wall_at(699). The 300 s reading at
  // wall_at(700) dates the period to wall_at(400).
  sim.tick({.idle = 300});
  ASSERT_EQ(sim.engine.idle_since(), wall_at(400));

  EnginePolicy off = p;
  off.tracking_always_on = false;
  sim.engine.set_policy(off, sim.wall);
  // The IdleEvent is the first output of the ten steps: the 2 s reading at wall_at(701) ends the
  // period.
  EXPECT_EQ(kinds(sim.run(10, {.idle = 2})).find("IdleEvent"), 0u);
  EXPECT_FALSE(sim.engine.idle_since());
  auto out = sim.run(1200 - 710);
  ASSERT_EQ(kinds(out), "ScreenshotDue BucketClosed");
  // The bucket that follows opens at wall_at(701), the step that ended the period, and closes at
  // the 10:20 mark. A screenshot is due again before the mark.
  EXPECT_EQ(nth<EngineOutput::BucketClosed>(out, 1).bucket.bucket_start, wall_at(701));
  EXPECT_EQ(nth<EngineOutput::BucketClosed>(out, 1).bucket.bucket_end, wall_at(1200));

  // The same holds for a lock period.
  Sim locked(p);
  locked.first();
  locked.start();
  locked.run(10);
  // Locked at wall_at(11). After the policy switch, the next unlocked step ends the lock period
  // with an IdleEvent.
  locked.tick({.lock = LockState::Locked});
  locked.engine.set_policy(off, locked.wall);
  out = locked.tick();
  EXPECT_EQ(kinds(out), "IdleEvent");
  EXPECT_FALSE(locked.engine.locked_since());
}

}  // namespace
}  // namespace tlw
