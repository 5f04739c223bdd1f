// The flush, policy, sign-in-loss and maintenance loops against the fake
// service, their waits stepped on a scripted clock.

#include "desktop/loops.hpp"
#include "desktop/outputs.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "desktop/events.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_timer.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using store::test::scalar;
using test::AppFixture;
using test::AppOptions;
using test::eventually;
using test::LogCapture;
using test::Reply;
using test::ScriptedTimer;

using test::kTask;

class Loops : public ::testing::Test {
 protected:
  // Members initialise in declaration order, so app is built before timer reads app.clock; the
  // default routes answer the health probe with ok and accept security events, so each test only
  // adds the routes it checks.
  explicit Loops(AppOptions options = {}) : app(std::move(options)), timer(app.clock) {
    app.service.on("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
    app.service.on("POST", "/tracker/security-events", Reply::json(200, "{}"));
  }
  // Assigning an empty jthread asks the running loop to stop and joins it here, before any member
  // that thread reads is destroyed.
  ~Loops() override { loop = std::jthread(); }

  // A complete sign-in (the flusher needs the tenant too).
  void sign_in(const std::string& user, bool expired_access = false) {
    // With expired_access the access expiry is put one hour in the past, which the sign-in-loss
    // tests use to force a refresh before the next authenticated call.
    TokenPair pair = test::tokens_for(user, app.clock->wall_now());
    pair.tenant_id = "tenant-1";
    if (expired_access) pair.access_expires_at = app.clock->wall_now() - 1h;
    ASSERT_TRUE(app.state().api.set_tokens(pair).ok());
    // The API tokens and the tracking user are separate state, so a sign-in sets both; the loops
    // read the user from the tracking state.
    app.state().tracking.lock()->user_id = user;
  }
  // Tick events are left out so that comparisons of event lists do not depend on how many ticks
  // happened to fire.
  std::vector<std::string> events() {
    std::vector<std::string> names;
    for (const auto& e : app.ui->events()) {
      if (e.name != events::kTick) names.push_back(e.name);
    }
    return names;
  }
  // Queues doc as a 200 answer on the config route of the fake service.
  void policy_reply(json::Value doc) {
    app.service.queue("GET", "/desktop/config", Reply::json_value(200, doc));
  }
  std::vector<json::Value> security_items() {
    // Waits for the worker pool to go idle first, so security events posted from workers are
    // already recorded; the items of every recorded POST are then flattened into one list.
    app.state().workers.wait_idle();
    std::vector<json::Value> items;
    for (const auto& r : app.service.requests("POST", "/tracker/security-events")) {
      const json::Value body = r.json();
      for (const auto& item : body["items"]) items.push_back(item);
    }
    return items;
  }

  AppFixture app;
  ScriptedTimer timer;
  LogCapture logs;
  std::jthread loop;
};

// ---- flush ----------------------------------------------------------------------

TEST_F(Loops, FlushRunsTenSecondsAfterStartThenEveryNinetyOrTwoAfterAWakeUp) {
  sign_in("user-1");
  // Start-up's restore leaves a wake-up pending before the loop starts.
  app.state().flush_wake.notify();
  loop = std::jthread([&](std::stop_token st) { runtime::flush_loop(app.state(), timer, st); });
  const auto probes = [&] { return app.service.count("GET", "/health"); };

  // next() returns the wait the loop is blocked in; no health probe has run before the first 10 s
  // wait ends.
  auto w = timer.next();
  EXPECT_EQ(w.period, 10s);
  EXPECT_FALSE(w.wakeable) << "the first wait leaves the wake-up for the next";
  EXPECT_EQ(probes(), 0u);
  timer.finish();

  w = timer.next();
  EXPECT_EQ(probes(), 1u);
  EXPECT_EQ(w.period, 90s);
  // After a woken wait the loop waits a further 2 s before its pass: the probe count is still 1
  // until that 2 s wait finishes, then becomes 2.
  EXPECT_TRUE(timer.finish().woken);
  EXPECT_EQ(timer.next().period, 2s);
  EXPECT_EQ(probes(), 1u);
  timer.finish();

  EXPECT_EQ(timer.next().period, 90s);
  EXPECT_EQ(probes(), 2u);
  EXPECT_FALSE(timer.finish().woken);
  // A 90 s wait that ran out goes straight to a pass (probes 2 to 3) and then to another 90 s
  // wait.
  EXPECT_EQ(timer.next().period, 90s) << "no extra 2 s after a wait that ran out";
  EXPECT_EQ(probes(), 3u);

  // A wake-up while the loop waits ends the wait.
  app.state().flush_wake.notify();
  EXPECT_TRUE(timer.finish().woken);
  EXPECT_EQ(timer.next().period, 2s);
}

TEST_F(Loops, TheOfflineFlagAndOutboxEventsFollowEachPass) {
  sign_in("user-1");
  // Each row sets the health answer, whether an activity item is queued before the pass, the
  // offline flag expected afterwards and the number of outbox-changed events.
  struct Case {
    const char* name;
    int health;
    bool with_item;
    bool offline;
    size_t events;
  };
  // Rows run in order on shared state: the first 503 flips offline and raises one event, the next
  // 503 changes nothing and raises none even with an item queued, and the return to 200 raises
  // two.
  const Case cases[] = {
      {"reachable, nothing to send", 200, false, false, 0},
      {"the server goes away", 503, false, true, 1},
      {"still away", 503, true, true, 0},
      {"back, the item goes out", 200, false, false, 2},
      {"reachable, nothing more", 200, false, false, 0},
  };
  const std::string session = app.start_session(kTask);
  app.service.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
  app.service.on("POST", "/tracker/activity-logs", Reply::json(200, "{}"));
  // The session goes to the server first.
  EXPECT_EQ(runtime::flush_pass(app.state()).sent, 1u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.ui->clear();
    app.service.on("GET", "/health", Reply::json(c.health, "{}"));
    if (c.with_item) {
      ActivityBucket bucket;
      bucket.bucket_start = app.clock->wall_now();
      // A single 60 s bucket starting at the current wall time.
      bucket.bucket_end = bucket.bucket_start + 60s;
      ASSERT_TRUE(app.store()
                      .enqueue_item(OutboxKind::ActivityLog, "user-1", session,
                                    productivity::to_json(bucket), app.clock->wall_now())
                      .ok());
    }
    const FlushReport report = runtime::flush_pass(app.state());
    EXPECT_EQ(report.offline, c.offline);
    EXPECT_EQ(app.state().tracking.lock()->offline, c.offline);
    EXPECT_EQ(app.ui->events(events::kOutboxChanged).size(), c.events);
  }
  // The last flush_done record has dead=0: no item was dead-lettered across the passes.
  const auto done = logs.find("[Outbox] event=flush_done");
  ASSERT_FALSE(done.empty());
  EXPECT_EQ(done.back().field("dead"), "0");
}

// ---- policy ----------------------------------------------------------------------

TEST_F(Loops, PolicyWaitsFollowTheOutcomeAndAWakeUpCutsThem) {
  loop = std::jthread([&](std::stop_token st) { runtime::policy_loop(app.state(), timer, st); });
  auto w = timer.next();
  // With nobody signed in the loop waits 60 s, wakeably, and fetches nothing.
  EXPECT_EQ(w.period, 60s) << "nobody signed in";
  EXPECT_TRUE(w.wakeable);
  EXPECT_EQ(app.service.count("GET", "/desktop/config"), 0u);

  sign_in("user-1");
  policy_reply({{"refresh_after_sec", 300}});
  app.state().policy_wake.notify();
  EXPECT_TRUE(timer.finish().woken);
  // The wait after a successful fetch is the document's refresh_after_sec, 300 s here; after the
  // 503 that follows it falls back to 120 s.
  EXPECT_EQ(timer.next().period, 300s);
  app.service.on("GET", "/desktop/config", Reply::json(503, ""));
  timer.finish();
  EXPECT_EQ(timer.next().period, 120s);
  EXPECT_EQ(app.service.count("GET", "/desktop/config"), 2u);
  // The last fetch is sent with the user's bearer token and the device id as a query parameter.
  const auto req = app.service.requests("GET", "/desktop/config").back();
  EXPECT_EQ(req.header("Authorization"), "Bearer access-user-1");
  EXPECT_EQ(req.query_param("device_id"), "0b8f2f3e-31a4-4d1c-9d0e-5a8c2f1b7e64");
}

TEST_F(Loops, AFetchedPolicyIsCachedAppliedAndAnnouncedOnlyWhenItChanged) {
  sign_in("user-1");
  // Offline is set beforehand to show that a successful fetch clears it, and that kPolicyChanged
  // is the only event raised.
  app.state().tracking.lock()->offline = true;

  const json::Value doc = {{"idle_threshold_sec", 120}, {"screenshot_interval_sec", 300},
                           {"refresh_after_sec", 600}, {"policies", {{"capture_urls", false}}}};
  policy_reply(doc);
  EXPECT_EQ(runtime::policy_pass(app.state()), 600s);
  {
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->offline) << "cleared without an event";
    EXPECT_EQ(rt->policy.idle_threshold_sec, 120u);
    EXPECT_EQ(rt->engine.policy().idle_threshold, 120s);
    EXPECT_FALSE(rt->engine.policy().capture_urls);
  }
  // The cache holds the fetched document in compact JSON form, and the threshold reaches both the
  // stored policy and the engine's policy as 120 s.
  EXPECT_EQ(scalar(app.store(), "SELECT value FROM kv WHERE key = 'desktop_config_cache'"), json::compact(doc));
  EXPECT_EQ(events(), (std::vector<std::string>{std::string(events::kPolicyChanged)}));
  auto applied = logs.find("[Config] event=applied");
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0].field("screenshot_sec"), "300");
  EXPECT_EQ(applied[0].field("idle_sec"), "120");

  // The same policy again: applied and logged, not announced.
  app.ui->clear();
  policy_reply(doc);
  EXPECT_EQ(runtime::policy_pass(app.state()), 600s);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(logs.find("[Config] event=applied").size(), 2u);
}

