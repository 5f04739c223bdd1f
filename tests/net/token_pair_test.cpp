/*
 * Tests TokenPair: the signed-in rule, the expiry margin check with its overflow handling, pretty
 * JSON writing and strict reading, and redaction when printed. Most tests start from
 * signed_in_pair and edit one field. The file also shows that any class with get_tokens,
 * set_tokens and delete_tokens of the right types satisfies the SecretStore concept. A generic
 * caller then works through it.
 */
#include "net/token_pair.hpp"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "net/secret_store.hpp"
#include "tests/support/store_fixture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

using store::test::at;

// A pair that counts as signed in at the tests' "now"; both tokens contain "SECRET" so the
// redaction tests can search for it.
TokenPair signed_in_pair() {
  TokenPair p;
  p.access_token = "acc-SECRET-1";
  p.refresh_token = "ref-SECRET-2";
  p.access_expires_at = at("2030-01-01T00:00:00Z");
  p.refresh_expires_at = at("2030-02-01T00:00:00Z");
  p.user_id = "u1";
  p.tenant_id = "t1";
  p.roles = {"employee", "admin"};
  return p;
}

TEST(TokenPair, DefaultTokenTypeIsBearer) {
  EXPECT_EQ(default_token_type(), "Bearer");
  EXPECT_EQ(TokenPair{}.token_type, "Bearer");
}

TEST(TokenPair, IsLoggedInAt) {
  const UtcTime now = at("2030-01-15T12:00:00Z");
  struct Case {
    const char* name;
    void (*edit)(TokenPair&);
    bool expected;
  };
  // Traced rules: a blank refresh token, including Unicode white space, counts as missing, while a
  // non-UTF-8 one does not. The refresh expiry must be strictly after now, and a missing one
  // passes. User and tenant ids must be present and non-empty, but a single blank passes. The
  // access token and its expiry play no part.
  const Case cases[] = {
      {"complete pair", [](TokenPair&) {}, true},
      {"refresh token of spaces and tabs", [](TokenPair& p) { p.refresh_token = " \t \t"; }, false},
      {"refresh token of Unicode white space", [](TokenPair& p) { p.refresh_token = "\u00a0\u2003"; }, false},
      {"empty refresh token", [](TokenPair& p) { p.refresh_token.clear(); }, false},
      {"refresh token that is not UTF-8", [](TokenPair& p) { p.refresh_token = "\xff"; }, true},
      {"refresh expiry equal to now",
       [](TokenPair& p) { p.refresh_expires_at = at("2030-01-15T12:00:00Z"); }, false},
      {"refresh expiry one nanosecond after now",
       [](TokenPair& p) { p.refresh_expires_at = at("2030-01-15T12:00:00.000000001Z"); }, true},
      {"refresh expiry in the past", [](TokenPair& p) { p.refresh_expires_at = at("2029-01-01T00:00:00Z"); },
       false},
      {"no refresh expiry", [](TokenPair& p) { p.refresh_expires_at.reset(); }, true},
      {"user id of one blank", [](TokenPair& p) { p.user_id = " "; }, true},
      {"empty user id", [](TokenPair& p) { p.user_id = ""; }, false},
      {"absent user id", [](TokenPair& p) { p.user_id.reset(); }, false},
      {"tenant id of one blank", [](TokenPair& p) { p.tenant_id = " "; }, true},
      {"empty tenant id", [](TokenPair& p) { p.tenant_id = ""; }, false},
      {"absent tenant id", [](TokenPair& p) { p.tenant_id.reset(); }, false},
      {"access token expired an hour ago",
       [](TokenPair& p) { p.access_expires_at = at("2030-01-15T11:00:00Z"); }, true},
      {"empty access token", [](TokenPair& p) { p.access_token.clear(); }, true},
  };
  for (const Case& c : cases) {
    TokenPair p = signed_in_pair();
    // Each case edits a fresh copy, so the cases cannot affect one another.
    c.edit(p);
    EXPECT_EQ(p.is_logged_in_at(now), c.expected) << c.name;
  }
}

