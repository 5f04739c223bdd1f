// The application state: applying the engine's outputs, captures, the tick
// payload, the reminder setting, the saved totals and crash recovery, on
// the real store with scripted sensors, clock and windows.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <future>
#include <thread>

#include "desktop/events.hpp"
#include "desktop/outputs.hpp"
#include "desktop/state.hpp"
#include "net/sync/mapper.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using store::test::rows;
using store::test::Rows;
using store::test::scalar;
using test::AppFixture;
using test::AppOptions;
using test::kAppT0;

using test::kTaskA;
using test::kTaskB;

// Tests for the desktop application state, each on a fresh AppFixture whose store, clock, platform
// and UI can be scripted and inspected. A test takes the tracking lock to read or seed the runtime
// state, or to have the engine produce outputs, then hands those outputs to apply_outputs,
// spawn_capture, persist_totals or recover_open_sessions. Work sent to the blocking pool is
// awaited with wait_idle before anything is checked. The results are read back through SQL on the
// outbox, sessions and kv tables, through the UI's recorded events, popups and main-window count,
// and through captured log lines.
UtcTime at(std::string_view rfc3339) { return *time::parse_rfc3339(rfc3339); }

// Keyboard and mouse counts are fixed at 10 and 20, so only the score varies, and tests use it to
// tell which bucket was written.
ActivityBucket bucket_of(UtcTime start, UtcTime end, uint8_t score) {
  ActivityBucket b;
  b.bucket_start = start;
  b.bucket_end = end;
  b.keyboard_events = 10;
  b.mouse_events = 20;
  b.activity_score = score;
  return b;
}

// Every outbox row of one type: session, user, payload.
Rows items(store::SqliteStore& s, std::string_view type) {
  // Ordering by created_seq puts rows in the order they were enqueued, so index 0 of a split idle
  // period is its earlier day.
  return rows(s, "SELECT local_session_id, user_id, payload FROM outbox_items WHERE type = '" +
                     std::string(type) + "' ORDER BY created_seq");
}

// Each test gets its own AppFixture, so store rows and UI records never carry over from one test
// to the next.
class ApplyOutputs : public ::testing::Test {
 protected:
  AppFixture app;

  // The tracking lock is held for the whole apply, because apply_outputs works on the locked
  // runtime state together with the shared app state; the optional comment is what a stop's
  // comment item is built from.
  void apply(EngineOutputs outputs, std::optional<std::string> comment = std::nullopt) {
    auto rt = app.state().tracking.lock();
    apply_outputs(app.state(), *rt, std::move(outputs), comment);
  }
  // Only produces the engine's stop outputs, stamped with the scripted clock's wall and monotonic
  // times; nothing is written until they go through apply.
  EngineOutputs stop(StopCause cause) {
    auto rt = app.state().tracking.lock();
    return rt->engine.stop(cause, app.clock->wall_now(), app.clock->mono_now());
  }
};

TEST_F(ApplyOutputs, WithoutAUserEverythingIsDropped) {
  const std::string session = app.start_session();  // no user: nothing recorded
  EngineOutputs outputs = stop(StopCause::Manual);
  // The stop must yield outputs of its own; otherwise nothing would be dropped and the test would
  // pass without checking anything.
  ASSERT_FALSE(outputs.empty());
  outputs.push_back(EngineOutput::BucketClosed{session, bucket_of(kAppT0, kAppT0 + 60s, 50), false});
  outputs.push_back(EngineOutput::ScreenshotDue{session});
  outputs.push_back(EngineOutput::Notice{Notice::idle(300)});
  apply(std::move(outputs));
  // A ScreenshotDue could start a capture on the blocking pool, so the pool is drained before
  // captures are counted.
  app.state().blocking.wait_idle();

  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items"), "0");
  EXPECT_TRUE(app.ui->events().empty());
  EXPECT_TRUE(app.ui->popups().empty());
  EXPECT_EQ(app.platform->captures, 0);
  // No uploader wake either, since nothing was enqueued.
  EXPECT_FALSE(app.state().flush_wake.pending());
}

