// Starting, switching, stopping and resuming tracking through the router:
// both tracking modes, the comment rule, and the roll-back of a change that
// cannot be recorded.

#include <gtest/gtest.h>

#include <string>

#include "desktop/events.hpp"
#include "desktop/runtime.hpp"
#include "net/sync/mapper.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using store::test::rows;
using store::test::scalar;
using test::AppOptions;
using test::CommandFixture;
using test::comment_bodies;

using test::kTaskA;
using test::kTaskB;
// The closing comment's body when a stop has neither a comment nor a default note for the task.
const std::string kStandardText(mapper::kDefaultComment);

// Options for the always-on tracking mode; allow_pause decides whether stopping the background
// session may pause it.
AppOptions always_on(bool allow_pause) {
  AppOptions o;
  o.policy.tracking_always_on = true;
  o.policy.allow_user_pause = allow_pause;
  return o;
}

// The comment defaults to JSON null, so "comment": null is always sent; the cases give strings
// explicitly.
json::Value start_args(const std::string& task, json::Value comment = nullptr) {
  return {{"taskId", task}, {"comment", std::move(comment)}};
}

// The open session's task ("" for a background session), or none.
std::optional<std::string> open_task(CommandFixture& app) {
  // The engine is read under the tracking lock. A session without a task gives "" so a background
  // session can be told apart from no session (nullopt).
  auto rt = app.state().tracking.lock();
  const auto* s = rt->engine.session();
  if (s == nullptr) return std::nullopt;
  return s->task_id.value_or("");
}

std::string open_session_id(CommandFixture& app) {
  auto rt = app.state().tracking.lock();
  const auto* s = rt->engine.session();
  return s == nullptr ? "" : s->local_session_id;
}

// A signed-in user tracking task A for `tracked`, with the windows' record
// cleared.
void track_a_for(CommandFixture& app, Duration tracked) {
  app.sign_in("user-1");
  ASSERT_TRUE(app.invoke("start_task", start_args(kTaskA)).ok);
  app.run_session_for(tracked);
  app.ui->clear();
  // A zero wait takes the start's pending flush wake-up. Later checks of flush_wake.pending() then
  // see only what the command under test raised.
  app.state().flush_wake.wait_for(0s);  // consume the start's wake-up
}

// In both modes a signed-out start is refused before anything happens. No session opens, no row is
// stored and no event reaches the windows.
TEST(StartTask, SignedOutIsRefusedInEitherMode) {
  for (const bool on : {false, true}) {
    CommandFixture app(on ? always_on(false) : AppOptions{});
    const auto r = app.invoke("start_task", start_args(kTaskA, "note"));
    EXPECT_EQ(r.error, "Please sign in first.");
    EXPECT_FALSE(open_task(app));
    EXPECT_TRUE(app.ui->events().empty());
    EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions"), "0");
  }
}

// Whitespace-only text does not count as a comment, yet the start still succeeds. A first start
// needs no comment in task-required mode. It emits exactly one tick with zeroed counters, closes
// the popup once, wakes the flusher and logs one started event.
TEST(StartTask, TaskRequiredStartRecordsAnnouncesAndNeverAsksForAComment) {
  CommandFixture app;
  app.sign_in("user-1");
  test::LogCapture log;
  const auto r = app.invoke("start_task", start_args(kTaskA, "   "));
  EXPECT_EQ(r.envelope, R"({"ok":null})");
  EXPECT_EQ(open_task(app), kTaskA);
  EXPECT_EQ(scalar(app.store(), "SELECT task_id FROM sessions WHERE ended_at IS NULL"), kTaskA);
  ASSERT_EQ(app.ui->ticks().size(), 1u);
  EXPECT_EQ(json::compact(app.ui->ticks()[0].to_json()),
            R"({"tracking":true,"task_id":")" + kTaskA +
                R"(","session_secs":0,"today_secs":0,"comment_required":false})");
  EXPECT_EQ(app.ui->popup_closed, 1);
  EXPECT_TRUE(app.state().flush_wake.pending());
  EXPECT_EQ(log.find("[Tracker] event=started").size(), 1u);
  // The same task again, even much later and with a comment: nothing at all.
  app.run_session_for(10min);
  app.ui->clear();
  EXPECT_EQ(app.invoke("start_task", start_args(kTaskA, "done")).envelope, R"({"ok":null})");
  EXPECT_EQ(open_task(app), kTaskA);
  EXPECT_TRUE(app.ui->events().empty());
  EXPECT_EQ(app.ui->popup_closed, 0);
  EXPECT_TRUE(comment_bodies(app).empty());
}

