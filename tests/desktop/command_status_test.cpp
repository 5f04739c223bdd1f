// The application status through the router: the 26 keys in order for the
// situations the page meets, and every fallback.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <future>
#include <optional>
#include <string>

#include "desktop/events.hpp"
#include "desktop/loops.hpp"
#include "desktop/outputs.hpp"
#include "desktop/runtime.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fixture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::add_session;
using store::test::exec;
using store::test::SessionSeed;
using test::AppOptions;
using test::CommandFixture;
using test::Reply;

using test::kTask;

// As the agent starts: the saved reminder (none saved: 10 minutes).
AppOptions started(DesktopPolicy policy = DesktopPolicy::defaults()) {
  AppOptions o;
  o.policy = std::move(policy);
  o.reminder = state::reminder_from_value(std::nullopt);
  return o;
}

void save_identity(CommandFixture& app) {
  ASSERT_TRUE(app.store().put("auth.email", "ana@example.com").ok());
  ASSERT_TRUE(app.store().put("auth.tenant_slug", "acme").ok());
  ASSERT_TRUE(app.store().put("auth.tenant_name", "Acme Ltd").ok());
}

// Two pending and two dead outbox items and one session whose server stop
// failed, for `user`.
void queue_uploads(CommandFixture& app, const std::string& user) {
  SessionSeed seed;
  seed.user_id = user;
  seed.ended_at = "2025-03-07T09:00:00+00:00";
  seed.server_id = "srv-" + user;
  seed.stop_error = "422: refused";
  const std::string session = add_session(app.store(), seed);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(app.store()
                    .enqueue_item(OutboxKind::ActivityLog, user, session, {{"n", i}}, test::kAppT0)
                    .ok());
  }
  exec(app.store(),
       "UPDATE outbox_items SET status = 'dead' WHERE rowid IN "
       "(SELECT rowid FROM outbox_items ORDER BY created_seq LIMIT 2)");
}

