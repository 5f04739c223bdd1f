// Quit, exit and restart through the router: the comment rule, the closed
// or paused session, the last upload, the relaunch and the exit.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <future>
#include <algorithm>
#include <string>

#include "desktop/commands/bodies.hpp"
#include "desktop/events.hpp"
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
using test::serve_everything;
using test::with_policy;
using test::Reply;

using test::kTask;

// True while the engine has an open session; read under the tracking lock.
bool session_open(CommandFixture& app) {
  auto rt = app.state().tracking.lock();
  return rt->engine.is_tracking();
}

// Keeps only captured log events whose message begins with "[App]", so the checks count app-level
// lines and ignore all others.
std::vector<test::CapturedEvent> app_events(const test::LogCapture& logs) {
  std::vector<test::CapturedEvent> out;
  for (const auto& e : logs.events()) {
    if (e.message.starts_with("[App]")) out.push_back(e);
  }
  return out;
}

// Each case gets a fresh fixture with a task-required policy. Past 60 s a non-blank comment is
// needed: 60.5 s without one is refused, while exactly 60 s closes with the mapper's default
// comment. A given comment is trimmed and sent even under a minute. A refusal changes nothing: the
// session stays open, with no exit, no relaunch and no stopped event.
TEST(QuitApp, CommentRuleInTaskRequiredMode) {
  struct Case {
    Duration tracked;
    json::Value comment;
    bool refused;
    std::string body;  // of the closing comment when it quits
  };
  const std::string standard(mapper::kDefaultComment);
  const std::vector<Case> cases = {
      {61s, nullptr, true, ""},
      {61s, "", true, ""},
      {61s, " \t\r\n ", true, ""},
      {60s + 500ms, nullptr, true, ""},
      {60s, nullptr, false, standard},
      {61s, "Finished the review", false, "Finished the review"},
      {10s, "  kept as given  ", false, "kept as given"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tracked.count() << "ns " << json::compact(c.comment));
    CommandFixture app(with_policy(false));
    app.sign_in("user-1");
    app.start_session(kTask);
    app.run_session_for(c.tracked);
    const auto r = app.invoke("quit_app", {{"comment", c.comment}});
    if (c.refused) {
      EXPECT_EQ(r.error, "comment_required");
      EXPECT_TRUE(session_open(app));
      EXPECT_FALSE(app.ui->exit_code.has_value());
      EXPECT_TRUE(app.handle->relaunch_delays.empty());
      EXPECT_TRUE(app.ui->events(events::kStopped).empty());
      continue;
    }
    EXPECT_EQ(r.envelope, R"({"ok":null})");
    EXPECT_FALSE(session_open(app));
    EXPECT_EQ(app.ui->exit_code, 0);
    const auto stopped = app.ui->events(events::kStopped);
    ASSERT_EQ(stopped.size(), 1u);
    // The stopped event's payload gives "close" as the reason.
    EXPECT_EQ(stopped[0].payload, R"("close")");
    EXPECT_EQ(comment_bodies(app), std::vector{c.body});
  }
}

// No session: nothing to close, but the totals are saved, the upload runs,
// the relaunch is scheduled and the agent exits.
TEST(QuitApp, WithoutASessionUploadsRelaunchesAndExits) {
  CommandFixture app(with_policy(false));
  test::LogCapture logs;
  const auto r = app.invoke("quit_app", {{"comment", "going home"}});
  EXPECT_EQ(r.envelope, R"({"ok":null})");
  EXPECT_EQ(app.ui->exit_code, 0);
  EXPECT_TRUE(comment_bodies(app).empty());
  // The quit saves the last-tick key even when there is no session to close.
  EXPECT_TRUE(app.store().get(std::string(state::kLastTickKey)).value().has_value());
  // with_policy(false) given no minutes yields a 60-minute relaunch delay.
  EXPECT_EQ(app.handle->relaunch_delays, std::vector<Duration>{std::chrono::minutes(60)});

  // Exactly two app lines appear: the quit, with sent 0 and offline false, then the scheduled
  // relaunch with its due local time.
  const auto events = app_events(logs);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].message, "[App] event=quit");
  EXPECT_EQ(events[0].level, log::Level::Info);
  EXPECT_EQ(events[0].field("sent"), "0");
  EXPECT_EQ(events[0].field("offline"), "false");
  EXPECT_EQ(events[1].message, "[App] event=relaunch_scheduled");
  EXPECT_EQ(events[1].field("due"), "2025-03-07 11:00:00");
}