// The comment is required only past 60 s. At exactly 60 s a switch goes through without one, but
// at 60 s plus 1 ms it is refused. An empty string or whitespace (spaces, tab, CR, LF) counts as
// no comment. A refused switch leaves the old session open and records nothing.
TEST(StartTask, TaskRequiredSwitchFollowsTheCommentRule) {
  struct Case {
    Duration tracked;
    json::Value comment;
    bool switches;
  };
  const std::vector<Case> cases = {
      {60s, nullptr, true},
      {60s + 1ms, nullptr, false},
      {61s, "", false},
      {61s, " \t\r\n ", false},
      {61s, "  Reviewed   the \"draft\"  ", true},
      {2h, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tracked.count() << "ns " << json::compact(c.comment));
    CommandFixture app;
    track_a_for(app, c.tracked);
    const std::string old_session = open_session_id(app);
    const auto r = app.invoke("start_task", start_args(kTaskB, c.comment));
    if (!c.switches) {
      EXPECT_EQ(r.error, "comment_required");
      EXPECT_EQ(open_session_id(app), old_session);
      EXPECT_TRUE(app.ui->events().empty());
      EXPECT_TRUE(comment_bodies(app).empty());
      continue;
    }
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(open_task(app), kTaskB);
    EXPECT_NE(open_session_id(app), old_session);
    const auto stopped = app.ui->events(events::kStopped);
    ASSERT_EQ(stopped.size(), 1u);
    // A switch ends the old session with the cause "switch", not "manual", and then emits a single
    // tick for task B.
    EXPECT_EQ(stopped[0].payload, R"("switch")");
    ASSERT_EQ(app.ui->ticks().size(), 1u);
    EXPECT_EQ(app.ui->ticks()[0].task_id, kTaskB);
    // The comment reaches the record as given; the record's own rules
    // tidy it.
    const std::optional<std::string> given =
        c.comment.is_string() ? std::optional(c.comment.get<std::string>()) : std::nullopt;
    // The closing comment belongs to task A, the task being left. The expected body is built by
    // mapper::comment from the raw text, so this test does not repeat the mapper's trimming rules.
    EXPECT_EQ(comment_bodies(app), std::vector{mapper::comment(given, kTaskA).body});
    // Exactly one session stays open after a switch: the old one is ended and the new one started.
    EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), "1");
  }
}

