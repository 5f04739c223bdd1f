/*
 * Tests the authenticated API client against a fake HTTP service and an in-memory secret store.
 * The tests cover when the client refreshes the stored token pair, when it repeats a call after a
 * 401, when it loses the sign-in and broadcasts that, and how it refuses token documents it could
 * not send. Each fixture test builds one client whose clock reads two atomics and stores a pair
 * with make_pair. It scripts the service with on, a standing answer, or queue, answers taken first
 * and one per request, then checks the recorded requests, the store and an event receiver. The
 * last two groups test the token-document reader and the event broadcast on their own, without the
 * fixture.
 */
#include "net/auth_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "base/text.hpp"
#include "tests/support/fake_service.hpp"
#include "tests/support/memory_secret_store.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::MemorySecretStore;
using test::RecordedRequest;
using test::Reply;
using Client = AuthenticatedApiClient<MemorySecretStore>;

// Every expiry in these tests is an offset from this fixed instant, so no result depends on the
// real time.
const UtcTime kNow = UtcTime::from_unix(1'893'456'000);  // 2030-01-01T00:00:00Z

// Builds a pair for user u1 in tenant t1. The refresh token has no expiry unless one is given, so
// by default only the access expiry decides whether a refresh is due.
TokenPair make_pair(std::string access, UtcTime access_exp, std::string refresh = "r1",
                    std::optional<UtcTime> refresh_exp = std::nullopt) {
  TokenPair p;
  p.access_token = std::move(access);
  p.refresh_token = std::move(refresh);
  p.access_expires_at = access_exp;
  p.refresh_expires_at = refresh_exp;
  p.user_id = "u1";
  p.tenant_id = "t1";
  p.roles = {"employee"};
  return p;
}

// A token as a JSON string; bytes that are not UTF-8 go out as they are,
// as a broken service would write them.
std::string json_string(std::string_view token) {
  // The raw path adds no escaping, so such a token reaches the document byte for byte and the
  // reader must refuse the whole document. Valid text is written as a proper JSON string, so the
  // reader sees the token itself after unescaping.
  if (!text::is_valid_utf8(token)) return "\"" + std::string(token) + "\"";
  return json::compact(json::Value(std::string(token)));
}

// Sends the expiry under access_expires_at in UTC and leaves out refresh expiry, token type and
// roles, so a pair read from it gets their defaults.
std::string token_doc(std::string_view access, std::string_view refresh, UtcTime exp) {
  return R"({"access_token":)" + json_string(access) + R"(,"refresh_token":)" +
         json_string(refresh) + R"(,"access_expires_at":")" + time::rfc3339_z(exp) +
         R"(","user_id":"u1","tenant_id":"t1"})";
}

class AuthClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so svc, the two clock atomics and store exist before
  // client. The client takes svc.base_url() and a clock lambda that reads the atomics, so
  // declaring client above them would read unbuilt members.
  AuthClientTest()
      : store(std::make_shared<MemorySecretStore>()),
        client(ApiClient::create(svc.base_url(), {2s, 5s, 10s}, ApiClient::kProbeTimeouts).value(),
               store, [this] { return UtcTime::from_unix(now_secs.load(), now_nanos.load()); }) {
    // Standing 200 answer for the probe route; tests that need another answer replace it or queue
    // replies ahead of it.
    svc.on("GET", "/tracker/thing", Reply::json(200, R"({"ok":true})"));
  }

  // Moves the clock the client reads; seconds and nanoseconds are kept as two atomics so threads
  // calling the client can read them without a lock.
  void set_now(UtcTime t) {
    now_secs = t.secs;
    now_nanos = t.nanos;
  }
  // Recorded refresh and probe requests, in arrival order, since the last clear_requests.
  std::vector<RecordedRequest> refreshes() const { return svc.requests("POST", "/auth/refresh"); }
  std::vector<RecordedRequest> things() const { return svc.requests("GET", "/tracker/thing"); }

  FakeService svc;
  std::atomic<int64_t> now_secs{kNow.secs};
  std::atomic<uint32_t> now_nanos{0};
  std::shared_ptr<MemorySecretStore> store;
  Client client;
};

// A client from for_user("u2") over a pair of u1 refuses before any request, whether that pair is
// valid, due for refresh or past its refresh expiry. It answers with status 1 and a user-changed
// error, the pair is neither refreshed nor deleted, and no event goes out.
TEST_F(AuthClientTest, AClientBoundToAUserNeverActsOnAnotherUsersPair) {
  auto events = client.subscribe();
  const Client bound = client.for_user("u2");
  struct Case {
    const char* name;
    TokenPair stored;
  };
  // An expired refresh token would make an unbound client lose the pair.
  const Case cases[] = {
      {"valid", make_pair("a1", kNow + 1h)},
      {"access expired", make_pair("a1", kNow - 1h)},
      {"refresh expired", make_pair("a1", kNow - 1h, "r1", kNow - 1s)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store->put(c.stored);
    auto r = bound.call_with_auth(HttpMethod::Get, "tracker/thing", {});
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is_user_changed());
    EXPECT_EQ(r.error().status, 1);
    // A direct refresh with the stored access token is refused too, so no path of the bound client
    // reaches auth/refresh.
    EXPECT_FALSE(bound.refresh("a1").ok());
    EXPECT_TRUE(svc.requests().empty());
    EXPECT_EQ(store->pair(), c.stored);
    EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
  }

  // The same store read through for_user("u1") matches and sends a1, so the refusals above come
  // from the user check alone.
  store->put(make_pair("a1", kNow + 1h));
  EXPECT_TRUE(client.for_user("u1").call_with_auth(HttpMethod::Get, "tracker/thing", {}).ok());
  EXPECT_EQ(things().at(0).header("Authorization"), "Bearer a1");
}

