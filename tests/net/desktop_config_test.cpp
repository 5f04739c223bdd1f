/*
 * Tests desktop_config::fetch against a fake service on loopback, through an authenticated client
 * whose in-memory secret store holds a signed-in token pair. Each test scripts a reply for GET
 * /desktop/config, then calls fetch with a fallback policy. It checks one of three things: the
 * parsed document and merged policy that come back, the request the service recorded, or the error
 * passed back. Members are built in declaration order, so svc exists and has its base URL before
 * api is created in the constructor.
 */
#include "net/sync/desktop_config.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "tests/support/fake_service.hpp"
#include "tests/support/memory_secret_store.hpp"
#include "tests/support/policies.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::Reply;

using test::current_with_intervals;

class PolicyFetchTest : public ::testing::Test {
 protected:
  PolicyFetchTest()
      : secrets(std::make_shared<test::MemorySecretStore>(pair())),
        api(ApiClient::create(svc.base_url(), {5s, 5s, 10s}, ApiClient::kProbeTimeouts).value(), secrets) {}

  // The access token expires in the year 2100, so it counts as valid throughout the tests.
  static TokenPair pair() {
    TokenPair p;
    p.access_token = "access-1";
    p.refresh_token = "refresh-1";
    p.access_expires_at = UtcTime::from_unix(4'102'444'800);
    p.user_id = "u1";
    p.tenant_id = "t1";
    return p;
  }

  test::FakeService svc;
  std::shared_ptr<test::MemorySecretStore> secrets;
  AuthenticatedApiClient<test::MemorySecretStore> api;
  DeviceInfo device{"5b0f3a8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0.1.1", "desk 7", "Debian GNU/Linux 12"};
};

TEST_F(PolicyFetchTest, RequestCarriesTheDeviceQueryAndTheToken) {
  const std::string doc = R"({"idle_threshold_sec":120,"policies":{"tracking_mode":"always_on"},"server_time":"2024-05-01T10:00:00Z"})";
  svc.on("GET", "/desktop/config", Reply::json(200, doc));

  // The reply sets idle_threshold_sec to 120 but has no screenshot interval, so 240 comes from the
  // policy passed in.
  auto r = desktop_config::fetch(api, device, current_with_intervals(240, 90));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(r->document, json::Value::parse(doc));
  EXPECT_EQ(r->policy.idle_threshold_sec, 120u);
  EXPECT_EQ(r->policy.screenshot_interval_sec, 240u);
  EXPECT_TRUE(r->policy.tracking_always_on);

  auto reqs = svc.requests("GET", "/desktop/config");
  ASSERT_EQ(reqs.size(), 1u);
  // The query is exactly what config_query builds, and the hostname keeps its space when read
  // back.
  EXPECT_EQ(reqs[0].query, device.config_query());
  EXPECT_EQ(reqs[0].query_param("device_id"), device.device_id);
  EXPECT_EQ(reqs[0].query_param("hostname"), "desk 7");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  // A GET without a body carries no client request id and sends no body.
  EXPECT_FALSE(reqs[0].has_header("X-Client-Request-Id"));
  EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(PolicyFetchTest, EmptyBodyIsAnEmptyDocument) {
  svc.on("GET", "/desktop/config", Reply::empty(200));
  auto r = desktop_config::fetch(api, device, current_with_intervals(240, 90));
  ASSERT_TRUE(r.ok());
  // An empty 200 parses as an empty object, so every value of the fallback policy stands,
  // work_mode "task_based" among them.
  EXPECT_EQ(r->document, json::Value::object());
  EXPECT_EQ(r->policy.screenshot_interval_sec, 240u);
  EXPECT_EQ(r->policy.work_mode, "task_based");
}

TEST_F(PolicyFetchTest, ErrorsComeBackUnchanged) {
  // A 200 whose HTML body is not JSON fails inside the client with status 1 and code client_error.
  svc.on("GET", "/desktop/config", Reply::text(200, "<html>captive portal</html>", "text/html"));
  auto not_json = desktop_config::fetch(api, device, DesktopPolicy::defaults());
  ASSERT_FALSE(not_json.ok());
  EXPECT_EQ(not_json.error().status, 1);
  EXPECT_EQ(not_json.error().code, "client_error");

  svc.on("GET", "/desktop/config", Reply::json(503, R"({"message":"down for maintenance"})"));
  auto refused = desktop_config::fetch(api, device, DesktopPolicy::defaults());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().status, 503);
  // The message field of the service's JSON error becomes the error message.
  EXPECT_EQ(refused.error().message, "down for maintenance");
  EXPECT_EQ(svc.count("GET", "/desktop/config"), 2u);  // nothing retried

  // With the tokens cleared the user is signed out: fetch fails with 401 before any request is
  // sent, so the count stays at 2.
  secrets->put(std::nullopt);
  auto signed_out = desktop_config::fetch(api, device, DesktopPolicy::defaults());
  ASSERT_FALSE(signed_out.ok());
  EXPECT_EQ(signed_out.error().status, 401);
  EXPECT_EQ(svc.count("GET", "/desktop/config"), 2u);
}

}  // namespace
}  // namespace tlw