TEST(AppStatus, AnswersTheKeysInOrderForEachSituation) {
  // A fresh start: nobody signed in, the built-in policy.
  {
    CommandFixture app(started());
    EXPECT_EQ(app.invoke("app_status").envelope,
              R"({"ok":{"version":"0.1.1","os":"linux","logged_in":false,"email":null,)"
              R"("workspace":null,"tenant_name":null,"tracking":false,"task_id":null,)"
              R"("session_secs":0,"today_secs":0,"comment_required":false,"reminder_minutes":10,)"
              R"("autostart":false,"screen_recording":true,"input_running":true,)"
              R"("pending_uploads":0,"dead_letters":0,"offline":false,)"
              R"("screenshot_interval_sec":600,"idle_threshold_sec":300,"work_mode":"task_based",)"
              R"("tasks_enabled":true,"tracking_mode":"task_required","allow_user_pause":false,)"
              R"("paused":false,"redirected_to":null}})");
  }
  // Signed in, tracking a task for 61 s, with uploads waiting (two items
  // and the running session, which the service does not have yet), start
  // at login on, the reminder at 45 minutes and the server out of reach.
  {
    CommandFixture app(started());
    save_identity(app);
    app.sign_in("user-1");
    queue_uploads(app, "user-1");
    queue_uploads(app, "user-2");  // someone else's: not counted
    app.handle->autostart = true;
    ASSERT_TRUE(app.invoke("set_reminder", {{"minutes", 45}}).ok);
    ASSERT_TRUE(app.invoke("start_task", {{"taskId", kTask}}).ok);
    app.run_session_for(61s);
    {
      auto rt = app.state().tracking.lock();
      rt->offline = true;
    }
    EXPECT_EQ(
        app.invoke("app_status").envelope,
        R"({"ok":{"version":"0.1.1","os":"linux","logged_in":true,"email":"ana@example.com",)"
        R"("workspace":"acme","tenant_name":"Acme Ltd","tracking":true,"task_id":")" +
            kTask +
            R"(","session_secs":61,"today_secs":0,"comment_required":true,"reminder_minutes":45,)"
            R"("autostart":true,"screen_recording":true,"input_running":true,)"
            R"("pending_uploads":3,"dead_letters":3,"offline":true,)"
            R"("screenshot_interval_sec":600,"idle_threshold_sec":300,"work_mode":"task_based",)"
            R"("tasks_enabled":true,"tracking_mode":"task_required","allow_user_pause":false,)"
            R"("paused":false,"redirected_to":null}})");

    // After a logout (tokens and user gone): the saved identity still shows,
    // the counters do not; the last session's time is gone with the session.
    ASSERT_TRUE(app.invoke("stop_task", {{"comment", "done"}}).ok);
    ASSERT_TRUE(app.state().api.delete_tokens().ok());
    {
      auto rt = app.state().tracking.lock();
      rt->user_id.reset();
      rt->engine.pause(StopCause::Close, app.clock->wall_now(), app.clock->mono_now());
    }
    ASSERT_TRUE(app.invoke("set_reminder", {{"minutes", nullptr}}).ok);
    EXPECT_EQ(
        app.invoke("app_status").envelope,
        R"({"ok":{"version":"0.1.1","os":"linux","logged_in":false,"email":"ana@example.com",)"
        R"("workspace":"acme","tenant_name":"Acme Ltd","tracking":false,"task_id":null,)"
        R"("session_secs":0,"today_secs":0,"comment_required":false,"reminder_minutes":null,)"
        R"("autostart":true,"screen_recording":true,"input_running":true,)"
        R"("pending_uploads":0,"dead_letters":0,"offline":true,)"
        R"("screenshot_interval_sec":600,"idle_threshold_sec":300,"work_mode":"task_based",)"
        R"("tasks_enabled":true,"tracking_mode":"task_required","allow_user_pause":false,)"
        R"("paused":true,"redirected_to":null}})");
  }
  // A policy that tracks always: the same 61 s need no comment; the
  // session, not sent yet, waits to upload.
  {
    DesktopPolicy policy = DesktopPolicy::defaults();
    policy.tracking_always_on = true;
    policy.allow_user_pause = true;
    policy.work_mode = "productivity_only";
    policy.tasks_enabled = false;
    policy.screenshot_interval_sec = 300;
    policy.idle_threshold_sec = 120;
    CommandFixture app(started(policy));
    app.sign_in("user-1");
    app.start_session(std::nullopt);
    app.run_session_for(61s);
    EXPECT_EQ(
        app.invoke("app_status").envelope,
        R"({"ok":{"version":"0.1.1","os":"linux","logged_in":true,"email":null,)"
        R"("workspace":null,"tenant_name":null,"tracking":true,"task_id":null,)"
        R"("session_secs":61,"today_secs":0,"comment_required":false,"reminder_minutes":10,)"
        R"("autostart":false,"screen_recording":true,"input_running":true,)"
        R"("pending_uploads":1,"dead_letters":0,"offline":false,)"
        R"("screenshot_interval_sec":300,"idle_threshold_sec":120,)"
        R"("work_mode":"productivity_only","tasks_enabled":false,"tracking_mode":"always_on",)"
        R"("allow_user_pause":true,"paused":false,"redirected_to":null}})");
  }
}

TEST(AppStatus, SignInNeedsValidTokensAndAUserAndFailedReadsFallBack) {
  CommandFixture app(started());
  queue_uploads(app, "user-1");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool logged_in;
    int64_t dead;
  };
  const auto store_tokens = [&](bool with_tenant, Duration refresh_left) {
    TokenPair pair = test::tokens_for("user-1", app.clock->wall_now());
    if (with_tenant) pair.tenant_id = "tenant-1";
    pair.refresh_expires_at = app.clock->wall_now() + refresh_left;
    ASSERT_TRUE(app.state().api.set_tokens(pair).ok());
  };
  const std::vector<Case> cases = {
      {"valid tokens but no user yet", [&] { store_tokens(true, 24h); }, false, 0},
      {"a user but tokens without a tenant",
       [&] {
         store_tokens(false, 24h);
         auto rt = app.state().tracking.lock();
         rt->user_id = "user-1";
       },
       false, 3},
      {"a complete sign-in", [&] { app.sign_in("user-1"); }, true, 3},
      {"the refresh token expired a second ago", [&] { store_tokens(true, -1s); }, false, 3},
      {"the counters cannot be read",
       [&] {
         app.sign_in("user-1");
         exec(app.store(), "ALTER TABLE outbox_items RENAME TO outbox_items_gone");
       },
       true, 0},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto r = app.invoke("app_status");
    ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
    EXPECT_EQ(r.value["logged_in"], c.logged_in) << c.name;
    EXPECT_EQ(r.value["dead_letters"], c.dead) << c.name;
  }
  // Start at login that cannot be read, and settings that cannot: false
  // and null, and still an answer.
  app.handle->autostart_error = "no autostart directory";
  exec(app.store(), "ALTER TABLE kv RENAME TO kv_gone");
  const auto r = app.invoke("app_status");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["autostart"], false);
  EXPECT_EQ(r.value["email"], nullptr);
  EXPECT_EQ(r.value.size(), 26u);
}