TEST_F(AuthClientTest, NoStoredPairMeansSignedOutWithoutARequest) {
  auto events = client.subscribe();
  // With nothing stored the 401 is made inside the client, not by the service, and the receiver
  // stays empty because there was no pair to lose.
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().code, "unauthorized");
  EXPECT_EQ(r.error().message, "You are signed out. Please sign in again.");
  EXPECT_TRUE(svc.requests().empty());
  EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
}

TEST_F(AuthClientTest, StoreFailureIsSecretStoreError) {
  store->put(make_pair("a1", kNow + 1h));
  // A failed read of the store is reported with status 1 as a store error, not as signed out; the
  // store's own reason is kept in the message and nothing is sent.
  store->fail_get = true;
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 1);
  EXPECT_EQ(r.error().code, "secret_store_error");
  EXPECT_EQ(r.error().message, "Cannot access the system keychain: keyring is locked");
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(AuthClientTest, RefreshesWhenTheTokenExpiresWithinSixtySeconds) {
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a2", "r2", kNow + 1h)));

  // The refresh window is inclusive: with 61 seconds left the call goes out with a1, while with
  // exactly 60 seconds left the client refreshes first.
  store->put(make_pair("a1", kNow + 61s));
  ASSERT_TRUE(client.call_with_auth(HttpMethod::Get, "tracker/thing", {}).ok());
  EXPECT_EQ(refreshes().size(), 0U);
  EXPECT_EQ(things().back().header("Authorization"), "Bearer a1");

  store->put(make_pair("a1", kNow + 60s));
  // req-1 is the caller's request id; it goes on the call only, never on the refresh.
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {}, "req-1");
  ASSERT_TRUE(r.ok()) << r.error().message;
  const auto sent = refreshes();
  ASSERT_EQ(sent.size(), 1U);
  const auto& refresh = sent[0];
  // The refresh carries only the refresh token in a JSON body and no bearer header.
  EXPECT_EQ(refresh.body, R"({"refresh_token":"r1"})");
  EXPECT_EQ(refresh.header("Content-Type"), "application/json");
  EXPECT_EQ(refresh.header("Accept"), "application/json");
  EXPECT_FALSE(refresh.has_header("Authorization"));
  EXPECT_FALSE(refresh.has_header("X-Client-Request-Id"));
  EXPECT_EQ(things().back().header("Authorization"), "Bearer a2");
  EXPECT_EQ(things().back().header("X-Client-Request-Id"), "req-1");
  // The answer replaces the whole stored pair, expiry included.
  ASSERT_TRUE(store->pair().has_value());
  EXPECT_EQ(store->pair()->access_token, "a2");
  EXPECT_EQ(store->pair()->refresh_token, "r2");
  EXPECT_EQ(store->pair()->access_expires_at, kNow + 1h);
}

TEST_F(AuthClientTest, BlankAccessTokenIsRefreshedFirstWithoutFallback) {
  svc.on("POST", "/auth/refresh", Reply::json(503, R"({"detail":"maintenance"})"));
  // A blank access token cannot be sent, so the refresh comes first. When that refresh fails, with
  // 503 here, the service's detail text is returned, the blank token is never sent, and the pair
  // stays stored.
  store->put(make_pair("  ", kNow + 1h));
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 503);
  EXPECT_EQ(r.error().message, "maintenance");
  EXPECT_EQ(refreshes().size(), 1U);
  EXPECT_TRUE(things().empty());
  EXPECT_TRUE(store->pair().has_value());
}

TEST_F(AuthClientTest, RetryableRefreshFailureKeepsAStillValidToken) {
  // Pointed elsewhere, the refresh fails without a refusal too.
  for (int status : {307, 308}) {
    svc.on("POST", "/auth/refresh",
           Reply::empty(status).with_header("Location", "https://elsewhere.example/auth/refresh"));
    // Thirty seconds left is inside the refresh window but still valid. A refresh that fails
    // without a refusal therefore lets the call go on with the old token and leaves the pair as it
    // was.
    store->put(make_pair("a1", kNow + 30s));
    auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
    ASSERT_TRUE(r.ok()) << status << ": " << r.error().message;
    EXPECT_EQ(things().back().header("Authorization"), "Bearer a1");
    EXPECT_EQ(store->pair(), make_pair("a1", kNow + 30s));
  }
  // A dropped refresh is a network failure. While the token is still valid the call proceeds; once
  // it has expired the network error is returned with status 0 and the expired token is not sent.
  svc.on("POST", "/auth/refresh", Reply::drop());

  store->put(make_pair("a1", kNow + 30s));
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(things().back().header("Authorization"), "Bearer a1");

  store->put(make_pair("a1", kNow - 1s));
  auto expired = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(expired.ok());
  EXPECT_EQ(expired.error().status, 0);
  EXPECT_EQ(expired.error().code, "network_error");
  // Three probes: two from the redirect loop and one after the drop, none from the expired case.
  EXPECT_EQ(things().size(), 3U);
}

