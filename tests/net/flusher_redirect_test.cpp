// A service that points the agent elsewhere (3xx) instead of answering, as a
// load balancer in front of a moved API does: against the development
// service, every record waits with its queue's back-off and reaches the
// service once it answers again; nothing is given up, and the log says
// where the service pointed, once per address. The same for a web page that
// answers in the service's place (a captive portal's, a proxy's), 200 and
// all: it delivers nothing.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "net/sync/flusher.hpp"
#include "net/sync/mapper.hpp"
#include "store/sqlite_store.hpp"
#include "tests/dev-service/client.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/memory_secret_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/dev-service/service.hpp"

namespace tlw::test {
namespace {

using namespace std::chrono_literals;
using store::SqliteStore;
using store::test::at;
using store::test::scalar;

using Api = AuthenticatedApiClient<MemorySecretStore>;
using RedirectFlusher = Flusher<MemorySecretStore, SqliteStore>;

constexpr std::string_view kRedirected = "[Outbox] event=service_redirected";

class FlushRedirectTest : public ::testing::Test {
 protected:
  FlushRedirectTest()
      : store(store::test::open_store(dir.path() / "agent")),
        secrets(std::make_shared<MemorySecretStore>()),
        device(std::make_shared<const DeviceInfo>(
            DeviceInfo{"5b0f3a8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b", "0.1.1", "desk-7", "Debian 12"})) {
    devsvc::Options o;
    o.db_path = (dir.path() / "service.db").string();
    auto started = devsvc::DevService::start(o);
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    service = std::move(started).value();
    control = std::make_unique<devsvc::test::Client>(service->port());
    now_secs =
        UtcTime::from_sys(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()))
            .secs;
    api = std::make_unique<Api>(
        ApiClient::create(service->api_base_url(), {5s, 5s, 10s}, {5s, 5s, 6s}).value(), secrets,
        [this] { return now(); });
    auto signed_in = api->login("demo@tallyweave.test", devsvc::kDefaultPassword, std::nullopt);
    if (!signed_in) {
      ADD_FAILURE() << signed_in.error().message;
      return;
    }
    user = signed_in->tokens.user_id.value_or("");
  }

  UtcTime now() const { return UtcTime::from_unix(now_secs.load()); }
  void advance(Duration d) { now_secs = (now() + d).secs; }

  RedirectFlusher flusher() const {
    return RedirectFlusher(*api, store, device, [this] { return now(); });
  }
  FlushReport pass(bool force = false) const { return flusher().flush_once(force); }

  void redirect(const std::string& path, int status, const std::string& location,
                std::optional<int> times = 1) {
    json::Value rule = {{"action", "redirect"},
                        {"method", "POST"},
                        {"path", path},
                        {"status", status},
                        {"location", location}};
    if (times) rule["times"] = *times;
    const auto a = control->post("/_dev/faults", rule);
    ASSERT_EQ(a.status, 201) << a.body;
  }

  void page(const std::string& path, int times) {
    const json::Value rule = {
        {"action", "page"}, {"method", "POST"}, {"path", path}, {"times", times}};
    const auto a = control->post("/_dev/faults", rule);
    ASSERT_EQ(a.status, 201) << a.body;
  }

