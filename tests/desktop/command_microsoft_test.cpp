// Microsoft sign-in through a fake browser that follows the service's
// redirect back to the agent's loopback listener, against the fake service.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/url.hpp"
#include "desktop/commands/sign_in.hpp"
#include "tests/desktop/sign_in_helpers.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/fake_browser.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::CommandFixture;
using test::RecordedRequest;
using test::Reply;
using test::runtime_user;
using test::setting;
using test::token_doc;

// Whether nothing listens on a port of 127.0.0.1 any more: a connection
// is refused. (Binding it again may still fail for a while after a
// callback: the connections the listener closed linger in TIME_WAIT.)
bool port_is_free(int port) {
  // Opens a plain TCP socket to the port on loopback. The port counts as free only when connect
  // fails with ECONNREFUSED; a timeout or any other error reports it as taken.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused =
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
  ::close(fd);
  return refused;
}

int port_of(const std::string& redirect) {
  const std::string prefix = "http://127.0.0.1:";
  EXPECT_EQ(redirect.rfind(prefix, 0), 0U) << redirect;
  return std::stoi(redirect.substr(prefix.size()));
}

// Accepts only 0-9 and a-f, so upper-case hex fails. An empty string passes, which is why callers
// check the length separately.
bool is_lower_hex(const std::string& s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The tenant answer from /my-tenant. A successful sign-in stores its slug and name as settings.
const json::Value kTenant = {{"id", "t-1"}, {"name", "Acme Corp"}, {"slug", "acme"}};

class MicrosoftSignIn : public ::testing::Test {
 protected:
  // The standing routes take the browser on a full trip. The start answer names "/authorize",
  // carrying the agent's own redirect percent-encoded. "/authorize" answers 302 back to that
  // redirect with result() as its query. The exchange signs in "u-ms", and every URL the agent
  // opens goes to the fake browser.
  MicrosoftSignIn() {
    // The service names the provider's page, which carries the agent's
    // redirect address as real providers do; the "provider" (the fake
    // service again) sends the browser back there with the result.
    app.service.on("POST", "/auth/microsoft/start", [this](const RecordedRequest& r) {
      // An absent desktop_redirect_uri becomes "", so the authorize link carries an empty
      // redirect.
      const auto redirect = r.json().value("desktop_redirect_uri", "");
      Reply reply = Reply::json_value(
          200, {{"authorization_url", app.base_url() + "authorize?redirect_uri=" + url::percent_encode(redirect)}});
      std::lock_guard lock(mutex_);
      // The delay is read under the lock because the test thread may change it while the fake
      // service runs this handler.
      reply.delay = start_delay_;
      return reply;
    });
    app.service.on("GET", "/authorize", [this](const RecordedRequest& r) {
      return Reply::empty(302).with_header("Location",
                                           r.query_param("redirect_uri").value_or("") + "?" + result());
    });
    app.service.on("POST", "/auth/microsoft/exchange", Reply::json_value(200, token_doc("u-ms")));
    app.service.on("GET", "/my-tenant", Reply::json_value(200, kTenant));
    app.handle->on_open = [this](const std::string& url) { browser.open(url); };
  }

  // What the provider answers the browser with (a query).
  void provider_answers(std::string query) {
    // The result and the delay are shared between the test thread and the fake service's handlers,
    // so each accessor takes mutex_.
    std::lock_guard lock(mutex_);
    result_ = std::move(query);
  }
  std::string result() {
    std::lock_guard lock(mutex_);
    return result_;
  }
  void start_answers_after(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    start_delay_ = delay;
  }

  // The body of the latest start request. When there is none it returns a null value and records a
  // failed expectation.
  json::Value start_body() {
    const auto starts = app.service.requests("POST", "/auth/microsoft/start");
    EXPECT_FALSE(starts.empty());
    return starts.empty() ? json::Value() : starts.back().json();
  }
  // Also checks that no exchange request carries an Authorization header.
  std::vector<json::Value> exchange_bodies() {
    std::vector<json::Value> out;
    for (const auto& r : app.service.requests("POST", "/auth/microsoft/exchange")) {
      EXPECT_FALSE(r.has_header("Authorization"));
      out.push_back(r.json());
    }
    return out;
  }

  test::LogCapture logs;
  CommandFixture app;
  test::FakeBrowser browser;  // declared last: done browsing before the rest goes

 private:
  std::mutex mutex_;
  // Unless a test changes it, the provider returns the code "ms-code-1".
  std::string result_ = "code=ms-code-1";
  std::chrono::milliseconds start_delay_{0};
};

TEST_F(MicrosoftSignIn, SignsInThroughTheBrowser) {
  ASSERT_TRUE(app.store().put("auth.email", "old@example.com").ok());
  // A workspace or secret without a selection code belongs to no second step.
  const auto r = app.invoke("microsoft_login", {{"workspace", "other"},
                                                {"selectionCode", nullptr},
                                                {"exchangeSecret", "stale-secret"}});
  // The stale workspace and secret are ignored: without a selection code this is a first step, and
  // it signs in directly.
  EXPECT_EQ(r.envelope, R"({"ok":{"status":"signed_in"}})") << r.error;
  browser.wait();

  const auto starts = app.service.requests("POST", "/auth/microsoft/start");
  ASSERT_EQ(starts.size(), 1U);
  EXPECT_FALSE(starts[0].has_header("Authorization"));
  const json::Value start = starts[0].json();
  const std::string redirect = start.value("desktop_redirect_uri", "");
  const std::string secret = start.value("exchange_secret", "");
  // The body must begin with these keys in this order, with the redirect next. The size check
  // below allows exactly one more key, exchange_secret.
  EXPECT_EQ(starts[0].body.rfind(R"({"client":"desktop","return_to":null,"desktop_redirect_uri":)", 0),
            0U)
      << starts[0].body;
  EXPECT_EQ(start.size(), 4U);
  const int port = port_of(redirect);
  EXPECT_EQ(redirect, "http://127.0.0.1:" + std::to_string(port) + "/microsoft/callback");
  // The exchange secret must be 64 lowercase hex characters.
  EXPECT_EQ(secret.size(), 64U);
  EXPECT_TRUE(is_lower_hex(secret)) << secret;

  ASSERT_EQ(app.handle->opened.size(), 1U);
  EXPECT_EQ(app.handle->opened[0], app.base_url() + "authorize?redirect_uri=" + url::percent_encode(redirect));
  // The page, a favicon the listener turns away, then the callback page.
  const auto pages = browser.pages();
  // Three pages: the 302 from the provider, a favicon request the listener refuses with 400, then
  // the 200 callback page.
  ASSERT_EQ(pages.size(), 3U);
  EXPECT_EQ(pages[0].status, 302);
  EXPECT_EQ(pages[1].url, "http://127.0.0.1:" + std::to_string(port) + "/favicon.ico");
  EXPECT_EQ(pages[1].status, 400);
  EXPECT_EQ(pages[2].status, 200);
  EXPECT_NE(pages[2].body.find("You're signed in"), std::string::npos);

  const json::Value expected_exchange = {{"code", "ms-code-1"},
                                         {"selection_code", nullptr},
                                         {"client", "desktop"},
                                         {"workspace", nullptr},
                                         {"exchange_secret", secret}};
  EXPECT_EQ(exchange_bodies(), std::vector<json::Value>{expected_exchange});
  // The tenant lookup is made with the access token from the exchange's token document, after the
  // exchange itself was sent unauthenticated.
  EXPECT_EQ(app.service.requests("GET", "/my-tenant")[0].header("Authorization"),
            "Bearer SECRET-ACCESS-1");

  EXPECT_EQ(runtime_user(app), "u-ms");
  // The stored e-mail from an earlier password sign-in is removed.
  EXPECT_FALSE(setting(app, "auth.email").has_value());
  EXPECT_EQ(setting(app, "auth.tenant_slug"), "acme");
  EXPECT_EQ(setting(app, "auth.tenant_name"), "Acme Corp");
  // The loopback listener is closed once the callback has been handled.
  EXPECT_TRUE(port_is_free(port));

  EXPECT_EQ(logs.find("[Auth] event=login_ok").size(), 1U);
  const std::string logged = logs.all_text();
  // The logs must contain no part of the token, the code, the secret or the redirect address.
  for (const std::string& never : {std::string("SECRET"), std::string("ms-code-1"), secret, redirect}) {
    EXPECT_EQ(logged.find(never), std::string::npos) << never << " in\n" << logged;
  }
}

TEST_F(MicrosoftSignIn, WhatTheBrowserBringsBack) {
  struct Case {
    std::string query;
    std::string envelope;
    std::optional<std::string> exchanged_code;
  };
  // Errors are matched exactly: "Cancelled" and an empty error fall to the generic message. An
  // error wins even when a code comes along with it. A code with no error is exchanged byte for
  // byte, even when empty or padded with spaces.
  const std::vector<Case> cases = {
      {"error=cancelled", R"({"err":"Microsoft sign-in was cancelled."})", std::nullopt},
      {"code=c-1&error=cancelled", R"({"err":"Microsoft sign-in was cancelled."})", std::nullopt},
      {"error=expired", R"({"err":"This Microsoft sign-in request expired. Please start again."})",
       std::nullopt},
      {"error=verification_failed", R"({"err":"Microsoft could not verify this sign-in."})",
       std::nullopt},
      {"error=provider_unavailable", R"({"err":"Microsoft sign-in is temporarily unavailable."})",
       std::nullopt},
      {"error=Cancelled", R"({"err":"Microsoft sign-in was not completed."})", std::nullopt},
      {"error=", R"({"err":"Microsoft sign-in was not completed."})", std::nullopt},
      {"error=access_denied&code=c-2", R"({"err":"Microsoft sign-in was not completed."})",
       std::nullopt},
      // Used as it came: no trimming, and an empty code is still a code.
      {"code=", R"({"ok":{"status":"signed_in"}})", ""},
      {"code=%20c-3%20", R"({"ok":{"status":"signed_in"}})", " c-3 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    app.service.clear_requests();
    provider_answers(c.query);
    const auto r = app.invoke("microsoft_login");
    browser.wait();
    EXPECT_EQ(r.envelope, c.envelope);
    const auto exchanged = exchange_bodies();
    if (c.exchanged_code) {
      ASSERT_EQ(exchanged.size(), 1U);
      EXPECT_EQ(exchanged[0]["code"], *c.exchanged_code);
    } else {
      EXPECT_TRUE(exchanged.empty());
    }
    // Every outcome, success or refusal, must leave the listener's port closed.
    EXPECT_TRUE(port_is_free(port_of(start_body().value("desktop_redirect_uri", ""))));
  }
}

TEST_F(MicrosoftSignIn, WorkspaceChoiceThenTheSecondStep) {
  // The second workspace carries an extra "plan" field. The envelope checked below lists only
  // tenant_id, tenant_slug and tenant_name.
  const json::Value two = json::Value::array(
      {{{"tenant_id", "t-a"}, {"tenant_slug", "alpha"}, {"tenant_name", "Alpha"}},
       {{"tenant_id", "t-b"}, {"tenant_slug", "beta"}, {"tenant_name", "Beta"}, {"plan", "x"}}});
  const auto choose = [](json::Value details) {
    return Reply::json_value(409, {{"code", "workspace_required"},
                                   {"message", "Choose a workspace first."},
                                   {"details", std::move(details)}});
  };
  // A reply queued for the next exchange only. The second step then gets the standing token answer
  // set up in the constructor.
  app.service.queue("POST", "/auth/microsoft/exchange",
                    choose({{"reason", "workspace_required"},
                            {"selection_code", "SEL-1"},
                            {"workspaces", two}}));
  const auto first = app.invoke("microsoft_login");
  browser.wait();
  const std::string secret = start_body().value("exchange_secret", "");
  ASSERT_EQ(secret.size(), 64U);
  // The first step hands the selection code and this attempt's secret back to the page, so it can
  // return them with the chosen workspace. Nothing is signed in yet.
  EXPECT_EQ(first.envelope,
            R"({"ok":{"status":"choose_microsoft_workspace","workspaces":[)"
            R"({"tenant_id":"t-a","tenant_slug":"alpha","tenant_name":"Alpha"},)"
            R"({"tenant_id":"t-b","tenant_slug":"beta","tenant_name":"Beta"}],)"
            R"("selection_code":"SEL-1","exchange_secret":")" +
                secret + R"("}})");
  EXPECT_FALSE(runtime_user(app).has_value());
  EXPECT_FALSE(app.state().api.stored_tokens().value().has_value());

  app.service.clear_requests();
  // With no tenant answer, the slug comes from the chosen workspace and no tenant name is stored.
  app.service.on("GET", "/my-tenant", Reply::empty(404));
  const auto second = app.invoke(
      "microsoft_login", {{"workspace", " BeTa "}, {"selectionCode", "SEL-1"}, {"exchangeSecret", secret}});
  EXPECT_EQ(second.envelope, R"({"ok":{"status":"signed_in"}})") << second.error;
  const json::Value expected = {{"code", nullptr},
                                {"selection_code", "SEL-1"},
                                {"client", "desktop"},
                                {"workspace", "beta"},
                                {"exchange_secret", secret}};
  EXPECT_EQ(exchange_bodies(), std::vector<json::Value>{expected});
  // The second step reuses the first attempt: no new start request and no second browser.
  EXPECT_EQ(app.service.count("POST", "/auth/microsoft/start"), 0U);
  EXPECT_EQ(app.handle->opened.size(), 1U);  // no second browser
  EXPECT_EQ(setting(app, "auth.tenant_slug"), "beta");
  EXPECT_FALSE(setting(app, "auth.tenant_name").has_value());
  EXPECT_EQ(runtime_user(app), "u-ms");
  EXPECT_EQ(logs.all_text().find(secret), std::string::npos);
  EXPECT_EQ(logs.all_text().find("SEL-1"), std::string::npos);
}