TEST_F(AuthClientTest, RefusedRefreshOtherThan401KeepsTheSignIn) {
  auto events = client.subscribe();
  // A 400 or 403 from auth/refresh is returned with the service's status and code even though a1
  // still has ten seconds left, unlike the failures above. The pair is kept, nothing is deleted
  // and no event is sent.
  for (int status : {400, 403}) {
    svc.on("POST", "/auth/refresh",
           Reply::json(status, R"({"code":"bad_refresh","message":"No."})"));
    store->put(make_pair("a1", kNow + 10s));
    auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().status, status);
    EXPECT_EQ(r.error().code, "bad_refresh");
    EXPECT_TRUE(store->pair().has_value());
  }
  EXPECT_EQ(store->deletes(), 0);
  EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
}

TEST_F(AuthClientTest, RefreshAnswered401LosesTheSignInOnce) {
  // Only a 401 from auth/refresh ends the sign-in. The pair is deleted, the service's code and
  // message are returned, and each subscriber gets exactly one event.
  svc.on("POST", "/auth/refresh",
         Reply::json(401, R"({"code":"refresh_revoked","message":"Session ended"})"));
  auto events = client.subscribe();
  auto second = client.subscribe();
  store->put(make_pair("a1", kNow - 1h));
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().code, "refresh_revoked");
  EXPECT_EQ(r.error().message, "Session ended");
  EXPECT_FALSE(store->pair().has_value());
  // recv_for waits up to a second for the event; the try_recv after it proves there was a single
  // send.
  EXPECT_EQ(events.recv_for(1s).status, RecvStatus::Value);
  EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
  EXPECT_EQ(second.try_recv().status, RecvStatus::Value);

  // After the loss the client answers signed out on its own; the request count stays at the one
  // refresh.
  auto next = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().message, "You are signed out. Please sign in again.");
  EXPECT_EQ(svc.requests().size(), 1U);
}

TEST_F(AuthClientTest, UnusableRefreshTokenLosesTheSignInWithoutARequest) {
  struct Case {
    const char* name;
    TokenPair pair;
    bool lost;
  };
  // A pair whose refresh token is blank, or whose refresh expiry is not after now, is lost without
  // asking the service. The comparison is strict and in nanoseconds: an expiry at now is lost,
  // while one nanosecond later is refreshed.
  const Case cases[] = {
      {"blank refresh token", make_pair("a1", kNow - 1s, " \t "), true},
      {"refresh expiry equal to now", make_pair("a1", kNow - 1s, "r1", kNow), true},
      {"refresh expired", make_pair("a1", kNow - 1s, "r1", kNow - 1s), true},
      {"refresh expiry one nanosecond later", make_pair("a1", kNow - 1s, "r1", kNow + 1ns), false},
  };
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a2", "r2", kNow + 1h)));
  for (const auto& c : cases) {
    // Requests and the receiver are fresh in each case, so counts and events belong to that case
    // alone.
    svc.clear_requests();
    auto events = client.subscribe();
    store->put(c.pair);
    auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
    if (c.lost) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().message, "You are signed out. Please sign in again.") << c.name;
      EXPECT_TRUE(svc.requests().empty()) << c.name;
      EXPECT_FALSE(store->pair().has_value()) << c.name;
      EXPECT_EQ(events.try_recv().status, RecvStatus::Value) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name;
      EXPECT_EQ(refreshes().size(), 1U) << c.name;
      EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut) << c.name;
    }
  }
}

TEST_F(AuthClientTest, A401IsFollowedByOneRefreshAndOneRepeat) {
  // The first POST gets the queued 401 and the repeat gets the standing 201. The repeat carries
  // the new token but the same body and request id, and there is one refresh.
  svc.queue("POST", "/tracker/comments", Reply::json(401, R"({"detail":"expired"})"));
  svc.on("POST", "/tracker/comments", Reply::json(201, R"({"id":"c1"})"));
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a2", "r2", kNow + 1h)));
  store->put(make_pair("a1", kNow + 1h));
  const json::Value body = {{"text", "hello"}};
  auto r = client.post_json("tracker/comments", body, "req-7");
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->status, 201);
  const auto sent = svc.requests("POST", "/tracker/comments");
  ASSERT_EQ(sent.size(), 2U);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer a1");
  EXPECT_EQ(sent[1].header("Authorization"), "Bearer a2");
  for (const auto& s : sent) {
    EXPECT_EQ(s.header("X-Client-Request-Id"), "req-7");
    EXPECT_EQ(s.body, R"({"text":"hello"})");
  }
  EXPECT_EQ(refreshes().size(), 1U);
}