  // An ended session whose create is not a backfill: a create, then a stop.
  // With a time log, an activity interval, its closing comment and a
  // screenshot, as the tracker records them.
  std::string tracked_session() {
    store::test::SessionSeed seed;
    seed.user_id = user;
    seed.started_at = "2024-05-01T09:00:00+00:00";
    seed.ended_at = "2024-05-01T10:00:00+00:00";
    const std::string id = store::test::add_session(store, seed);
    store::test::exec(store, "UPDATE sessions SET open_attempted = 1");
    const UtcTime start = at("2024-05-01T09:00:00+00:00");
    const UtcTime end = at("2024-05-01T10:00:00+00:00");
    EXPECT_TRUE(store
                    .enqueue_item(OutboxKind::TimeLog, user, id,
                                  to_json(TimeLogItem{start, end, "tracker", false, std::nullopt}),
                                  end)
                    .ok());
    EXPECT_TRUE(store
                    .enqueue_item(OutboxKind::ActivityLog, user, id,
                                  json::Value{{"bucket_start", "2024-05-01T09:00:00.000Z"},
                                              {"bucket_end", "2024-05-01T09:01:00.000Z"},
                                              {"keyboard_events", 12},
                                              {"mouse_events", 30},
                                              {"activity_score", 55}},
                                  end)
                    .ok());
    EXPECT_TRUE(store
                    .enqueue_item(OutboxKind::Comment, user, id,
                                  to_json(CommentDraft{"done", std::nullopt}), end)
                    .ok());
    std::string jpeg("\xFF\xD8\xFF\xE0", 4);
    jpeg += std::string(200, '\0');
    jpeg += "\xFF\xD9";
    EXPECT_TRUE(store.enqueue_screenshot(user, id, at("2024-05-01T09:30:00+00:00"), jpeg).ok());
    return id;
  }

  // What the service answered, by status.
  std::vector<int64_t> statuses() {
    std::vector<int64_t> out;
    for (const auto& r : control->get("/_dev/requests").json())
      out.push_back(r.value("status", int64_t{0}));
    return out;
  }
  size_t requests_to(const std::string& path) {
    size_t n = 0;
    for (const auto& r : control->get("/_dev/requests").json()) {
      if (r.value("path", std::string()) == "/api/v1/" + path) ++n;
    }
    return n;
  }

  // The session tracked_session() made reached the service whole, each
  // record once, nothing refused and nothing left in the outbox.
  void expect_delivered_once() {
    const json::Value records = control->records();
    ASSERT_EQ(records["sessions"].size(), 1u);
    EXPECT_EQ(records["sessions"][0]["ended_at"], "2024-05-01T10:00:00.000Z")
        << records["sessions"][0];
    for (const char* kind : {"time_logs", "activity_logs", "comments", "screenshots"}) {
      EXPECT_EQ(records[kind].size(), 1u) << kind;
    }
    const auto counts = store.queue_counts(user);
    ASSERT_TRUE(counts.ok());
    EXPECT_EQ(counts->failed, 0);
    EXPECT_EQ(counts->pending, 0);
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions"), "0");  // synced and cleaned up
    for (const int64_t status : statuses()) EXPECT_FALSE(status >= 400 && status <= 499) << status;
  }

