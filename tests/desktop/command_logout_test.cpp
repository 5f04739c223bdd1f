// Signing out through the router: the pause, the last upload while the
// tokens still exist, the request to the service and the removal of the
// stored sign-in, against the fake service and the real token file.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop/events.hpp"
#include "tests/desktop/sign_in_helpers.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/immutable_dir.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/store_fixture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using test::CallResult;
using test::CommandFixture;
using test::Reply;
using test::runtime_user;
using test::setting;

constexpr std::string_view kNull = R"({"ok":null})";

class Logout : public ::testing::Test {
 protected:
  Logout() {
    app.service.on("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
    app.service.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
    app.service.on("POST", "/tracker/sessions/*", Reply::empty(204));
    app.service.on("POST", "/auth/logout", Reply::empty(204));
  }

  bool tokens_stored() { return app.state().api.stored_tokens().value().has_value(); }
  std::vector<test::RecordedRequest> logout_requests() {
    return app.service.requests("POST", "/auth/logout");
  }

  test::LogCapture logs;
  CommandFixture app;
};

TEST_F(Logout, EndsTheSessionUploadsThenSignsOut) {
  app.sign_in("u-1");
  ASSERT_TRUE(app.store().put("auth.email", "ada@example.com").ok());
  app.start_session();
  app.run_session_for(30s);
  {
    auto rt = app.state().tracking.lock();
    rt->policy.tracking_always_on = true;  // the policy in force stays
    rt->foreground = ForegroundWindow{"Editor", std::nullopt, std::nullopt};
  }
  app.ui->clear();

  EXPECT_EQ(app.invoke("logout").envelope, kNull);

  {
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->engine.is_tracking());
    EXPECT_TRUE(rt->engine.paused_by_user());
    EXPECT_FALSE(rt->user_id.has_value());
    EXPECT_FALSE(rt->foreground.has_value());
    EXPECT_FALSE(rt->last_score.has_value());
    EXPECT_TRUE(rt->policy.tracking_always_on);
  }
  const auto stopped = app.ui->events(events::kStopped);
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(stopped[0].payload, R"("close")");
  EXPECT_EQ(app.ui->popup_closed, 1);

  // The session went out under the user's token before the sign-out.
  const auto all = app.service.requests();
  size_t created = all.size();
  size_t signed_out = all.size();
  for (size_t i = 0; i < all.size(); ++i) {
    if (all[i].path == "/tracker/sessions" && created == all.size()) created = i;
    if (all[i].path == "/auth/logout") signed_out = i;
  }
  ASSERT_LT(created, all.size());
  EXPECT_EQ(all[created].header("Authorization"), "Bearer access-u-1");
  ASSERT_LT(signed_out, all.size());
  EXPECT_LT(created, signed_out);
  const auto& out = all[signed_out];
  EXPECT_EQ(out.body, R"({"refresh_token":"refresh-u-1"})");
  EXPECT_FALSE(out.has_header("Authorization"));
  EXPECT_FALSE(out.has_header("X-Client-Request-Id"));

  EXPECT_FALSE(tokens_stored());
  EXPECT_FALSE(app.secrets->stored_pair_remains().value());
  EXPECT_EQ(setting(app, "auth.email"), "ada@example.com");

  const auto logged = logs.find("[Auth] event=logout");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].level, log::Level::Info);
  EXPECT_TRUE(logged[0].fields.empty());
  EXPECT_EQ(logs.all_text().find("access-u-1"), std::string::npos);
  EXPECT_EQ(logs.all_text().find("refresh-u-1"), std::string::npos);
}