TEST(StopTask, TaskRequiredStopUsesTheCommentElseTheDefaultNoteElseTheStandardText) {
  struct Case {
    Duration tracked;
    json::Value args;
    std::optional<std::string> default_note;
    std::string error;  // empty: stops
    std::string body;   // of the closing comment record
  };
  // At 30 s, an absent, null or blank comment falls back to the task's default note, or to the
  // standard text if there is none. At 61 s a real comment is used. A blank comment or none at all
  // is refused with comment_required, even when a default note exists.
  const std::vector<Case> cases = {
      {30s, json::Value::object(), std::nullopt, "", kStandardText},
      {30s, {{"comment", nullptr}}, "Code review", "", "Code review"},
      {30s, {{"comment", "  "}}, "Code review", "", "Code review"},
      {61s, {{"comment", "Wrapped up"}}, "Code review", "", "Wrapped up"},
      {61s, {{"comment", "\t"}}, "Code review", "comment_required", ""},
      {61s, json::Value::object(), std::nullopt, "comment_required", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(json::compact(c.args));
    CommandFixture app;
    if (c.default_note) {
      // The default note is saved per task before tracking begins, so the stop can find it for
      // task A.
      ASSERT_TRUE(
          app.invoke("set_default_note", {{"taskId", kTaskA}, {"note", *c.default_note}}).ok);
    }
    track_a_for(app, c.tracked);
    const auto r = app.invoke("stop_task", c.args);
    if (!c.error.empty()) {
      EXPECT_EQ(r.error, c.error);
      EXPECT_EQ(open_task(app), kTaskA);
      EXPECT_TRUE(app.ui->events().empty());
      continue;
    }
    EXPECT_EQ(r.envelope, R"({"ok":null})");
    EXPECT_FALSE(open_task(app));
    EXPECT_EQ(comment_bodies(app), std::vector{c.body});
    const auto stopped = app.ui->events(events::kStopped);
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].payload, R"("manual")");
    ASSERT_EQ(app.ui->ticks().size(), 1u);
    EXPECT_EQ(
        json::compact(app.ui->ticks()[0].to_json()),
        R"({"tracking":false,"task_id":null,"session_secs":0,"today_secs":0,"comment_required":false})");
    // The stop does not touch the popup.
    EXPECT_EQ(app.ui->popup_closed, 0);
  }
}

// In both modes, stopping with no open session and resuming when not paused succeed as no-ops,
// signed in or not. They emit no event and no flush wake-up, and open no session.
TEST(StopTask, NoSessionAndResumeDoNothingVisible) {
  for (const bool on : {false, true}) {
    CommandFixture app(always_on(on));
    EXPECT_EQ(app.invoke("stop_task").envelope, R"({"ok":null})");
    EXPECT_EQ(app.invoke("stop_task", {{"comment", "x"}}).envelope, R"({"ok":null})");
    app.sign_in("user-1");
    EXPECT_EQ(app.invoke("stop_task").envelope, R"({"ok":null})");
    EXPECT_EQ(app.invoke("resume_tracking").envelope, R"({"ok":null})");
    EXPECT_TRUE(app.ui->events().empty());
    EXPECT_FALSE(app.state().flush_wake.pending());
    EXPECT_FALSE(open_task(app));
  }
}

// Always-on mode, starting from a user pause with no session. start_task opens and stores one
// background session and attaches the task. It clears the pause and ignores the comment. It logs
// task_attribution_started rather than started.
TEST(AlwaysOn, StartAttachesTheTaskToOneBackgroundSession) {
  CommandFixture app(always_on(false));
  app.sign_in("user-1");
  {
    auto rt = app.state().tracking.lock();
    rt->engine.set_paused_by_user(true);
  }
  test::LogCapture log;
  // No session yet: one is started and recorded, then the task attached.
  EXPECT_TRUE(app.invoke("start_task", start_args(kTaskA, "ignored")).ok);
  EXPECT_EQ(open_task(app), kTaskA);
  const std::string session = open_session_id(app);
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions"), "1");
  ASSERT_EQ(app.ui->ticks().size(), 1u);
  EXPECT_TRUE(app.ui->ticks()[0].tracking);
  EXPECT_EQ(app.ui->ticks()[0].task_id, kTaskA);
  EXPECT_EQ(log.find("[Tracker] event=task_attribution_started").size(), 1u);
  EXPECT_TRUE(log.find("[Tracker] event=started").empty());
  EXPECT_EQ(app.invoke("app_status").value["paused"], false);

  // Another task goes onto the same session, with no comment asked.
  app.run_session_for(2h);
  EXPECT_TRUE(app.invoke("start_task", start_args(kTaskB)).ok);
  EXPECT_EQ(open_task(app), kTaskB);
  // Even after 2 h, switching tasks keeps the same session and asks for no comment.
  EXPECT_EQ(open_session_id(app), session);

  // Stopping takes the task off; the session goes on.
  app.run_session_for(30min);
  app.ui->clear();
  EXPECT_TRUE(app.invoke("stop_task").ok);
  // Stopping only detaches the task. The session stays open, emits no stopped event and records no
  // comment, and the cached title is cleared.
  EXPECT_EQ(open_task(app), "");
  EXPECT_EQ(open_session_id(app), session);
  ASSERT_EQ(app.ui->ticks().size(), 1u);
  EXPECT_TRUE(app.ui->ticks()[0].tracking);
  EXPECT_FALSE(app.ui->ticks()[0].task_id);
  EXPECT_TRUE(app.ui->events(events::kStopped).empty());
  {
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->task_title);
  }
  EXPECT_TRUE(comment_bodies(app).empty());
  // The two task segments were recorded (the background one had no length).
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'time_log'"), "2");
}