  TempDir dir;
  SqliteStore store;
  std::shared_ptr<MemorySecretStore> secrets;
  std::shared_ptr<const DeviceInfo> device;
  std::unique_ptr<devsvc::DevService> service;
  std::unique_ptr<devsvc::test::Client> control;
  std::unique_ptr<Api> api;
  std::atomic<int64_t> now_secs{0};
  std::string user;
};

TEST_F(FlushRedirectTest, RedirectedRecordsWaitWithTheBackoffAndAllReachTheServiceOnceItAnswers) {
  ASSERT_NE(service, nullptr);
  ASSERT_FALSE(user.empty());
  LogCapture logs;
  tracked_session();

  // The create is pointed elsewhere: the session waits, its records with it.
  redirect("tracker/sessions", 307,
           "https://ops:s3cret@api.moved.example/api/v2/tracker/sessions?sig=abc#top");
  FlushReport first = pass();
  EXPECT_EQ(first.sent, 0u);
  EXPECT_EQ(first.dead, 0u);
  EXPECT_EQ(store.backoff("sessions")->failures, 1u);
  EXPECT_EQ(api->api().redirected_to(), "https://api.moved.example/api/v2/tracker/sessions");
  // Held back until its back-off ends: nothing is asked meanwhile.
  FlushReport held = pass();
  EXPECT_EQ(held.skipped, std::vector<std::string>{"sessions"});
  EXPECT_EQ(requests_to("tracker/sessions"), 1u);

  // The stop and every record endpoint: one other address, said once.
  const std::string moved = "https://api.moved.example/api/v2/";
  redirect("tracker/sessions/*:stop", 308, moved);
  for (const char* path :
       {"tracker/time-logs", "tracker/activity-logs", "tracker/comments", "tracker/screenshots"}) {
    redirect(path, 308, moved);
  }
  advance(30s);  // past the longest first back-off, 7.5 s
  FlushReport second = pass();
  EXPECT_EQ(second.sent, 1u);  // the create
  EXPECT_EQ(second.dead, 0u);
  EXPECT_EQ(api->api().redirected_to(), moved);
  for (const char* queue : {"sessions", "time_log", "activity_log", "comment", "screenshot"}) {
    SCOPED_TRACE(queue);
    EXPECT_EQ(store.backoff(queue)->failures, 1u);
  }
  // Nothing counts toward giving a record up.
  EXPECT_EQ(scalar(store, "SELECT COALESCE(SUM(attempts), 0) FROM batches"), "0");
  EXPECT_EQ(scalar(store, "SELECT COALESCE(SUM(attempts), 0) FROM outbox_items"), "0");
  FlushReport waiting = pass();
  EXPECT_EQ(waiting.sent, 0u);
  EXPECT_EQ(waiting.skipped.size(), 5u);

  // The service answers again: everything goes.
  advance(30s);
  FlushReport third = pass();
  EXPECT_EQ(third.dead, 0u);
  EXPECT_EQ(third.sent, 5u);  // the stop, two batches, the comment, the screenshot
  EXPECT_EQ(api->api().redirected_to(), std::nullopt);

  expect_delivered_once();

  // One warning per address, whatever the number of answers; the address
  // without its user information, query or fragment.
  const auto said = logs.find(kRedirected);
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].level, log::Level::Warn);
  EXPECT_EQ(said[0].field("status"), "307");
  EXPECT_EQ(said[0].field("location"), "https://api.moved.example/api/v2/tracker/sessions");
  EXPECT_EQ(said[1].field("status"), "308");
  EXPECT_EQ(said[1].field("location"), moved);
  EXPECT_EQ(logs.all_text().find("s3cret"), std::string::npos);
  EXPECT_EQ(logs.all_text().find("sig=abc"), std::string::npos);
}

// However often the service points elsewhere, nothing is given up: a 3xx
// is never a counted attempt, unlike a 5xx.
TEST_F(FlushRedirectTest, RedirectsBeyondTheAttemptLimitGiveNothingUp) {
  ASSERT_NE(service, nullptr);
  tracked_session();
  const int tries = static_cast<int>(flusher::kMaxAttempts) + 3;
  redirect("tracker/time-logs", 308, "https://api.moved.example/api/v2/tracker/time-logs", tries);
  redirect("tracker/comments", 302, "/api/v2/tracker/comments", tries);
  // The first pass creates and stops the session and sends what is not
  // pointed elsewhere.
  EXPECT_EQ(pass(true).sent, 4u);
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE(i);
    const FlushReport r = pass(true);
    EXPECT_EQ(r.dead, 0u);
    if (i + 1 < tries) {
      EXPECT_EQ(r.sent, 0u);
    }
  }
  EXPECT_EQ(requests_to("tracker/time-logs"), static_cast<size_t>(tries) + 1);
  EXPECT_EQ(requests_to("tracker/comments"), static_cast<size_t>(tries) + 1);
  const json::Value records = control->records();
  EXPECT_EQ(records["time_logs"].size(), 1u);
  EXPECT_EQ(records["comments"].size(), 1u);
  const auto counts = store.queue_counts(user);
  ASSERT_TRUE(counts.ok());
  EXPECT_EQ(counts->failed, 0);
  EXPECT_EQ(counts->pending, 0);
}

// A relative address is shown resolved against the configured one.
TEST_F(FlushRedirectTest, ARelativeAddressIsShownResolved) {
  ASSERT_NE(service, nullptr);
  tracked_session();
  redirect("tracker/screenshots", 302, "/api/v2/tracker/screenshots?x=1");
  EXPECT_EQ(pass(true).sent, 5u);
  EXPECT_EQ(api->api().redirected_to(),
            "http://127.0.0.1:" + std::to_string(service->port()) + "/api/v2/tracker/screenshots");
}

