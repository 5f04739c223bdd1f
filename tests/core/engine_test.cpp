#include "core/engine.hpp"

#include <gtest/gtest.h>

#include "tests/core/engine_sim.hpp"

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

EnginePolicy shots_policy() {
  EnginePolicy p = test::quiet_policy();
  p.capture_screenshots = true;
  return p;
}

EnginePolicy usage_policy() {
  EnginePolicy p = test::quiet_policy();
  p.capture_app_usage = true;
  return p;
}

TEST(Engine, CreatedWithoutSession) {
  Engine e(EnginePolicy{}, kDay0, 1234s, kM0);
  EXPECT_FALSE(e.is_tracking());
  EXPECT_EQ(e.session(), nullptr);
  EXPECT_EQ(e.today(), kDay0);
  EXPECT_EQ(e.today_tracked(), 1234s);
  EXPECT_EQ(e.session_tracked(), 0s);
  EXPECT_FALSE(e.last_active());
  EXPECT_FALSE(e.paused_by_user());
  EXPECT_FALSE(e.foreground_due(kM0));
  EXPECT_FALSE(e.screenshot_due_at());
  EXPECT_FALSE(e.bucket_start());
  // The built-in policy's values.
  EXPECT_EQ(e.policy().idle_threshold, 300s);
  EXPECT_EQ(e.policy().screenshot_interval, 600s);
  EXPECT_TRUE(e.policy().capture_screenshots);
  EXPECT_FALSE(e.policy().tracking_always_on);
  EXPECT_FALSE(e.policy().reminder);
}

TEST(Engine, StartWithScreenshotsAsksForOneAtOnce) {
  Sim sim(shots_policy());
  sim.wall = wall_at(200);  // 10:03:20Z
  auto r = sim.engine.start("task-7", sim.wall, sim.mono);
  ASSERT_TRUE(r.ok());
  const auto* started = r->started.get_if<TrackerEffect::Started>();
  ASSERT_NE(started, nullptr);
  EXPECT_EQ(started->task_id, "task-7");
  EXPECT_EQ(started->started_at, sim.wall);
  ASSERT_EQ(kinds(r->outputs), "ScreenshotDue");
  EXPECT_EQ(nth<EngineOutput::ScreenshotDue>(r->outputs, 0).local_session_id,
            started->local_session_id);

  const Duration delay = *sim.engine.screenshot_due_at() - sim.mono;
  EXPECT_GE(delay, 300s);
  EXPECT_LE(delay, 480s);
  EXPECT_EQ(delay % 1s, 0s) << "the deadline keeps the monotonic nanoseconds";
  EXPECT_EQ(sim.engine.bucket_boundary(), wall_at(600));
  EXPECT_EQ(sim.engine.bucket_start(), sim.wall);
  EXPECT_EQ(sim.engine.session_tracked(), 0s);

  // A second start changes nothing.
  const auto before = sim.engine.state();
  const auto due = sim.engine.screenshot_due_at();
  auto again = sim.engine.start("task-8", sim.wall + 5s, sim.mono + 5s);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), TrackerError::AlreadyTracking);
  EXPECT_EQ(sim.engine.state(), before);
  EXPECT_EQ(sim.engine.screenshot_due_at(), due);
  EXPECT_FALSE(sim.engine.start_background(sim.wall, sim.mono).ok());
}

TEST(Engine, StartWithoutScreenshotsSchedulesNothing) {
  Sim sim;
  auto r = sim.engine.start_background(kT0, kM0);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->started.get_if<TrackerEffect::Started>()->task_id, std::nullopt);
  EXPECT_TRUE(r->outputs.empty());
  EXPECT_FALSE(sim.engine.screenshot_due_at());
  EXPECT_FALSE(sim.engine.bucket_boundary());
  EXPECT_EQ(sim.engine.bucket_start(), kT0);
}

TEST(Engine, ScreenshotScheduleIsXorshiftSeededFromCreation) {
  // Delays for engines created at 5000 s + 250 ns of monotonic time.
  const int64_t expected[] = {344, 363, 350, 421};
  Engine a(shots_policy(), kDay0, 0s, kM0);
  Engine b(shots_policy(), kDay0, 0s, kM0);
  MonoInstant mono = kM0 + 10s;
  for (int64_t want : expected) {
    ASSERT_TRUE(a.start_background(kT0, mono).ok());
    ASSERT_TRUE(b.start_background(kT0, mono).ok());
    EXPECT_EQ(*a.screenshot_due_at() - mono, std::chrono::seconds(want));
    EXPECT_EQ(a.screenshot_due_at(), b.screenshot_due_at());
    a.stop(StopCause::Manual, kT0 + 1s, mono);
    b.stop(StopCause::Manual, kT0 + 1s, mono);
    mono += 1000s + 17ns;
  }
  // Another creation instant gives another sequence.
  Engine c(shots_policy(), kDay0, 0s, kM0 + 1ns);
  ASSERT_TRUE(c.start_background(kT0, kM0).ok());
  EXPECT_NE(*c.screenshot_due_at() - kM0, 344s);
}