TEST_F(ApplyOutputs, EachOutputBecomesItsStoreWork) {
  app.sign_in("user-1");
  const std::string session = app.start_session(kTaskA);
  AppUsageInterval usage;
  usage.session_id = session;
  usage.app_name = "code";
  usage.window_title = "state.cpp";
  usage.started_at = kAppT0;
  usage.ended_at = kAppT0 + 30s;
  // The segment on kTaskA closes after 120s because of a switch, and SegmentChanged below moves
  // the open session to kTaskB at that same instant.
  TimeLogDraft closed{session, kTaskA, kAppT0, kAppT0 + 120s, StopCause::Switch};
  const Notice reminder{NoticeKind::Reminder, "Forgot To Start Tracker?", "Start a task."};

  EngineOutputs outputs;
  // A bucket that was cut short is still written as an activity item, and its score of 40 becomes
  // the runtime's last_score.
  outputs.push_back(EngineOutput::BucketCutShort{session, bucket_of(kAppT0, kAppT0 + 90s, 40)});
  outputs.push_back(EngineOutput::AppUsage{usage});
  // An idle period across midnight (the machine's zone is UTC here) gives
  // one item per day.
  outputs.push_back(EngineOutput::IdleEvent{TrackerEffect::Idle{
      session, at("2025-03-07T23:58:00Z"), at("2025-03-08T00:02:00Z"), IdleReason::ScreenLock}});
  outputs.push_back(EngineOutput::SegmentChanged{session, closed, kTaskB, kAppT0 + 120s});
  outputs.push_back(EngineOutput::Notice{reminder});
  apply(std::move(outputs));

  const auto activity = items(app.store(), "activity_log");
  ASSERT_EQ(activity.size(), 1u);
  EXPECT_EQ(activity[0][0], session);
  EXPECT_EQ(activity[0][1], "user-1");
  EXPECT_EQ(json::parse(activity[0][2]).value()["activity_score"], 40);
  const auto app_usage = items(app.store(), "app_usage");
  ASSERT_EQ(app_usage.size(), 1u);
  EXPECT_EQ(json::parse(app_usage[0][2]).value()["app_name"], "code");
  const auto idle = items(app.store(), "idle_event");
  ASSERT_EQ(idle.size(), 2u);
  // The 23:58 to 00:02 period is split at midnight, so the first item ends at 00:00 and the second
  // starts there.
  EXPECT_EQ(json::parse(idle[0][2]).value()["ended_at"], "2025-03-08T00:00:00Z");
  EXPECT_EQ(json::parse(idle[1][2]).value()["reason"], "screen_lock");
  EXPECT_EQ(items(app.store(), "time_log").size(), 1u);
  // The session row follows the segment change to the new task.
  EXPECT_EQ(scalar(app.store(), "SELECT segment_task_id FROM sessions"), kTaskB);

  auto rt = app.state().tracking.lock();
  EXPECT_EQ(rt->last_score, 40);
  EXPECT_EQ(rt->notice, reminder);
  EXPECT_EQ(app.ui->popups(), std::vector<Notice>{reminder});
  // None of these outputs is a stop, so no stopped event is sent.
  EXPECT_TRUE(app.ui->events(events::kStopped).empty());
}

TEST_F(ApplyOutputs, StopIsRecordedSavedAnnouncedAndWakesTheUploader) {
  app.sign_in("user-1");
  const std::string session = app.start_session(kTaskA);
  // Gives the session 90s of length before it is stopped.
  app.clock->advance(90s);
  {
    // These runtime fields are seeded so the test can check that the stop clears every one of
    // them.
    auto rt = app.state().tracking.lock();
    rt->staged = Staged{session, {1, 2, 3}, kAppT0};
    rt->task_title = "Release notes";
    rt->foreground = ForegroundWindow{"code", std::nullopt, std::nullopt};
    rt->last_score = 70;
  }
  // The log capture starts before apply, so it sees the stop's log line.
  test::LogCapture log;
  apply(stop(StopCause::Manual));

  EXPECT_NE(scalar(app.store(), "SELECT ended_at FROM sessions"), "<null>");
  EXPECT_EQ(items(app.store(), "time_log").size(), 1u);
  // A comment item is written even though no comment was passed to apply.
  EXPECT_EQ(items(app.store(), "comment").size(), 1u);
  ASSERT_EQ(log.find("[Tracker] event=stopped").size(), 1u);
  EXPECT_EQ(log.find("[Tracker] event=stopped")[0].field("cause"), "manual");
  EXPECT_NE(scalar(app.store(), "SELECT value FROM kv WHERE key = 'total:2025-03-07'"), "<none>");
  EXPECT_TRUE(app.state().flush_wake.pending());
  const auto stopped = app.ui->events(events::kStopped);
  ASSERT_EQ(stopped.size(), 1u);
  // The event payload is the stop cause's wire name as a JSON string.
  EXPECT_EQ(stopped[0].payload, "\"manual\"");
  // A manual stop leaves the main window where it is.
  EXPECT_EQ(app.ui->main_shown, 0);

  auto rt = app.state().tracking.lock();
  EXPECT_FALSE(rt->staged);
  EXPECT_FALSE(rt->task_title);
  EXPECT_FALSE(rt->foreground);
  EXPECT_FALSE(rt->last_score);
}