// A policy fetched for one user is not applied once another user (or
// nobody) is signed in: the new user's own fetch follows, and meanwhile the
// previous user's mode must not start or stop anything for them.
TEST_F(Loops, APolicyFetchedForAPreviousUserIsDropped) {
  sign_in("user-1");
  const json::Value doc = {{"refresh_after_sec", 600},
                           {"idle_threshold_sec", 120},
                           {"policies", {{"tracking_mode", "always_on"}}}};
  // The handler runs while the fetch is in flight and switches the tracking state to user-2 with
  // default policy, standing for a sign-out followed by another user's sign-in.
  app.service.on("GET", "/desktop/config", [&](const test::RecordedRequest&) {
    // A sign-out and another user's sign-in while the answer is on its way.
    auto rt = app.state().tracking.lock();
    rt->user_id = "user-2";
    rt->policy = DesktopPolicy::defaults();
    return Reply::json_value(200, doc);
  });

  runtime::policy_pass(app.state());

  {
    auto rt = app.state().tracking.lock();
    EXPECT_EQ(rt->user_id, "user-2");
    EXPECT_FALSE(rt->policy.tracking_always_on);
    EXPECT_TRUE(rt->policy == DesktopPolicy::defaults());
    EXPECT_FALSE(rt->engine.is_tracking());
  }
  // Had the always_on document been applied, a session would exist; no cache row, no session and
  // no applied log show the answer was dropped.
  EXPECT_EQ(scalar(app.store(), "SELECT count(*) FROM kv WHERE key = 'desktop_config_cache'"), "0");
  EXPECT_EQ(scalar(app.store(), "SELECT count(*) FROM sessions"), "0");
  EXPECT_TRUE(logs.find("[Config] event=applied").empty());
}

