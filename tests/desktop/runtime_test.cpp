// The tick: sensors before the lock, anti-cheat reports, the one foreground
// reading in flight, always-on tracking, saved totals, the page's tick, the
// tooltip and the beat the watchdog reads.

#include <gtest/gtest.h>

#include <future>

#include "desktop/events.hpp"
#include "desktop/outputs.hpp"
#include "desktop/runtime.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using store::test::scalar;
using test::AppFixture;
using test::AppOptions;
using test::Reply;

using test::kTask;

// Options whose policy starts in always-on tracking, for the AlwaysOnTick fixture.
AppOptions always_on() {
  AppOptions o;
  o.policy.tracking_always_on = true;
  return o;
}

class Tick : public ::testing::Test {
 protected:
  // Every test here may post security events, so the fake service answers them with 200 from the
  // start.
  explicit Tick(AppOptions options = {}) : app(std::move(options)) {
    app.service.on("POST", "/tracker/security-events", Reply::json(200, "{}"));
  }

  // Steps of one second each.
  void tick(int n = 1) {
    for (int i = 0; i < n; ++i) {
      app.clock->advance(1s);
      runtime::tick_once(app.state(), scratch);
    }
  }
  // Posts go out on worker threads; waiting for the workers to go idle before reading the recorded
  // requests keeps the count from racing them.
  std::vector<test::RecordedRequest> security_posts() {
    app.state().workers.wait_idle();
    return app.service.requests("POST", "/tracker/security-events");
  }
  std::string kv(const std::string& key) {
    return scalar(app.store(), "SELECT value FROM kv WHERE key = '" + key + "'");
  }

  AppFixture app;
  runtime::TickScratch scratch;
};

TEST_F(Tick, ReadsTheSensorsBeforeTakingTheLock) {
  app.sign_in("user-1");
  app.start_session(kTask);
  // Drains reads made during sign-in and session start, so the list checked at the end holds only
  // this tick's reads.
  app.platform->take_reads();
  app.platform->counts.keys = 5;
  std::promise<void> sensors_read;
  // power is the last sensor read of the tick, so once it fires every reading is done.
  app.platform->on_read = [&](std::string_view what) {
    if (what == "power") sensors_read.set_value();
  };

  // The test holds the tracking lock, so the tick on the other thread can read sensors but must
  // then block on this lock.
  auto held = app.state().tracking.lock();
  app.clock->advance(1s);
  auto ticked = std::async(std::launch::async, [&] { runtime::tick_once(app.state(), scratch); });
  ASSERT_EQ(sensors_read.get_future().wait_for(30s), std::future_status::ready);
  // 100 ms still pending shows the tick is waiting on the lock after its reads rather than having
  // finished.
  EXPECT_EQ(ticked.wait_for(100ms), std::future_status::timeout) << "the tick did not wait";
  // Input that arrives while the tick waits belongs to the next tick.
  {
    std::lock_guard lock(app.platform->mutex);
    // Changed under the platform mutex after the reads: if the tick read counts after taking the
    // lock, the engine would see 100 rather than 5.
    app.platform->counts.keys = 100;
  }
  held.unlock();
  ticked.get();
  app.platform->on_read = nullptr;

  EXPECT_EQ(app.platform->take_reads(),
            (std::vector<std::string>{"idle", "lock", "counts", "key_flood", "power"}));
  EXPECT_EQ(app.state().tracking.lock()->engine.keyboard_events(), 5u);
}

TEST_F(Tick, KeyFloodIsReportedAndActedOnUnlessAntiCheatIsOff) {
  struct Case {
    AnticheatAction action;
    bool session;
    size_t posts;
    bool stopped;
  };
  // Each row: the action, whether a session runs, how many reports are posted, and whether a stop
  // event is sent. Detect and Stop both report and stop; Off does neither; with no session nothing
  // is reported even under Detect.
  const std::vector<Case> cases = {
      {AnticheatAction::Detect, true, 1, true},
      {AnticheatAction::Stop, true, 1, true},
      {AnticheatAction::Off, true, 0, false},
      {AnticheatAction::Detect, false, 0, false},
  };
  app.sign_in("user-1");
  // The cases run in order on one fixture, so each ends by stopping any session and applying the
  // outputs, leaving no session for the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(wire_name(c.action)) + (c.session ? " with a session" : " without"));
    app.service.clear_requests();
    app.ui->clear();
    if (c.session) app.start_session(kTask);
    {
      auto rt = app.state().tracking.lock();
      rt->policy.anticheat_action = c.action;
      // With a 90 s offset to the server's clock, the report below must carry wall time plus 90 s.
      rt->clock_offset = 90s;
    }
    app.platform->key_flood = true;
    tick();
    EXPECT_FALSE(app.platform->key_flood) << "the flag is cleared every tick";
    const auto posts = security_posts();
    ASSERT_EQ(posts.size(), c.posts);
    if (c.posts == 1) {
      const auto item = posts[0].json()["items"][0];
      EXPECT_EQ(item["kind"], "key_flood");
      // Stamped with the server's time.
      EXPECT_EQ(item["occurred_at"], time::rfc3339_z(app.clock->wall_now() + 90s));
    }
    EXPECT_EQ(app.ui->events(events::kStopped).size(), c.stopped ? 1u : 0u);
    // Leave no session for the next case.
    auto rt = app.state().tracking.lock();
    auto rest = rt->engine.stop(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now());
    apply_outputs(app.state(), *rt, std::move(rest), std::nullopt);
  }
}