TEST_F(ApplyOutputs, StopCommentIsTheUsersElseTheTasksDefaultNote) {
  struct Case {
    const char* name;
    std::optional<std::string> comment;
    std::optional<std::string> default_note;
    std::string body;
  };
  // Own words are trimmed, words that are only blanks fall back to the task's default note, and
  // with neither the mapper's default comment is used.
  const std::vector<Case> cases = {
      {"own words", "  Fixed the build  ", "Standup", "Fixed the build"},
      {"blank words", " \t ", "Standup", "Standup"},
      {"no words, no note", std::nullopt, std::nullopt, std::string(mapper::kDefaultComment)},
  };
  app.sign_in("user-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removing every default note first keeps one case's note from leaking into the next.
    exec(app.store(), "DELETE FROM kv WHERE key LIKE 'default_note:%'");
    if (c.default_note) {
      ASSERT_TRUE(app.store().put("default_note:" + kTaskA, *c.default_note).ok());
    }
    const std::string session = app.start_session(kTaskA);
    // Each case opens a new session, so its comment row is found by session id, because the outbox
    // is not emptied between cases.
    app.clock->advance(61s);
    apply(stop(StopCause::Manual), c.comment);
    const auto comments = rows(app.store(), "SELECT payload FROM outbox_items WHERE type = 'comment' "
                                            "AND local_session_id = '" + session + "'");
    ASSERT_EQ(comments.size(), 1u);
    EXPECT_EQ(json::parse(comments[0][0]).value()["body"], c.body);
  }
}

TEST_F(ApplyOutputs, ALockOrSleepStopBringsTheMainWindowForward) {
  app.sign_in("user-1");
  // Only a screen lock or a sleep shows the main window, once; an idle-threshold or manual stop
  // does not.
  for (auto [cause, shown] : {std::pair{StopCause::ScreenLock, 1}, {StopCause::Sleep, 1},
                              {StopCause::IdleThreshold, 0}, {StopCause::Manual, 0}}) {
    SCOPED_TRACE(std::string(wire_name(cause)));
    // Resets the main-window count and the recorded events between causes.
    app.ui->clear();
    app.start_session(kTaskA);
    app.clock->advance(5s);
    apply(stop(cause));
    EXPECT_EQ(app.ui->main_shown, shown);
    EXPECT_EQ(app.ui->events(events::kStopped).at(0).payload,
              "\"" + std::string(wire_name(cause)) + "\"");
  }
}

TEST_F(ApplyOutputs, AStopCarryingANoticeShowsIt) {
  app.sign_in("user-1");
  app.start_session(kTaskA);
  const Notice notice = Notice::idle(300);
  EngineOutputs outputs;
  {
    auto rt = app.state().tracking.lock();
    // stop_with_notice attaches the notice to the stop outputs, and apply both shows it as a popup
    // and keeps it as the runtime's notice.
    outputs = rt->engine.stop_with_notice(StopCause::IdleThreshold, app.clock->wall_now(),
                                          app.clock->mono_now(), notice);
  }
  apply(std::move(outputs));
  EXPECT_EQ(app.ui->popups(), std::vector<Notice>{notice});
  EXPECT_EQ(app.state().tracking.lock()->notice, notice);
}