TEST_F(AuthClientTest, ASecond401IsReturnedWithoutLosingTheSignIn) {
  // When the repeat after the refresh gets a 401 too, that answer is returned: two calls, one
  // refresh, the refreshed pair kept and no loss.
  svc.on("GET", "/tracker/thing", Reply::json(401, R"({"message":"still no"})"));
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a2", "r2", kNow + 1h)));
  auto events = client.subscribe();
  store->put(make_pair("a1", kNow + 1h));
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, 401);
  EXPECT_EQ(r.error().message, "still no");
  EXPECT_EQ(things().size(), 2U);
  EXPECT_EQ(refreshes().size(), 1U);
  EXPECT_EQ(store->pair()->access_token, "a2");
  EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
}

TEST_F(AuthClientTest, A401AfterAnotherCallerRefreshedReusesTheirToken) {
  store->put(make_pair("a1", kNow + 1h));
  // While answering the call made with a1, the handler stores a newer pair, as another caller's
  // refresh would. On that 401 the client finds a different access token in the store and repeats
  // with it, making no refresh.
  svc.on("GET", "/tracker/thing", [this](const RecordedRequest& req) {
    if (req.header("Authorization") == "Bearer a1") {
      // Meanwhile another task refreshed.
      store->put(make_pair("a-other", kNow + 1h, "r-other"));
      return Reply::json(401, "{}");
    }
    return Reply::json(200, "{}");
  });
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(refreshes().size(), 0U);
  EXPECT_EQ(things().back().header("Authorization"), "Bearer a-other");
}

TEST_F(AuthClientTest, ABurstOfExpiringCallersMakesOneRefresh) {
  // The refresh answer is held back 300 ms and a1 has five seconds left, so all eight callers are
  // due at once. One refresh serves them all, and every call waits for it and goes out with a2
  // rather than the old token.
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a2", "r2", kNow + 1h)).after(300ms));
  store->put(make_pair("a1", kNow + 5s));
  const Client copy = client;  // copies share the lock and the store
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Odd threads use the copy, so the single refresh must hold across copies as well as within
      // one object.
      const Client& c = i % 2 ? copy : client;
      if (c.call_with_auth(HttpMethod::Get, "tracker/thing", {}).ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8);
  EXPECT_EQ(refreshes().size(), 1U);
  for (const auto& t : things()) EXPECT_EQ(t.header("Authorization"), "Bearer a2");
}

TEST_F(AuthClientTest, UnreadableRefreshAnswerOrUnsavedPairKeepsTheOldPair) {
  // a1 is expired, so every call in the loop must refresh first.
  store->put(make_pair("a1", kNow - 1s));
  const std::string secret_fragment = "s3cr3t-refresh-value";
  // The answers are not JSON, miss fields, carry an unreadable expiry, or are malformed. Each is a
  // client_error with status 1 whose message never quotes the refresh token value from the body,
  // and a1 stays stored.
  for (const std::string& body : {std::string("not json"), std::string(R"({"access_token":"a2"})"),
                                  R"({"access_token":"a2","refresh_token":")" + secret_fragment +
                                      R"(","access_expires_at":"soon"})",
                                  R"({"access_token":"a2","refresh_token":")" + secret_fragment +
                                      R"(" "access_expires_at"})"}) {
    svc.on("POST", "/auth/refresh", Reply::json(200, body));
    auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.error().status, 1) << body;
    EXPECT_EQ(r.error().code, "client_error") << body;
    EXPECT_EQ(r.error().message.find(secret_fragment), std::string::npos) << r.error().message;
    EXPECT_EQ(store->pair()->access_token, "a1");
  }

  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a2", "r2", kNow + 1h)));
  // A good answer that cannot be saved fails the call as secret_store_error. The new token is not
  // used, so no probe goes out and a1 remains.
  store->fail_set = true;
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "secret_store_error");
  EXPECT_EQ(store->pair()->access_token, "a1");
  EXPECT_TRUE(things().empty());
}

// A token that no request can carry as it is (in a header, or in the body
// of the next refresh), or one that the service never issued. Stored, it
// would make every later call fail inside the agent, or go out without a
// token or with another one, and no 401 would start a refresh that mends
// it. `says` is what the refusal names.
struct Unusable {
  const char* name;
  std::string token;
  std::string says;
  // The refusal is of the whole document, not of the field.
  bool whole_document = false;
};