// Another user's sign-in has stored its tokens and is still finishing while
// the first user's fetch is in flight. Whatever the answer, nothing is sent
// under the new user's token, and neither user's policy is applied or
// cached under the other.
TEST_F(Loops, APolicyFetchInFlightDuringAnotherUsersSignInIsDropped) {
  struct Case {
    const char* name;
    Reply first_answer;  // to the request made with the first user's token
  };
  const json::Value always_on = {{"refresh_after_sec", 600},
                                 {"idle_threshold_sec", 120},
                                 {"policies", {{"tracking_mode", "always_on"}}}};
  const Case cases[] = {
      {"answered", Reply::json_value(200, always_on)},
      {"refused", Reply::json(401, R"({"detail":"token revoked"})")},
  };
  // Both rows run on the same fixture, so each one signs user-1 in again and clears the recorded
  // requests.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sign_in("user-1");
    app.service.clear_requests();
    // The handler swaps the stored tokens to user-2 during the first request; any request sent
    // with another token would get always_on, so checking every request's header shows nothing was
    // retried under user-2.
    app.service.on("GET", "/desktop/config", [&](const test::RecordedRequest& r) {
      if (r.header("Authorization") != "Bearer access-user-1") {
        return Reply::json_value(200, always_on);
      }
      TokenPair second = test::tokens_for("user-2", app.clock->wall_now());
      second.tenant_id = "tenant-1";
      EXPECT_TRUE(app.state().api.set_tokens(second).ok());
      return c.first_answer;
    });

    // An answer and a 401 both end with the 120 s wait and leave the defaults in place.
    EXPECT_EQ(runtime::policy_pass(app.state()), 120s);

    for (const auto& r : app.service.requests("GET", "/desktop/config")) {
      EXPECT_EQ(r.header("Authorization"), "Bearer access-user-1");
    }
    {
      auto rt = app.state().tracking.lock();
      EXPECT_TRUE(rt->policy == DesktopPolicy::defaults());
      EXPECT_FALSE(rt->engine.is_tracking());
    }
    EXPECT_EQ(scalar(app.store(), "SELECT count(*) FROM kv WHERE key = 'desktop_config_cache'"),
              "0");
    EXPECT_EQ(scalar(app.store(), "SELECT count(*) FROM sessions"), "0");
    EXPECT_TRUE(logs.find("[Config] event=applied").empty());
  }
}