TEST(TokenPair, AccessExpiresWithin) {
  TokenPair p = signed_in_pair();
  p.access_expires_at = at("2030-01-15T12:01:00Z");
  const UtcTime now = at("2030-01-15T12:00:00Z");
  struct Case {
    const char* name;
    UtcTime now;
    WideDuration within;
    bool expected;
  };
  // WideDuration is {seconds, nanoseconds}, and the answer is true when now + margin reaches the
  // expiry. A 60 s margin lands exactly on it, so true, and 59.999999999 s falls short, so false.
  // 58 s plus 2,000,000,000 ns carries to 60 s, so true.
  const Case cases[] = {
      {"now plus margin equals expiry", now, {60, 0}, true},
      {"one nanosecond short of expiry", now, {59, 999'999'999}, false},
      {"zero margin before expiry", now, {0, 0}, false},
      {"zero margin at expiry", at("2030-01-15T12:01:00Z"), {0, 0}, true},
      {"already expired an hour ago", at("2030-01-15T13:01:00Z"), {60, 0}, true},
      {"largest millisecond span is still compared", now, {9'223'372'036'854'775, 807'000'000}, true},
      {"nanoseconds above one second carry", now, {58, 2'000'000'000}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(p.access_expires_within(c.now, c.within), c.expected) << c.name;

  // Margins past the largest millisecond span answer true without comparing,
  // even against an expiry that lies beyond them.
  TokenPair far = p;
  // The latest representable whole second, so every sum below falls short of it unless it
  // overflows.
  far.access_expires_at = UtcTime{INT64_MAX, 0};
  // 9,223,372,036,854,775.807 s is INT64_MAX milliseconds: that margin is still compared and lands
  // before the far expiry, so false, while one nanosecond more answers true without comparing.
  EXPECT_FALSE(far.access_expires_within(now, WideDuration{9'223'372'036'854'775, 807'000'000}));
  EXPECT_TRUE(far.access_expires_within(now, WideDuration{9'223'372'036'854'775, 807'000'001}));
  EXPECT_TRUE(far.access_expires_within(now, WideDuration{UINT64_MAX, 999'999'999}));
  // A sum past the last representable time counts as expiring.
  EXPECT_TRUE(far.access_expires_within(UtcTime{INT64_MAX - 10, 500'000'000}, WideDuration{10, 600'000'000}));
}

TEST(TokenPair, AccessExpiresWithinTakesChronoDurations) {
  TokenPair p = signed_in_pair();
  p.access_expires_at = at("2030-01-15T12:01:00Z");
  const UtcTime now = at("2030-01-15T12:00:00Z");
  EXPECT_TRUE(p.access_expires_within(now, 60s));
  EXPECT_FALSE(p.access_expires_within(now, 59s));
  // A negative margin never counts as expiring.
  EXPECT_FALSE(p.access_expires_within(now, -5s));
  // 1500 ms splits into 1 s and 500,000,000 ns.
  EXPECT_EQ(WideDuration::from(1500ms).secs, 1u);
  EXPECT_EQ(WideDuration::from(1500ms).nanos, 500'000'000u);
}

TEST(TokenPair, WritesAllKeysInFieldOrder) {
  TokenPair p;
  p.access_token = "a";
  p.refresh_token = "r";
  p.access_expires_at = at("2030-01-01T00:00:00.5Z");
  // Every key is written in field order, with null for absent expiries and ids, an empty roles
  // array, the default token type and the fraction as milliseconds.
  EXPECT_EQ(p.to_pretty_json(),
            "{\n"
            "  \"access_token\": \"a\",\n"
            "  \"refresh_token\": \"r\",\n"
            "  \"access_expires_at\": \"2030-01-01T00:00:00.500Z\",\n"
            "  \"refresh_expires_at\": null,\n"
            "  \"token_type\": \"Bearer\",\n"
            "  \"user_id\": null,\n"
            "  \"tenant_id\": null,\n"
            "  \"roles\": []\n"
            "}");
  auto back = TokenPair::from_json(p.to_pretty_json());
  ASSERT_TRUE(back.ok()) << back.error();
  // Reading back the written text gives an equal pair.
  EXPECT_EQ(*back, p);
}

TEST(TokenPair, RoundTripsACompletePairAndFarFutureExpiries) {
  TokenPair p = signed_in_pair();
  p.token_type = "MAC";
  p.access_expires_at = at("9999-12-31T23:59:59.123456789Z");
  p.refresh_expires_at = at("2400-02-29T00:00:00.000001Z");
  const std::string text = p.to_pretty_json();
  // Nanosecond and microsecond fractions and far years, including a leap day, survive the round
  // trip.
  EXPECT_NE(text.find("\"access_expires_at\": \"9999-12-31T23:59:59.123456789Z\""), std::string::npos);
  EXPECT_NE(text.find("\"refresh_expires_at\": \"2400-02-29T00:00:00.000001Z\""), std::string::npos);
  auto back = TokenPair::from_json(text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);
}

TEST(TokenPair, ReadsRequiredKeysOnlyWithDefaults) {
  auto p = TokenPair::from_json(
      R"({"access_token":"a","refresh_token":"r","access_expires_at":"2030-01-01T00:00:00+02:00"})");
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_EQ(p->token_type, "Bearer");
  EXPECT_FALSE(p->user_id.has_value());
  EXPECT_FALSE(p->tenant_id.has_value());
  EXPECT_FALSE(p->refresh_expires_at.has_value());
  EXPECT_TRUE(p->roles.empty());
  EXPECT_EQ(p->access_expires_at, at("2029-12-31T22:00:00Z"));
}

TEST(TokenPair, ReadsOptionalKeys) {
  // Unknown keys of any type are ignored, a null user_id reads as absent, and token_type keeps its
  // case.
  auto p = TokenPair::from_json(R"({"access_token":"a","refresh_token":"r",
      "access_expires_at":"2030-01-01T00:00:00Z","refresh_expires_at":"2030-03-01T10:00:00-05:30",
      "token_type":"bearer","user_id":null,"tenant_id":"t","roles":["x","y"],
      "extra":{"nested":[1,2]},"expires_in":3600})");
  ASSERT_TRUE(p.ok()) << p.error();
  // -05:30 is undone by adding five and a half hours: 10:00 becomes 15:30 UTC.
  EXPECT_EQ(p->refresh_expires_at, at("2030-03-01T15:30:00Z"));
  EXPECT_EQ(p->token_type, "bearer");
  EXPECT_FALSE(p->user_id.has_value());
  EXPECT_EQ(p->tenant_id, "t");
  EXPECT_EQ(p->roles, (std::vector<std::string>{"x", "y"}));
}

TEST(TokenPair, RefusesMalformedDocumentsWithoutQuotingThem) {
  const std::string base = R"("access_token":"tok-SECRET-a","refresh_token":"tok-SECRET-r",)"
                           R"("access_expires_at":"2030-01-01T00:00:00Z")";
  // Every document here must be refused. For the expiry without offset, base.substr drops the
  // closing Z" and a bare quote is put back, leaving a time with no zone.
  const std::map<std::string, std::string> cases = {
      {"empty object", "{}"},
      {"not JSON", "tok-SECRET-x"},
      {"cut short", "{" + base},
      {"array", "[\"tok-SECRET-a\"]"},
      {"missing access expiry", R"({"access_token":"tok-SECRET-a","refresh_token":"tok-SECRET-r"})"},
      {"missing refresh token", R"({"access_token":"tok-SECRET-a","access_expires_at":"2030-01-01T00:00:00Z"})"},
      {"access token not a string", R"({"access_token":1,"refresh_token":"tok-SECRET-r","access_expires_at":"2030-01-01T00:00:00Z"})"},
      {"access token null", R"({"access_token":null,"refresh_token":"tok-SECRET-r","access_expires_at":"2030-01-01T00:00:00Z"})"},
      {"unreadable expiry", R"({"access_token":"tok-SECRET-a","refresh_token":"tok-SECRET-r","access_expires_at":"tok-SECRET-t"})"},
      {"expiry without offset", "{" + base.substr(0, base.size() - 2) + "\"}"},
      {"unreadable refresh expiry", "{" + base + R"(,"refresh_expires_at":"soon"})"},
      {"token type null", "{" + base + R"(,"token_type":null})"},
      {"user id a number", "{" + base + R"(,"user_id":7})"},
      {"roles null", "{" + base + R"(,"roles":null})"},
      {"role not a string", "{" + base + R"(,"roles":["a",1]})"},
      {"duplicate access token", "{" + base + R"(,"access_token":"tok-SECRET-b"})"},
      {"duplicate optional key", "{" + base + R"(,"user_id":"u","user_id":"v"})"},
      {"trailing text", "{" + base + "} tok-SECRET-z"},
      {"second document", "{" + base + "}{}"},
  };
  for (const auto& [name, text] : cases) {
    auto p = TokenPair::from_json(text);
    ASSERT_FALSE(p.ok()) << name;
    EXPECT_FALSE(p.error().empty()) << name;
    // Error texts never quote the document, so no token text reaches a log.
    EXPECT_EQ(p.error().find("SECRET"), std::string::npos) << name << ": " << p.error();
  }
  // Errors name the field in backticks, both for a duplicate and for a missing required key.
  EXPECT_EQ(TokenPair::from_json("{" + base + R"(,"access_token":"b"})").error(),
            "duplicate field `access_token`");
  EXPECT_EQ(TokenPair::from_json("{}").error(), "missing field `access_token`");
}

TEST(TokenPair, AcceptsSurroundingWhiteSpaceAndRepeatedUnknownKeys) {
  // Surrounding white space is allowed, and an unknown key may repeat, unlike a known one.
  auto p = TokenPair::from_json(
      "\n  {\"access_token\":\"a\",\"refresh_token\":\"r\",\"access_expires_at\":\"2030-01-01T00:00:00Z\","
      "\"x\":1,\"x\":2}\n\t ");
  ASSERT_TRUE(p.ok()) << p.error();
}

TEST(TokenPair, DebugPrintRedactsBothTokens) {
  std::ostringstream os;
  // The stream operator prints both tokens as <redacted> but still shows ids and expiries.
  os << signed_in_pair();
  const std::string shown = os.str();
  EXPECT_EQ(shown.find("SECRET"), std::string::npos) << shown;
  EXPECT_NE(shown.find("<redacted>"), std::string::npos);
  EXPECT_NE(shown.find("u1"), std::string::npos);
  EXPECT_NE(shown.find("2030-01-01T00:00:00Z"), std::string::npos);
  // Test frameworks print values through the same operator.
  EXPECT_EQ(testing::PrintToString(signed_in_pair()).find("SECRET"), std::string::npos);
}

TEST(TokenPair, CopiesAreDeep) {
  TokenPair a = signed_in_pair();
  // A copy is independent: changing its roles and token leaves the original as it was.
  TokenPair b = a;
  b.roles.push_back("other");
  b.access_token += "x";
  EXPECT_EQ(a.roles.size(), 2u);
  EXPECT_EQ(a.access_token, "acc-SECRET-1");
}

// An in-memory store shaped as the platform's stores are; shows that the
// concept accepts a plain class with these three members.
class MemoryStore {
 public:
  // Returns a copy of the held pair; an empty store is a successful read with no value.
  Result<std::optional<TokenPair>, SecretStoreError> get_tokens() { return pair_; }
  Result<void, SecretStoreError> set_tokens(const TokenPair& p) {
    pair_ = p;
    return {};
  }
  Result<void, SecretStoreError> delete_tokens() {
    pair_.reset();
    return {};
  }

 private:
  std::optional<TokenPair> pair_;
};

// Lacks delete_tokens, so the concept below must reject it.
struct MissingDelete {
  Result<std::optional<TokenPair>, SecretStoreError> get_tokens();
  Result<void, SecretStoreError> set_tokens(const TokenPair&);
};

static_assert(SecretStore<MemoryStore>);
static_assert(!SecretStore<MissingDelete>);

// A store read error and an empty store both count as signed out; otherwise the pair's own rule
// decides.
template <SecretStore S>
bool signed_in(S& store, UtcTime now) {
  auto p = store.get_tokens();
  return p.ok() && p->has_value() && (*p)->is_logged_in_at(now);
}

TEST(SecretStore, GenericCallerWorksThroughTheConcept) {
  MemoryStore store;
  const UtcTime now = at("2030-01-15T12:00:00Z");
  // The store starts empty, sign-in flips the answer to true, and delete flips it back to false.
  EXPECT_FALSE(signed_in(store, now));
  ASSERT_TRUE(store.set_tokens(signed_in_pair()).ok());
  EXPECT_TRUE(signed_in(store, now));
  ASSERT_TRUE(store.delete_tokens().ok());
  EXPECT_FALSE(signed_in(store, now));
}

}  // namespace
}  // namespace tlw