// With 0 minutes no relaunch is scheduled and no relaunch line is logged. With 30 minutes the
// delay is 1800 s.
TEST(QuitApp, RelaunchFollowsThePolicysMinutes) {
  for (const uint32_t minutes : {0u, 30u}) {
    SCOPED_TRACE(minutes);
    CommandFixture app(with_policy(false, minutes));
    test::LogCapture logs;
    ASSERT_TRUE(app.invoke("quit_app").ok);
    EXPECT_EQ(app.ui->exit_code, 0);
    if (minutes == 0) {
      EXPECT_TRUE(app.handle->relaunch_delays.empty());
      ASSERT_EQ(app_events(logs).size(), 1u);  // the quit line alone
    } else {
      EXPECT_EQ(app.handle->relaunch_delays, std::vector<Duration>{1800s});
      EXPECT_EQ(app_events(logs).back().message, "[App] event=relaunch_scheduled");
    }
  }
}

// Always-on: no comment is asked even after an hour, and the session is
// paused, so the tick opens no new background session before the exit.
TEST(QuitApp, AlwaysOnPausesWithoutAskingForAComment) {
  CommandFixture app(with_policy(true));
  app.sign_in("user-1");
  app.start_session(std::nullopt);
  app.run_session_for(1h);
  const auto r = app.invoke("quit_app", {{"comment", nullptr}});
  EXPECT_EQ(r.envelope, R"({"ok":null})");
  // paused_by_user is what keeps the tick from opening a background session before the exit.
  auto rt = app.state().tracking.lock();
  EXPECT_FALSE(rt->engine.is_tracking());
  EXPECT_TRUE(rt->engine.paused_by_user());
  EXPECT_EQ(app.ui->events(events::kStopped).at(0).payload, R"("close")");
  EXPECT_EQ(app.ui->exit_code, 0);
}