TEST_F(Logout, WhatIsSentForTheStoredPair) {
  struct Case {
    const char* name;
    std::optional<std::string> refresh;  // none: no pair stored
    std::optional<std::string> body;     // none: no request
  };
  const std::vector<Case> cases = {
      {"no pair", std::nullopt, std::nullopt},
      {"empty refresh token", "", std::nullopt},
      {"blank refresh token", " \t\u00a0", std::nullopt},
      {"sent as stored", " r-1 ", R"({"refresh_token":" r-1 "})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.service.clear_requests();
    if (c.refresh) {
      TokenPair pair = test::tokens_for("u-1", app.clock->wall_now());
      pair.refresh_token = *c.refresh;
      ASSERT_TRUE(app.state().api.set_tokens(pair).ok());
      auto rt = app.state().tracking.lock();
      rt->user_id = "u-1";
    }
    EXPECT_EQ(app.invoke("logout").envelope, kNull);
    const auto sent = logout_requests();
    if (c.body) {
      ASSERT_EQ(sent.size(), 1U);
      EXPECT_EQ(sent[0].body, *c.body);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    EXPECT_FALSE(tokens_stored());
    EXPECT_FALSE(app.secrets->stored_pair_remains().value());
    EXPECT_FALSE(runtime_user(app).has_value());
  }
  EXPECT_EQ(logs.find("[Auth] event=logout").size(), cases.size());
}

TEST_F(Logout, WithoutTheServiceAndTwiceInARow) {
  app.sign_in("u-1");
  app.start_session();
  app.run_session_for(30s);
  app.service.on("GET", "/health", Reply::drop());
  app.service.on("POST", "/auth/logout", Reply::drop());
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(app.invoke("logout").envelope, kNull);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
  EXPECT_EQ(logout_requests().size(), 1U);
  EXPECT_FALSE(tokens_stored());
  // What could not be sent stays queued for the user's next sign-in.
  EXPECT_GT(app.store().queue_counts("u-1").value().pending, 0);
  EXPECT_EQ(store::test::rows(app.store(), "SELECT count(*) FROM sessions")[0][0], "1");

  app.service.clear_requests();
  EXPECT_EQ(app.invoke("logout").envelope, kNull);
  EXPECT_TRUE(logout_requests().empty());
  EXPECT_EQ(logs.find("[Auth] event=logout").size(), 2U);
  {
    auto rt = app.state().tracking.lock();
    EXPECT_TRUE(rt->engine.paused_by_user());  // also without a session
  }
}

// The stop's record waits in memory (a full disk) and the service cannot be
// reached to take it from there: it goes out under this sign-in, so the
// user stays signed in until it is written or sent.
TEST_F(Logout, AStopThatCannotBeRecordedYetKeepsTheUserSignedIn) {
  app.sign_in("u-1");
  app.start_session();
  app.run_session_for(30s);
  app.store().fail_next_writes(1'000'000, SQLITE_FULL);
  app.service.on("GET", "/health", Reply::json(503, "{}"));
  app.ui->clear();

  const auto r = app.invoke("logout");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error,
            "Tallyweave cannot sign you out yet: your tracked time is not saved, because the disk "
            "is full. "
            "Free some space on the disk, then sign out again.");
  EXPECT_TRUE(tokens_stored());
  EXPECT_EQ(runtime_user(app), "u-1");
  EXPECT_EQ(app.ui->popup_closed, 0);
  EXPECT_TRUE(logout_requests().empty());
  EXPECT_TRUE(logs.find("[Auth] event=logout").empty());
  EXPECT_FALSE(app.state().tracking.lock()->engine.is_tracking());

  app.store().fail_next_writes(0, SQLITE_FULL);
  app.service.on("GET", "/health", Reply::json(200, R"({"status":"ok"})"));
  EXPECT_EQ(app.invoke("logout").envelope, kNull);
  EXPECT_EQ(store::test::scalar(app.store(), "SELECT ended_at IS NOT NULL FROM sessions"), "1");
}

// A pair that stays on disk would sign the user in again at the next start:
// signing out must not be reported as done.
TEST_F(Logout, AStoredSignInThatCannotBeRemovedIsAnError) {
  app.sign_in("u-1");
  test::ImmutableDir frozen(app.dir.path());
  if (!frozen.ok()) GTEST_SKIP() << frozen.why();

  const auto r = app.invoke("logout");
  EXPECT_EQ(r.error,
            "Signing out did not complete: the stored sign-in could not be removed from this "
            "computer.");
  EXPECT_TRUE(app.secrets->stored_pair_remains().value());
  EXPECT_TRUE(logs.find("[Auth] event=logout").empty());
  const auto warned = logs.find("[Auth] event=logout_incomplete");
  ASSERT_EQ(warned.size(), 1U);
  EXPECT_EQ(warned[0].level, log::Level::Warn);
  EXPECT_EQ(logs.all_text().find("refresh-u-1"), std::string::npos);

  frozen.release();
  EXPECT_EQ(app.invoke("logout").envelope, kNull);
  EXPECT_FALSE(app.secrets->stored_pair_remains().value());
}

// The tracking lock is free while the last upload and the sign-out request
// run: a session started then (the tracker view's button) must end under
// its user, not run on with nobody signed in, its time recorded nowhere.
TEST_F(Logout, ASessionStartedWhileSigningOutEndsUnderItsUser) {
  app.sign_in("u-1");
  CallResult started;
  app.service.on("POST", "/auth/logout", [&](const test::RecordedRequest&) {
    started = app.invoke("start_task", {{"taskId", "t-late"}, {"comment", nullptr}});
    return Reply::empty(204);
  });

  EXPECT_EQ(app.invoke("logout").envelope, kNull);

  ASSERT_TRUE(started.ok) << started.error;
  {
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->user_id.has_value());
    EXPECT_FALSE(rt->engine.is_tracking());
    EXPECT_TRUE(rt->engine.paused_by_user());
  }
  const auto rows =
      store::test::rows(app.store(), "SELECT user_id, task_id, ended_at IS NOT NULL FROM sessions");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0][0], "u-1");
  EXPECT_EQ(rows[0][1], "t-late");
  EXPECT_EQ(rows[0][2], "1");
  const auto stopped = app.ui->events(events::kStopped);
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(stopped[0].payload, R"("close")");
}

TEST_F(Logout, TheUsersStartAtLoginChoiceOutlivesSigningOutAndIn) {
  app.service.on("POST", "/auth/login", Reply::json_value(200, test::token_doc("u-1")));
  const json::Value login = {{"request", {{"email", "a@b.c"}, {"password", "pw"}}}};
  ASSERT_TRUE(app.invoke("login", login).ok);
  EXPECT_TRUE(app.handle->autostart);  // the first-time default
  ASSERT_TRUE(app.invoke("set_autostart", {{"enabled", false}}).ok);
  ASSERT_EQ(app.invoke("logout").envelope, kNull);
  ASSERT_TRUE(app.invoke("login", login).ok);
  EXPECT_FALSE(app.handle->autostart);
  EXPECT_EQ(setting(app, "settings.autostart_choice_made"), "true");
}

}  // namespace
}  // namespace tlw
