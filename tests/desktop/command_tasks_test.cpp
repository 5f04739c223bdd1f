// The task list through the router, against the fake service: fresh data,
// the owner-bound cache, the feature switch and failures.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/command_fixture.hpp"

namespace tlw {
namespace {

using test::AppOptions;
using test::CommandFixture;
using test::Reply;

// Two tasks: t1 belongs to project p1, while t2 names no project and has no status, so the answer
// must group them differently.
const std::string kFreshTasks =
    R"([{"id":"t1","title":"Write","status":"todo","project_id":"p1"},{"id":"t2","title":"Loose"}])";
const std::string kFreshProjects = R"([{"id":"p1","name":"Apollo","code":"APL"}])";
// The answer kFreshTasks and kFreshProjects should give. t1 goes under Apollo and takes the
// project code APL as its key. t2 falls into the "Other tasks" group with a null project_id, an
// empty code and key, and an empty status. Priority and description, absent from the service's
// tasks, come back as null.
const std::string kFreshGroups =
    R"([{"project_id":"p1","project_name":"Apollo","project_code":"APL","tasks":[)"
    R"({"id":"t1","key":"APL","title":"Write","status":"todo","priority":null,"description":null}]},)"
    R"({"project_id":null,"project_name":"Other tasks","project_code":"","tasks":[)"
    R"({"id":"t2","key":"","title":"Loose","status":"","priority":null,"description":null}]}])";

// One cached task with no project. It can only appear in the "Other tasks" group shown in
// kCachedGroups.
const std::string kCachedTasks = R"([{"id":"c1","title":"Cached"}])";
const std::string kCachedGroups =
    R"([{"project_id":null,"project_name":"Other tasks","project_code":"","tasks":[)"
    R"({"id":"c1","key":"","title":"Cached","status":"","priority":null,"description":null}]}])";

// The stored cache names its owner in user_id. The fallback cases use it to check that only the
// signed-in user's own cache is shown.
std::string cache_of(const std::string& owner) {
  return R"({"projects":[],"tasks":)" + kCachedTasks + R"(,"user_id":")" + owner + R"("})";
}

// An answer with no groups, not from the cache and without an error. It is what a switched-off
// task feature and a feature_disabled refusal both give.
const std::string kEmpty = R"({"ok":{"groups":[],"from_cache":false,"error":null}})";

// One scripted call of list_tasks. requests is how many requests the service must see, /tasks/mine
// first and then /projects. policy_woken is whether the call leaves a policy wake-up pending.
struct Case {
  std::string name;
  bool tasks_enabled = true;
  bool signed_in = true;
  std::optional<std::string> cache;  // stored before the call
  std::optional<Reply> tasks;        // none: not scripted
  std::optional<Reply> projects;
  std::string envelope;  // the answer as sent
  size_t requests = 2;
  // The cache afterwards; none: unchanged.
  std::optional<std::string> cache_after;
  bool policy_woken = false;
};

TEST(ListTasks, AnswersFreshCachedOrFailsByTheRules) {
  const std::string down = R"({"message":"Service down"})";
  const std::string disabled =
      R"({"code":"forbidden","message":"Tasks are off","details":{"reason":"feature_disabled"}})";
  const std::string forbidden =
      R"({"code":"forbidden","message":"Not yours","details":{"reason":"not_a_member"}})";
  // These read as rules. With tasks switched off or signed out, nothing is sent and the cache
  // stays. When both requests succeed, the cache is replaced with the fresh lists tagged "user-1".
  // A failed or refused request falls back to the caller's own cache, with the service's message
  // in error. A feature_disabled refusal instead answers empty and wakes the policy. A cache owned
  // by user-2, one with no owner, or one that is not JSON is never used, so the service's message
  // comes back as an error.
  const std::vector<Case> cases = {
      {"tasks switched off", false, true, cache_of("user-1"), std::nullopt, std::nullopt, kEmpty, 0,
       std::nullopt, false},
      {"both requests succeed", true, true, cache_of("user-1"), Reply::json(200, kFreshTasks),
       Reply::json(200, kFreshProjects),
       R"({"ok":{"groups":)" + kFreshGroups + R"(,"from_cache":false,"error":null}})", 2,
       json::compact(json::Value{{"projects", *json::parse(kFreshProjects)},
                                 {"tasks", *json::parse(kFreshTasks)},
                                 {"user_id", "user-1"}}),
       false},
      {"an empty task body", true, true, std::nullopt, Reply::empty(200), Reply::json(200, "[]"),
       kEmpty, 2, R"({"projects":[],"tasks":[],"user_id":"user-1"})", false},
      {"projects fail, own cache", true, true, cache_of("user-1"), Reply::json(200, kFreshTasks),
       Reply::json(503, down),
       R"({"ok":{"groups":)" + kCachedGroups + R"(,"from_cache":true,"error":"Service down"}})", 2,
       std::nullopt, false},
      {"tasks fail, no cache", true, true, std::nullopt, Reply::json(503, down), std::nullopt,
       R"({"err":"Service down"})", 1, std::nullopt, false},
      {"feature disabled", true, true, cache_of("user-1"), Reply::json(403, disabled), std::nullopt,
       kEmpty, 1, std::nullopt, true},
      {"another refusal, own cache", true, true, cache_of("user-1"), Reply::json(403, forbidden),
       std::nullopt,
       R"({"ok":{"groups":)" + kCachedGroups + R"(,"from_cache":true,"error":"Not yours"}})", 1,
       std::nullopt, false},
      {"another user's cache", true, true, cache_of("user-2"), Reply::json(503, down), std::nullopt,
       R"({"err":"Service down"})", 1, std::nullopt, false},
      {"a cache without its owner", true, true, R"({"tasks":[],"projects":[]})",
       Reply::json(503, down), std::nullopt, R"({"err":"Service down"})", 1, std::nullopt, false},
      {"a cache that is not JSON", true, true, "{tasks", Reply::json(503, down), std::nullopt,
       R"({"err":"Service down"})", 1, std::nullopt, false},
      {"signed out with a cache", true, false, cache_of("user-1"), std::nullopt, std::nullopt,
       R"({"err":"You are signed out. Please sign in again."})", 0, std::nullopt, false},
  };
  // Each case gets its own fixture, so neither the cache nor the scripted replies leak from one
  // case into the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppOptions options;
    // Only the feature switch is set; the rest of the policy keeps the fixture's defaults.
    options.policy.tasks_enabled = c.tasks_enabled;
    CommandFixture app(options);
    if (c.signed_in) app.sign_in("user-1");
    if (c.cache) {
      ASSERT_TRUE(app.store().put("tasks_cache", *c.cache).ok());
    }
    if (c.tasks) app.service.on("GET", "/tasks/mine", *c.tasks);
    if (c.projects) app.service.on("GET", "/projects", *c.projects);

    EXPECT_EQ(app.invoke("list_tasks").envelope, c.envelope);
    const auto sent = app.service.requests();
    // A count of 1 means a failed /tasks/mine stops the fetch before /projects is asked for.
    ASSERT_EQ(sent.size(), c.requests);
    if (c.requests > 0) {
      EXPECT_EQ(sent[0].path, "/tasks/mine");
    }
    if (c.requests > 1) {
      EXPECT_EQ(sent[1].path, "/projects");
    }
    auto cache = app.store().get("tasks_cache");
    ASSERT_TRUE(cache.ok());
    // With no cache_after, the cache must equal what was stored before the call. A case that
    // stored nothing expects nothing.
    EXPECT_EQ(*cache, c.cache_after ? c.cache_after : c.cache);
    EXPECT_EQ(app.state().policy_wake.pending(), c.policy_woken);
  }
}

// Another user signs in while the first user's lists are on their way:
// the rest of the fetch is not made under the new user's token, and the
// first user's list is neither shown to the new user nor cached for them.
TEST(ListTasks, AnotherUsersSignInDuringTheFetchGetsNothingOfTheFirstUsers) {
  // completed=false leaves the second user's tokens stored but the tracked user still user-1, as
  // partway through a sign-in.
  struct Case {
    const char* name;
    bool completed;  // the sign-in is over (else its tokens are stored, the rest is under way)
  };
  for (const Case c : {Case{"signed in", true}, Case{"signing in", false}}) {
    SCOPED_TRACE(c.name);
    CommandFixture app;
    app.sign_in("user-1");
    // The token swap happens while /tasks/mine is being answered, between the two requests of one
    // list_tasks call.
    app.service.on("GET", "/tasks/mine", [&](const test::RecordedRequest&) {
      TokenPair second = test::tokens_for("user-2", app.clock->wall_now());
      second.tenant_id = "tenant-1";
      EXPECT_TRUE(app.state().api.set_tokens(second).ok());
      if (c.completed) app.state().tracking.lock()->user_id = "user-2";
      return Reply::json(200, kFreshTasks);
    });
    app.service.on("GET", "/projects", Reply::json(200, kFreshProjects));

    const auto r = app.invoke("list_tasks");
    EXPECT_EQ(r.envelope, R"({"err":"The signed-in user changed."})");
    // The /projects request would carry user-2's token, so the changed identity must stop the
    // fetch before it.
    EXPECT_EQ(app.service.count("GET", "/projects"), 0u);
    // The fresh lists belong to user-1 and must not become the cache while another user's tokens
    // are in place.
    EXPECT_EQ(app.store().get("tasks_cache").value(), std::nullopt);
  }
}

// Invalid bodies and a service that cannot be reached are handled differently. A body that is JSON
// but not a list fails the command with the parser's message. A dropped connection with the user's
// own cache answers from the cache, with a non-empty error.
TEST(ListTasks, UnreachableServerAndBadBodiesAnswerTheirMessage) {
  CommandFixture app;
  app.sign_in("user-1");
  app.service.on("GET", "/tasks/mine", Reply::json(200, R"({"not":"a list"})"));
  const auto bad = app.invoke("list_tasks");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("expected a sequence"), std::string::npos) << bad.error;

  ASSERT_TRUE(app.store().put("tasks_cache", cache_of("user-1")).ok());
  app.service.on("GET", "/tasks/mine", Reply::drop());
  const auto offline = app.invoke("list_tasks");
  ASSERT_TRUE(offline.ok) << offline.error;
  EXPECT_EQ(offline.value["from_cache"], true);
  EXPECT_FALSE(offline.value["error"].get<std::string>().empty());
}

}  // namespace
}  // namespace tlw