// A health check pointed elsewhere is no answer of the service: the pass
// ends offline, and says where it was pointed.
TEST_F(FlushRedirectTest, ARedirectedHealthCheckEndsThePassOfflineAndIsNoted) {
  ASSERT_NE(service, nullptr);
  tracked_session();
  const json::Value rule = {{"action", "redirect"},
                            {"method", "GET"},
                            {"path", "health"},
                            {"location", "https://api.moved.example/api/v1/health"},
                            {"times", 1}};
  ASSERT_EQ(control->post("/_dev/faults", rule).status, 201);
  FlushReport offline;
  offline.offline = true;
  EXPECT_EQ(pass(), offline);
  EXPECT_EQ(api->api().redirected_to(), "https://api.moved.example/api/v1/health");
  // The next answer of the configured address clears it.
  EXPECT_EQ(pass().sent, 6u);
  EXPECT_EQ(api->api().redirected_to(), std::nullopt);
}

// A portal's page answering the stop, the batches, the comment and the
// screenshot, 200 each time, more often than a record may be tried: none of
// them counts as delivered or as an attempt, nothing is given up, and once
// the service answers itself everything reaches it, once. The log says what
// answered, once for the whole stretch.
TEST_F(FlushRedirectTest, AWebPageAnsweringInTheServicesPlaceDeliversNothing) {
  ASSERT_NE(service, nullptr);
  ASSERT_FALSE(user.empty());
  LogCapture logs;
  tracked_session();
  const int tries = static_cast<int>(flusher::kMaxAttempts) + 3;
  const char* paths[] = {"tracker/sessions/*:stop", "tracker/time-logs", "tracker/activity-logs",
                         "tracker/comments", "tracker/screenshots"};
  for (const char* path : paths) page(path, tries);

  // The first pass creates the session (the service's own answer), then
  // meets the page at each of the rest.
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE(i);
    const FlushReport r = pass(true);
    EXPECT_EQ(r.sent, i == 0 ? 1u : 0u);
    EXPECT_EQ(r.dead, 0u);
  }
  for (const char* queue : {"sessions", "time_log", "activity_log", "comment", "screenshot"}) {
    SCOPED_TRACE(queue);
    EXPECT_EQ(store.backoff(queue)->failures, static_cast<uint32_t>(tries));
  }
  EXPECT_EQ(scalar(store, "SELECT COALESCE(SUM(attempts), 0) FROM batches"), "0");
  EXPECT_EQ(scalar(store, "SELECT COALESCE(SUM(attempts), 0) FROM outbox_items"), "0");
  EXPECT_EQ(scalar(store, "SELECT last_error FROM outbox_items WHERE type = 'comment'"),
            "Unable to reach the server: something else answered in its place (HTTP 200, "
            "text/html; charset=utf-8)");
  const json::Value records = control->records();
  ASSERT_EQ(records["sessions"].size(), 1u);
  EXPECT_TRUE(records["sessions"][0]["ended_at"].is_null()) << records["sessions"][0];
  for (const char* kind : {"time_logs", "activity_logs", "comments", "screenshots"}) {
    EXPECT_EQ(records[kind].size(), 0u) << kind;
  }
  for (const char* path :
       {"tracker/time-logs", "tracker/activity-logs", "tracker/comments", "tracker/screenshots"}) {
    EXPECT_EQ(requests_to(path), static_cast<size_t>(tries)) << path;
  }

  // The service answers itself again.
  const FlushReport after = pass(true);
  EXPECT_EQ(after.dead, 0u);
  EXPECT_EQ(after.sent, 5u);  // the stop, two batches, the comment, the screenshot
  expect_delivered_once();

  const auto said = logs.find("[Outbox] event=not_the_service");
  ASSERT_EQ(said.size(), 1u);
  EXPECT_EQ(said[0].level, log::Level::Warn);
  EXPECT_EQ(said[0].field("status"), "200");
  EXPECT_EQ(said[0].field("content_type"), "text/html; charset=utf-8");
}

}  // namespace
}  // namespace tlw::test