// Each entry is tried in the access token and in the refresh token. The NUL token is built with an
// explicit length of four, since a plain literal would end at the NUL. The 0x01 literal is split
// so the escape does not take the 2 that follows as another hex digit. The blank entry uses
// U+3000, so non-ASCII space counts as blank. The two UTF-8 entries set whole_document because
// json_string writes them raw.
const Unusable kUnusable[] = {
    {"line feed", "a2\nX-Evil: 1", "holds a control character"},
    {"carriage return", "a2\r", "holds a control character"},
    {"NUL", std::string("a2\0b", 4), "holds a control character"},
    {"tab", "\ta2", "holds a control character"},
    {"0x01",
     "a\x01"
     "2",
     "holds a control character"},
    {"0x1F", "a2\x1f", "holds a control character"},
    {"DEL", "a2\x7f", "holds a control character"},
    {"empty", "", "is empty or blank"},
    {"blank", " \u3000 ", "is empty or blank"},
    {"one byte over the bound", std::string(api::kMaxTokenBytes + 1, 'a'),
     "is longer than a request header can carry"},
    {"1 MB", std::string(1024 * 1024, 'a'), "is longer than a request header can carry"},
    {"not UTF-8", "a2\xff\xfe", "token document is not valid UTF-8", true},
    {"cut UTF-8 sequence", "a2\xc3", "token document is not valid UTF-8", true},
};

// Whether a refusal names what `bad` says, in the field of the token.
void expect_refusal_names(const std::string& message, const Unusable& bad, std::string_view field) {
  // With a field the wanted text looks like "`access_token`: is empty or blank"; a whole-document
  // refusal is matched on says alone.
  const std::string want =
      bad.whole_document ? bad.says : "`" + std::string(field) + "`: " + bad.says;
  EXPECT_NE(message.find(want), std::string::npos) << message;
}

// No request carried a header value with a control byte.
void expect_clean_headers(const std::vector<RecordedRequest>& requests) {
  // Checks every header of every recorded request, so a token with a line feed cannot have added a
  // header line such as X-Evil.
  for (const auto& req : requests) {
    for (const auto& [name, value] : req.headers) {
      EXPECT_FALSE(api::has_control_byte(value)) << req.path << " " << name;
    }
  }
}

TEST_F(AuthClientTest, ARefreshAnswerWithAnUnusableTokenIsAFailedRefreshThatKeepsThePair) {
  auto events = client.subscribe();
  // For every unusable token, in either field, a refused refresh document counts as a failed
  // refresh: nothing is stored or deleted and no event goes out.
  for (const Unusable& bad : kUnusable) {
    for (const bool in_access : {true, false}) {
      SCOPED_TRACE(std::string(bad.name) +
                   (in_access ? " in the access token" : " in the refresh token"));
      svc.clear_requests();
      const std::string doc =
          in_access ? token_doc(bad.token, "r2", kNow + 1h) : token_doc("a2", bad.token, kNow + 1h);
      svc.on("POST", "/auth/refresh", Reply::json(200, doc));
      // Thirty seconds left puts a1 inside the refresh window while it is still valid.
      const TokenPair old = make_pair("a1", kNow + 30s);
      store->put(old);

      // Still valid: the call goes on with the old token, the pair stays.
      auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
      ASSERT_TRUE(r.ok()) << r.error().message;
      EXPECT_EQ(things().back().header("Authorization"), "Bearer a1");
      EXPECT_EQ(store->pair(), old);
      // ... and the next call refreshes again.
      ASSERT_TRUE(client.call_with_auth(HttpMethod::Get, "tracker/thing", {}).ok());
      // The refused document is not remembered: the second call asks again, giving two refreshes
      // so far.
      EXPECT_EQ(refreshes().size(), 2U);

      // Expired: the call fails inside the agent, naming the field and
      // never quoting the value, and nothing goes out with the old token.
      store->put(make_pair("a1", kNow - 1s));
      auto expired = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
      ASSERT_FALSE(expired.ok());
      EXPECT_EQ(expired.error().status, 1);
      EXPECT_EQ(expired.error().code, "client_error");
      expect_refusal_names(expired.error().message, bad,
                           in_access ? "access_token" : "refresh_token");
      // "a2" appears in the document and in several bad tokens, so its absence shows no value is
      // quoted.
      EXPECT_EQ(expired.error().message.find("a2"), std::string::npos) << expired.error().message;
      // Still two probes, so the expired token was not sent after the refused refresh.
      EXPECT_EQ(things().size(), 2U);
      EXPECT_EQ(store->pair(), make_pair("a1", kNow - 1s));

      // Once the service answers a good pair, the next call works with it.
      svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a3", "r3", kNow + 1h)));
      auto good = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
      ASSERT_TRUE(good.ok()) << good.error().message;
      EXPECT_EQ(things().back().header("Authorization"), "Bearer a3");
      EXPECT_EQ(store->pair()->refresh_token, "r3");
      // Four refreshes in all: two while valid, one while expired, and the good one.
      EXPECT_EQ(refreshes().size(), 4U);
      expect_clean_headers(svc.requests());
    }
  }
  // Across all cases the store was never asked to delete, so no refused document cost the sign-in.
  EXPECT_EQ(store->deletes(), 0);
  EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
}