// What a user's session raised is reported for that user only: during
// another user's sign-in (the new pair stored, the runtime not yet told)
// it is not sent under the new user's token.
TEST_F(Tick, SecurityEventsAreNeverPostedUnderAnotherUsersSignIn) {
  app.sign_in("user-1");
  app.start_session(kTask);
  app.state().tracking.lock()->policy.anticheat_action = AnticheatAction::Detect;
  // Stores user-2's tokens in the API client directly while the runtime still holds user-1, the
  // state between storing a new pair and telling the runtime.
  ASSERT_TRUE(app.state().api.set_tokens(test::tokens_for("user-2", app.clock->wall_now())).ok());
  app.platform->key_flood = true;
  tick();
  EXPECT_TRUE(security_posts().empty());

  // The same report with the user's own sign-in goes out.
  ASSERT_TRUE(app.state().api.set_tokens(test::tokens_for("user-1", app.clock->wall_now())).ok());
  // A fresh session is needed because under Detect the first flood stopped the previous one, as
  // the key-flood case table shows.
  app.start_session(kTask);
  app.state().tracking.lock()->policy.anticheat_action = AnticheatAction::Detect;
  app.platform->key_flood = true;
  tick();
  EXPECT_EQ(security_posts().size(), 1u);
}

TEST_F(Tick, JigglerIsFedOnlyWithASessionAndAntiCheatOn) {
  app.sign_in("user-1");
  app.start_session(kTask);
  // Each tick sees three moves and a position cycling inside a 7 x 5 pixel box, with no key
  // pressed.
  auto moves = [&](int n) {
    for (int i = 0; i < n; ++i) {
      {
        std::lock_guard lock(app.platform->mutex);
        app.platform->counts.position = std::pair{100 + i % 7, 200 + i % 5};
        app.platform->counts.moves = 3;
      }
      tick();
    }
  };
  moves(3);
  EXPECT_EQ(app.state().tracking.lock()->jiggler.samples().size(), 3u);
  // Action off: neither fed nor reset.
  app.state().tracking.lock()->policy.anticheat_action = AnticheatAction::Off;
  // With the action Off, the samples stay at 3: neither added to nor cleared.
  moves(2);
  EXPECT_EQ(app.state().tracking.lock()->jiggler.samples().size(), 3u);
  // Two minutes in a small box without a key: one report.
  app.state().tracking.lock()->policy.anticheat_action = AnticheatAction::Detect;
  // 130 one-second ticks are just over two minutes of small moves, enough for one mouse_jiggler
  // report and no second.
  moves(130);
  const auto posts = security_posts();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].json()["items"][0]["kind"], "mouse_jiggler");
  // No session: reset every tick, whatever the action.
  {
    auto rt = app.state().tracking.lock();
    auto outputs = rt->engine.stop(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now());
    apply_outputs(app.state(), *rt, std::move(outputs), std::nullopt);
  }
  moves(1);
  // After the stop there is no session, and one tick empties the samples.
  EXPECT_TRUE(app.state().tracking.lock()->jiggler.samples().empty());
}