TEST(Engine, StopClassifiesTheLastBucket) {
  struct Row {
    StopCause cause;
    int tracked_secs;
    const char* kinds;
  };
  const Row rows[] = {
      {StopCause::Manual, 61, "Stopped BucketClosed"},
      {StopCause::Switch, 61, "Stopped BucketClosed"},
      {StopCause::Manual, 60, "Stopped BucketCutShort"},
      {StopCause::Close, 61, "Stopped BucketCutShort"},
      {StopCause::BlockedProcess, 200, "Stopped BucketCutShort"},
      {StopCause::Manual, 0, "Stopped"},  // at the bucket's start: no bucket
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(wire_name(row.cause)) + " after " + std::to_string(row.tracked_secs));
    Sim sim;
    sim.first();
    sim.start();
    const std::string id = sim.session_id();
    sim.run(row.tracked_secs, {.counts = test::input(2, 0, 0, 3)});
    EXPECT_EQ(sim.engine.session_tracked(), std::chrono::seconds(row.tracked_secs));
    auto out = sim.engine.stop(row.cause, sim.wall, sim.mono);
    ASSERT_EQ(kinds(out), row.kinds);
    const auto& stopped = nth<EngineOutput::Stopped>(out, 0);
    EXPECT_EQ(stopped.cause, row.cause);
    EXPECT_FALSE(stopped.notice);
    ASSERT_FALSE(stopped.effects.empty());
    EXPECT_EQ(stopped.effects[0].get_if<TrackerEffect::Closed>()->cause, row.cause);
    if (out.size() > 1) {
      const ActivityBucket& bucket = out[1].is<EngineOutput::BucketClosed>()
                                         ? nth<EngineOutput::BucketClosed>(out, 1).bucket
                                         : nth<EngineOutput::BucketCutShort>(out, 1).bucket;
      EXPECT_EQ(bucket.bucket_start, kT0);
      EXPECT_EQ(bucket.bucket_end, sim.wall);
      EXPECT_EQ(bucket.keyboard_events, 2u * row.tracked_secs);
      EXPECT_EQ(bucket.mouse_events, 3u * row.tracked_secs);
      if (auto* closed = out[1].get_if<EngineOutput::BucketClosed>()) {
        EXPECT_TRUE(closed->user_stop);
        EXPECT_EQ(closed->local_session_id, id);
      }
    }
    EXPECT_FALSE(sim.engine.is_tracking());
    EXPECT_EQ(sim.engine.session_tracked(), 0s);
    EXPECT_EQ(sim.engine.today_tracked(), std::chrono::seconds(row.tracked_secs));
    EXPECT_FALSE(sim.engine.bucket_start());
  }
}

TEST(Engine, StopEmitsEffectsThenBucketThenAppUsage) {
  Sim sim(usage_policy());
  sim.first();
  sim.start("task-1");
  const std::string id = sim.session_id();
  sim.tick({.foreground = window("gedit", "notes.txt")});
  sim.run(9);
  auto out = sim.engine.stop(StopCause::Manual, sim.wall, sim.mono);
  ASSERT_EQ(kinds(out), "Stopped BucketCutShort AppUsage");
  const auto& effects = nth<EngineOutput::Stopped>(out, 0).effects;
  ASSERT_EQ(effects.size(), 2u);
  const auto* log = effects[1].get_if<TrackerEffect::TimeLog>();
  ASSERT_NE(log, nullptr);
  EXPECT_EQ(log->draft.task_id, "task-1");
  EXPECT_EQ(log->draft.start, kT0);
  EXPECT_EQ(log->draft.end, wall_at(10));
  const auto& usage = nth<EngineOutput::AppUsage>(out, 2).interval;
  EXPECT_EQ(usage.session_id, id);
  EXPECT_EQ(usage.app_name, "gedit");
  EXPECT_EQ(usage.started_at, wall_at(1));
  EXPECT_EQ(usage.ended_at, wall_at(10));
  EXPECT_FALSE(sim.engine.app_usage().current());
  EXPECT_TRUE(sim.engine.stop(StopCause::Manual, sim.wall, sim.mono).empty());
}