// A 401 answered, then a refresh that brings an unusable token: the call
// fails inside the agent and the pair stays; the next call goes out with
// it, and its 401 refreshes again, once.
TEST_F(AuthClientTest, AnUnusableTokenAfterA401LeavesThePairForTheNextCall) {
  // The standing refresh answer is a good pair; the bad document is queued, so only the first
  // refresh of each case gets it.
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("a3", "r3", kNow + 1h)));
  const TokenPair old = make_pair("a1", kNow + 1h);
  for (const Unusable& bad : kUnusable) {
    for (const bool in_access : {true, false}) {
      SCOPED_TRACE(std::string(bad.name) +
                   (in_access ? " in the access token" : " in the refresh token"));
      svc.clear_requests();
      // Two queued 401s, one for the first call and one for the second call's first attempt; after
      // them the standing 200 answers.
      svc.queue("GET", "/tracker/thing", Reply::json(401, R"({"detail":"expired"})"));
      svc.queue("GET", "/tracker/thing", Reply::json(401, R"({"detail":"expired"})"));
      svc.queue("POST", "/auth/refresh",
                Reply::json(200, in_access ? token_doc(bad.token, "r2", kNow + 1h)
                                           : token_doc("a2", bad.token, kNow + 1h)));
      store->put(old);

      // The 401 with a1 leads to a refresh that gets the bad document, so the call fails as
      // client_error and a1 is kept without a repeat.
      auto first = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
      ASSERT_FALSE(first.ok());
      EXPECT_EQ(first.error().code, "client_error");
      expect_refusal_names(first.error().message, bad,
                           in_access ? "access_token" : "refresh_token");
      EXPECT_EQ(store->pair(), old);
      EXPECT_EQ(refreshes().size(), 1U);

      // The kept a1 goes out, meets the second 401, and the good refresh answer lets the repeat
      // carry a3. That makes three probes and two refreshes in total.
      auto second = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
      ASSERT_TRUE(second.ok()) << second.error().message;
      const auto sent = things();
      ASSERT_EQ(sent.size(), 3U);
      EXPECT_EQ(sent[0].header("Authorization"), "Bearer a1");
      EXPECT_EQ(sent[1].header("Authorization"), "Bearer a1");
      EXPECT_EQ(sent[2].header("Authorization"), "Bearer a3");
      EXPECT_EQ(refreshes().size(), 2U);
      expect_clean_headers(svc.requests());
    }
  }
}

// A pair stored as the service sent it, before such documents were
// refused, is read as it was; no request can carry its access token, so it
// is refreshed first, as a blank one would be. A token at the bound goes
// out, and a server with the common header limit takes it.
TEST_F(AuthClientTest, AStoredAccessTokenThatCannotBeSentIsRefreshedFirst) {
  // Tokens of exactly kMaxTokenBytes are within the bound; the refresh answer carries one and it
  // is sent.
  const std::string at_bound(api::kMaxTokenBytes, 'b');
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc(at_bound, "r2", kNow + 1h)));
  const std::pair<const char*, std::string> stored[] = {
      {"line feed", "a1\nX-Evil: 1"},
      {"one byte over the bound", std::string(api::kMaxTokenBytes + 1, 'a')},
      {"1 MB", std::string(1024 * 1024, 'a')},
  };
  for (const auto& [name, token] : stored) {
    SCOPED_TRACE(name);
    svc.clear_requests();
    // The stored access token cannot go in a header although it has not expired. The client
    // refreshes before sending, so the single probe carries the at-bound token.
    store->put(make_pair(token, kNow + 1h));
    auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
    ASSERT_TRUE(r.ok()) << r.error().message;
    ASSERT_EQ(things().size(), 1U);
    EXPECT_EQ(things().back().header("Authorization"), "Bearer " + at_bound);
    EXPECT_EQ(refreshes().size(), 1U);
    EXPECT_EQ(store->pair()->access_token, at_bound);
    expect_clean_headers(svc.requests());
  }
}

TEST_F(AuthClientTest, SignInsRefuseATokenDocumentWithAnUnusableToken) {
  // The tenant route answers, so only the document check can stop a sign-in here; the test shows
  // it is never reached.
  svc.on("GET", "/my-tenant", Reply::json(200, R"({"id":"t1","slug":"acme","name":"Acme"})"));
  const TokenPair before = make_pair("a0", kNow + 1h, "r0");
  for (const Unusable& bad : kUnusable) {
    SCOPED_TRACE(bad.name);
    store->put(before);
    svc.clear_requests();
    svc.on("POST", "/auth/login", Reply::json(200, token_doc(bad.token, "r2", kNow + 1h)));
    svc.on("POST", "/auth/microsoft/exchange",
           Reply::json(200, token_doc("a2", bad.token, kNow + 1h)));
    // Login gets the bad token in the access field and the exchange gets it in the refresh field.
    // Both fail as client_error naming that field and leave the earlier pair in place.
    auto login = client.login("ann@example.com", "pw", std::nullopt);
    ASSERT_FALSE(login.ok());
    EXPECT_EQ(login.error().code, "client_error");
    expect_refusal_names(login.error().message, bad, "access_token");
    auto exchange = client.exchange_microsoft_login("code-1", std::nullopt, std::nullopt, "s");
    ASSERT_FALSE(exchange.ok());
    EXPECT_EQ(exchange.error().code, "client_error");
    expect_refusal_names(exchange.error().message, bad, "refresh_token");
    EXPECT_EQ(store->pair(), before);
    EXPECT_TRUE(svc.requests("GET", "/my-tenant").empty());
  }
}

