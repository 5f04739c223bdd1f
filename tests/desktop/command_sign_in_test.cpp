// Password sign-in, the workspace choice and the completion of a sign-in,
// through the router against the fake service, on the real store and token
// file.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/commands/sign_in.hpp"
#include "desktop/events.hpp"
#include "shell/ipc.hpp"
#include "tests/desktop/sign_in_helpers.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using test::CommandFixture;
using test::Reply;
using test::runtime_user;
using test::setting;
using test::token_doc;

// gtest's ASSERT macros can only return from a void function, so a failed write ends this helper
// but lets the test go on.
void put_setting(CommandFixture& app, std::string_view key, std::string_view value) {
  ASSERT_TRUE(app.store().put(key, value).ok());
}

// The login command reads its input under the "request" key. The two-string overload builds the
// object form with only an email and a password.
json::Value login_args(json::Value request) { return {{"request", std::move(request)}}; }
json::Value login_args(std::string_view email, std::string_view password) {
  return login_args({{"email", email}, {"password", password}});
}

// Each test starts with a login reply that issues user "u-1" and a tenant lookup that answers 404.
// A sign-in therefore succeeds unless a test replaces these routes.
class SignIn : public ::testing::Test {
 protected:
  SignIn() {
    app.service.on("POST", "/auth/login", Reply::json_value(200, token_doc("u-1")));
    app.service.on("GET", "/my-tenant", Reply::empty(404));
  }
  // Signed-out state with the settings of an earlier sign-in.
  void earlier_settings() {
    put_setting(app, "auth.email", "old@example.com");
    put_setting(app, "auth.tenant_slug", "old");
    put_setting(app, "auth.tenant_name", "Old Ltd");
  }

  // Members are built in declaration order, so the capture exists before the fixture and outlives
  // it, and it sees everything the fixture logs.
  test::LogCapture logs;
  CommandFixture app;
};