// A closed interval is paired with one screenshot: the one held for it, or
// one taken now.
TEST_F(ApplyOutputs, ScreenshotRuleOfAClosedInterval) {
  struct Case {
    const char* name;
    bool held;           // a screenshot is held...
    bool held_same;      // ...of this same session
    bool user_stop;
    bool screenshots;    // capture_screenshots in the engine's policy
    int captures;        // new captures taken
    int items;           // screenshot items written
    bool held_enqueued;  // the held one became the item
  };
  // For example, "held, user stop" has a screenshot held for this session, but the user stopped,
  // so a new one is taken and the held one is not used; with screenshots off no item is written in
  // any case.
  const std::vector<Case> cases = {
      {"held, boundary", true, true, false, true, 0, 1, true},
      {"held, user stop", true, true, true, true, 1, 1, false},
      {"held, screenshots off", true, true, false, false, 0, 0, false},
      {"held of another session", true, false, false, true, 1, 1, false},
      {"held of another session, off", true, false, false, false, 0, 0, false},
      {"none held", false, false, false, true, 1, 1, false},
      {"none held, off", false, false, false, false, 0, 0, false},
  };
  app.sign_in("user-1");
  const std::string session = app.start_session(kTaskA);
  // The held screenshot is stamped 200s before kAppT0, so its captured_at tells it apart from a
  // capture taken at the clock's current time.
  const UtcTime held_at = kAppT0 - 200s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outbox and the capture count are reset so each case counts only its own work.
    exec(app.store(), "DELETE FROM outbox_items");
    app.platform->captures = 0;
    {
      auto rt = app.state().tracking.lock();
      EnginePolicy policy = rt->engine.policy();
      policy.capture_screenshots = c.screenshots;
      // Each case sets its own screenshot policy and starts with nothing held unless the case asks
      // for one.
      rt->engine.set_policy(policy, app.clock->wall_now());
      rt->staged.reset();
      if (c.held) rt->staged = Staged{c.held_same ? session : "other-session", {0xff, 0xd8}, held_at};
    }
    EngineOutputs outputs;
    outputs.push_back(
        EngineOutput::BucketClosed{session, bucket_of(kAppT0, kAppT0 + 60s, 30), c.user_stop});
    apply(std::move(outputs));
    // A new capture runs on the blocking pool, so the pool is drained before captures and items
    // are counted.
    app.state().blocking.wait_idle();
    EXPECT_EQ(app.platform->captures, c.captures);
    const auto shots = items(app.store(), "screenshot");
    ASSERT_EQ(shots.size(), static_cast<size_t>(c.items));
    if (c.items == 1) {
      // The item is the held one exactly when its captured_at matches held_at at millisecond
      // precision.
      EXPECT_EQ(json::parse(shots[0][2]).value()["captured_at"] == time::rfc3339_millis(held_at),
                c.held_enqueued);
    }
    // Whatever the case, a closed interval leaves nothing held.
    EXPECT_FALSE(app.state().tracking.lock()->staged);
  }
}

TEST(SpawnCapture, HoldsTheCaptureOnlyWhileItsSessionIsOpen) {
  AppFixture app;
  app.sign_in("user-1");
  const std::string session = app.start_session(kTaskA);
  std::promise<void> release;
  auto released = release.get_future().share();
  // The scripted capture moves the clock 3s and then blocks until released, so its start and end
  // times differ.
  app.platform->on_capture = [&, released]() -> Result<platform::CaptureImage, platform::CaptureError> {
    app.clock->advance(3s);  // capturing takes a while
    released.wait();
    return platform::CaptureImage{{0xff, 0xd8, 0xff, 0xd9}, 1, 1};
  };

  // Finishes while the session runs: held, stamped when the capture began.
  const UtcTime began = app.clock->wall_now();
  spawn_capture(app.state(), "user-1", session, false);
  release.set_value();
  app.state().blocking.wait_idle();
  {
    auto rt = app.state().tracking.lock();
    ASSERT_TRUE(rt->staged);
    EXPECT_EQ(rt->staged->session_id, session);
    // The stamp is the time the capture began, not 3s later when it finished.
    EXPECT_EQ(rt->staged->captured_at, began);
    // Clears the held capture so the second half starts empty.
    rt->staged.reset();
  }

  // Finishes after the session ended: dropped.
  std::promise<void> second;
  released = second.get_future().share();
  spawn_capture(app.state(), "user-1", session, false);
  {
    // The session is stopped and its outputs applied under one lock while the capture is in
    // flight, so when the capture finishes, its session is already closed.
    auto rt = app.state().tracking.lock();
    auto outputs = rt->engine.stop(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now());
    apply_outputs(app.state(), *rt, std::move(outputs), std::nullopt);
  }
  second.set_value();
  app.state().blocking.wait_idle();
  EXPECT_FALSE(app.state().tracking.lock()->staged);
  // The late capture is neither held nor written as an item.
  EXPECT_TRUE(items(app.store(), "screenshot").empty());
}