TEST(Engine, PauseAndStopWithNotice) {
  Sim sim;
  EXPECT_TRUE(sim.engine.pause(StopCause::Manual, kT0, kM0).empty());
  EXPECT_TRUE(sim.engine.paused_by_user()) << "set even without a session";
  const Notice notice{NoticeKind::Irregularity, "Irregularity Detected",
                      "A blocked program is running. Tracking has stopped."};
  EXPECT_TRUE(sim.engine.stop_with_notice(StopCause::BlockedProcess, kT0, kM0, notice).empty());

  sim.start();
  EXPECT_FALSE(sim.engine.paused_by_user()) << "a start clears it";
  sim.tick();
  auto out = sim.engine.stop_with_notice(StopCause::BlockedProcess, sim.wall, sim.mono, notice);
  ASSERT_EQ(kinds(out), "Stopped BucketCutShort");
  EXPECT_EQ(nth<EngineOutput::Stopped>(out, 0).notice, notice);
  EXPECT_EQ(nth<EngineOutput::Stopped>(out, 0).cause, StopCause::BlockedProcess);
  EXPECT_FALSE(sim.engine.paused_by_user());

  sim.start();
  sim.tick();
  out = sim.engine.pause(StopCause::Close, sim.wall, sim.mono);
  EXPECT_EQ(kinds(out), "Stopped BucketCutShort");
  EXPECT_TRUE(sim.engine.paused_by_user());
  sim.engine.set_paused_by_user(false);
  EXPECT_FALSE(sim.engine.paused_by_user());
}

TEST(Engine, SetTask) {
  Sim sim;
  auto idle = sim.engine.set_task("x", kT0);
  ASSERT_FALSE(idle.ok());
  EXPECT_EQ(idle.error(), TrackerError::Idle);

  sim.start("task-1");
  const std::string id = sim.session_id();
  sim.run(30, {.counts = test::input(1)});
  auto same = sim.engine.set_task("task-1", sim.wall);
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->empty());

  auto none = sim.engine.set_task(std::nullopt, sim.wall);
  ASSERT_TRUE(none.ok());
  ASSERT_EQ(kinds(*none), "SegmentChanged");
  const auto& changed = nth<EngineOutput::SegmentChanged>(*none, 0);
  EXPECT_EQ(changed.local_session_id, id);
  EXPECT_EQ(changed.task_id, std::nullopt);
  EXPECT_EQ(changed.at, wall_at(30));
  ASSERT_TRUE(changed.closed);
  EXPECT_EQ(changed.closed->task_id, "task-1");
  EXPECT_EQ(changed.closed->start, kT0);
  EXPECT_EQ(changed.closed->end, wall_at(30));
  EXPECT_EQ(changed.closed->reason, StopCause::Switch);
  // The bucket and its counters are the session's, not the segment's.
  EXPECT_EQ(sim.engine.bucket_start(), kT0);
  EXPECT_EQ(sim.engine.keyboard_events(), 30u);

  // A switch at the segment's start closes nothing but still changes task.
  auto again = sim.engine.set_task("task-2", sim.wall);
  ASSERT_TRUE(again.ok());
  ASSERT_EQ(kinds(*again), "SegmentChanged");
  EXPECT_FALSE(nth<EngineOutput::SegmentChanged>(*again, 0).closed);
  EXPECT_EQ(sim.engine.session()->task_id, "task-2");
}

TEST(Engine, DropTaskForIrregularity) {
  Sim sim;
  const Notice notice{NoticeKind::Irregularity, "t", "b"};
  EngineOutputs out;
  sim.engine.drop_task_for_irregularity(kT0, notice, out);
  EXPECT_TRUE(out.empty()) << "no session";

  sim.start(std::nullopt);
  sim.tick();
  sim.engine.drop_task_for_irregularity(sim.wall, notice, out);
  EXPECT_TRUE(out.empty()) << "no task: not even the notice";

  ASSERT_TRUE(sim.engine.set_task("task-1", sim.wall).ok());
  sim.tick();
  out.emplace_back(EngineOutput::ScreenshotDue{"earlier"});
  sim.engine.drop_task_for_irregularity(sim.wall, notice, out);
  ASSERT_EQ(kinds(out), "ScreenshotDue SegmentChanged Notice");
  EXPECT_EQ(nth<EngineOutput::Notice>(out, 2).notice, notice);
  EXPECT_FALSE(sim.engine.session()->task_id);
}