TEST_F(Loops, AFailedFetchKeepsThePolicyAndTellsThePage) {
  sign_in("user-1");
  // A non-default threshold, to show that failed fetches leave the policy as it was.
  app.state().tracking.lock()->policy.idle_threshold_sec = 240;
  struct Case {
    const char* name;
    Reply reply;
    bool offline;
    uint16_t status;
  };
  // Row order matters: a 503 leaves offline false, a dropped answer sets it and reports status 0,
  // and the 403 row expects true only because the row before it set it.
  const Case cases[] = {
      {"server error", Reply::json(503, ""), false, 503},
      {"no answer", Reply::drop(), true, 0},
      {"refused", Reply::json(403, R"({"detail":"no"})"), true, 403},  // offline stays as it was
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.ui->clear();
    app.service.on("GET", "/desktop/config", c.reply);
    EXPECT_EQ(runtime::policy_pass(app.state()), 120s);
    EXPECT_EQ(app.state().tracking.lock()->offline, c.offline);
    EXPECT_EQ(app.state().tracking.lock()->policy.idle_threshold_sec, 240u);
    // Every failure raises one outbox-changed event and logs fetch_failed with the HTTP status.
    EXPECT_EQ(events(), (std::vector<std::string>{std::string(events::kOutboxChanged)}));
    const auto warned = logs.find("[Config] event=fetch_failed");
    ASSERT_FALSE(warned.empty());
    EXPECT_EQ(warned.back().field("status"), std::to_string(c.status));
  }
}

TEST_F(Loops, AWrongClockIsReportedOncePerDrift) {
  sign_in("user-1");
  struct Case {
    const char* name;
    // behind > 0 means the server clock is earlier than ours; a negative value means it is ahead.
    std::optional<int64_t> behind;  // seconds the server is behind us; none: no server_time
    std::optional<int64_t> reported;
  };
  // Rows run in order against one fixture: a repeated 200 s gives no report, 330 s gives one, 100
  // s gives none, and 200 s after that is reported again.
  const Case cases[] = {
      {"200 s", 200, 200},  {"the same 200 s", 200, std::nullopt}, {"330 s", 330, 330},
      {"100 s", 100, std::nullopt}, {"200 s again", 200, 200},     {"no server time", std::nullopt, std::nullopt},
      {"server 150 s ahead", -150, -150},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.service.clear_requests();
    const Duration offset_before = app.state().tracking.lock()->clock_offset;
    json::Value doc = {{"refresh_after_sec", 900}};
    std::optional<UtcTime> server;
    if (c.behind) {
      // The server time is now minus behind, so 200 s behind becomes an offset of -200 s and 150 s
      // ahead becomes +150 s with a reported drift_sec of -150.
      server = app.clock->wall_now() - std::chrono::seconds(*c.behind);
      doc["server_time"] = time::rfc3339_z(*server);
    }
    policy_reply(doc);
    runtime::policy_pass(app.state());
    const auto items = security_items();
    if (!c.reported) {
      EXPECT_TRUE(items.empty());
    } else {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0]["kind"], "clock_drift");
      EXPECT_EQ(items[0]["detail"]["drift_sec"], *c.reported);
      // The report's occurred_at is the server's time, not ours.
      EXPECT_EQ(items[0]["occurred_at"], time::rfc3339_z(*server));
    }
    const Duration offset = app.state().tracking.lock()->clock_offset;
    if (c.behind) {
      EXPECT_EQ(offset, -std::chrono::seconds(*c.behind));
    } else {
      // Without server_time the offset keeps its earlier value.
      EXPECT_EQ(offset, offset_before);
    }
  }
}