TEST_F(MicrosoftSignIn, RefusalsThatOfferNoChoice) {
  const json::Value one = json::Value::array(
      {{{"tenant_id", "t-a"}, {"tenant_slug", "alpha"}, {"tenant_name", "Alpha"}}});
  const auto refusal = [](int status, json::Value details) {
    return Reply::json_value(status, {{"code", "workspace_required"},
                                      {"message", "Refused " + std::to_string(status)},
                                      {"details", std::move(details)}});
  };
  struct Case {
    const char* name;
    Reply reply;
  };
  // Each case breaks one condition for offering a choice: the status is not 409, the reason
  // differs, the selection code is missing or not a string, the list is empty, or an entry is
  // incomplete. The refusal's message then becomes the error.
  const std::vector<Case> cases = {
      {"no selection code", refusal(409, {{"reason", "workspace_required"}, {"workspaces", one}})},
      {"selection code not a text",
       refusal(409, {{"reason", "workspace_required"}, {"selection_code", 5}, {"workspaces", one}})},
      {"empty list",
       refusal(409, {{"reason", "workspace_required"},
                     {"selection_code", "S"},
                     {"workspaces", json::Value::array()}})},
      {"unreadable entry",
       refusal(409, {{"reason", "workspace_required"},
                     {"selection_code", "S"},
                     {"workspaces", json::Value::array({{{"tenant_id", "t"}}})}})},
      {"other reason",
       refusal(409, {{"reason", "workspace-required"}, {"selection_code", "S"}, {"workspaces", one}})},
      {"not a 409",
       refusal(422, {{"reason", "workspace_required"}, {"selection_code", "S"}, {"workspaces", one}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.service.on("POST", "/auth/microsoft/exchange", c.reply);
    const auto r = app.invoke("microsoft_login");
    browser.wait();
    EXPECT_EQ(r.error, "Refused " + std::to_string(c.reply.status));
    EXPECT_FALSE(app.state().api.stored_tokens().value().has_value());
  }

  // The second step never offers a choice: a 409 there is its message.
  app.service.on("POST", "/auth/microsoft/exchange",
                 refusal(409, {{"reason", "workspace_required"}, {"selection_code", "S"}, {"workspaces", one}}));
  const auto r = app.invoke("microsoft_login",
                            {{"workspace", "alpha"}, {"selectionCode", "S"}, {"exchangeSecret", "x"}});
  EXPECT_EQ(r.envelope, R"({"err":"Refused 409"})");
}

// An exchange that fails, or whose sign-in cannot be completed, leaves no
// pair behind for the next start and nobody signed in.
TEST_F(MicrosoftSignIn, AFailedExchangeOrCompletionSignsNobodyIn) {
  struct Case {
    const char* name;
    Reply exchange;
    Reply tenant;
    std::string error;  // empty: any text
  };
  // Cases with an empty error accept any non-empty text, since the transport or parser supplies
  // it.
  const std::vector<Case> cases = {
      {"service error", Reply::json(500, R"({"message":"Exchange failed."})"),
       Reply::json_value(200, kTenant), "Exchange failed."},
      {"service gone", Reply::drop(), Reply::json_value(200, kTenant), ""},
      {"no user id", Reply::json_value(200, token_doc(std::nullopt)),
       Reply::json_value(200, kTenant), "The server did not return a user id."},
      {"empty user id", Reply::json_value(200, token_doc(json::Value(""))),
       Reply::json_value(200, kTenant), "The server did not return a user id."},
      {"tenant answer not JSON", Reply::json_value(200, token_doc("u-ms")),
       Reply::text(200, "<html>portal</html>", "text/html"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app.service.on("POST", "/auth/microsoft/exchange", c.exchange);
    app.service.on("GET", "/my-tenant", c.tenant);
    const auto r = app.invoke("microsoft_login");
    browser.wait();
    EXPECT_FALSE(r.ok);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error.empty());
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    // Failure messages must not leak the token text.
    EXPECT_EQ(r.error.find("SECRET"), std::string::npos) << r.error;
    EXPECT_FALSE(app.state().api.stored_tokens().value().has_value());
    EXPECT_FALSE(app.secrets->stored_pair_remains().value());
    EXPECT_FALSE(runtime_user(app).has_value());
    // Failing after the callback still closes the listener.
    EXPECT_TRUE(port_is_free(port_of(start_body().value("desktop_redirect_uri", ""))));
  }
  EXPECT_TRUE(logs.find("[Auth] event=login_ok").empty());
  EXPECT_EQ(logs.all_text().find("SECRET"), std::string::npos);
  EXPECT_EQ(logs.all_text().find("ms-code-1"), std::string::npos);
}

TEST_F(MicrosoftSignIn, SecondStepNeedsAWorkspaceAndTheSecret) {
  struct Case {
    json::Value args;
    std::string error;
  };
  const std::string choose = "Choose the workspace you want to open.";
  const std::string expired = "This Microsoft sign-in request expired. Please start again.";
  // The workspace is checked first: blank after trimming (tabs included) or null gives the
  // "choose" message, whatever the other fields hold. Only then is the secret checked, and a
  // missing or empty one means the attempt expired. No request is sent and no browser opened.
  const std::vector<Case> cases = {
      {{{"workspace", " \t "}, {"selectionCode", "S"}, {"exchangeSecret", "x"}}, choose},
      {{{"workspace", nullptr}, {"selectionCode", ""}, {"exchangeSecret", "x"}}, choose},
      {{{"workspace", "  "}, {"selectionCode", "S"}}, choose},  // checked before the secret
      {{{"workspace", "acme"}, {"selectionCode", "S"}}, expired},
      {{{"workspace", "acme"}, {"selectionCode", "S"}, {"exchangeSecret", ""}}, expired},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(app.invoke("microsoft_login", c.args).error, c.error) << json::compact(c.args);
  }
  EXPECT_TRUE(app.service.requests().empty());
  EXPECT_TRUE(app.handle->opened.empty());
}

TEST_F(MicrosoftSignIn, FailuresBeforeTheBrowserComesBackFreeThePort) {
  struct Case {
    const char* name;
    std::optional<Reply> start;  // none: the standing one
    std::optional<std::string> open_error;
    std::string error;  // empty: any text
    bool opened;
  };
  // Only the "no browser" case gets as far as the open attempt. An address that is not https, a
  // file: address included, is refused before opening.
  const std::vector<Case> cases = {
      {"start refused", Reply::json(500, R"({"message":"Microsoft sign-in is not set up."})"),
       std::nullopt, "Microsoft sign-in is not set up.", false},
      {"start without address", Reply::json(200, R"({"url":"https://x"})"), std::nullopt,
       "missing field `authorization_url`", false},
      {"start answered null", Reply::json(200, "null"), std::nullopt,
       "missing field `authorization_url`", false},
      {"start not JSON", Reply::text(200, "<html></html>", "text/html"), std::nullopt, "", false},
      {"address not secure", Reply::json(200, R"({"authorization_url":"http://login.example.com/a"})"),
       std::nullopt, "Cannot open the browser: the sign-in address is not a secure (https) address",
       false},
      {"address not web", Reply::json(200, R"({"authorization_url":"file:///etc/passwd"})"),
       std::nullopt, "Cannot open the browser: the sign-in address is not a secure (https) address",
       false},
      {"no browser", std::nullopt, "no application handles https", "Cannot open the browser: no application handles https",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case's start reply is queued for one request; std::nullopt keeps the standing handler.
    if (c.start) app.service.queue("POST", "/auth/microsoft/start", *c.start);
    {
      std::lock_guard lock(app.handle->mutex);
      app.handle->opened.clear();
      // Set under the handle's mutex, because opening the browser reads these fields.
      app.handle->open_error = c.open_error;
    }
    const auto r = app.invoke("microsoft_login");
    EXPECT_FALSE(r.ok);
    if (c.error.empty()) {
      EXPECT_FALSE(r.error.empty());
    } else {
      EXPECT_EQ(r.error, c.error);
    }
    EXPECT_EQ(app.handle->opened.size(), c.opened ? 1U : 0U);
    // Even when it fails before the browser comes back, the listener opened for the redirect is
    // closed again.
    EXPECT_TRUE(port_is_free(port_of(start_body().value("desktop_redirect_uri", ""))));
  }
  EXPECT_EQ(app.service.count("POST", "/auth/microsoft/exchange"), 0U);
}

// The wait for the browser starts once the browser is open: a slow start
// request takes nothing from it.
TEST_F(MicrosoftSignIn, TheWaitCountsFromTheOpenBrowser) {
  // The start answer takes 1200ms, longer than the 1s wait below. Success shows the wait begins
  // only once the browser is opened.
  start_answers_after(std::chrono::milliseconds(1200));
  auto& s = app.state();
  const auto done = commands::microsoft_login_waiting(*app.handle, s, std::nullopt, std::nullopt,
                                                      std::nullopt, std::chrono::seconds(1));
  browser.wait();
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(json::compact(*done), R"({"status":"signed_in"})");

  // Nobody comes back: the wait ends, and the port is free again.
  app.handle->on_open = nullptr;
  const auto started = std::chrono::steady_clock::now();
  const auto timed_out = commands::microsoft_login_waiting(*app.handle, s, std::nullopt, std::nullopt,
                                                           std::nullopt, std::chrono::milliseconds(300));
  ASSERT_FALSE(timed_out.ok());
  EXPECT_EQ(timed_out.error(), "Microsoft sign-in timed out.");
  // At least 1200ms of start delay plus the 300ms wait: 1500ms in all.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
  EXPECT_TRUE(port_is_free(port_of(start_body().value("desktop_redirect_uri", ""))));
}

}  // namespace
}  // namespace tlw