TEST(Engine, TakeBucket) {
  Sim sim;
  EXPECT_FALSE(sim.engine.take_bucket(kT0 + 5s)) << "no bucket without a session";
  sim.start();
  sim.run(10, {.counts = test::input(50, 1, 2, 17)});
  EXPECT_FALSE(sim.engine.take_bucket(kT0)) << "no length";
  EXPECT_FALSE(sim.engine.take_bucket(kT0 - 1s)) << "negative length";
  EXPECT_EQ(sim.engine.keyboard_events(), 500u) << "a refused close keeps the counters";
  auto bucket = sim.engine.take_bucket(wall_at(10));
  ASSERT_TRUE(bucket);
  EXPECT_EQ(*bucket, (ActivityBucket{kT0, wall_at(10), 500, 200, 100}));
  EXPECT_EQ(sim.engine.bucket_start(), wall_at(10));
  EXPECT_EQ(sim.engine.keyboard_events(), 0u);
  EXPECT_EQ(sim.engine.mouse_events(), 0u);
}

TEST(Engine, CountersSaturate) {
  Sim sim;
  sim.start();
  const uint32_t max = UINT32_MAX;
  sim.run(3, {.counts = test::input(max, max, max, max)});
  EXPECT_EQ(sim.engine.keyboard_events(), max);
  EXPECT_EQ(sim.engine.mouse_events(), max);
}