// ---- sign-in loss ------------------------------------------------------------------

TEST_F(Loops, ARefusedRefreshStopsTrackingForThatUserAndTellsThePage) {
  for (const bool tracking : {true, false}) {
    SCOPED_TRACE(tracking ? "with a session" : "without a session");
    app.ui->clear();
    sign_in("user-1", /*expired_access=*/true);
    std::string session;
    if (tracking) session = app.start_session(kTask);
    // The receiver is taken before the auth loop starts, so a loss raised by the pass below cannot
    // be missed.
    auto lost = app.state().api.subscribe();
    loop = std::jthread([&](std::stop_token st) { runtime::auth_loop(app.state(), lost, st); });
    app.service.on("POST", "/auth/refresh", Reply::json(401, R"({"detail":"expired"})"));

    // The policy fetch needs a fresh token and is refused one.
    EXPECT_EQ(runtime::policy_pass(app.state()), 120s);
    ASSERT_TRUE(eventually([&] { return !app.ui->events(events::kAuthLost).empty(); }));
    // Stops and joins the auth loop before the assertions, and also before the next row starts a
    // new one.
    loop = std::jthread();

    EXPECT_FALSE(app.state().api.stored_tokens().value().has_value());
    {
      auto rt = app.state().tracking.lock();
      EXPECT_FALSE(rt->user_id);
      EXPECT_FALSE(rt->engine.is_tracking());
    }
    EXPECT_EQ(app.ui->main_shown.load(), 1);
    EXPECT_EQ(app.ui->events(events::kStopped).size(), tracking ? 1u : 0u);
    if (tracking) {
      // The session is ended but keeps its original user_id.
      EXPECT_NE(scalar(app.store(), "SELECT ended_at FROM sessions WHERE local_id = '" + session + "'"), "");
      EXPECT_EQ(scalar(app.store(), "SELECT user_id FROM sessions WHERE local_id = '" + session + "'"),
                "user-1");
    }
    // The log capture is not cleared between rows, so the counts are cumulative: 1 after the first
    // row and 2 after the second.
    EXPECT_EQ(logs.find("[Auth] event=lost").size(), tracking ? 1u : 2u);
  }
}

// ---- maintenance -------------------------------------------------------------------

TEST_F(Loops, MaintenancePurgesAndLooksForUpdatesAtMostEverySixHours) {
  const std::string session = store::test::add_session(app.store());
  // A dead-lettered outbox item tied to a stored session, for the purge to remove.
  exec(app.store(),
       "INSERT INTO outbox_items(id, type, request_id, local_session_id, user_id, payload, status, "
       "created_seq, created_at) VALUES('dead-1', 'comment', 'req-1', '" +
           session + "', 'user-1', '{}', 'dead', 1, '2024-01-01T00:00:00+00:00')");
  std::atomic<int> checks{0};
  std::optional<UpdateOffer> offer;
  // The check returns offer by reference, so setting offer later changes what the next check
  // reports.
  const runtime::UpdateCheckFn check = [&](AppState&) -> Result<std::optional<UpdateOffer>, std::string> {
    ++checks;
    return offer;
  };
  loop = std::jthread([&](std::stop_token st) { runtime::maintenance_loop(app.state(), timer, check, st); });

  // The first pass runs before any wait; the loop then waits 300 s between passes.
  EXPECT_EQ(timer.next().period, 300s) << "the first pass runs at once";
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items"), "0");
  const auto purged = logs.find("[Outbox] event=dead_letters_purged");
  ASSERT_EQ(purged.size(), 1u);
  EXPECT_EQ(purged[0].field("removed"), "1");
  EXPECT_EQ(checks.load(), 1);
  EXPECT_TRUE(app.ui->events(events::kUpdateAvailable).empty());

  // Not again before six hours; a session holds the check off.
  for (int i = 0; i < 71; ++i) timer.step();  // 71 x 300 s = 5 h 55 min
  // next() lets the loop reach its following wait, so the pass for the last step has finished.
  timer.next();
  EXPECT_EQ(checks.load(), 1);
  app.start_session(kTask);
  offer = UpdateOffer{"0.2.0", *shell::SemVer::parse("0.2.0"), std::nullopt, std::nullopt, "u", "s"};
  // Four more steps make 75 × 300 s = 6 h 15 min, yet the check count stays 1 while a session
  // runs.
  for (int i = 0; i < 4; ++i) timer.step();
  timer.next();
  EXPECT_EQ(checks.load(), 1);

  {
    auto rt = app.state().tracking.lock();
    (void)rt->engine.stop(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now());
  }
  // With the engine stopped, the next pass runs the check a second time and announces the offer as
  // version 0.2.0 with null notes.
  timer.step();
  timer.next();
  EXPECT_EQ(checks.load(), 2);
  const auto found = app.ui->events(events::kUpdateAvailable);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].payload, R"({"version":"0.2.0","notes":null})");
}