TEST_F(Tick, OneForegroundReadingAtATime) {
  app.sign_in("user-1");
  app.start_session(kTask);
  std::promise<void> release;
  auto released = release.get_future().share();
  // Each call advances the clock 3 s, so the reading looks slow, then blocks until the test
  // releases it; the shared future lets the lambda keep its own copy.
  app.platform->on_foreground = [&, released]() -> std::optional<ForegroundWindow> {
    app.clock->advance(3s);  // a slow window manager
    released.wait();
    return ForegroundWindow{"code", std::string("runtime.cpp"), std::nullopt};
  };
  test::LogCapture log;
  tick();  // due at once: a reading starts
  ASSERT_TRUE(test::eventually([&] { return app.platform->foreground_reads == 1; }));
  // The reading is due again within these six ticks, yet none starts while one is still in flight.
  tick(6);  // due again, but one is in flight
  EXPECT_EQ(app.platform->foreground_reads, 1);
  release.set_value();
  app.state().blocking.wait_idle();
  ASSERT_EQ(log.find("[Tracker] event=foreground_slow").size(), 1u);
  // took_ms comes from the scripted clock, which the reader itself moved 3 s, so it is at least
  // 3000.
  EXPECT_GE(std::stoi(log.find("[Tracker] event=foreground_slow")[0].field("took_ms")), 3000);

  // The finished result is collected on this tick, which sets the current window and app usage,
  // and no new reading is started.
  tick();  // takes the reading; asks for no new one this tick
  {
    auto rt = app.state().tracking.lock();
    ASSERT_TRUE(rt->foreground);
    EXPECT_EQ(rt->foreground->app, "code");
    ASSERT_TRUE(rt->engine.app_usage().current());
    EXPECT_EQ(rt->engine.app_usage().current()->app_name, "code");
  }
  app.state().blocking.wait_idle();
  EXPECT_EQ(app.platform->foreground_reads, 1);

  // A reading that finds no window (or fails) keeps the last window.
  for (bool fails : {false, true}) {
    app.platform->on_foreground = [fails]() -> std::optional<ForegroundWindow> {
      if (fails) throw std::runtime_error("bad reply");
      return std::nullopt;
    };
    const int before = app.platform->foreground_reads;
    // Six ticks make exactly one new reading due; the wait lets it finish before counting.
    tick(6);
    app.state().blocking.wait_idle();
    EXPECT_EQ(app.platform->foreground_reads, before + 1);
    tick();
    EXPECT_EQ(app.state().tracking.lock()->foreground->app, "code");
  }
  // One panic line only, from the case that throws; the case without a window logs nothing.
  EXPECT_EQ(log.find("[Tracker] event=foreground_panicked").size(), 1u);
}

// Totals are written on the fifteenth tick and again fifteen ticks later, never in between.
TEST_F(Tick, SavesTheTotalsEveryFifteenSeconds) {
  app.sign_in("user-1");
  app.start_session(kTask);
  tick(14);
  EXPECT_EQ(kv("tracker.last_tick"), "<none>");
  tick();
  EXPECT_EQ(kv("tracker.last_tick"), time::rfc3339_db(app.clock->wall_now()));
  // The day key uses the date the fixture clock reports.
  EXPECT_NE(kv("total:2025-03-07"), "<none>");
  const std::string first = kv("tracker.last_tick");
  tick(14);
  EXPECT_EQ(kv("tracker.last_tick"), first);
  tick();
  EXPECT_NE(kv("tracker.last_tick"), first);
}

TEST_F(Tick, TellsThePageAndTheTrayAndPublishesTheBeat) {
  tick(3);
  ASSERT_EQ(app.ui->ticks().size(), 3u);
  EXPECT_FALSE(app.ui->ticks().back().tracking);
  // The tooltip is set once and again only when its text changes.
  EXPECT_EQ(app.ui->tooltips(), std::vector<std::string>{"Tallyweave: not tracking"});
  // No restart is allowed while nothing is tracked.
  EXPECT_FALSE(app.state().beat.restart_allowed());
  const uint64_t before = app.state().beat.last_tick_ms();
  tick();
  // The beat records the tick's time, one second later for one more tick.
  EXPECT_EQ(app.state().beat.last_tick_ms(), before + 1000);

  app.sign_in("user-1");
  app.start_session(kTask);
  tick(61);
  EXPECT_TRUE(app.ui->ticks().back().tracking);
  // 61 s of tracking rounds down to 1 minute.
  EXPECT_EQ(app.ui->tooltips().back(), "Tallyweave: tracking 0h 01m");
}

TEST(TooltipText, HoursAndTwoDigitMinutes) {
  const std::vector<std::tuple<bool, uint64_t, std::string>> cases = {
      {false, 4000, "Tallyweave: not tracking"},
      {true, 0, "Tallyweave: tracking 0h 00m"},
      {true, 59, "Tallyweave: tracking 0h 00m"},
      {true, 3599, "Tallyweave: tracking 0h 59m"},
      {true, 2 * 3600 + 5 * 60, "Tallyweave: tracking 2h 05m"},
      {true, 30 * 3600, "Tallyweave: tracking 30h 00m"},
  };
  // Starts non-empty so that each case proves tooltip_text replaces the buffer rather than
  // appending to it.
  std::string out = "left over";
  // Seconds round down to whole minutes (59 gives 00m, 3599 gives 59m); hours do not roll into
  // days, so 30 h prints as 30h; when not tracking the seconds are ignored.
  for (const auto& [tracking, secs, text] : cases) {
    runtime::tooltip_text(tracking, secs, out);
    EXPECT_EQ(out, text);
  }
}