TEST_F(AuthClientTest, FailedDeletionWhileLosingSendsNoEvent) {
  // The refresh 401 starts the loss, but the pair cannot be deleted: the store error is returned
  // and no event goes out.
  svc.on("POST", "/auth/refresh", Reply::json(401, "{}"));
  auto events = client.subscribe();
  store->put(make_pair("a1", kNow - 1s));
  store->fail_delete = true;
  auto r = client.call_with_auth(HttpMethod::Get, "tracker/thing", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().code, "secret_store_error");
  EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
}

// The user's own sign-out or sign-in while auth/refresh is still answering
// stands: a late new pair is not stored over it (a signed-out user would be
// signed in again at the next start), and a late 401 loses nothing.
TEST_F(AuthClientTest, SignOutOrSignInDuringARefreshOutranksItsAnswer) {
  struct Case {
    const char* name;
    int refresh_status;
    bool sign_in_again;  // otherwise sign out
  };
  // The pair a new sign-in stores while the refresh is held.
  const TokenPair other = make_pair("b1", kNow + 1h, "rb");
  for (const Case& c :
       {Case{"sign-out, renewed", 200, false}, Case{"new sign-in, renewed", 200, true},
        Case{"new sign-in, refused", 401, true}}) {
    SCOPED_TRACE(c.name);
    std::promise<void> acted;
    const std::shared_future<void> go = acted.get_future().share();
    const std::string body = c.refresh_status == 200 ? token_doc("a2", "r2", kNow + 1h) : "{}";
    // The handler blocks until the test has signed out or in, so the answer always arrives after
    // the user's action; the 30-second cap only bounds the wait.
    svc.on("POST", "/auth/refresh", [go, status = c.refresh_status, body](const RecordedRequest&) {
      go.wait_for(30s);
      return Reply::json(status, body);
    });
    store->put(make_pair("a1", kNow - 1s));
    auto events = client.subscribe();
    // Requests are not cleared between cases, so the wait counts from the number already recorded.
    const size_t before = svc.requests().size();

    std::thread caller([&] { (void)client.call_with_auth(HttpMethod::Get, "tracker/thing", {}); });
    // Waits until the refresh has reached the service, so the action below happens while it is in
    // flight.
    const bool asked = svc.wait_for_requests(before + 1);
    EXPECT_TRUE(asked);
    if (c.sign_in_again) {
      EXPECT_TRUE(client.set_tokens(other).ok());
    } else {
      EXPECT_TRUE(client.delete_tokens().ok());
    }
    acted.set_value();
    caller.join();

    // The store holds what the user left, and the late 200 or 401 neither stores a pair nor sends
    // an event.
    EXPECT_EQ(store->pair(), c.sign_in_again ? std::optional<TokenPair>(other) : std::nullopt);
    EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);
  }
}

TEST_F(AuthClientTest, TokenOperationsPassThroughToTheStore) {
  const TokenPair p = make_pair("a1", kNow + 1h);
  // set_tokens, stored_tokens and delete_tokens go straight to the store. The user's own delete
  // sends no event, and a failed save is secret_store_error.
  ASSERT_TRUE(client.set_tokens(p).ok());
  EXPECT_EQ(*client.stored_tokens().value(), p);
  auto events = client.subscribe();
  ASSERT_TRUE(client.delete_tokens().ok());
  EXPECT_FALSE(client.stored_tokens()->has_value());
  EXPECT_EQ(events.try_recv().status, RecvStatus::TimedOut);  // sign-out is no loss
  store->fail_set = true;
  EXPECT_EQ(client.set_tokens(p).error().code, "secret_store_error");
}

// ---- token document ---------------------------------------------------------