TEST(Engine, PolicyChangeOfAppUsage) {
  struct Row {
    const char* what;
    void (*narrow)(EnginePolicy&);
  };
  const Row rows[] = {
      {"app usage off", [](EnginePolicy& p) { p.capture_app_usage = false; }},
      {"titles off", [](EnginePolicy& p) { p.capture_window_titles = false; }},
      {"addresses off", [](EnginePolicy& p) { p.capture_urls = false; }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Sim sim(usage_policy());
    sim.start();
    sim.tick({.foreground = window("firefox", "Inbox", "https://mail.example.org/x")});
    sim.run(9);
    ASSERT_TRUE(sim.engine.app_usage().current());
    EnginePolicy p = sim.engine.policy();
    row.narrow(p);
    sim.engine.set_policy(p, sim.wall);
    EXPECT_FALSE(sim.engine.app_usage().current()) << "discarded, not emitted";
    EXPECT_EQ(kinds(sim.engine.stop(StopCause::Manual, sim.wall, sim.mono)),
              "Stopped BucketCutShort");
  }

  // Off and on again: the next sample opens a new stretch.
  Sim sim(usage_policy());
  sim.start();
  sim.tick({.foreground = window("gedit")});
  EnginePolicy off = sim.engine.policy();
  off.capture_app_usage = false;
  sim.engine.set_policy(off, sim.wall);
  EXPECT_EQ(kinds(sim.run(6, {.foreground = window("gedit")})), "");
  EXPECT_FALSE(sim.engine.app_usage().current());
  sim.engine.set_policy(usage_policy(), sim.wall);
  sim.tick({.foreground = window("gedit")});
  ASSERT_TRUE(sim.engine.app_usage().current());
  EXPECT_EQ(sim.engine.app_usage().current()->started_at, sim.wall);
  // A policy that widens nothing keeps the stretch.
  EnginePolicy titles = usage_policy();
  titles.idle_threshold = 600s;
  sim.engine.set_policy(titles, sim.wall);
  EXPECT_TRUE(sim.engine.app_usage().current());
}

TEST(Engine, PolicyChangeOfScreenshots) {
  Sim sim(shots_policy());
  sim.wall = wall_at(200);
  sim.start();
  const auto due = sim.engine.screenshot_due_at();
  ASSERT_TRUE(due);

  // Another interval re-aligns the boundary from the change and keeps the
  // deadline.
  EnginePolicy p = shots_policy();
  p.screenshot_interval = 900s;
  sim.engine.set_policy(p, wall_at(250));
  EXPECT_EQ(sim.engine.bucket_boundary(), wall_at(900));
  EXPECT_EQ(sim.engine.screenshot_due_at(), due);

  // The same policy again changes nothing.
  sim.engine.set_policy(p, wall_at(1000));
  EXPECT_EQ(sim.engine.bucket_boundary(), wall_at(900));

  // Off clears both; on again sets a boundary but no deadline.
  p.capture_screenshots = false;
  sim.engine.set_policy(p, wall_at(300));
  EXPECT_FALSE(sim.engine.bucket_boundary());
  EXPECT_FALSE(sim.engine.screenshot_due_at());
  p.capture_screenshots = true;
  sim.engine.set_policy(p, wall_at(310));
  EXPECT_EQ(sim.engine.bucket_boundary(), wall_at(900));
  EXPECT_FALSE(sim.engine.screenshot_due_at());
  EXPECT_EQ(kinds(sim.run(1000)), "BucketClosed") << "buckets only, no screenshot";

  // The schedule starts with the next session.
  sim.engine.stop(StopCause::Manual, sim.wall, sim.mono);
  EXPECT_EQ(kinds(sim.start()), "ScreenshotDue");
  EXPECT_TRUE(sim.engine.screenshot_due_at());

  // Without a session a change of interval sets no boundary.
  sim.engine.stop(StopCause::Manual, sim.wall, sim.mono);
  p.screenshot_interval = 60s;
  sim.engine.set_policy(p, sim.wall);
  EXPECT_FALSE(sim.engine.bucket_boundary());
}

TEST(Engine, ForegroundDue) {
  Sim sim(usage_policy());
  EXPECT_FALSE(sim.engine.foreground_due(sim.mono)) << "no session";
  sim.start();
  EXPECT_TRUE(sim.engine.foreground_due(sim.mono)) << "first step of the session";
  sim.tick({.foreground = ForegroundSample::no_window()});
  const MonoInstant sampled = sim.mono;
  EXPECT_FALSE(sim.engine.foreground_due(sampled + 4900ms));
  EXPECT_TRUE(sim.engine.foreground_due(sampled + 5s));
  EXPECT_FALSE(sim.engine.foreground_due(sampled - 1s)) << "before the last sample";
  // A step without a sample leaves the mark where it was.
  sim.tick();
  EXPECT_TRUE(sim.engine.foreground_due(sampled + 5s));
  EXPECT_FALSE(sim.engine.foreground_due(sampled + 4s));

  EnginePolicy off = usage_policy();
  off.capture_app_usage = false;
  sim.engine.set_policy(off, sim.wall);
  EXPECT_FALSE(sim.engine.foreground_due(sampled + 60s));
}

TEST(Engine, RestorePutsBackOnlyStateAndSessionTime) {
  Sim sim(shots_policy());
  sim.start("task-1");
  sim.run(90, {.counts = test::input(1)});
  const TrackerState state = sim.engine.state();
  const Duration tracked = sim.engine.session_tracked();
  sim.engine.stop(StopCause::Switch, sim.wall, sim.mono);

  sim.engine.restore(state, tracked);
  EXPECT_EQ(sim.engine.state(), state);
  EXPECT_EQ(sim.engine.session_tracked(), tracked);
  EXPECT_EQ(tracked, 89s) << "the first step earns nothing";
  EXPECT_FALSE(sim.engine.bucket_start()) << "the bucket clock is not part of it";
  EXPECT_FALSE(sim.engine.screenshot_due_at());
}

TEST(Engine, CopyIsACompleteSnapshot) {
  // A command that must undo a stop whose recording failed keeps a copy of
  // the whole engine: the bucket clock, the screenshot schedule and the
  // open app-usage stretch come back with the session.
  EnginePolicy p = shots_policy();
  p.capture_app_usage = true;
  Sim sim(p);
  sim.wall = wall_at(200);
  sim.first();
  sim.start("task-1");
  sim.tick({.foreground = window("gedit", "a.txt")});
  sim.run(89, {.foreground = window("gedit", "a.txt"), .counts = test::input(3)});

  const Engine snapshot = sim.engine;
  auto out = sim.engine.stop(StopCause::Switch, sim.wall, sim.mono);
  ASSERT_EQ(kinds(out), "Stopped BucketClosed AppUsage");

  sim.engine = snapshot;
  EXPECT_EQ(sim.engine.state(), snapshot.state());
  EXPECT_EQ(sim.engine.session_tracked(), 90s);
  EXPECT_EQ(sim.engine.bucket_start(), wall_at(200));
  EXPECT_EQ(sim.engine.keyboard_events(), 3u * 89);
  EXPECT_EQ(sim.engine.screenshot_due_at(), snapshot.screenshot_due_at());
  ASSERT_TRUE(sim.engine.app_usage().current());
  // Tracking goes on as if the stop had never happened, and the same stop
  // gives the same records again.
  Engine replay = sim.engine;
  EXPECT_EQ(replay.stop(StopCause::Switch, sim.wall, sim.mono), out);
  auto later = sim.run(600 - 290);
  EXPECT_EQ(kinds(later), "ScreenshotDue BucketClosed");
  EXPECT_EQ(nth<EngineOutput::BucketClosed>(later, 1).bucket.bucket_start, wall_at(200));
}

}  // namespace
}  // namespace tlw