// The email is trimmed, including a non-breaking space, and fully lower-cased, accented capitals
// too. The password is sent untouched even when it is only blanks. The workspace is trimmed and
// lower-cased into tenant_slug, or left out when it is null or blank. After the call, a tenant
// object from the lookup supplies the stored slug and name. Otherwise the name is cleared and the
// slug falls back to the typed workspace, or to nothing. For example, workspace "Acme" is sent as
// "acme" but stored as the server's "acme-corp".
TEST_F(SignIn, SendsTrimmedLowerCasedFieldsAndKeepsTheSettings) {
  struct Case {
    const char* name;
    json::Value request;
    Reply tenant;
    json::Value body;  // what auth/login receives
    std::optional<std::string> email, slug, tenant_name;
  };
  const json::Value acme = {{"id", "t-1"}, {"name", "Acme Corp"}, {"slug", "acme-corp"}};
  const std::vector<Case> cases = {
      {"blanks and capitals, no tenant",
       {{"email", "  Ada@Example.COM\u00a0"}, {"password", "   "}, {"workspace", " BeTa "}},
       Reply::empty(404),
       {{"email", "ada@example.com"}, {"password", "   "}, {"tenant_slug", "beta"}},
       "ada@example.com", "beta", std::nullopt},
      {"tenant as the server names it",
       {{"email", "ada@example.com"}, {"password", " pw "}, {"workspace", "Acme"}},
       Reply::json_value(200, acme),
       {{"email", "ada@example.com"}, {"password", " pw "}, {"tenant_slug", "acme"}},
       "ada@example.com", "acme-corp", "Acme Corp"},
      {"full lower-casing, no workspace, empty tenant answer",
       {{"email", "\u00c9VA@Example.com"}, {"password", "pw"}, {"workspace", nullptr}},
       Reply::empty(200),
       {{"email", "\u00e9va@example.com"}, {"password", "pw"}},
       "\u00e9va@example.com", std::nullopt, std::nullopt},
      {"blank workspace",
       {{"email", "x@y.z"}, {"password", "pw"}, {"workspace", " \t "}, {"extra", 1}},
       Reply::json(200, "null"),
       {{"email", "x@y.z"}, {"password", "pw"}},
       "x@y.z", std::nullopt, std::nullopt},
      {"array form",
       {"Acme", "Ada@Example.com", "pw"},
       Reply::empty(404),
       {{"email", "ada@example.com"}, {"password", "pw"}, {"tenant_slug", "acme"}},
       "ada@example.com", "acme", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Old settings are seeded before every case, so the checks below show that each sign-in
    // overwrites or clears them rather than merely leaving a previous case's values.
    earlier_settings();
    app.service.on("GET", "/my-tenant", c.tenant);
    // Clearing the recorded requests makes the one-request counts below apply to this case alone.
    app.service.clear_requests();

    const auto r = app.invoke("login", login_args(c.request));
    EXPECT_EQ(r.envelope, R"({"ok":{"status":"signed_in"}})") << r.error;
    const auto sent = app.service.requests("POST", "/auth/login");
    ASSERT_EQ(sent.size(), 1U);
    EXPECT_EQ(sent[0].json(), c.body);
    // The login call itself goes out without credentials, while the tenant lookup checked next
    // does carry them.
    EXPECT_FALSE(sent[0].has_header("Authorization"));
    // The lookup carries the access token just issued.
    const auto lookup = app.service.requests("GET", "/my-tenant");
    ASSERT_EQ(lookup.size(), 1U);
    EXPECT_EQ(lookup[0].header("Authorization"), "Bearer SECRET-ACCESS-1");

    EXPECT_EQ(setting(app, "auth.email"), c.email);
    EXPECT_EQ(setting(app, "auth.tenant_slug"), c.slug);
    EXPECT_EQ(setting(app, "auth.tenant_name"), c.tenant_name);
    EXPECT_EQ(runtime_user(app), "u-1");
    EXPECT_TRUE(app.secrets->stored_pair_remains().value());
  }
  // Each of the sign-ins must log login_ok exactly once.
  EXPECT_EQ(logs.find("[Auth] event=login_ok").size(), cases.size());
}

// Only an empty password is refused here, while an email made only of blanks counts as empty,
// including an ideographic space. The other cases fail while reading the shape: request missing or
// not a struct, a field name in the wrong case, fields of the wrong type, and an array of the
// wrong length. None may reach the server, set a user, or echo the secret into an answer or the
// log.
TEST_F(SignIn, RefusesIncompleteInputWithoutAsking) {
  struct Case {
    json::Value args;
    std::string error;
  };
  const std::string secret = "hunter2-SECRET";
  const std::vector<Case> cases = {
      {login_args("a@b.c", ""), "Please enter your email and password."},
      {login_args(" \t\u3000", secret), "Please enter your email and password."},
      {login_args("", secret), "Please enter your email and password."},
      {json::Value::object(), shell::missing_argument("login", "request")},
      {login_args(secret),
       shell::invalid_argument("login", "request", "expected struct LoginRequest, found a string")},
      {login_args({{"email", "a@b.c"}, {"Password", secret}}),
       shell::invalid_argument("login", "request", "missing field `password` of struct LoginRequest")},
      {login_args({{"email", 7}, {"password", secret}}),
       shell::invalid_argument("login", "request",
                               "invalid type for field `email` of struct LoginRequest: expected a "
                               "string, found a non-negative integer")},
      {login_args({{"email", "a@b.c"}, {"password", nullptr}}),
       shell::invalid_argument("login", "request",
                               "invalid type for field `password` of struct LoginRequest: expected "
                               "a string, found null")},
      {login_args({{"email", "a@b.c"}, {"password", secret}, {"workspace", 5}}),
       shell::invalid_argument("login", "request",
                               "invalid type for field `workspace` of struct LoginRequest: expected "
                               "a string or null, found a non-negative integer")},
      {login_args(json::Value::array({"a@b.c", secret})),
       shell::invalid_argument("login", "request",
                               "invalid length 2, expected struct LoginRequest with 3 elements")},
      {login_args({1, "a@b.c", secret}),
       shell::invalid_argument("login", "request",
                               "invalid type for field `workspace` of struct LoginRequest: expected "
                               "a string or null, found a non-negative integer")},
  };
  // Each case needs its exact error text, and the whole envelope is searched too, so the secret
  // cannot leak through any other field.
  for (const auto& c : cases) {
    const auto r = app.invoke("login", c.args);
    EXPECT_FALSE(r.ok) << json::compact(c.args);
    EXPECT_EQ(r.error, c.error) << json::compact(c.args);
    EXPECT_EQ(r.envelope.find(secret), std::string::npos) << r.envelope;
  }
  EXPECT_EQ(app.service.count("POST", "/auth/login"), 0U);
  EXPECT_FALSE(runtime_user(app).has_value());
  EXPECT_EQ(logs.all_text().find(secret), std::string::npos);
}

// Only a 409 whose reason is exactly "workspace_required" and whose workspaces list is a non-empty
// array of complete entries becomes a choose_workspace answer. Entries may be objects or
// three-element arrays, and extras such as logo are dropped. A missing, empty, object-shaped or
// incomplete list, a reason in another case or of another type, and any other status all answer
// with the server's message.
TEST_F(SignIn, ServerRefusalsAndTheWorkspaceChoice) {
  const json::Value two = json::Value::array(
      {{{"tenant_id", "t-a"}, {"tenant_slug", "alpha"}, {"tenant_name", "Alpha"}, {"logo", "x"}},
       {"t-b", "beta", "Beta GmbH"}});
  // Builds the server's error document; its message is what the answer shows whenever no workspace
  // choice can be offered.
  const auto refusal = [](int status, json::Value details) {
    return Reply::json_value(status, {{"code", "some_code"},
                                      {"message", "Refused " + std::to_string(status)},
                                      {"details", std::move(details)}});
  };
  const auto required = [](std::optional<json::Value> workspaces) {
    json::Value d = {{"reason", "workspace_required"}};
    if (workspaces) d["workspaces"] = std::move(*workspaces);
    return d;
  };
  struct Case {
    const char* name;
    Reply reply;
    std::string answer;  // the envelope
  };
  const std::vector<Case> cases = {
      {"wrong password", Reply::json(401, R"({"detail":"Invalid email or password."})"),
       R"({"err":"Invalid email or password."})"},
      {"unprocessable", refusal(422, json::Value::object()), R"({"err":"Refused 422"})"},
      {"choice",
       refusal(409, required(two)),
       R"({"ok":{"status":"choose_workspace","workspaces":[)"
       R"({"tenant_id":"t-a","tenant_slug":"alpha","tenant_name":"Alpha"},)"
       R"({"tenant_id":"t-b","tenant_slug":"beta","tenant_name":"Beta GmbH"}]}})"},
      {"no list", refusal(409, required(std::nullopt)),
       R"({"err":"Refused 409"})"},
      {"empty list", refusal(409, required(json::Value::array())), R"({"err":"Refused 409"})"},
      {"list is an object", refusal(409, required({{"tenant_id", "t"}})), R"({"err":"Refused 409"})"},
      {"one entry without a name",
       refusal(409, required({{{"tenant_id", "t"}, {"tenant_slug", "s"}}})),
       R"({"err":"Refused 409"})"},
      {"one name null",
       refusal(409, required({{{"tenant_id", "t"}, {"tenant_slug", "s"}, {"tenant_name", nullptr}}})),
       R"({"err":"Refused 409"})"},
      {"array of two",
       refusal(409, required(json::Value::array({json::Value::array({"t", "s"})}))),
       R"({"err":"Refused 409"})"},
      {"reason in capitals",
       refusal(409, {{"reason", "Workspace_Required"}, {"workspaces", two}}),
       R"({"err":"Refused 409"})"},
      {"reason not a text", refusal(409, {{"reason", 1}, {"workspaces", two}}),
       R"({"err":"Refused 409"})"},
      {"not a 409", refusal(400, required(two)), R"({"err":"Refused 400"})"},
      {"not a token document", Reply::json(200, R"({"access_token":"SECRET-ACCESS-9"})"), ""},
      {"server gone", Reply::drop(), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.service.on("POST", "/auth/login", c.reply);
    const auto r = app.invoke("login", login_args("a@b.c", "pw"));
    // The last two cases, a token document the reader rejects and a dropped connection, check only
    // that an error is given and that it holds none of the token text.
    if (!c.answer.empty()) {
      EXPECT_EQ(r.envelope, c.answer);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_FALSE(r.error.empty());
      EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
    }
    // Whatever the refusal, no tokens may be stored and no runtime user set.
    EXPECT_FALSE(app.state().api.stored_tokens().value().has_value());
    EXPECT_FALSE(runtime_user(app).has_value());
  }
  // The tenant lookup only follows a successful login, so no refusal may trigger it.
  EXPECT_EQ(app.service.count("GET", "/my-tenant"), 0U);
  EXPECT_TRUE(logs.find("[Auth] event=login_ok").empty());
}

// A sign-in reported as failed leaves nothing behind for the next start to
// sign in with, and changes nothing of a user signed in before.
TEST_F(SignIn, AFailedCompletionLeavesNoHalfSignIn) {
  // A login that issues tokens but no usable user id, or a tenant answer that is not JSON, must
  // end as a failure. The error is either the fixed user-id text or, where the case's error is
  // empty, only checked to be free of the token text.
  struct Case {
    const char* name;
    Reply login;
    Reply tenant;
    std::string error;  // empty: the reader's text
  };
  const std::vector<Case> cases = {
      {"no user id", Reply::json_value(200, token_doc(std::nullopt, "2")), Reply::empty(404),
       "The server did not return a user id."},
      {"empty user id", Reply::json_value(200, token_doc(json::Value(""), "2")), Reply::empty(404),
       "The server did not return a user id."},
      {"null user id", Reply::json_value(200, token_doc(json::Value(nullptr), "2")),
       Reply::empty(404), "The server did not return a user id."},
      {"tenant answer not JSON", Reply::json_value(200, token_doc("u-2", "2")),
       Reply::text(200, "<html>captive portal</html>", "text/html"), ""},
  };
  // Every case runs twice: once signed out, and once with u-0 signed in. Tokens are deleted and
  // the runtime user cleared first, so no case inherits the one before it.
  for (const bool signed_in_before : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (signed_in_before ? ", signed in before" : ""));
      ASSERT_TRUE(app.state().api.delete_tokens().ok());
      {
        auto rt = app.state().tracking.lock();
        rt->user_id.reset();
      }
      if (signed_in_before) app.sign_in("u-0");
      earlier_settings();
      app.service.on("POST", "/auth/login", c.login);
      app.service.on("GET", "/my-tenant", c.tenant);

      const auto r = app.invoke("login", login_args("new@example.com", "pw"));
      EXPECT_FALSE(r.ok);
      if (!c.error.empty()) {
        EXPECT_EQ(r.error, c.error);
      }
      EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
      const auto stored = app.state().api.stored_tokens().value();
      // The stored token pair remains only when u-0 had one, and it must still belong to u-0: the
      // new tokens must not have replaced it.
      EXPECT_EQ(app.secrets->stored_pair_remains().value(), signed_in_before);
      if (signed_in_before) {
        ASSERT_TRUE(stored.has_value());
        EXPECT_EQ(stored->user_id, "u-0");
        EXPECT_EQ(runtime_user(app), "u-0");
      } else {
        EXPECT_FALSE(stored.has_value());
        EXPECT_FALSE(runtime_user(app).has_value());
      }
      // A failed completion leaves the earlier settings as they were.
      EXPECT_EQ(setting(app, "auth.email"), "old@example.com");
      EXPECT_EQ(setting(app, "auth.tenant_name"), "Old Ltd");
    }
  }
  EXPECT_TRUE(logs.find("[Auth] event=login_ok").empty());
  // No sign-in completed, so the login item was never switched on.
  EXPECT_FALSE(app.handle->autostart);
}

