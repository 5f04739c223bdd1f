// The live-status heartbeat: when it is sent, what it says, and the one
// reply that asks for a screenshot.

#include "desktop/heartbeat_loop.hpp"
#include "desktop/outputs.hpp"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <thread>

#include "tests/support/store_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_timer.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::scalar;
using test::AppFixture;
using test::LogCapture;
using test::Reply;

using test::kTask;

class Heartbeat : public ::testing::Test {
 protected:
  Heartbeat() { app.sign_in("user-1"); }

  size_t beats() { return app.service.count("POST", "/tracker/heartbeat"); }
  std::string screenshots() {
    app.state().blocking.wait_idle();
    return scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'screenshot'");
  }

  AppFixture app;
  LogCapture logs;
};

TEST_F(Heartbeat, NothingIsSentWithoutASessionOrWithLiveStatusOff) {
  app.service.on("POST", "/tracker/heartbeat", Reply::json(200, "{}"));
  runtime::heartbeat_cycle(app.state());
  EXPECT_EQ(beats(), 0u);

  app.start_session(kTask);
  app.state().tracking.lock()->policy.live_status_enabled = false;
  runtime::heartbeat_cycle(app.state());
  EXPECT_EQ(beats(), 0u);

  app.state().tracking.lock()->policy.live_status_enabled = true;
  runtime::heartbeat_cycle(app.state());
  EXPECT_EQ(beats(), 1u);
}

TEST_F(Heartbeat, CarriesItsSixKeysNullWhereNothingIsKnown) {
  app.service.on("POST", "/tracker/heartbeat", Reply::json(200, "{}"));
  app.start_session(kTask);
  runtime::heartbeat_cycle(app.state());
  {
    auto rt = app.state().tracking.lock();
    rt->foreground = ForegroundWindow{"firefox", "Quarterly report", "https://www.example.org/q?x=1"};
    rt->task_title = "Write the report";
    rt->last_score = 73;
  }
  runtime::heartbeat_cycle(app.state());
  const auto reqs = app.service.requests("POST", "/tracker/heartbeat");
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].body,
            R"({"activity_score":null,"app_name":null,"state":"active","task_title":null,"url":null,)"
            R"("window_title":null})");
  EXPECT_EQ(reqs[1].json()["app_name"], "firefox");
  EXPECT_EQ(reqs[1].json()["url"], "example.org");
  EXPECT_EQ(reqs[1].json()["task_title"], "Write the report");
  EXPECT_EQ(reqs[1].json()["activity_score"], 73);
  EXPECT_FALSE(reqs[1].has_header("X-Client-Request-Id"));
}

// Signing in stores the new user's pair before the runtime hears of the
// user: a beat made meanwhile (the previous user's task, window and score)
// must not go out under the new user's token.
TEST_F(Heartbeat, ABeatIsNeverSentUnderAnotherUsersSignIn) {
  app.service.on("POST", "/tracker/heartbeat", Reply::json(200, R"({"capture_now":true})"));
  app.start_session(kTask);
  app.state().tracking.lock()->task_title = "Payroll audit";
  ASSERT_TRUE(app.state().api.set_tokens(test::tokens_for("user-2", app.clock->wall_now())).ok());
  runtime::heartbeat_cycle(app.state());
  EXPECT_EQ(beats(), 0u);
  EXPECT_EQ(screenshots(), "0");
}

// The idle time comes from the display server (or the session bus): a slow
// answer must not hold the tick and the commands.
TEST_F(Heartbeat, ReadsTheIdleTimeWithoutTheRuntimeLock) {
  app.service.on("POST", "/tracker/heartbeat", Reply::json(200, "{}"));
  app.start_session(kTask);
  std::optional<bool> lock_free;
  std::future<void> probe;
  app.platform->on_read = [&](std::string_view what) {
    if (what != "idle" || lock_free) return;
    probe = std::async(std::launch::async, [&] { (void)app.state().tracking.lock(); });
    // Held by the cycle, the lock would be free only after this returns.
    lock_free = probe.wait_for(60s) == std::future_status::ready;
  };
  runtime::heartbeat_cycle(app.state());
  if (probe.valid()) probe.get();
  app.platform->on_read = nullptr;
  ASSERT_TRUE(lock_free.has_value()) << "the idle time was not read";
  EXPECT_TRUE(*lock_free);
  EXPECT_EQ(beats(), 1u);
}