// With relaunch off, the quit runs the upload through: the outbox empties, the stop is marked
// synced and the session is posted once.
TEST(QuitApp, UploadsTheClosedSessionBeforeExiting) {
  CommandFixture app(with_policy(false, 0));
  serve_everything(app);
  app.sign_in("user-1");
  app.start_session(kTask);
  app.run_session_for(30s);
  test::LogCapture logs;
  ASSERT_TRUE(app.invoke("quit_app").ok);
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items"), "0");
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE stop_synced = 0"), "0");
  EXPECT_EQ(app.service.count("POST", "/tracker/sessions"), 1u);
  const auto events = app_events(logs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[App] event=quit");
  EXPECT_EQ(events[0].field("offline"), "false");
  // Every request of the upload, not only those of its last pass.
  const auto requests = app.service.requests();
  // The sent field counts every POST across the upload's passes, at least two here.
  const auto posts =
      std::count_if(requests.begin(), requests.end(), [](const auto& r) { return r.method == "POST"; });
  EXPECT_GE(posts, 2);
  EXPECT_EQ(events[0].field("sent"), std::to_string(posts));

  // Out of reach: the records stay for the next start, and the quit goes on.
  CommandFixture offline(with_policy(false, 0));
  serve_everything(offline);
  // A 503 from the health check makes the quit treat the service as out of reach. Nothing is
  // posted, the session row keeps a null server id and the log says offline true, yet the process
  // still exits.
  offline.service.on("GET", "/health", Reply::json(503, ""));
  offline.sign_in("user-1");
  offline.start_session(kTask);
  test::LogCapture logs2;
  ASSERT_TRUE(offline.invoke("quit_app").ok);
  EXPECT_EQ(scalar(offline.store(), "SELECT COUNT(*) FROM sessions WHERE server_id IS NULL"), "1");
  EXPECT_EQ(offline.service.count("POST", "/tracker/sessions"), 0u);
  EXPECT_EQ(app_events(logs2).at(0).field("offline"), "true");
  EXPECT_EQ(offline.ui->exit_code, 0);
}

// The flush loop's pass still holds the upload when the quit comes, and no
// pass of the quit finishes within its 8 s: the line claims nothing about
// the server.
TEST(QuitApp, ClaimsNothingAboutTheServerWhenNoUploadPassFinished) {
  CommandFixture app(with_policy(false, 0));
  serve_everything(app);
  app.sign_in("user-1");
  test::LogCapture logs;
  {
    // Holding the flusher's pass mutex keeps the quit's upload from running any pass. So no health
    // request is made and the quit line has no sent or offline fields.
    std::unique_lock running_pass(flusher::pass_mutex());
    ASSERT_TRUE(app.invoke("quit_app").ok);
  }
  EXPECT_EQ(app.ui->exit_code, 0);
  EXPECT_EQ(app.service.count("GET", "/health"), 0u);
  const auto events = app_events(logs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[App] event=quit");
  EXPECT_TRUE(events[0].fields.empty());
}

// The stop cannot be recorded yet (a full disk): its record waits in memory,
// which the process would take with it, so the agent stays and says why.
// Tracking has stopped all the same, so a second quit needs no comment.
TEST(QuitApp, AStopThatCannotBeRecordedYetKeepsTheAgentRunning) {
  CommandFixture app(with_policy(false));
  app.sign_in("user-1");
  app.start_session(kTask);
  app.run_session_for(2min);
  // Every store write fails with SQLITE_FULL for a million calls, so closing the session cannot be
  // persisted.
  app.store().fail_next_writes(1'000'000, SQLITE_FULL);
  const auto r = app.invoke("quit_app", {{"comment", "done"}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Tallyweave cannot quit yet: your tracked time is not saved, because the disk is full. "
            "Free some space on the disk, then quit again.");
  EXPECT_FALSE(app.ui->exit_code.has_value());
  EXPECT_TRUE(app.handle->relaunch_delays.empty());
  // The quit is refused, yet tracking is already stopped in memory.
  EXPECT_FALSE(session_open(app));

  // Setting zero remaining failures lets writes through again. The second quit needs no comment
  // and persists the pending record, which carries the first call's comment "done".
  app.store().fail_next_writes(0, SQLITE_FULL);
  EXPECT_EQ(app.invoke("quit_app").envelope, R"({"ok":null})");
  EXPECT_EQ(app.ui->exit_code, 0);
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at IS NOT NULL FROM sessions"), "1");
  EXPECT_EQ(scalar(app.store(), "SELECT json_extract(payload, '$.body') FROM outbox_items WHERE type = 'comment'"),
            "done");
}

// schedule_relaunch runs the handle's relaunch on the blocking pool and waits at most the given
// 200 ms. An error result, a timeout or an exception each logs one warning with its text.
TEST(ScheduleRelaunch, LogsTheFailureAndGivesUpAfterItsWait) {
  test::CommandFixture app;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  struct Case {
    const char* name;
    std::function<Result<platform::relaunch::LocalTime, std::string>(Duration)> relaunch;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused",
       [](Duration) -> Result<platform::relaunch::LocalTime, std::string> {
         return err(std::string("cannot start the relaunch timer: No such file or directory"));
       },
       "cannot start the relaunch timer: No such file or directory"},
      {"slow",
       [released](Duration) -> Result<platform::relaunch::LocalTime, std::string> {
         // This blocks until the test releases it, outlasting the 200 ms wait, so the failure
         // reads "timed out" while the task still holds a pool thread.
         released.wait();
         return err(std::string("too late"));
       },
       "timed out"},
      {"broken",
       [](Duration) -> Result<platform::relaunch::LocalTime, std::string> {
         throw std::runtime_error("no process could be made");
       },
       "no process could be made"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.handle->relaunch = c.relaunch;
    test::LogCapture logs;
    commands::schedule_relaunch(*app.handle, app.state().blocking, 30min, 200ms);
    const auto events = app_events(logs);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(events[0].message, "[App] event=relaunch_schedule_failed");
    EXPECT_EQ(events[0].field("error"), c.error);
  }
  // Releasing the slow call and waiting for the pool lets the blocked task finish before the
  // fixture is destroyed.
  release.set_value();
  app.state().blocking.wait_idle();
}

// exit_app ignores its arguments and exits at once. The session stays open for recovery, with no
// stopped event and no request sent.
TEST(ExitApp, EndsTheProcessAndLeavesTheSessionToRecovery) {
  CommandFixture app(with_policy(false));
  app.sign_in("user-1");
  app.start_session(kTask);
  app.run_session_for(5min);
  test::LogCapture logs;
  EXPECT_EQ(app.invoke("exit_app", {{"ignored", true}}).envelope, R"({"ok":null})");
  EXPECT_EQ(app.ui->exit_code, 0);
  EXPECT_TRUE(session_open(app));
  EXPECT_TRUE(app.ui->events(events::kStopped).empty());
  EXPECT_EQ(app.service.requests().size(), 0u);
  const auto events = app_events(logs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[App] event=exit");
  EXPECT_TRUE(events[0].fields.empty());
}

// The call is never answered: the process is replaced first. Nothing is
// closed or uploaded.
TEST(RestartApp, RestartsWithoutAnsweringOrClosingTheSession) {
  CommandFixture app(with_policy(false));
  app.sign_in("user-1");
  app.start_session(kTask);
  test::LogCapture logs;
  shell::Invocation inv;
  inv.command = "restart_app";
  inv.args = json::Value::object();
  inv.window = "main";
  std::atomic<int> answers{0};
  shell::Responder responder([&answers](std::string) { answers.fetch_add(1); });
  // The fake handle's restart throws RestartRequested, which unwinds route before the responder is
  // called, so no answer is ever sent.
  EXPECT_THROW(app.router->route(inv, responder), test::RestartRequested);
  EXPECT_EQ(app.handle->restarts.load(), 1);
  EXPECT_EQ(answers.load(), 0);
  EXPECT_TRUE(session_open(app));
  const auto events = app_events(logs);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].message, "[App] event=restart_requested");
  EXPECT_EQ(events[0].level, log::Level::Warn);
}

}  // namespace
}  // namespace tlw