// Before each login the running state is dirtied: the engine paused manually, a non-default
// policy, a foreground window and a score. Sign-in must reset all of these, set u-1 and wake both
// flush and policy. The reminder follows settings.reminder_minutes: unset gives 10 minutes, "off"
// gives none, "25" gives 25 minutes. The setting persists into later cases.
TEST_F(SignIn, StartsTheUserAfreshUnderTheBuiltInPolicy) {
  struct Case {
    std::optional<std::string> reminder_setting;
    std::optional<Duration> reminder;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::chrono::minutes(10)},
      {"off", std::nullopt},
      {"25", std::chrono::minutes(25)},
  };
  for (const auto& c : cases) {
    if (c.reminder_setting) {
      put_setting(app, "settings.reminder_minutes", *c.reminder_setting);
    }
    {
      auto rt = app.state().tracking.lock();
      rt->engine.pause(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now());
      rt->policy.tracking_always_on = true;
      rt->policy.screenshot_interval_sec = 60;
      rt->foreground = ForegroundWindow{"Editor", "secret.txt", std::nullopt};
      rt->last_score = 77;
    }
    (void)app.state().flush_wake.wait_for(0s);
    (void)app.state().policy_wake.wait_for(0s);

    ASSERT_TRUE(app.invoke("login", login_args("a@b.c", "pw")).ok);
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->engine.paused_by_user());
    EXPECT_EQ(rt->policy, DesktopPolicy::defaults());
    EXPECT_EQ(rt->engine.policy(), engine_policy_for(DesktopPolicy::defaults(), c.reminder));
    EXPECT_EQ(rt->user_id, "u-1");
    EXPECT_FALSE(rt->foreground.has_value());
    EXPECT_FALSE(rt->last_score.has_value());
    EXPECT_TRUE(app.state().flush_wake.pending());
    EXPECT_TRUE(app.state().policy_wake.pending());
  }
}