TEST_F(Heartbeat, OnlyTheBooleanTrueAsksForAScreenshot) {
  struct Case {
    const char* name;
    Reply reply;
    int captures;
  };
  const Case cases[] = {
      {"true", Reply::json(200, R"({"capture_now":true})"), 1},
      {"false", Reply::json(200, R"({"capture_now":false})"), 0},
      {"the text true", Reply::json(200, R"({"capture_now":"true"})"), 0},
      {"the number 1", Reply::json(200, R"({"capture_now":1})"), 0},
      {"no key", Reply::json(200, R"({"ok":true})"), 0},
      {"no body", Reply::empty(204), 0},
      {"not JSON", Reply::text(200, "capture_now"), 0},
      {"an error", Reply::json(500, R"({"capture_now":true})"), 0},
  };
  app.start_session(kTask);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const int before = app.platform->captures.load();
    const std::string items = screenshots();
    app.service.on("POST", "/tracker/heartbeat", c.reply);
    runtime::heartbeat_cycle(app.state());
    app.state().blocking.wait_idle();
    EXPECT_EQ(app.platform->captures.load() - before, c.captures);
    // Taken at once and queued at once, not held for the interval.
    EXPECT_EQ(std::stoi(screenshots()) - std::stoi(items), c.captures);
  }
  EXPECT_EQ(logs.find("[Live] event=capture_requested").size(), 1u);
  EXPECT_EQ(logs.find("[Live] event=heartbeat_failed").size(), 1u);
}

TEST_F(Heartbeat, ACaptureRequestForASessionThatChangedIsSkipped) {
  struct Case {
    const char* name;
    std::function<void()> meanwhile;
  };
  const Case cases[] = {
      {"session stopped",
       [&] {
         auto rt = app.state().tracking.lock();
         apply_outputs(app.state(), *rt,
                       rt->engine.stop(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now()),
                       "done");
       }},
      {"screenshots off",
       [&] {
         auto rt = app.state().tracking.lock();
         EnginePolicy p = rt->engine.policy();
         p.capture_screenshots = false;
         rt->engine.set_policy(p, app.clock->wall_now());
       }},
      {"another user", [&] { app.state().tracking.lock()->user_id = "user-2"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.state().tracking.lock()->user_id = "user-1";
    {
      auto rt = app.state().tracking.lock();
      EnginePolicy p = rt->engine.policy();
      p.capture_screenshots = true;
      rt->engine.set_policy(p, app.clock->wall_now());
    }
    if (!app.state().tracking.lock()->engine.is_tracking()) app.start_session(kTask);
    app.service.on("POST", "/tracker/heartbeat", [&](const test::RecordedRequest&) {
      c.meanwhile();
      return Reply::json(200, R"({"capture_now":true})");
    });
    runtime::heartbeat_cycle(app.state());
  }
  EXPECT_EQ(logs.find("[Live] event=capture_skipped_stale_session").size(), 3u);
  EXPECT_TRUE(logs.find("[Live] event=capture_requested").empty());
}

TEST_F(Heartbeat, TheLoopBeatsThirtySecondsAfterEachCycleEnded) {
  test::ScriptedTimer timer(app.clock);
  app.service.on("POST", "/tracker/heartbeat", Reply::json(200, "{}"));
  app.start_session(kTask);
  std::jthread loop([&](std::stop_token st) { runtime::heartbeat_loop(app.state(), timer, st); });
  EXPECT_EQ(timer.next().period, 30s);
  EXPECT_EQ(beats(), 0u);
  timer.finish();
  EXPECT_EQ(timer.next().period, 30s);
  EXPECT_EQ(beats(), 1u);
}

}  // namespace
}  // namespace tlw