TEST(SpawnCapture, AFailedCaptureIsLoggedAndLeavesNothing) {
  struct Case {
    const char* name;
    std::function<Result<platform::CaptureImage, platform::CaptureError>()> capture;
    const char* message;
  };
  // A capture that returns an error logs capture_failed, and one that throws logs
  // capture_panicked.
  const std::vector<Case> cases = {
      {"error", [] { return Result<platform::CaptureImage, platform::CaptureError>(err(platform::CaptureError::no_monitors())); },
       "[Screenshot] event=capture_failed"},
      {"fault", []() -> Result<platform::CaptureImage, platform::CaptureError> { throw std::runtime_error("portal went away"); },
       "[Screenshot] event=capture_panicked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppFixture app;
    app.sign_in("user-1");
    const std::string session = app.start_session(kTaskA);
    app.state().tracking.lock()->staged.reset();  // the start's own screenshot
    app.platform->on_capture = c.capture;
    test::LogCapture log;
    spawn_capture(app.state(), "user-1", session, true);
    spawn_capture(app.state(), "user-1", session, false);
    app.state().blocking.wait_idle();
    // Two spawns give two log lines, one per capture.
    EXPECT_EQ(log.find(c.message).size(), 2u);
    EXPECT_TRUE(items(app.store(), "screenshot").empty());
    EXPECT_FALSE(app.state().tracking.lock()->staged);
  }
}

// A command still queued at exit may hand a capture to the blocking pool
// while the state is being destroyed: the capture runs on a pool that is
// still there, and its screenshot is in the outbox at the next start.
TEST(SpawnCapture, AWorkerTaskEndingWithTheStateStillGetsItsCapture) {
  AppFixture app;
  app.sign_in("user-1");
  const std::string session = app.start_session(kTaskA);
  // Baseline count, since starting the session may already have taken a capture.
  const int captures = app.platform->captures.load();
  AppState& s = app.state();
  // The worker task sleeps 200ms before spawning its capture, so the spawn happens after the
  // state's destruction has begun.
  s.workers.spawn([&s, session] {
    // Still running when the state's destruction begins.
    std::this_thread::sleep_for(200ms);
    spawn_capture(s, "user-1", session, true);
  });
  app.restart();  // destroys the state, then opens the same directory again
  // Exactly one capture more than before, and its item is found in the reopened store.
  EXPECT_EQ(app.platform->captures.load(), captures + 1);
  EXPECT_EQ(items(app.store(), "screenshot").size(), 1u);
}

TEST(TickPayload, KeysInOrderAndTheCommentRuleEdge) {
  AppFixture app;
  app.sign_in("user-1");
  {
    auto rt = app.state().tracking.lock();
    // The keys come in a fixed order: tracking, task_id, session_secs, today_secs,
    // comment_required; with no session open, the id is null and both counts are zero.
    EXPECT_EQ(json::compact(AppState::tick_payload(*rt).to_json()),
              R"({"tracking":false,"task_id":null,"session_secs":0,"today_secs":0,"comment_required":false})");
  }
  app.start_session(kTaskA);
  auto rt = app.state().tracking.lock();
  const TrackerState open = rt->engine.state();
  // Restoring the same state with 60s elapsed gives session_secs 60 and no comment yet; one
  // nanosecond more requires a comment, while the whole seconds stay 60.
  rt->engine.restore(open, 60s);
  EXPECT_EQ(json::compact(AppState::tick_payload(*rt).to_json()),
            R"({"tracking":true,"task_id":")" + kTaskA +
                R"(","session_secs":60,"today_secs":0,"comment_required":false})");
  rt->engine.restore(open, 60s + 1ns);
  EXPECT_TRUE(AppState::tick_payload(*rt).comment_required);
  EXPECT_EQ(AppState::tick_payload(*rt).session_secs, 60u);
  // Always-on sessions never ask for a comment.
  EnginePolicy always_on = rt->engine.policy();
  always_on.tracking_always_on = true;
  rt->engine.set_policy(always_on, app.clock->wall_now());
  EXPECT_FALSE(AppState::tick_payload(*rt).comment_required);

  // The tick reuses one payload; a session without a task clears the id.
  TickPayload reused = AppState::tick_payload(*rt);
  // fill_tick_payload overwrites every field of the reused payload, so it equals a fresh one, and
  // an empty TrackerState leaves task_id empty.
  rt->engine.restore(TrackerState{}, 0s);
  AppState::fill_tick_payload(*rt, reused);
  EXPECT_EQ(reused, AppState::tick_payload(*rt));
  EXPECT_FALSE(reused.task_id);
}

