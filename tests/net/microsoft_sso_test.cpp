/*
 * Exercises the loopback side of Microsoft sign-in and the token exchange that follows it.
 * parse_callback and the page and answer builders are tested as pure functions. LoopbackReceiver
 * is bound to a loopback port, and its receive() runs on a background thread while RawClient plays
 * the browser with raw HTTP. These tests check the 400 answer to stray requests, the idle drop,
 * the timeout and the cancel paths, and that the port closes once receive returns. ExchangeTest
 * drives AuthenticatedApiClient against a FakeService and an in-memory secret store, checking the
 * request body, what is stored and the tenant lookup.
 */
#include "net/microsoft_sso.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "net/auth_client.hpp"
#include "net/http.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/memory_secret_store.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::MemorySecretStore;
using test::Reply;

// A plain TCP client, as a browser would be.
class RawClient {
 public:
  // Connects on construction; a refused connect is recorded rather than asserted, so tests can use
  // connected() to show that a listener has gone away.
  explicit RawClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() {
    // fd_ stays -1 only if socket() itself failed.
    if (fd_ >= 0) ::close(fd_);
  }
  bool connected() const { return connected_; }
  void send(std::string_view data) {
    // MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE and
    // killing the test binary; the assertion also demands the whole buffer in one call.
    ASSERT_EQ(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
  }
  // Everything until the peer closes (or `limit` passes).
  std::string read_all(std::chrono::milliseconds limit = 30s) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    // Polls in 100 ms slices so the deadline is rechecked while nothing arrives; whatever was
    // collected by the deadline is returned.
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      // Both a poll timeout and a poll error just loop back to the deadline check.
      if (::poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // recv returning 0 is the normal end, because the receiver sends Connection: close and then
      // closes; an error also ends the read.
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

std::string get(std::string_view target) {
  // A minimal request whose blank line ends the head, so the receiver needs no further bytes.
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

// ---- request parsing ----------------------------------------------------------

// Waits for the callback (for at most a minute) on a thread of its own.
std::future<Result<LoopbackCallback, ApiError>> receive_in_background(LoopbackReceiver rx) {
  // receive() is called on an rvalue, so the receiver is moved into the lambda, and mutable allows
  // moving it out again. std::launch::async forces a real thread, so the test thread is free to
  // act as the browser.
  return std::async(std::launch::async,
                    [r = std::move(rx)]() mutable { return std::move(r).receive(60s); });
}

TEST(MicrosoftCallback, ParsesOnlyAGetOfTheCallbackPathWithCodeOrError) {
  struct Case {
    std::string head;
    std::optional<LoopbackCallback> want;
  };
  const auto cb = [](std::optional<std::string> code, std::optional<std::string> error) {
    return std::optional<LoopbackCallback>(LoopbackCallback{std::move(code), std::move(error)});
  };
  // The cases pin the parser's rules. The first code wins, %2B decodes to + and + to a space, a
  // key without = gives an empty value, and bad % escapes stay literal. The head may lack LF or
  // use extra blanks or a tab. Path and method must match exactly, the request must start at the
  // first byte, and a value decoding to invalid UTF-8 or a missing code and error rejects the
  // whole request.
  const Case cases[] = {
      {get("/microsoft/callback?code=abc&state=s"), cb("abc", std::nullopt)},
      {get("/microsoft/callback?error=cancelled"), cb(std::nullopt, "cancelled")},
      {get("/microsoft/callback?code=abc&error=expired"), cb("abc", "expired")},
      {get("/microsoft/callback?code=a%2Bb+c"), cb("a+b c", std::nullopt)},
      {get("/microsoft/callback?code=first&code=second"), cb("first", std::nullopt)},
      {get("/microsoft/callback?code="), cb("", std::nullopt)},
      {get("/microsoft/callback?code"), cb("", std::nullopt)},
      {get("/microsoft/callback?code=%E2%9C%93%zz"), cb("\xE2\x9C\x93%zz", std::nullopt)},
      {"GET /microsoft/callback?code=x", cb("x", std::nullopt)},  // no LF at all
      {"GET   /microsoft/callback?code=x\tHTTP/1.1\n\n", cb("x", std::nullopt)},
      {get("/favicon.ico"), std::nullopt},
      {get("/microsoft/callback"), std::nullopt},
      {get("/microsoft/callback?state=s"), std::nullopt},
      {get("/microsoft/callback/?code=x"), std::nullopt},
      {get("/Microsoft/callback?code=x"), std::nullopt},
      {"POST /microsoft/callback?code=x HTTP/1.1\r\n\r\n", std::nullopt},
      {"get /microsoft/callback?code=x HTTP/1.1\r\n\r\n", std::nullopt},
      {"GET\r\n\r\n", std::nullopt},
      {"\r\nGET /microsoft/callback?code=x HTTP/1.1\r\n\r\n", std::nullopt},
      {"", std::nullopt},
      {"GET /microsoft/callback?code=\xFF HTTP/1.1\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(microsoft_sso::parse_callback(c.head), c.want) << c.head;
  }
}

TEST(MicrosoftCallback, PagesAndAnswers) {
  // The fixed 400 answer is pinned at 66 bytes; the wire tests compare whole replies against it.
  EXPECT_EQ(microsoft_sso::kBadRequestAnswer.size(), 66U);
  const std::string ok = microsoft_sso::microsoft_callback_page(true);
  const std::string bad = microsoft_sso::microsoft_callback_page(false);
  EXPECT_TRUE(ok.starts_with("<!doctype html>"));
  for (const char* s : {"<title>Tallyweave Microsoft sign-in</title>", "class=\"status success\"",
                        "&#10003;", "Authentication complete", "You're signed in",
                        "Microsoft sign-in is complete. You can return to Tallyweave.",
                        "This browser window can be closed.", "max-width: 440px", "#246bfe"}) {
    EXPECT_NE(ok.find(s), std::string::npos) << s;
  }
  for (const char* s :
       {"class=\"status error\"", ">!<", "Authentication stopped", "Sign-in was not completed",
        "Return to Tallyweave and try Microsoft sign-in again.",
        "If the problem continues, start a fresh sign-in from the desktop app."}) {
    EXPECT_NE(bad.find(s), std::string::npos) << s;
  }
  EXPECT_EQ(ok.find("http"), std::string::npos);  // nothing loaded from elsewhere
  const std::string answer = microsoft_sso::callback_answer(true);
  // The answer is status line, content type, a Content-Length equal to the page's byte count,
  // Connection: close, a blank line and the page; the close is what lets read_all finish.
  EXPECT_EQ(answer,
            "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                std::to_string(ok.size()) + "\r\nConnection: close\r\n\r\n" + ok);

  // Known error words map to fixed sentences; an unknown word such as "<script>" gets the generic
  // text, so nothing from the provider is shown on the page.
  EXPECT_EQ(microsoft_sso::error_message("expired"),
            "This Microsoft sign-in request expired. Please start again.");
  EXPECT_EQ(microsoft_sso::error_message("cancelled"), "Microsoft sign-in was cancelled.");
  EXPECT_EQ(microsoft_sso::error_message("verification_failed"),
            "Microsoft could not verify this sign-in.");
  EXPECT_EQ(microsoft_sso::error_message("provider_unavailable"),
            "Microsoft sign-in is temporarily unavailable.");
  EXPECT_EQ(microsoft_sso::error_message("<script>"), "Microsoft sign-in was not completed.");
}

// The page file holds both outcomes; each page is the file's common head
// and tail around its own part, with nothing of the other part or of the
// marker lines.
TEST(MicrosoftCallback, EachPageIsTheFileWithTheOtherOutcomeLeftOut) {
  const std::string_view file = microsoft_sso::callback_page_file();
  // Each marker must occur exactly once: the second search starts one byte past the first hit.
  for (std::string_view marker : {"<!-- success -->\n", "<!-- /success -->\n", "<!-- error -->\n", "<!-- /error -->\n"}) {
    const size_t at = file.find(marker);
    ASSERT_NE(at, std::string_view::npos) << marker;
    EXPECT_EQ(file.find(marker, at + 1), std::string_view::npos) << marker;
  }
  // The shared head is everything before the first marker comment, found by "<!-- " with its
  // trailing blank.
  const std::string_view head = file.substr(0, file.find("<!-- "));
  // The shared tail starts right after the last closing " -->\n", whose five bytes are skipped by
  // the + 5.
  const std::string_view tail = file.substr(file.rfind(" -->\n") + 5);
  ASSERT_TRUE(tail.starts_with("</main>"));
  for (const bool success : {true, false}) {
    const std::string page = microsoft_sso::microsoft_callback_page(success);
    EXPECT_TRUE(page.starts_with(head)) << success;
    EXPECT_TRUE(page.ends_with(tail)) << success;
    EXPECT_EQ(page.find("<!--"), std::string::npos) << success;
    EXPECT_EQ(page.find(success ? "Authentication stopped" : "Authentication complete"), std::string::npos);
  }
}

// ---- the listener over the wire -----------------------------------------------------

TEST(LoopbackReceiver, BindsALoopbackPortAndNamesItInTheRedirect) {
  // bind() picks a free port itself, so the test only checks that it is non-zero and named in the
  // redirect.
  auto rx = LoopbackReceiver::bind();
  ASSERT_TRUE(rx.ok()) << rx.error().message;
  EXPECT_GT(rx->port(), 0);
  EXPECT_EQ(rx->redirect_uri(),
            "http://127.0.0.1:" + std::to_string(rx->port()) + "/microsoft/callback");
}

TEST(LoopbackReceiver, AnswersStrayRequestsWith400AndKeepsWaitingForTheCallback) {
  auto rx = LoopbackReceiver::bind();
  ASSERT_TRUE(rx.ok());
  const uint16_t port = rx->port();
  // The port is read before the move, because the receiver is consumed by the background task.
  auto done = receive_in_background(std::move(*rx));

  // Four strays: a wrong path, a POST, a callback with neither code nor error, and a code whose
  // bytes are invalid UTF-8. Each must get the 400 answer while the receiver keeps waiting.
  for (const std::string& stray :
       {get("/favicon.ico"),
        std::string("POST /microsoft/callback?code=x HTTP/1.1\r\nContent-Length: 0\r\n\r\n"),
        get("/microsoft/callback?state=only"),
        std::string("GET /microsoft/callback?code=\xC3\x28 HTTP/1.1\r\n\r\n")}) {
    RawClient c(port);
    ASSERT_TRUE(c.connected());
    c.send(stray);
    // read_all returns only once the receiver closes, so equality also shows that it closes after
    // the 400.
    EXPECT_EQ(c.read_all(), microsoft_sso::kBadRequestAnswer) << stray;
  }

  RawClient browser(port);
  // The first code is taken and decoded; error= is present but empty.
  browser.send(get("/microsoft/callback?code=one%2Btwo+three&code=ignored&error="));
  const std::string page = browser.read_all();
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find("class=\"status error\""),
            std::string::npos);                    // an error word, even empty, wins
  EXPECT_EQ(page.find("one"), std::string::npos);  // nothing from the query is echoed

  auto cb = done.get();
  ASSERT_TRUE(cb.ok()) << cb.error().message;
  // %2B becomes + and + becomes a space.
  EXPECT_EQ(cb->code, "one+two three");
  // The error is an engaged empty string, not absent, and that alone selected the error page
  // above.
  EXPECT_EQ(cb->error, "");

  // The listener is gone once receive has returned.
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST(LoopbackReceiver, SuccessPageForACode) {
  auto rx = LoopbackReceiver::bind();
  ASSERT_TRUE(rx.ok());
  const uint16_t port = rx->port();
  auto done = receive_in_background(std::move(*rx));
  RawClient browser(port);
  browser.send(get("/microsoft/callback?code=c-123"));
  EXPECT_EQ(browser.read_all(), microsoft_sso::callback_answer(true));
  auto cb = done.get();
  ASSERT_TRUE(cb.ok());
  // A code with no error yields an absent error field.
  EXPECT_EQ(*cb, (LoopbackCallback{"c-123", std::nullopt}));
}

TEST(LoopbackReceiver, ASilentConnectionIsDroppedAfterOneSecond) {
  auto rx = LoopbackReceiver::bind();
  ASSERT_TRUE(rx.ok());
  const uint16_t port = rx->port();
  auto done = receive_in_background(std::move(*rx));

  RawClient idle(port);
  ASSERT_TRUE(idle.connected());
  // Without a blank line the head never completes, so the receiver can only end this connection by
  // its one-second limit.
  idle.send("GET /microsoft/callback?code=x HTTP/1.1\r\n");  // never finishes its head
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idle.read_all(), "");  // closed without an answer
  const auto took = std::chrono::steady_clock::now() - start;
  // 900 ms leaves slack for timer granularity; 20 s only catches a receiver that never drops the
  // connection.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 20s);

  // After dropping the silent connection the receiver still accepts and answers the real callback.
  RawClient browser(port);
  browser.send(get("/microsoft/callback?error=cancelled"));
  EXPECT_EQ(browser.read_all(), microsoft_sso::callback_answer(false));
  auto cb = done.get();
  ASSERT_TRUE(cb.ok());
  EXPECT_EQ(*cb, (LoopbackCallback{std::nullopt, "cancelled"}));
}

TEST(LoopbackReceiver, AnOversizedHeadIsReadUpToItsLimit) {
  auto rx = LoopbackReceiver::bind();
  ASSERT_TRUE(rx.ok());
  const uint16_t port = rx->port();
  auto done = receive_in_background(std::move(*rx));
  RawClient browser(port);
  // No blank line ever: reading stops at the limit and the request line
  // still decides.
  browser.send("GET /microsoft/callback?code=big HTTP/1.1\r\nX-Filler: " + std::string(20000, 'a'));
  EXPECT_TRUE(browser.read_all().starts_with("HTTP/1.1 200 OK\r\n"));
  auto cb = done.get();
  ASSERT_TRUE(cb.ok());
  EXPECT_EQ(cb->code, "big");
}

TEST(LoopbackReceiver, TimesOutWhenNobodyCalls) {
  auto rx = LoopbackReceiver::bind();
  ASSERT_TRUE(rx.ok());
  const uint16_t port = rx->port();
  // Called on the test thread itself with a short limit, since nobody will connect.
  auto r = std::move(*rx).receive(300ms);
  ASSERT_FALSE(r.ok());
  // A timeout is reported as an ApiError with status 1 and code "client_error".
  EXPECT_EQ(r.error().status, 1);
  EXPECT_EQ(r.error().code, "client_error");
  EXPECT_EQ(r.error().message, "Microsoft sign-in timed out.");
  // The port is closed after a timeout as well as after a callback.
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

// The agent is ending (http::cancel_all): the wait for the browser ends at
// once instead of holding the exit for minutes.
TEST(LoopbackReceiver, StopsWaitingWhenTheAgentEnds) {
  // A guard whose destructor calls resume_all, so the cancelled state cannot leak into later tests
  // even when an ASSERT returns early.
  struct Resume {
    ~Resume() { http::resume_all(); }
  } resume;
  auto rx = LoopbackReceiver::bind();
  ASSERT_TRUE(rx.ok());
  const uint16_t port = rx->port();
  auto done = std::async(std::launch::async,
                         [r = std::move(*rx)]() mutable { return std::move(r).receive(180s); });
  // The sleep only makes it likely that receive is already waiting; the cancel must end the wait
  // either way.
  std::this_thread::sleep_for(200ms);  // inside its wait by now
  http::cancel_all();
  // 20 s is far below the 180 s wait, so readiness shows that cancel_all ended it.
  ASSERT_EQ(done.wait_for(20s), std::future_status::ready);
  auto r = done.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, http::kCancelledText);
  RawClient late(port);
  EXPECT_FALSE(late.connected());
}

TEST(LoopbackReceiver, ReadHeadStopsAtTheBlankLineOrThePeersEnd) {
  int fds[2];
  // A connected socket pair without any network, so read_request can be called directly on one
  // end.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  const std::string head = "GET / HTTP/1.1\r\n\r\nbody";
  ASSERT_EQ(::send(fds[1], head.data(), head.size(), 0), ssize_t(head.size()));
  auto r = microsoft_sso::read_request(fds[0], std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(r.ok());
  // The result holds everything sent, including "body" after the blank line, and not only the
  // head.
  EXPECT_EQ(*r, head);
  ::shutdown(fds[1], SHUT_WR);
  // Once the writer has shut down, read_request reports end of stream as success with an empty
  // string, not as an error.
  auto eof = microsoft_sso::read_request(fds[0], std::chrono::steady_clock::now() + 5s);
  ASSERT_TRUE(eof.ok());
  EXPECT_EQ(*eof, "");
  ::close(fds[0]);
  ::close(fds[1]);
}

// ---- the exchange -------------------------------------------------------------------

const UtcTime kExchangeNow = UtcTime::from_unix(1'893'456'000);

class ExchangeTest : public ::testing::Test {
 protected:
  // The secret store is shared between fixture and client so tests can inspect what was stored,
  // and the clock lambda pins "now" to kExchangeNow. The default replies give a full token
  // document and a tenant whose extra "x" key is ignored.
  ExchangeTest()
      : store(std::make_shared<MemorySecretStore>()),
        client(ApiClient::create(svc.base_url(), {2s, 5s, 10s}, ApiClient::kProbeTimeouts).value(),
               store, [] { return kExchangeNow; }) {
    svc.on("POST", "/auth/microsoft/exchange",
           Reply::json(
               200,
               R"({"access_token":"ms-a","refresh_token":"ms-r","expires_at":"2030-01-01T01:00:00Z",
                               "user_id":"u9","tenant_id":"t9","roles":["employee"]})"));
    svc.on(
        "GET", "/my-tenant",
        Reply::json(
            200, R"({"id":"t9","name":"Acme","slug":"acme","status":"active","plan":null,"x":1})"));
  }

  FakeService svc;
  std::shared_ptr<MemorySecretStore> store;
  AuthenticatedApiClient<MemorySecretStore> client;
};

TEST_F(ExchangeTest, SendsTheBodyStoresThePairAndLooksUpTheTenant) {
  // Arguments are code, selection code, workspace and exchange secret, matching the body checked
  // below.
  auto r = client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "secret-hex");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->tokens.access_token, "ms-a");
  ASSERT_TRUE(r->tenant.has_value());
  EXPECT_EQ(*r->tenant, (TenantInfo{"t9", "Acme", "acme", "active", std::nullopt}));
  // The stored pair equals the returned tokens, so success means the pair has been saved.
  EXPECT_EQ(store->pair(), r->tokens);

  const auto ex = svc.requests("POST", "/auth/microsoft/exchange");
  ASSERT_EQ(ex.size(), 1U);
  // The body has sorted keys, a fixed "desktop" client, and null for an absent selection code and
  // workspace.
  EXPECT_EQ(
      ex[0].body,
      R"({"client":"desktop","code":"code-1","exchange_secret":"secret-hex","selection_code":null,"workspace":null})");
  // The exchange goes out without Authorization or a request id, while the tenant lookup after it
  // carries the new access token as a Bearer header.
  EXPECT_FALSE(ex[0].has_header("Authorization"));
  EXPECT_FALSE(ex[0].has_header("X-Client-Request-Id"));
  const auto tenant = svc.requests("GET", "/my-tenant");
  ASSERT_EQ(tenant.size(), 1U);
  EXPECT_EQ(tenant[0].header("Authorization"), "Bearer ms-a");
}

TEST_F(ExchangeTest, WorkspaceIsTrimmedAndLowerCased) {
  // The workspace is trimmed and lowercased, including a non-ASCII capital in the second case;
  // blank-only and absent workspaces both become null.
  const std::pair<std::optional<std::string_view>, json::Value> cases[] = {
      {"  Acme CORP \t", "acme corp"},
      {"\xC3\x84RGER", "\xC3\xA4rger"},
      {"   ", nullptr},
      {std::nullopt, nullptr},
  };
  for (const auto& [ws, want] : cases) {
    const json::Value body = api::microsoft_exchange_body(std::nullopt, "sel-1", ws, "s");
    EXPECT_EQ(body["workspace"], want);
    // With only a selection code, code is written as null.
    EXPECT_EQ(body["code"], nullptr);
    EXPECT_EQ(body["selection_code"], "sel-1");
  }
  ASSERT_TRUE(client.exchange_microsoft_login(std::nullopt, "sel-1", " Beta ", "s").ok());
  // The same trimming and lowercasing applies through the client call.
  EXPECT_EQ(svc.requests("POST", "/auth/microsoft/exchange")[0].json()["workspace"], "beta");
}

TEST_F(ExchangeTest, A409WithWorkspaceChoiceIsReturnedUnchanged) {
  svc.on("POST", "/auth/microsoft/exchange",
         Reply::json(409, R"({"code":"workspace_required","message":"Choose a workspace",
                             "details":{"reason":"workspace_required","workspaces":[{"slug":"a"}],"selection_code":"sel"}})"));
  auto r = client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s");
  ASSERT_FALSE(r.ok());
  // A 409 comes back with its status, code and details unchanged, so the caller can offer the
  // workspaces and retry with the selection code.
  EXPECT_EQ(r.error().status, 409);
  EXPECT_EQ(r.error().code, "workspace_required");
  EXPECT_EQ(r.error().details["selection_code"], "sel");
  EXPECT_EQ(r.error().details["workspaces"][0]["slug"], "a");
  // A failed exchange stores nothing and skips the tenant lookup.
  EXPECT_FALSE(store->pair().has_value());
  EXPECT_EQ(svc.count("GET", "/my-tenant"), 0U);
}

TEST_F(ExchangeTest, BadTokenDocumentStoresNothing) {
  // A token document lacking refresh_token and expires_at fails as client_error, and nothing is
  // stored.
  svc.on("POST", "/auth/microsoft/exchange", Reply::json(200, R"({"access_token":"x"})"));
  auto r = client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "client_error");
  EXPECT_FALSE(store->pair().has_value());

  svc.on(
      "POST", "/auth/microsoft/exchange",
      Reply::json(
          200, R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T01:00:00Z"})"));
  // A failing store write turns an otherwise good exchange into secret_store_error.
  store->fail_set = true;
  auto unsaved = client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s");
  ASSERT_FALSE(unsaved.ok());
  EXPECT_EQ(unsaved.error().code, "secret_store_error");
}

TEST_F(ExchangeTest, TenantLookupFailuresLeaveTheTenantOut) {
  // Replies that fail the tenant lookup but not the sign-in: 404, a dropped connection, a missing
  // slug, a duplicate slug, an empty body and a null document.
  const Reply replies[] = {
      Reply::empty(404),
      Reply::drop(),
      Reply::json(200, R"({"id":"t9","name":"Acme"})"),
      Reply::json(200, R"({"id":"t9","name":"Acme","slug":"a","slug":"b"})"),
      Reply::empty(200),
      Reply::json(200, "null"),
  };
  for (const auto& reply : replies) {
    svc.on("GET", "/my-tenant", reply);
    // The store is cleared each round, so has_value() afterwards shows that this round stored its
    // pair.
    store->put(std::nullopt);
    auto r = client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s");
    ASSERT_TRUE(r.ok()) << reply.body;
    EXPECT_FALSE(r->tenant.has_value()) << reply.body;
    EXPECT_TRUE(store->pair().has_value());
  }

  // An HTML body with status 200 is treated differently: the whole exchange fails with
  // client_error.
  svc.on("GET", "/my-tenant", Reply::text(200, "<html>welcome</html>", "text/html"));
  store->put(std::nullopt);
  auto r = client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "client_error");
  // Reported as failed, so nothing of it may sign the user in at the next
  // start: the store holds what it held before.
  EXPECT_FALSE(store->pair().has_value());
  const auto pair_of = [](std::string user) {
    TokenPair p;
    p.access_token = user + "-a";
    p.refresh_token = user + "-r";
    p.user_id = user;
    return p;
  };
  // A pair held before the failed exchange is back in place afterwards.
  store->put(pair_of("u-before"));
  ASSERT_FALSE(client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s").ok());
  EXPECT_EQ(store->pair(), pair_of("u-before"));

  // A pair that another sign-in stored meanwhile is left as it is.
  svc.on("GET", "/my-tenant", [&](const test::RecordedRequest&) {
    store->put(pair_of("u-other"));
    return Reply::text(200, "<html>welcome</html>", "text/html");
  });
  // The lookup replaces the pair before failing, and the store ends with u-other rather than
  // u-before: the stored pair is put back only while it is still this exchange's own.
  ASSERT_FALSE(client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s").ok());
  EXPECT_EQ(store->pair(), pair_of("u-other"));
}

}  // namespace
}  // namespace tlw