TEST(TokenPairEnvelope, ReadsTheServersDocument) {
  // The object form: expires_at stands for access_expires_at, and the +02:00 offset is applied, so
  // the reading equals kNow. A missing token_type becomes Bearer and missing roles are empty. A
  // null user_id or refresh_expires_at is read as empty, and unknown fields such as extra are
  // ignored.
  auto full = TokenPairEnvelope::read(R"({
    "access_token": "a", "refresh_token": "r", "expires_at": "2030-01-01T02:00:00+02:00",
    "refresh_expires_at": null, "user_id": null, "tenant_id": "t", "extra": {"x": [1]}
  })");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->access_expires_at, kNow);
  EXPECT_EQ(full->token_type, "Bearer");
  EXPECT_TRUE(full->roles.empty());
  EXPECT_FALSE(full->user_id.has_value());
  EXPECT_EQ(full->tenant_id, "t");
  EXPECT_FALSE(full->refresh_expires_at.has_value());

  // The array form is positional: access, refresh, expiry, refresh expiry, token type, user,
  // tenant, roles.
  auto arr =
      TokenPairEnvelope::read(R"(["a","r","2030-01-01T00:00:00Z",null,"MAC","u","t",["admin"]])");
  ASSERT_TRUE(arr.ok()) << arr.error();
  EXPECT_EQ(arr->token_type, "MAC");
  EXPECT_EQ(arr->roles, std::vector<std::string>{"admin"});

  // The bound is inclusive: tokens of exactly kMaxTokenBytes in both fields are read.
  const std::string at_bound(api::kMaxTokenBytes, 'a');
  auto longest = TokenPairEnvelope::read(token_doc(at_bound, at_bound, kNow));
  ASSERT_TRUE(longest.ok()) << longest.error();
  EXPECT_EQ(longest->access_token, at_bound);
  EXPECT_EQ(longest->refresh_token, at_bound);
}

TEST(TokenPairEnvelope, RefusesBadDocumentsNamingTheField) {
  // Each document must be refused with an error containing the needle. The cases are a missing
  // expiry and a field given twice, where expires_at and access_expires_at count as one field.
  // Also a missing access token, null token_type or roles (unlike a null user_id), an unreadable
  // time, an empty or null document, and a short array.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"access_token":"a","refresh_token":"r"})", "access_expires_at"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z","access_expires_at":"2030-01-01T00:00:00Z"})",
       "duplicate field `access_expires_at`"},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z"})",
       "duplicate field `access_token`"},
      {R"({"refresh_token":"r","expires_at":"2030-01-01T00:00:00Z"})", "access_token"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z","token_type":null})",
       "token_type"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"2030-01-01T00:00:00Z","roles":null})",
       "roles"},
      {R"({"access_token":"a","refresh_token":"r","expires_at":"yesterday"})", "access_expires_at"},
      {"", "access_token"},
      {"null", "access_token"},
      {R"(["a","r"])", "length"},
  };
  for (const auto& [doc, needle] : cases) {
    auto r = TokenPairEnvelope::read(doc);
    ASSERT_FALSE(r.ok()) << doc;
    EXPECT_NE(r.error().find(needle), std::string::npos) << doc << " -> " << r.error();
  }
  // A token no request can carry, or not as the service wrote it; the
  // stored token file is read as it is.
  for (const Unusable& bad : kUnusable) {
    for (const bool in_access : {true, false}) {
      SCOPED_TRACE(std::string(bad.name) +
                   (in_access ? " in the access token" : " in the refresh token"));
      const std::string doc =
          in_access ? token_doc(bad.token, "r", kNow) : token_doc("a", bad.token, kNow);
      auto r = TokenPairEnvelope::read(doc);
      ASSERT_FALSE(r.ok());
      expect_refusal_names(r.error(), bad, in_access ? "access_token" : "refresh_token");
      // TokenPair::from_json reads the stored file and accepts the same text for field-level
      // refusals. A stored pair with such a token therefore still loads, and the client refreshes
      // it before use.
      if (!bad.whole_document) {
        EXPECT_TRUE(TokenPair::from_json(doc).ok());
      }
    }
  }
  // The api-level reader turns a refusal into status 1 with client_error, the shape the client's
  // calls return.
  auto converted = api::token_pair_from_json(std::string_view(R"({"access_token":"a"})"));
  ASSERT_FALSE(converted.ok());
  EXPECT_EQ(converted.error().status, 1);
  EXPECT_EQ(converted.error().code, "client_error");
}

// ---- broadcast --------------------------------------------------------------

TEST(AuthEvents, ReceiversSeeEventsSentAfterSubscribingAndLearnWhatTheyMissed) {
  AuthEvents events(api::kAuthEventCapacity);
  // send returns how many receivers got the event, so zero with none listening is not a failure.
  // An event sent before subscribe is not seen.
  EXPECT_EQ(events.send(AuthEvent{}), 0U);  // nobody listens: not an error
  auto rx = events.subscribe();
  EXPECT_EQ(rx.try_recv().status, RecvStatus::TimedOut);
  // Ten sends to a receiver that reads none: the first read reports Lagged with two missed, then
  // eight values remain, so the oldest ones were dropped.
  for (int i = 0; i < 10; ++i) events.send(AuthEvent{});
  const auto lagged = rx.try_recv();
  EXPECT_EQ(lagged.status, RecvStatus::Lagged);
  EXPECT_EQ(lagged.missed, 2U);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(rx.try_recv().status, RecvStatus::Value) << i;
  EXPECT_EQ(rx.recv_for(50ms).status, RecvStatus::TimedOut);

  // A send from another thread wakes a waiting recv_for well before its 30-second limit.
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    events.send(AuthEvent{});
  });
  EXPECT_EQ(rx.recv_for(30s).status, RecvStatus::Value);
  sender.join();
}

}  // namespace
}  // namespace tlw