TEST(ReminderSetting, StoredValues) {
  struct Case {
    std::optional<std::string> stored;
    std::optional<Duration> reminder;
  };
  // Only digits with an optional leading plus are minutes; "off" turns the reminder off, a missing
  // value gives 10 minutes, and blanks, a minus sign, an exponent, a lone plus, an empty string or
  // "OFF" in capitals give no reminder.
  const std::vector<Case> cases = {
      {std::nullopt, 10min},
      {"off", std::nullopt},
      {"+15", 15min},
      {"15", 15min},
      {"0", 0min},
      {"15 ", std::nullopt},
      {" 15", std::nullopt},
      {"-5", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"1e3", std::nullopt},
      {"OFF", std::nullopt},
      {"18446744073709551616", std::nullopt},  // does not fit in 64 bits
      // Fits in 64 bits but not in a duration: practically never.
      {"18446744073709551615", Duration::max()},
  };
  AppFixture app;
  for (const auto& c : cases) {
    // An absent value is traced as "(absent)", so each case can be told apart in a failure.
    SCOPED_TRACE(c.stored.value_or("(absent)"));
    if (c.stored) {
      ASSERT_TRUE(app.store().put(state::kReminderKey, *c.stored).ok());
    } else {
      ASSERT_TRUE(app.store().remove(state::kReminderKey).ok());
    }
    EXPECT_EQ(state::reminder_from_kv(app.store()), c.reminder);
  }
  // A store that cannot be read gives the default.
  exec(app.store(), "DROP TABLE kv");
  EXPECT_EQ(state::reminder_from_kv(app.store()), 10min);
}

TEST(StoredTotal, Values) {
  // A value is plain milliseconds with an optional plus; a unit suffix, a sign, a lone plus, an
  // empty string or a 21-digit number that overflows 64 bits gives zero.
  const std::vector<std::pair<std::optional<std::string>, Duration>> cases = {
      {std::nullopt, 0s},     {"+1500", 1500ms}, {"1500", 1500ms},
      {"1500ms", 0s},         {"-5", 0s},        {"+", 0s},
      {"", 0s},               {"123456789012345678901", 0s},
  };
  for (const auto& [stored, total] : cases) {
    EXPECT_EQ(state::total_from_value(stored), total) << stored.value_or("(absent)");
  }
}

TEST(EnginePolicyFor, TakesEveryFieldFromThePolicyAndTheReminder) {
  DesktopPolicy p;
  p.idle_threshold_sec = 420;
  p.screenshot_interval_sec = 900;
  p.capture_window_titles = false;
  p.capture_urls = false;
  p.capture_app_usage = false;
  p.capture_screenshots = false;
  p.tracking_always_on = true;
  p.anticheat_action = AnticheatAction::Stop;
  // The seconds fields become durations (420s and 900s), the reminder is passed through as 15
  // minutes, and the four capture flags stay false.
  const EnginePolicy e = engine_policy_for(p, 15min);
  // The two trailing true values come from tracking_always_on and the Stop anticheat action, the
  // only true settings in the policy.
  EXPECT_EQ(e, (EnginePolicy{420s, 900s, 15min, false, false, false, false, true, true}));
  // A missing reminder stays missing and does not take the 10-minute default.
  EXPECT_EQ(engine_policy_for(DesktopPolicy::defaults(), std::nullopt).reminder, std::nullopt);
}

TEST(RuntimeToday, PolicyZoneWhenKnownElseTheMachines) {
  const UtcTime late = at("2025-03-07T23:30:00Z");
  const Date friday{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{7}};
  const Date saturday{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{8}};
  // At 23:30 UTC on Friday, Tokyo is already Saturday morning and New York is Friday evening; an
  // unknown policy zone falls back to the machine's zone.
  const std::vector<std::tuple<std::optional<std::string>, std::string, Date>> cases = {
      {"Asia/Tokyo", "UTC", saturday},
      {"Not/AZone", "UTC", friday},
      {"Not/AZone", "Asia/Tokyo", saturday},
      {std::nullopt, "Asia/Tokyo", saturday},
      {std::nullopt, "America/New_York", friday},
  };
  // The runtime state is built directly, with no fixture or store, because only its date rule is
  // under test.
  TrackingState rt(Engine(EnginePolicy{}, friday, 0s, 0s), DesktopPolicy::defaults(), TimeZone::utc(), 0s);
  for (const auto& [policy_zone, machine_zone, date] : cases) {
    SCOPED_TRACE(policy_zone.value_or("(none)") + " / " + machine_zone);
    rt.policy.timezone = policy_zone;
    rt.local_tz = *TimeZone::locate(machine_zone);
    EXPECT_EQ(rt.today(late), date);
    // The free function agrees with the runtime's today for every case.
    EXPECT_EQ(state::local_date_for(rt.policy, rt.local_tz, late), date);
  }
}