TEST_F(Tick, ReadsTheMachinesZoneOnceAMinute) {
  app.platform->zone = *TimeZone::locate("Asia/Tokyo");
  tick(59);
  // 59 ticks after start, nothing is read again.
  EXPECT_EQ(app.platform->zone_reads, 1);  // the fixture's own start-up read
  tick();
  // The sixtieth second reads the zone once more and passes it into the runtime.
  EXPECT_EQ(app.platform->zone_reads, 2);
  EXPECT_EQ(app.state().tracking.lock()->local_tz.name(), "Asia/Tokyo");
}

class AlwaysOnTick : public Tick {
 protected:
  AlwaysOnTick() : Tick(always_on()) {}
};

TEST_F(AlwaysOnTick, StartsAndRecordsABackgroundSession) {
  // Always-on mode starts nothing without a signed-in user.
  tick();  // nobody signed in: nothing starts
  EXPECT_FALSE(app.state().tracking.lock()->engine.is_tracking());
  app.sign_in("user-1");
  app.ui->clear();
  test::LogCapture log;
  tick();
  {
    auto rt = app.state().tracking.lock();
    ASSERT_TRUE(rt->engine.is_tracking());
    // A background session has no task id.
    EXPECT_FALSE(rt->engine.session()->task_id);
  }
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE task_id IS NULL"), "1");
  // The new session wakes the flush loop so its start is sent.
  EXPECT_TRUE(app.state().flush_wake.pending());
  EXPECT_EQ(log.find("[Tracker] event=background_started").size(), 1u);
  // One tick event from the start itself and one at the end of the tick.
  ASSERT_EQ(app.ui->ticks().size(), 2u);
  EXPECT_TRUE(app.ui->ticks()[0].tracking);
  // A tracking tick allows the watchdog to restart, unlike the idle ticks of the tray test.
  EXPECT_TRUE(app.state().beat.restart_allowed());

  // Paused by the user: nothing starts again.
  {
    auto rt = app.state().tracking.lock();
    // A pause marked as the user's; the always-on ticks below must respect it and start nothing.
    auto outputs = rt->engine.pause(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now());
    apply_outputs(app.state(), *rt, std::move(outputs), std::nullopt);
  }
  tick(3);
  EXPECT_FALSE(app.state().tracking.lock()->engine.is_tracking());
}

TEST_F(AlwaysOnTick, LeavingAlwaysOnStopsOnlyATasklessSession) {
  app.sign_in("user-1");
  for (const bool with_task : {false, true}) {
    SCOPED_TRACE(with_task ? "with a task" : "background");
    app.ui->clear();
    auto rt = app.state().tracking.lock();
    rt->policy.tracking_always_on = true;
    rt->engine.set_policy(engine_policy_for(rt->policy, std::nullopt), app.clock->wall_now());
    // Released before start_session or tick, both of which take the tracking lock themselves.
    rt.unlock();
    if (with_task) {
      app.start_session(kTask);
    } else {
      tick();
    }
    rt = app.state().tracking.lock();
    ASSERT_TRUE(rt->engine.is_tracking());
    // What the policy loop does with a task-required policy.
    rt->policy.tracking_always_on = false;
    rt->engine.set_policy(engine_policy_for(rt->policy, std::nullopt), app.clock->wall_now());
    app.ui->clear();
    runtime::apply_tracking_mode(app.state(), *rt);
    // Only the task-less session stops, with the stop cause manual and one tick event; a session
    // with a task keeps running and sends no event.
    EXPECT_EQ(rt->engine.is_tracking(), with_task);
    if (!with_task) {
      EXPECT_EQ(app.ui->events(events::kStopped).at(0).payload, "\"manual\"");
      EXPECT_EQ(app.ui->ticks().size(), 1u);
    } else {
      EXPECT_TRUE(app.ui->events().empty());
      // Stopped by hand so the next case starts with no session.
      auto outputs = rt->engine.stop(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now());
      apply_outputs(app.state(), *rt, std::move(outputs), std::nullopt);
    }
  }
}

TEST(TickLoop, TicksUntilStopped) {
  AppFixture app;
  {
    // The loop ticks every 10 ms on its own thread until it is destroyed at the end of this block.
    runtime::TickLoop loop(app.state(), 10ms);
    EXPECT_TRUE(test::eventually([&] { return app.ui->ticks().size() >= 3; }));
  }
  const size_t ticks = app.ui->ticks().size();
  std::this_thread::sleep_for(50ms);
  // After destruction no further tick arrives, even 50 ms later.
  EXPECT_EQ(app.ui->ticks().size(), ticks);
}

}  // namespace
}  // namespace tlw