// Whoever started a session still open when someone signs in owns it: it
// ends as a close, recorded for them, before the new user takes over.
TEST_F(SignIn, ASessionStillOpenEndsUnderItsOwner) {
  // User u-0 starts a session and runs it for 90 seconds. The UI record is then cleared, so only
  // events caused by the login are counted.
  app.sign_in("u-0");
  const std::string session = app.start_session();
  app.run_session_for(90s);
  app.ui->clear();

  ASSERT_TRUE(app.invoke("login", login_args("b@example.com", "pw")).ok);
  {
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->engine.is_tracking());
    EXPECT_EQ(rt->user_id, "u-1");
  }
  const auto stopped = app.ui->events(events::kStopped);
  ASSERT_EQ(stopped.size(), 1U);
  EXPECT_EQ(stopped[0].payload, R"("close")");
  // The row is found by the session's local id: user_id must still be u-0, and the ended_at check
  // reads back as "1".
  const auto rows = store::test::rows(
      app.store(), "SELECT user_id, ended_at IS NOT NULL FROM sessions WHERE local_id = '" + session + "'");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"u-0", "1"}));
  // Nothing of the session went to the new user.
  EXPECT_EQ(app.store().queue_counts("u-1").value().pending, 0);
  // u-0 must have items still waiting in the queue, while u-1 has none.
  EXPECT_GT(app.store().queue_counts("u-0").value().pending, 0);
}