TEST(PersistTotals, WritesTheDaysTotalAndTheMarks) {
  AppFixture app;
  app.sign_in("user-1");
  // The half second in the wall time shows up in the saved marks as .500.
  app.clock->set_wall(at("2025-03-07T10:00:00.5Z"));
  {
    auto rt = app.state().tracking.lock();
    const Date day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{7}};
    // The engine starts the day with 61500ms and no open session, so the 20s advance adds nothing
    // and 61500 is saved.
    rt->engine = Engine(rt->engine.policy(), day, 61500ms, app.clock->mono_now());
    app.clock->advance(20s);
    app.state().persist_totals(*rt, app.clock->wall_now());
    // persisted_at records the monotonic time of the save.
    EXPECT_EQ(rt->persisted_at, app.clock->mono_now());
  }
  const auto kv = [&](const std::string& key) {
    return scalar(app.store(), "SELECT value FROM kv WHERE key = '" + key + "'");
  };
  EXPECT_EQ(kv("total:2025-03-07"), "61500");
  // The tick mark is saved both under the shared key and under the signed-in user's own key.
  EXPECT_EQ(kv("tracker.last_tick"), "2025-03-07T10:00:20.500+00:00");
  EXPECT_EQ(kv("tracker.last_tick:user-1"), "2025-03-07T10:00:20.500+00:00");
  // No activity seen yet: no activity mark.
  EXPECT_EQ(kv("tracker.last_active"), "<none>");
}

TEST(PersistTotals, NeverLowersADaysStoredTotal) {
  AppFixture app;
  const Date day{std::chrono::year{2025}, std::chrono::month{3}, std::chrono::day{6}};
  // 7200000 is two hours in milliseconds, already stored for that day.
  ASSERT_TRUE(app.store().put("total:2025-03-06", "7200000").ok());
  auto rt = app.state().tracking.lock();
  // The clock went back across midnight: the engine counts yesterday anew.
  rt->engine = Engine(rt->engine.policy(), day, 5000ms, app.clock->mono_now());
  // The engine's 5000ms is lower than what is stored, so the stored total stays.
  app.state().persist_totals(*rt, app.clock->wall_now());
  EXPECT_EQ(scalar(app.store(), "SELECT value FROM kv WHERE key = 'total:2025-03-06'"), "7200000");
  // One millisecond above the stored total is higher, so it replaces it.
  rt->engine = Engine(rt->engine.policy(), day, 7200001ms, app.clock->mono_now());
  app.state().persist_totals(*rt, app.clock->wall_now());
  EXPECT_EQ(scalar(app.store(), "SELECT value FROM kv WHERE key = 'total:2025-03-06'"), "7200001");
}

// A session left open by a crash, recorded `hours` before the clock's time.
std::string crashed_session(store::SqliteStore& s, const std::string& user, UtcTime started) {
  // Starts a session through a Tracker and records only its start, so the store holds a session
  // with no end, as a crash would leave it; the new session's local id is returned.
  Tracker tracker;
  auto effect = tracker.start_with_task(kTaskA, started);
  EXPECT_TRUE(effect.ok());
  EXPECT_TRUE(s.record_session_started(user, *effect).ok());
  return effect->get_if<TrackerEffect::Started>()->local_session_id;
}

TEST(Recovery, ClosesAtThePreviousRunsMarksNotThisRuns) {
  // The crashed run's last tick was one hour before kAppT0, and its last activity 5 minutes before
  // that.
  const UtcTime crash_tick = kAppT0 - 1h;
  std::string session;
  AppOptions options;
  options.before_start = [&](store::SqliteStore& s) {
    session = crashed_session(s, "user-1", kAppT0 - 3h);
    ASSERT_TRUE(s.put("tracker.last_tick", time::rfc3339_db(crash_tick)).ok());
    ASSERT_TRUE(s.put("tracker.last_active", time::rfc3339_db(crash_tick - 5min)).ok());
  };
  AppFixture app(options);
  // This run ticks and saves its own marks before anyone signs in.
  {
    auto rt = app.state().tracking.lock();
    // This run's own marks are written before recovery, but recovery closes the session with the
    // marks read at startup.
    app.state().persist_totals(*rt, app.clock->wall_now());
  }
  test::LogCapture log;
  {
    auto rt = app.state().tracking.lock();
    // The user id is set directly, so recover_open_sessions is the only place the session can be
    // closed.
    rt->user_id = "user-1";
    app.state().recover_open_sessions(*rt, "user-1");
  }
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at FROM sessions WHERE local_id = '" + session + "'"),
            time::rfc3339_db(crash_tick - 5min));
  ASSERT_EQ(log.find("[Recovery] event=session_closed").size(), 1u);
  EXPECT_EQ(log.find("[Recovery] event=session_closed")[0].field("session"), session);
}