// What the service takes, counted as Settings counts what waits to upload:
// each call that gives it a session's start or end, and each record (a time
// log, an interval, a comment, a screenshot) of a batch or on its own.
int64_t taken(const test::FakeService& service) {
  int64_t n = static_cast<int64_t>(
      service.count("POST", "/tracker/sessions") + service.count("POST", "/tracker/sessions/*") +
      service.count("POST", "/tracker/comments") + service.count("POST", "/tracker/screenshots"));
  for (const char* path : {"/tracker/time-logs", "/tracker/idle-events", "/tracker/activity-logs",
                           "/tracker/app-usage"}) {
    for (const auto& r : service.requests("POST", path)) {
      const json::Value body = r.json();
      if (body.contains("items")) n += static_cast<int64_t>(body["items"].size());
    }
  }
  return n;
}

// Records that wait in memory for room on the disk (a full disk) wait to
// upload as much as the stored ones: what Settings counts is what the
// service takes once the disk has room and the service answers. The
// session's start waits in memory with the rest, or its row is stored and
// the service does not have it yet, has it, or was asked for it without an
// answer (its end is then a call of its own).
TEST(AppStatus, WhatWaitsInMemoryCountsAsWhatTheServiceTakesOnceTheDiskHasRoom) {
  enum class Before { FullDisk, Stored, Created, CreateUnanswered };
  const std::vector<std::pair<const char*, Before>> cases = {
      {"full before the start", Before::FullDisk},
      {"stored, not sent", Before::Stored},
      {"stored and created", Before::Created},
      {"stored, its create unanswered", Before::CreateUnanswered}};
  for (const auto& [name, before] : cases) {
    SCOPED_TRACE(name);
    CommandFixture app(started());
    test::serve_everything(app);
    app.sign_in("user-1");
    if (before == Before::FullDisk) app.store().fail_next_writes(1'000'000, SQLITE_FULL);
    ASSERT_TRUE(app.invoke("start_task", {{"taskId", kTask}}).ok);
    if (before == Before::Created) runtime::flush_pass(app.state());
    if (before == Before::CreateUnanswered) {
      app.service.on("POST", "/tracker/sessions", Reply::drop());
      runtime::flush_pass(app.state());
      test::serve_everything(app);
    }
    runtime::TickScratch scratch;
    for (int i = 0; i < 90; ++i) {
      if (i == 30) app.store().fail_next_writes(1'000'000, SQLITE_FULL);
      {
        std::lock_guard lock(app.platform->mutex);
        app.platform->counts.keys = 3;
      }
      runtime::tick_once(app.state(), scratch);
      app.state().blocking.wait_idle();
      app.clock->advance(1s);
    }
    ASSERT_TRUE(app.invoke("stop_task", {{"comment", "done"}}).ok);
    ASSERT_FALSE(app.state().tracking.lock()->held.empty());
    const auto r = app.invoke("app_status");
    ASSERT_TRUE(r.ok) << r.error;
    const int64_t shown = r.value["pending_uploads"].get<int64_t>();

    // The disk has room again; everything goes.
    const int64_t before_upload = taken(app.service);
    app.store().fail_next_writes(0, SQLITE_FULL);
    {
      auto rt = app.state().tracking.lock();
      write_held(app.state(), *rt);
      ASSERT_TRUE(rt->held.empty());
    }
    for (int pass = 0; pass < 10 && runtime::flush_pass(app.state()).sent > 0; ++pass) {
    }
    EXPECT_EQ(store::test::scalar(app.store(), "SELECT COUNT(*) FROM outbox_items"), "0");
    EXPECT_EQ(store::test::scalar(
                  app.store(),
                  "SELECT COUNT(*) FROM sessions WHERE server_id IS NULL OR stop_synced = 0"),
              "0");
    EXPECT_EQ(shown, taken(app.service) - before_upload);
    EXPECT_GE(shown, 3) << "a time log, the comment, the session's end at least";
  }
}

// Another user's records waiting in memory are not the signed-in user's.
TEST(AppStatus, AnotherUsersRecordsWaitingInMemoryAreNotCounted) {
  CommandFixture app(started());
  app.sign_in("user-1");
  app.start_session();
  app.run_session_for(90s);
  app.store().fail_next_writes(1'000'000, SQLITE_FULL);
  ASSERT_TRUE(app.invoke("stop_task", {{"comment", "done"}}).ok);
  ASSERT_FALSE(app.state().tracking.lock()->held.empty());
  {
    auto rt = app.state().tracking.lock();
    rt->user_id = "user-2";
  }
  const auto r = app.invoke("app_status");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["pending_uploads"], 0);
  app.store().fail_next_writes(0, SQLITE_FULL);
}