// The settings.autostart_choice_made value records that a choice was made, not which one. When it
// is absent, sign-in switches the login item on and writes "true". Any existing value leaves the
// item off and the value unchanged. If the item cannot be written, sign-in still succeeds, one
// warning carries the component's error, and nothing is recorded, so a later sign-in tries again.
TEST_F(SignIn, TheFirstSignInSwitchesStartAtLoginOnUntilAChoiceIsRecorded) {
  struct Case {
    const char* name;
    std::optional<std::string> choice;  // the setting before
    std::optional<std::string> component_error;
    bool enabled_after;
    std::optional<std::string> choice_after;
    size_t warnings;
  };
  const std::vector<Case> cases = {
      {"no choice yet", std::nullopt, std::nullopt, true, "true", 0},
      {"the user said no", "true", std::nullopt, false, "true", 0},
      {"written elsewhere as false", "false", std::nullopt, false, "false", 0},
      {"login item cannot be written", std::nullopt, "cannot write the entry", false, std::nullopt, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture warnings;
    // The setting is removed first, so each case starts only from its own choice.
    ASSERT_TRUE(app.store().remove("settings.autostart_choice_made").ok());
    if (c.choice) put_setting(app, "settings.autostart_choice_made", *c.choice);
    app.handle->autostart = false;
    app.handle->autostart_error = c.component_error;

    EXPECT_EQ(app.invoke("login", login_args("a@b.c", "pw")).envelope,
              R"({"ok":{"status":"signed_in"}})");
    EXPECT_EQ(app.handle->autostart, c.enabled_after);
    EXPECT_EQ(setting(app, "settings.autostart_choice_made"), c.choice_after);
    const auto warned = warnings.find("[Autostart] event=initial_enable_failed");
    ASSERT_EQ(warned.size(), c.warnings);
    if (c.warnings > 0) {
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_EQ(warned[0].field("error"), *c.component_error);
    }
  }
  // Once the component works again, the next sign-in applies the default.
  app.handle->autostart_error.reset();
  ASSERT_TRUE(app.invoke("login", login_args("a@b.c", "pw")).ok);
  EXPECT_TRUE(app.handle->autostart);
  EXPECT_EQ(setting(app, "settings.autostart_choice_made"), "true");
}

// The triggers abort every insert, update and delete on kv, so every setting write fails. Login
// still answers signed_in and sets the user, and the earlier settings stay. The login item is
// switched on, but recording the choice fails and logs the initial_enable_failed warning once.
TEST_F(SignIn, AStoreThatRefusesEveryWriteStillSignsIn) {
  earlier_settings();
  exec(app.store(),
       "CREATE TRIGGER no_insert BEFORE INSERT ON kv BEGIN SELECT RAISE(ABORT, 'read-only'); END;"
       "CREATE TRIGGER no_update BEFORE UPDATE ON kv BEGIN SELECT RAISE(ABORT, 'read-only'); END;"
       "CREATE TRIGGER no_delete BEFORE DELETE ON kv BEGIN SELECT RAISE(ABORT, 'read-only'); END;");
  app.service.on("GET", "/my-tenant",
                 Reply::json_value(200, {{"id", "t-1"}, {"name", "New"}, {"slug", "new"}}));
  EXPECT_EQ(app.invoke("login", login_args("a@b.c", "pw")).envelope,
            R"({"ok":{"status":"signed_in"}})");
  EXPECT_EQ(runtime_user(app), "u-1");
  EXPECT_EQ(setting(app, "auth.email"), "old@example.com");
  EXPECT_EQ(setting(app, "auth.tenant_slug"), "old");
  // The login item was switched on, but the choice could not be recorded.
  EXPECT_TRUE(app.handle->autostart);
  EXPECT_EQ(logs.find("[Autostart] event=initial_enable_failed").size(), 1U);
}

TEST_F(SignIn, NoTokenReachesTheLogOrAnAnswer) {
  // This call's result is ignored; it succeeds and fills the log with a sign-in whose password
  // holds the marker.
  app.invoke("login", login_args("a@b.c", "pw-SECRET"));
  // The replacement reply is truncated JSON that still contains an access token. Neither the
  // resulting error nor any log line from either call may show the marker.
  app.service.on("POST", "/auth/login", Reply::json(200, R"({"access_token":"SECRET-ACCESS-3",)"));
  const auto r = app.invoke("login", login_args("a@b.c", "pw-SECRET"));
  EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
  EXPECT_FALSE(logs.events().empty());
  EXPECT_EQ(logs.all_text().find("SECRET"), std::string::npos) << logs.all_text();
}

}  // namespace
}  // namespace tlw