TEST(Recovery, AnotherUsersMarksDoNotCloseASession) {
  // user-1 crashed with a session open; later user-2 used this machine and
  // its run wrote the shared marks. user-1's session ends at user-1's own.
  const UtcTime user1_tick = kAppT0 - 5h;
  std::string session;
  AppOptions options;
  options.before_start = [&](store::SqliteStore& s) {
    session = crashed_session(s, "user-1", kAppT0 - 6h);
    // user-1's own mark is five hours old, while the shared mark and user-2's mark are one hour
    // old.
    ASSERT_TRUE(s.put("tracker.last_tick:user-1", time::rfc3339_db(user1_tick)).ok());
    ASSERT_TRUE(s.put("tracker.last_tick", time::rfc3339_db(kAppT0 - 1h)).ok());
    ASSERT_TRUE(s.put("tracker.last_tick:user-2", time::rfc3339_db(kAppT0 - 1h)).ok());
  };
  AppFixture app(options);
  app.sign_in("user-1");
  {
    // This run saves user-1's marks before recovery runs again.
    auto rt = app.state().tracking.lock();
    app.state().persist_totals(*rt, app.clock->wall_now());
    app.state().recover_open_sessions(*rt, "user-1");
  }
  // The end comes from user-1's own mark, not from the newer shared one.
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at FROM sessions"), time::rfc3339_db(user1_tick));
}

TEST(Recovery, ADatabaseWithoutAUsersOwnMarksUsesTheSharedOnes) {
  std::string session;
  AppOptions options;
  options.before_start = [&](store::SqliteStore& s) {
    session = crashed_session(s, "user-1", kAppT0 - 3h);
    ASSERT_TRUE(s.put("tracker.last_tick", time::rfc3339_db(kAppT0 - 2h)).ok());
  };
  AppFixture app(options);
  // With no per-user mark, startup reads the shared tick, and no activity mark is set.
  EXPECT_EQ(app.state().startup_marks(), (RecoveryMarks{kAppT0 - 2h, std::nullopt}));
  {
    auto rt = app.state().tracking.lock();
    app.state().recover_open_sessions(*rt, "user-1");
  }
  // The session is closed at the shared tick, two hours before kAppT0.
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at FROM sessions"), time::rfc3339_db(kAppT0 - 2h));
}

// A close the store cannot take now (a full disk) keeps the end it was
// given from the marks of the run that left the session open, and waits
// in memory like any record: this run's marks are not written meanwhile
// (they would end that session at this run's moments after a crash), and
// the close is written at the next try once the store takes it.
TEST(Recovery, ACloseTheStoreRefusesWaitsWithItsEndUntilItIsWritten) {
  const UtcTime crash_tick = kAppT0 - 1h;
  std::string session;
  AppOptions options;
  options.before_start = [&](store::SqliteStore& s) {
    session = crashed_session(s, "user-1", kAppT0 - 3h);
    ASSERT_TRUE(s.put("tracker.last_tick:user-1", time::rfc3339_db(crash_tick)).ok());
  };
  AppFixture app(options);
  // The next single write fails as if the disk were full, so recovery's close cannot be stored.
  app.store().fail_next_writes(1, SQLITE_FULL);
  test::LogCapture log;
  {
    auto rt = app.state().tracking.lock();
    rt->user_id = "user-1";
    app.state().recover_open_sessions(*rt, "user-1");
    // The refused close waits in the runtime's held list and is not dropped.
    EXPECT_EQ(rt->held.size(), 1u);
    // This run goes on meanwhile, and saves what it would.
    app.clock->advance(2h);
    // Two hours pass and this run saves its totals, but while the close waits, the user's tick
    // mark must not move.
    app.state().persist_totals(*rt, app.clock->wall_now());
  }
  EXPECT_EQ(log.find("[Recovery] event=close_held").size(), 1u);
  EXPECT_TRUE(log.find("[Recovery] event=close_failed").empty());
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at FROM sessions"), "<null>");
  EXPECT_EQ(scalar(app.store(), "SELECT value FROM kv WHERE key = 'tracker.last_tick:user-1'"),
            time::rfc3339_db(crash_tick))
      << "a mark of this run was written while the close waited";

  {
    auto rt = app.state().tracking.lock();
    // write_held retries the waiting records, and once the store accepts them the held list is
    // empty.
    write_held(app.state(), *rt);
    EXPECT_TRUE(rt->held.empty());
  }
  // The session ends at the crashed run's tick, not at any time from this run.
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at FROM sessions"), time::rfc3339_db(crash_tick));
  // Its last time log goes under the id any other close of the same
  // stretch would have.
  EXPECT_EQ(scalar(app.store(), "SELECT request_id FROM outbox_items WHERE type = 'time_log'"),
            store::time_log_request_id(session, kAppT0 - 3h));
}

}  // namespace
}  // namespace tlw