TEST_F(Loops, AFailedPurgeIsLoggedAndRetriedSixHoursLater) {
  const runtime::UpdateCheckFn none = [](AppState&) -> Result<std::optional<UpdateOffer>, std::string> {
    return err(std::string("not configured"));
  };
  // Dropping the table makes the purge fail.
  exec(app.store(), "DROP INDEX idx_outbox_session; DROP TABLE outbox_items");
  // m keeps the time of the last attempt across passes, and a failed attempt counts as one.
  runtime::MaintenanceState m;
  runtime::maintenance_pass(app.state(), m, none);
  EXPECT_EQ(logs.find("[Outbox] event=purge_failed").size(), 1u);
  app.clock->advance(5h);
  runtime::maintenance_pass(app.state(), m, none);
  // Five hours after the failure nothing is retried; the retry comes at six hours.
  EXPECT_EQ(logs.find("[Outbox] event=purge_failed").size(), 1u);
  app.clock->advance(1h);
  runtime::maintenance_pass(app.state(), m, none);
  EXPECT_EQ(logs.find("[Outbox] event=purge_failed").size(), 2u);
}

// ---- every thread ------------------------------------------------------------------

// The receiver exists before the loops: a refresh refused by the very first
// policy fetch is not missed.
TEST_F(Loops, TheFirstPolicyFetchLosingTheSignInIsHandled) {
  sign_in("user-1", /*expired_access=*/true);
  app.start_session(kTask);
  app.service.on("POST", "/auth/refresh", Reply::json(401, ""));
  // The timer factory fills the map under this mutex, since it may be called as each loop starts.
  std::mutex timers_mutex;
  std::map<std::string, ScriptedTimer*> timers;
  runtime::BackgroundOptions options;
  // Without tick, no tick loop is started.
  options.tick = false;
  options.update_check = [](AppState&) -> Result<std::optional<UpdateOffer>, std::string> {
    return std::optional<UpdateOffer>();
  };
  options.timer = [&](std::string_view name) -> std::unique_ptr<LoopTimer> {
    auto t = std::make_unique<ScriptedTimer>(app.clock);
    std::lock_guard lock(timers_mutex);
    timers[std::string(name)] = t.get();
    return t;
  };
  {
    runtime::Background background(app.state(), app.state().api.subscribe(), options);
    // The policy loop's first wait is the 120 s fallback, so its first fetch already failed on the
    // refused refresh.
    EXPECT_EQ(timers.at("policy")->next().period, 120s);
    ASSERT_TRUE(eventually([&] { return !app.ui->events(events::kAuthLost).empty(); }));
    // Each of the other loops is blocked in its first wait: flush 10 s, scan 60 s, heartbeat 30 s
    // and maintenance 300 s.
    EXPECT_EQ(timers.at("flush")->next().period, 10s);
    EXPECT_EQ(timers.at("scan")->next().period, 60s);
    EXPECT_EQ(timers.at("heartbeat")->next().period, 30s);
    EXPECT_EQ(timers.at("maintenance")->next().period, 300s);
  }  // every thread stops here
  // Read after Background is gone: the signed-in user is cleared and tracking has stopped.
  auto rt = app.state().tracking.lock();
  EXPECT_FALSE(rt->user_id);
  EXPECT_FALSE(rt->engine.is_tracking());
}

}  // namespace
}  // namespace tlw