// With pause disallowed, stopping the background session leaves tracking on. With pause allowed,
// it pauses, records the given comment and emits a "manual" stop.
TEST(AlwaysOn, StopOfTheBackgroundSessionPausesOnlyWhenAllowed) {
  for (const bool allowed : {false, true}) {
    SCOPED_TRACE(allowed);
    CommandFixture app(always_on(allowed));
    app.sign_in("user-1");
    app.start_session(std::nullopt);
    app.run_session_for(10min);
    app.ui->clear();
    EXPECT_EQ(app.invoke("stop_task", {{"comment", "lunch"}}).envelope, R"({"ok":null})");
    ASSERT_EQ(app.ui->ticks().size(), 1u);
    EXPECT_EQ(app.ui->ticks()[0].tracking, !allowed);
    const auto status = app.invoke("app_status").value;
    EXPECT_EQ(status["tracking"], !allowed);
    EXPECT_EQ(status["paused"], allowed);
    if (!allowed) continue;
    EXPECT_EQ(comment_bodies(app), std::vector<std::string>{"lunch"});
    EXPECT_EQ(app.ui->events(events::kStopped)[0].payload, R"("manual")");
    // Paused, the core's tick starts nothing; after resuming, its next does.
    runtime::TickScratch scratch;
    app.clock->advance(1s);
    runtime::tick_once(app.state(), scratch);
    EXPECT_FALSE(open_task(app));
    EXPECT_EQ(app.invoke("resume_tracking").envelope, R"({"ok":null})");
    EXPECT_EQ(app.invoke("app_status").value["paused"], false);
    EXPECT_FALSE(open_task(app));
    app.clock->advance(1s);
    runtime::tick_once(app.state(), scratch);
    EXPECT_EQ(open_task(app), "");
  }
}

// Task titles come from the cached catalogue that list_tasks stored for user-1. kTaskB is not in
// that catalogue, so it gets no title. After user-2 signs in, user-1's cache names nothing.
TEST(StartTask, TitleComesFromTheUsersOwnCachedCatalogue) {
  CommandFixture app;
  app.service.on(
      "GET", "/tasks/mine",
      test::Reply::json(200, R"([{"id":")" + kTaskA + R"(","title":"Write the report"}])"));
  app.service.on("GET", "/projects", test::Reply::json(200, "[]"));
  app.sign_in("user-1");
  ASSERT_TRUE(app.invoke("list_tasks").ok);
  struct Case {
    std::string task;
    std::optional<std::string> title;
  };
  // Switching from A to B right away needs no comment, since no time has been tracked.
  for (const Case& c : {Case{kTaskA, "Write the report"}, Case{kTaskB, std::nullopt}}) {
    ASSERT_TRUE(app.invoke("start_task", start_args(c.task)).ok);
    auto rt = app.state().tracking.lock();
    EXPECT_EQ(rt->task_title, c.title) << c.task;
  }
  // Another user's catalogue names nothing for this one.
  ASSERT_TRUE(app.invoke("stop_task", {{"comment", "x"}}).ok);
  app.sign_in("user-2");
  ASSERT_TRUE(app.invoke("start_task", start_args(kTaskA)).ok);
  auto rt = app.state().tracking.lock();
  EXPECT_FALSE(rt->task_title);
}

}  // namespace
}  // namespace tlw