// The service pointing the agent elsewhere shows in Settings with the
// address it named (without user information, query or fragment), and what
// waits stays waiting, not failed; once it answers again, the address goes.
TEST(AppStatus, SaysWhereTheServicePointedUntilItAnswersAgain) {
  CommandFixture app(started());
  test::serve_everything(app);
  app.sign_in("user-1");
  ASSERT_TRUE(app.invoke("start_task", {{"taskId", kTask}}).ok);
  app.service.on("POST", "/tracker/sessions",
                 Reply::empty(308).with_header(
                     "Location", "https://ops:pw@api.moved.example/api/v2/tracker/sessions?k=1#x"));
  app.ui->clear();
  runtime::flush_pass(app.state());
  // The page asks for the status again.
  EXPECT_EQ(app.ui->events(events::kOutboxChanged).size(), 1U);
  auto r = app.invoke("app_status");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["redirected_to"], "https://api.moved.example/api/v2/tracker/sessions");
  EXPECT_EQ(r.value["dead_letters"], 0);
  EXPECT_EQ(r.value["pending_uploads"], 1);
  EXPECT_EQ(r.value["offline"], false);

  test::serve_everything(app);
  app.clock->advance(1h);  // past the sessions' back-off
  runtime::flush_pass(app.state());
  r = app.invoke("app_status");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value["redirected_to"], nullptr);
  EXPECT_EQ(r.value["pending_uploads"], 0);
  EXPECT_EQ(app.service.count("POST", "/tracker/sessions"), 2U);
}

// An address of any length is shown and logged cut, with the cut marked,
// so Settings keeps its size and the log its lines.
TEST(AppStatus, ALongAddressIsShownAndLoggedCut) {
  test::LogCapture logs;
  CommandFixture app(started());
  test::serve_everything(app);
  app.sign_in("user-1");
  ASSERT_TRUE(app.invoke("start_task", {{"taskId", kTask}}).ok);
  const std::string prefix = "https://api.moved.example/";
  const std::string address = prefix + std::string(90'000 - prefix.size(), 'x');
  app.service.on("POST", "/tracker/sessions", Reply::empty(308).with_header("Location", address));
  runtime::flush_pass(app.state());

  const auto r = app.invoke("app_status");
  ASSERT_TRUE(r.ok) << r.error;
  const std::string shown = address.substr(0, api::kShownAddressChars) + "...";
  EXPECT_EQ(r.value["redirected_to"], shown);
  const auto said = logs.find("[Outbox] event=service_redirected");
  ASSERT_EQ(said.size(), 1U);
  EXPECT_EQ(said[0].field("location"), shown);
  // No line anywhere carries the whole address.
  EXPECT_LT(logs.longest_line(), 1'000U);
}

TEST(AppStatus, CallsMadeAtOnceEachAnswer) {
  CommandFixture app(started());
  app.sign_in("user-1");
  std::vector<std::future<test::CallResult>> calls;
  for (int i = 0; i < 4; ++i) {
    calls.push_back(std::async(std::launch::async, [&app] { return app.invoke("app_status"); }));
  }
  for (auto& f : calls) {
    const auto r = f.get();
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value["logged_in"], true);
  }
}

// The start-at-login entry is a file in the user's home (a slow network
// home, a FIFO in its place): reading it must not hold the tick and the
// other commands.
TEST(AppStatus, ReadsTheStartAtLoginEntryWithoutTheRuntimeLock) {
  CommandFixture app(started());
  std::optional<bool> lock_free;
  std::future<void> probe;
  app.handle->on_autostart_read = [&] {
    probe = std::async(std::launch::async, [&] { (void)app.state().tracking.lock(); });
    // Held by the command, the lock would be free only after this returns.
    lock_free = probe.wait_for(60s) == std::future_status::ready;
  };
  const auto r = app.invoke("app_status");
  if (probe.valid()) probe.get();
  app.handle->on_autostart_read = nullptr;
  ASSERT_TRUE(r.ok) << r.error;
  ASSERT_TRUE(lock_free.has_value());
  EXPECT_TRUE(*lock_free);
}

}  // namespace
}  // namespace tlw
