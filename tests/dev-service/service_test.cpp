// The development service over real HTTP on 127.0.0.1, read with the
// agent's own readers where the agent reads the same answers.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <set>
#include <thread>

#include "core/tasks.hpp"
#include "net/api.hpp"
#include "net/auth_client.hpp"
#include "net/microsoft_sso.hpp"
#include "net/sign_in.hpp"
#include "net/sync/desktop_config.hpp"
#include "tests/dev-service/client.hpp"

namespace tlw::devsvc::test {
namespace {

using namespace std::chrono_literals;

// Two accounts: one with a single workspace, and one that belongs to two workspaces and must
// choose between them when signing in.
constexpr const char* kDemo = "demo@tallyweave.test";
constexpr const char* kChooser = "consultant@tallyweave.test";
// A task id the service accepts in the demo workspace; session creation and the first time log
// both reference it.
constexpr const char* kOfflineTask = "008189a3-0d4c-4112-8888-7c19146d3188";

// Always the same body, so sending it twice with one request id must replay rather than count as a
// changed request.
json::Value session_body() {
  return {{"started_at", "2026-03-02T09:00:00.000Z"},
          {"task_id", kOfflineTask},
          {"device_id", "3b0f7c2e-0a6e-4c55-9d0e-5a1f1b2c3d4e"},
          {"source_device", "dana-laptop"}};
}

// Two items: 09:00 to 09:25 with the task (25 minutes) and 09:31 to 09:40 without one (9 minutes).
// Together they give the 34 tracked minutes the summary page shows. The six-minute gap between
// them is the span the idle event covers in the records test.
json::Value time_logs(const std::string& session_id) {
  return {{"items",
           {{{"end_ts", "2026-03-02T09:25:00Z"},
             {"is_billable", true},
             {"source", "tracker"},
             {"start_ts", "2026-03-02T09:00:00Z"},
             {"task_id", kOfflineTask}},
            {{"end_ts", "2026-03-02T09:40:00Z"},
             {"is_billable", true},
             {"source", "tracker"},
             {"start_ts", "2026-03-02T09:31:00Z"}}}},
          {"session_id", session_id}};
}

// A created session's id.
std::string open_session(Client& c, const std::string& token) {
  // On a refused creation the body has no id, so the result is empty; callers assert it is
  // non-empty before going on.
  return c.api_post("tracker/sessions", session_body(), token, uuid::v4()).json().value("id", "");
}

// The smallest file that passes for a JPEG: start and end markers.
const std::string kJpeg =
    std::string("\xFF\xD8\xFF\xE0", 4) + "pixels" + std::string("\xFF\xD9", 2);

// Builds the multipart body by hand so each test chooses the boundary, leaves out a field or sets
// a wrong file type. The boundary passed here must match the one in the Content-Type header the
// caller sends.
std::string multipart(const std::string& boundary, const std::string& session_id,
                      const std::string& captured_at, const std::string& file,
                      const std::string& file_type = "image/jpeg") {
  std::string b;
  const auto field = [&](const std::string& name, const std::string& value) {
    b += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
         value + "\r\n";
  };
  field("session_id", session_id);
  // An empty capture time drops the field altogether, which is how the "field required" refusal is
  // produced.
  if (!captured_at.empty()) field("captured_at", captured_at);
  // The file part is last, followed by the closing delimiter (boundary plus "--"). A body cut
  // before that delimiter is what the "cut short" case relies on.
  b +=
      "--" + boundary +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"shot.jpg\"\r\nContent-Type: " +
      file_type + "\r\n\r\n" + file + "\r\n--" + boundary + "--\r\n";
  return b;
}

// `records` is the document from `/_dev/records`; it has one array per record kind.
size_t count(const json::Value& records, const char* key) { return records[key].size(); }

TEST(DevServiceSignIn, PlainAccountSignsInAndChooserPicksAWorkspace) {
  Running s;
  Client& c = *s.client;

  // The plain account: one workspace, a token document the agent reads.
  const Answer plain = c.api_post("auth/login", {{"email", kDemo}, {"password", kPassword}});
  ASSERT_EQ(plain.status, 200) << plain.body;
  // The token document is read with the agent's own parser, so a field the agent needs but the
  // service leaves out fails here.
  auto pair = api::token_pair_from_json(plain.body);
  ASSERT_TRUE(pair) << pair.error().message;
  EXPECT_EQ(pair->access_token.rfind("tlwdev_", 0), 0u);
  // Checked against the current wall clock, so the expiry the service issues must lie in the
  // future at sign-in.
  EXPECT_TRUE(pair->is_logged_in_at(api::system_wall_now()));
  auto tenant = TenantInfo::from_json(c.api_get("my-tenant", pair->access_token).body);
  ASSERT_TRUE(tenant);
  EXPECT_EQ(tenant->slug, "northwind");
  EXPECT_EQ(tenant->name, "Northwind Studio");

  // Its catalogue, grouped as the agent's task list groups it.
  auto tasks = json::parse(c.api_get("tasks/mine", pair->access_token).body);
  auto projects = json::parse(c.api_get("projects", pair->access_token).body);
  ASSERT_TRUE(tasks && projects);
  // `groups()` arranges tasks under their projects. Tasks without a project fall under "Other
  // tasks", and the project names come out in the order the next check expects.
  TaskSnapshot snap{tasks->get<std::vector<json::Value>>(),
                    projects->get<std::vector<json::Value>>()};
  std::vector<std::string> names;
  std::set<std::string> statuses;
  size_t shown = 0;
  for (const auto& g : snap.groups()) {
    names.push_back(g.project_name);
    for (const auto& t : g.tasks) statuses.insert(t.status);
    shown += g.tasks.size();
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Internal Operations", "Mobile App", "Other tasks",
                                             "Website Relaunch"}));
  EXPECT_EQ(shown, 18u);  // the colleague's two tasks are not the demo user's
  EXPECT_EQ(statuses, (std::set<std::string>{"cancelled", "done", "in_progress", "todo"}));

  // The chooser: refused with the workspace choice, as the agent reads it.
  const Answer choose = c.api_post("auth/login", {{"email", kChooser}, {"password", kPassword}});
  // The refusal is decoded as the agent decodes it. The workspace list sits in `details`, and the
  // second entry is the one the chooser then picks by slug.
  const ApiError e = ApiError::from_response(static_cast<uint16_t>(choose.status), choose.body);
  EXPECT_EQ(e.status, 409);
  EXPECT_EQ(e.code, "workspace_required");
  EXPECT_EQ(e.details["reason"], "workspace_required");
  ASSERT_EQ(e.details["workspaces"].size(), 2u);
  EXPECT_EQ(e.details["workspaces"][1],
            (json::Value{{"tenant_id", "8823d957-6410-4816-81ed-1932acd7d951"},
                         {"tenant_slug", "bluefin"},
                         {"tenant_name", "Bluefin Labs"}}));

  // ... and signs in to the one chosen.
  const std::string token = c.sign_in(kChooser, "bluefin").value("access_token", "");
  ASSERT_FALSE(token.empty());
  EXPECT_EQ(c.api_get("my-tenant", token).json()["slug"], "bluefin");
  // The chosen workspace has its own catalogue: five tasks in one project, separate from the demo
  // workspace.
  EXPECT_EQ(c.api_get("tasks/mine", token).json().size(), 5u);
  EXPECT_EQ(c.api_get("projects", token).json().size(), 1u);

  // Refusals: a wrong password, a workspace the account is not in.
  const Answer wrong = c.api_post("auth/login", {{"email", kDemo}, {"password", "guess"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.json()["code"], "invalid_credentials");
  // Correct credentials still get 403 when the requested workspace is not one of the account's.
  EXPECT_EQ(c.api_post("auth/login",
                       {{"email", kDemo}, {"password", kPassword}, {"tenant_slug", "bluefin"}})
                .status,
            403);
}

TEST(DevServiceSignIn, ExpiredTokensRefreshOnceAndSignOutEndsTheFamily) {
  Running s;
  Client& c = *s.client;
  const json::Value first = c.sign_in(kDemo);
  const std::string access = first["access_token"];
  const std::string refresh = first["refresh_token"];
  EXPECT_EQ(c.api_get("my-tenant").json()["code"], "not_authenticated");
  ASSERT_EQ(c.api_get("my-tenant", access).status, 200);

  // Every access token expires at once; the refresh token still works, once.
  EXPECT_EQ(c.post("/_dev/tokens/expire", json::Value::object()).json()["expired"], 1);
  const Answer expired = c.api_get("my-tenant", access);
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.json()["code"], "token_expired");
  const Answer renewed = c.api_post("auth/refresh", {{"refresh_token", refresh}});
  ASSERT_EQ(renewed.status, 200);
  auto pair = api::token_pair_from_json(renewed.body);
  ASSERT_TRUE(pair);
  EXPECT_NE(pair->access_token, access);
  EXPECT_NE(pair->refresh_token, refresh);
  EXPECT_EQ(c.api_get("my-tenant", pair->access_token).status, 200);
  EXPECT_EQ(c.api_post("auth/refresh", {{"refresh_token", refresh}}).status, 401);

  // Signing out ends the access and refresh tokens of that sign-in.
  EXPECT_EQ(c.api_post("auth/logout", {{"refresh_token", pair->refresh_token}}).status, 204);
  // Logging out with the refresh token also ends the access token issued with it, not just the
  // refresh token.
  EXPECT_EQ(c.api_get("my-tenant", pair->access_token).status, 401);
  EXPECT_EQ(c.api_post("auth/refresh", {{"refresh_token", pair->refresh_token}}).status, 401);
  // Revoking every token: the next refresh is refused, as a lost sign-in.
  const json::Value other = c.sign_in(kDemo);
  // The count is whatever tokens the service still considers live at this point; the test pins it
  // at 2.
  EXPECT_EQ(c.post("/_dev/tokens/revoke", json::Value::object()).json()["revoked"], 2);
  EXPECT_EQ(c.api_post("auth/refresh", {{"refresh_token", other["refresh_token"]}}).status, 401);
}

TEST(DevServiceRecords, ARepeatedRequestIdIsAnsweredAsBeforeAndStoredOnce) {
  Running s;
  Client& c = *s.client;
  const std::string token = c.access_token();

  const std::string create_id = uuid::v4();
  const Answer created = c.api_post("tracker/sessions", session_body(), token, create_id);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string session = created.json()["id"];
  const Answer again = c.api_post("tracker/sessions", session_body(), token, create_id);
  EXPECT_EQ(again.status, 201);
  EXPECT_EQ(again.body, created.body);
  EXPECT_EQ(again.header("Idempotent-Replayed"), "true");

  const std::string batch_id = uuid::v4();
  const Answer sent = c.api_post("tracker/time-logs", time_logs(session), token, batch_id);
  ASSERT_EQ(sent.status, 201) << sent.body;
  // A replayed batch returns the stored answer, so the two time logs are stored only once.
  EXPECT_EQ(c.api_post("tracker/time-logs", time_logs(session), token, batch_id).body, sent.body);
  // The same id for a different body is a client fault, not a replay.
  json::Value changed = time_logs(session);
  // A single changed field is enough to make the body differ under the same id.
  changed["items"][0]["is_billable"] = false;
  const Answer reused = c.api_post("tracker/time-logs", changed, token, batch_id);
  EXPECT_EQ(reused.status, 422);
  EXPECT_EQ(reused.json()["code"], "idempotency_key_reused");

  // An answer lost after the service stored the batch: the retry with the
  // same id gets the answer, and the records are there once.
  ASSERT_EQ(c.post("/_dev/faults", {{"action", "drop"},
                                    {"path", "tracker/idle-events"},
                                    {"after_store", true},
                                    {"times", 1}})
                .status,
            201);
  // This idle span fills the gap between the two time logs of `time_logs`.
  const json::Value idle = {{"items",
                             {{{"ended_at", "2026-03-02T09:31:00Z"},
                               {"reason", "idle"},
                               {"started_at", "2026-03-02T09:25:00Z"}}}},
                            {"session_id", session}};
  const std::string idle_id = uuid::v4();
  // The fault drops the answer after the batch is stored, so the client sees status 0 even though
  // the write took place.
  EXPECT_EQ(c.api_post("tracker/idle-events", idle, token, idle_id).status, 0);
  EXPECT_EQ(c.api_post("tracker/idle-events", idle, token, idle_id).status, 201);

  const std::string stop_id = uuid::v4();
  const json::Value stop = {{"ended_at", "2026-03-02T09:40:00.000Z"}};
  // The stop action is addressed as the session path followed by ":stop".
  const Answer stopped = c.api_post("tracker/sessions/" + session + ":stop", stop, token, stop_id);
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(c.api_post("tracker/sessions/" + session + ":stop", stop, token, stop_id).body,
            stopped.body);
  // A new request id is not a replay, so stopping a session that is already stopped conflicts.
  EXPECT_EQ(c.api_post("tracker/sessions/" + session + ":stop", stop, token, uuid::v4()).status,
            409);

  // The records show the stop time exactly as sent, with its milliseconds, and tie each record to
  // the signed-in user and the request id that stored it.
  const json::Value records = c.records();
  ASSERT_EQ(count(records, "sessions"), 1u);
  EXPECT_EQ(records["sessions"][0]["ended_at"], "2026-03-02T09:40:00.000Z");
  EXPECT_EQ(records["sessions"][0]["user"], kDemo);
  ASSERT_EQ(count(records, "time_logs"), 2u);
  EXPECT_EQ(records["time_logs"][0]["request_id"], batch_id);
  EXPECT_EQ(records["time_logs"][1]["payload"]["start_ts"], "2026-03-02T09:31:00Z");
  EXPECT_EQ(count(records, "idle_events"), 1u);

  // The request log shows the lost answer and its retry.
  json::Value idle_requests = json::Value::array();
  // The request log keeps dropped requests too, with status 0 and the fault that caused it, in the
  // order they arrived.
  for (const auto& r : c.get("/_dev/requests").json()) {
    if (r["path"] == "/api/v1/tracker/idle-events") idle_requests.push_back(r);
  }
  ASSERT_EQ(idle_requests.size(), 2u);
  EXPECT_EQ(idle_requests[0]["status"], 0);
  EXPECT_EQ(idle_requests[0]["fault"], "drop");
  EXPECT_EQ(idle_requests[1]["status"], 201);
  EXPECT_EQ(idle_requests[1]["request_id"], idle_id);
}

TEST(DevServiceRecords, RefusesWhatAStrictServerRefuses) {
  Running s;
  Client& c = *s.client;
  const std::string token = c.access_token();
  const std::string session = open_session(c, token);
  ASSERT_FALSE(session.empty());

  // Starts from a valid time-log item and merges `patch` over it, so each case differs from a
  // valid request in one field. The session id stays blank until `with_session` fills it in.
  const auto item = [](json::Value patch) {
    json::Value v = {{"end_ts", "2026-03-02T09:25:00Z"},
                     {"is_billable", false},
                     {"source", "tracker"},
                     {"start_ts", "2026-03-02T09:00:00Z"}};
    v.merge_patch(patch);
    return json::Value{{"items", json::Value::array({v})}, {"session_id", ""}};
  };
  // Used by every case except "blank session id", which sends the empty id from `item` on purpose.
  const auto with_session = [&](json::Value b) {
    b["session_id"] = session;
    return json::compact(b);
  };
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    std::optional<std::string> request_id;
    int status;
    const char* says;
  };
  // One id is shared across most cases. The expectations rely on refused requests leaving nothing
  // under it, since otherwise a later case with a different body would answer
  // `idempotency_key_reused` instead of its own error.
  const std::string rid = uuid::v4();
  // Each case pairs an HTTP status with a fragment of the error text. Request ids are checked
  // first (400); field rules give 422; references to things the caller cannot see give 404.
  const Case cases[] = {
      {"no request id", "tracker/time-logs", with_session(item({})), std::nullopt, 400,
       "request_id_required"},
      {"request id not a UUID", "tracker/time-logs", with_session(item({})), "batch-1", 400,
       "invalid_request_id"},
      {"end before start", "tracker/time-logs",
       with_session(item({{"end_ts", "2026-03-02T08:00:00Z"}})), rid, 422,
       "items[0].end_ts: must be after start_ts"},
      {"unknown field", "tracker/time-logs", with_session(item({{"colour", "red"}})), rid, 422,
       "items[0].colour: extra fields not permitted"},
      {"unknown source", "tracker/time-logs", with_session(item({{"source", "guess"}})), rid, 422,
       "items[0].source: must be one of"},
      {"task of no workspace", "tracker/time-logs",
       with_session(item({{"task_id", "00000000-0000-4000-8000-000000000000"}})), rid, 422,
       "items[0].task_id: is not a task of this workspace"},
      {"no items", "tracker/time-logs", with_session({{"items", json::Value::array()}}), rid, 422,
       "items: must have at least 1 items"},
      {"blank session id", "tracker/time-logs", json::compact(item({})), rid, 422,
       "session_id: must not be empty"},
      {"someone else's session", "tracker/comments",
       json::compact(json::Value{{"body", "hi"}, {"session_id", uuid::v4()}}), rid, 404,
       "session_not_found"},
      {"repeated key", "tracker/comments",
       R"({"body":"a","body":"b","session_id":")" + session + "\"}", rid, 400,
       "repeats the key \\\"body\\\""},
      {"unknown task", "tracker/sessions",
       json::compact(json::Value{{"started_at", "2026-03-02T09:00:00Z"},
                                 {"task_id", "00000000-0000-4000-8000-000000000000"}}),
       uuid::v4(), 404, "task_not_found"},
      {"blank comment", "tracker/comments",
       json::compact(json::Value{{"body", ""}, {"session_id", session}}), rid, 422,
       "body: must not be empty"},
      {"heartbeat without a key", "tracker/heartbeat",
       json::compact(json::Value{{"state", "active"},
                                 {"app_name", nullptr},
                                 {"url", nullptr},
                                 {"window_title", nullptr},
                                 {"task_title", nullptr}}),
       std::nullopt, 422, "activity_score: field required"},
      {"unknown security event", "tracker/security-events",
       json::compact(json::Value{{"items",
                                  {{{"kind", "coffee_break"},
                                    {"occurred_at", "2026-03-02T09:00:00Z"},
                                    {"detail", json::Value::object()}}}}}),
       std::nullopt, 422, "items[0].kind: must be one of"},
  };
  // `SCOPED_TRACE` names the failing case in the test output, since every case goes through the
  // same two expectations.
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    const Answer a =
        c.send("POST", "/api/v1/" + k.path, k.body, "application/json", token, k.request_id);
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_NE(a.body.find(k.says), std::string::npos) << a.body;
  }
  // A body that is not JSON is refused by its content type (415) before any field is read.
  const Answer text = c.send("POST", "/api/v1/tracker/comments", "hello", "text/plain", token, rid);
  EXPECT_EQ(text.status, 415);
  // Nothing of the refused requests was stored.
  const json::Value records = c.records();
  // The sum covers every kind of record a refused case aimed at; each count must stay zero.
  EXPECT_EQ(count(records, "time_logs") + count(records, "comments") +
                count(records, "heartbeats") + count(records, "security_events"),
            0u);
}

TEST(DevServiceScreenshots, MultipartUploadIsStoredOnceAndServed) {
  Running s;
  Client& c = *s.client;
  const std::string token = c.access_token();
  const std::string session = open_session(c, token);
  const std::string rid = uuid::v4();
  // The boundary is appended per request, since it must name the boundary the body was built with.
  const std::string type = "multipart/form-data; boundary=";

  const Answer sent = c.send("POST", "/api/v1/tracker/screenshots",
                             multipart("one", session, "2026-03-02T09:10:00.250Z", kJpeg),
                             type + "one", token, rid);
  ASSERT_EQ(sent.status, 201) << sent.body;
  // A retry builds a new body with another boundary; it is the same upload.
  const Answer retry = c.send("POST", "/api/v1/tracker/screenshots",
                              multipart("two", session, "2026-03-02T09:10:00.250Z", kJpeg),
                              type + "two", token, rid);
  EXPECT_EQ(retry.status, 201);
  EXPECT_EQ(retry.body, sent.body);

  const json::Value shots = c.records()["screenshots"];
  ASSERT_EQ(shots.size(), 1u);
  EXPECT_EQ(shots[0]["session_id"], session);
  EXPECT_EQ(shots[0]["captured_at"], "2026-03-02T09:10:00.250Z");
  EXPECT_EQ(shots[0]["size"], kJpeg.size());
  // The stored image is served without a token at a path built from its record id, with the bytes
  // unchanged.
  const Answer image = c.get("/screenshots/" + shots[0]["id"].get<std::string>() + ".jpg");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(image.body, kJpeg);

  struct Case {
    const char* what;
    std::string body;
    int status;
    const char* says;
  };
  // Each refusal uses boundary "b" and a fresh request id, so none is answered as a replay of
  // another. "Cut short" keeps only the first 120 bytes, which leaves the multipart body without
  // its closing delimiter.
  const Case refused[] = {
      {"not a JPEG", multipart("b", session, "2026-03-02T09:10:00Z", "GIF89a"), 422,
       "file: is not a JPEG image"},
      {"declared as PNG", multipart("b", session, "2026-03-02T09:10:00Z", kJpeg, "image/png"), 422,
       "file: must be image/jpeg"},
      {"no capture time", multipart("b", session, "", kJpeg), 422, "captured_at: field required"},
      {"cut short", multipart("b", session, "2026-03-02T09:10:00Z", kJpeg).substr(0, 120), 400,
       "invalid_multipart"},
  };
  for (const auto& k : refused) {
    SCOPED_TRACE(k.what);
    const Answer a =
        c.send("POST", "/api/v1/tracker/screenshots", k.body, type + "b", token, uuid::v4());
    EXPECT_EQ(a.status, k.status) << a.body;
    EXPECT_NE(a.body.find(k.says), std::string::npos) << a.body;
  }
  // After the refused uploads, the single accepted screenshot is still the only one.
  EXPECT_EQ(c.records()["screenshots"].size(), 1u);
}

TEST(DevServiceFaults, ScriptedFaultsApplyAndHeldRepliesWaitForRelease) {
  Running s;
  Client& c = *s.client;
  const std::string token = c.access_token();
  // Returns the new rule's id, or 0 when the answer has none; only the drop rule's id is used, to
  // delete it.
  const auto fault = [&](json::Value rule) {
    const Answer a = c.post("/_dev/faults", rule);
    EXPECT_EQ(a.status, 201) << a.body;
    return a.json().value("id", int64_t{0});
  };

  // Fail twice, then the service answers again.
  fault({{"action", "fail"}, {"path", "health"}, {"times", 2}});
  // Two failures use up the "times" count; the third call reaches the real handler.
  EXPECT_EQ(c.api_get("health").status, 503);
  EXPECT_EQ(c.api_get("health").status, 503);
  EXPECT_EQ(c.api_get("health").status, 200);
  // 401 for a valid token, as for one that expired.
  fault({{"action", "unauthorized"}, {"method", "GET"}, {"path", "my-tenant"}, {"times", 1}});
  // The token is valid, yet the fault makes the answer look exactly like an expired token's.
  EXPECT_EQ(c.api_get("my-tenant", token).json()["code"], "token_expired");
  EXPECT_EQ(c.api_get("my-tenant", token).status, 200);
  // No answer at all.
  const int64_t drop = fault({{"action", "drop"}, {"path", "health"}});
  EXPECT_EQ(c.api_get("health").status, 0);
  EXPECT_EQ(c.send("DELETE", "/_dev/faults/" + std::to_string(drop), "", "").status, 204);
  // A slow answer.
  fault({{"action", "delay"}, {"path", "health"}, {"ms", 200}, {"times", 1}});
  const auto begun = std::chrono::steady_clock::now();
  EXPECT_EQ(c.api_get("health").status, 200);
  // Checks only a lower bound on the delay, so a slow machine cannot fail it.
  EXPECT_GE(std::chrono::steady_clock::now() - begun, 200ms);
  // A held answer waits for the test; with "after_store" the request is
  // already stored while its answer waits.
  fault({{"action", "hold"}, {"after_store", true}, {"times", 1}});
  // The held request runs on its own thread with its own client, because the main thread must keep
  // sending control requests while that answer waits.
  auto pending = std::async(std::launch::async, [&] {
    Client other(s.service->port());
    return other.api_post("tracker/heartbeat",
                          {{"state", "active"},
                           {"app_name", nullptr},
                           {"url", nullptr},
                           {"window_title", nullptr},
                           {"task_title", nullptr},
                           {"activity_score", nullptr}},
                          token);
  });
  json::Value held;
  // Polls for up to 500 × 10 ms = 5 s until the held request shows up.
  for (int i = 0; i < 500 && held.empty(); ++i) {
    held = c.get("/_dev/held").json();
    if (held.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0]["path"], "tracker/heartbeat");
  // Because of "after_store", the heartbeat is already stored while its answer is held.
  EXPECT_EQ(c.records()["heartbeats"].size(), 1u);
  // Zero wait confirms the answer is still held before the release call.
  EXPECT_EQ(pending.wait_for(0ms), std::future_status::timeout);
  EXPECT_EQ(c.post("/_dev/release", json::Value::object()).json()["released"], 1);
  const Answer released = pending.get();
  EXPECT_EQ(released.status, 200);
  // All-null fields, including the activity score, are accepted, and no capture was requested.
  EXPECT_EQ(released.json()["capture_now"], false);

  // Pointed elsewhere, as by a load balancer in front of a moved API:
  // the answer carries the address, and nothing is stored.
  fault({{"action", "redirect"},
         {"path", "tracker/heartbeat"},
         {"status", 308},
         {"location", "https://api.example.com/api/v2/tracker/heartbeat"},
         {"times", 1}});
  const json::Value beat = {{"state", "idle"},       {"app_name", nullptr},
                            {"url", nullptr},        {"window_title", nullptr},
                            {"task_title", nullptr}, {"activity_score", nullptr}};
  const Answer moved = c.api_post("tracker/heartbeat", beat, token);
  // The redirect answer comes back as is, with its status and Location, and nothing new is stored.
  EXPECT_EQ(moved.status, 308);
  EXPECT_EQ(moved.header("Location"), "https://api.example.com/api/v2/tracker/heartbeat");
  EXPECT_EQ(c.records()["heartbeats"].size(), 1u);
  fault({{"action", "redirect"}, {"path", "health"}, {"location", "/elsewhere/"}, {"times", 1}});
  // With no status given, a redirect answers 307.
  EXPECT_EQ(c.api_get("health").status, 307);
  // The rule is used up, so the same heartbeat now reaches the handler and is stored.
  EXPECT_EQ(c.api_post("tracker/heartbeat", beat, token).status, 200);
  EXPECT_EQ(c.records()["heartbeats"].size(), 2u);
  // Answered by a web page in the service's place, as by a captive portal:
  // a 2xx HTML page, and nothing is stored.
  fault({{"action", "page"}, {"path", "tracker/heartbeat"}, {"times", 1}});
  const Answer portal = c.api_post("tracker/heartbeat", beat, token);
  // A 2xx status with an HTML body, which a reader must not take for a JSON success; nothing is
  // stored.
  EXPECT_EQ(portal.status, 200);
  EXPECT_EQ(portal.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(portal.body.rfind("<!doctype html>", 0), 0u) << portal.body;
  EXPECT_EQ(c.records()["heartbeats"].size(), 2u);
  fault({{"action", "page"}, {"path", "health"}, {"status", 204}, {"times", 1}});
  EXPECT_EQ(c.api_get("health").status, 204);

  // The rule list is empty: all the "times" counts are used up, and the only rule without one was
  // deleted.
  EXPECT_EQ(c.get("/_dev/faults").json().size(), 0u);  // all used up or removed
  // An unknown action, and a delay with no "ms", are both refused when the rule is created.
  EXPECT_EQ(c.post("/_dev/faults", {{"action", "explode"}}).status, 422);
  EXPECT_EQ(c.post("/_dev/faults", {{"action", "delay"}}).status, 422);
  // Refused in turn: a redirect without a location, a redirect with an error status, a location
  // carrying CR LF header injection, a failure with a redirect status, and a page with a redirect
  // status.
  const json::Value bad_rules[] = {
      {{"action", "redirect"}},
      {{"action", "redirect"}, {"location", "/x"}, {"status", 503}},
      {{"action", "redirect"}, {"location", "/x\r\nSet-Cookie: a=b"}},
      {{"action", "fail"}, {"status", 307}},
      {{"action", "page"}, {"status", 302}},
  };
  for (const auto& rule : bad_rules) EXPECT_EQ(c.post("/_dev/faults", rule).status, 422) << rule;
}

TEST(DevServicePolicy, SwitchesBetweenTaskRequiredAndAlwaysOn) {
  Running s;
  Client& c = *s.client;
  const std::string token = c.access_token();
  const std::string query = "desktop/config?device_id=d-1&agent_version=0.1.1&hostname=h&os=Linux";
  // Each read also requires a server time in the answer. The policy is then decoded with the
  // agent's reader, starting from defaults.
  const auto policy = [&] {
    const Answer a = c.api_get(query, token);
    EXPECT_EQ(a.status, 200) << a.body;
    auto doc = json::parse(a.body);
    EXPECT_TRUE(doc && json::get_string(*doc, "server_time"));
    return DesktopPolicy::from_json(doc.value_or(json::Value()), DesktopPolicy{});
  };
  EXPECT_FALSE(policy().tracking_always_on);
  c.post("/_dev/policy/always-on", json::Value::object());
  EXPECT_TRUE(policy().tracking_always_on);
  c.post("/_dev/policy",
         {{"policies", {{"allow_user_pause", false}}}, {"idle_threshold_sec", 120}});
  const DesktopPolicy patched = policy();
  EXPECT_TRUE(patched.tracking_always_on);
  EXPECT_FALSE(patched.allow_user_pause);
  EXPECT_EQ(patched.idle_threshold_sec, 120u);
  c.post("/_dev/policy/task-required", json::Value::object());
  EXPECT_FALSE(policy().tracking_always_on);
  EXPECT_EQ(c.api_get("desktop/config?agent_version=0.1.1", token).status, 422);

  // Tasks switched off: the answer the agent reads as "feature disabled".
  c.post("/_dev/policy", {{"tasks_enabled", false}});
  const Answer off = c.api_get("tasks/mine", token);
  // Checked through the agent's own error classifier rather than a raw status.
  EXPECT_TRUE(
      ApiError::from_response(static_cast<uint16_t>(off.status), off.body).is_feature_disabled());

  // The heartbeat reply asks for one screenshot when told to.
  const json::Value beat = {{"state", "idle"},       {"app_name", "code"},
                            {"url", nullptr},        {"window_title", nullptr},
                            {"task_title", nullptr}, {"activity_score", 12}};
  // One capture request sets the flag for the next heartbeat only, so the replies go false, true,
  // false.
  EXPECT_EQ(c.api_post("tracker/heartbeat", beat, token).json()["capture_now"], false);
  c.post("/_dev/capture", json::Value::object());
  EXPECT_EQ(c.api_post("tracker/heartbeat", beat, token).json()["capture_now"], true);
  EXPECT_EQ(c.api_post("tracker/heartbeat", beat, token).json()["capture_now"], false);
  // All three heartbeats are stored, including the one that carried the capture flag.
  EXPECT_EQ(c.records()["heartbeats"].size(), 3u);
  // The update check finds nothing new.
  EXPECT_EQ(c.api_get("desktop/update?format=json&os=linux&arch=x86_64&current_version=0.1.1"
                      "&channel=stable")
                .status,
            204);
}

TEST(DevServiceSummary, ShowsWhatWasReceivedEscaped) {
  Running s;
  Client& c = *s.client;
  const std::string token = c.access_token();
  const std::string session = open_session(c, token);
  ASSERT_EQ(c.api_post("tracker/time-logs", time_logs(session), token, uuid::v4()).status, 201);
  ASSERT_EQ(
      c.api_post("tracker/comments", {{"body", "<b>done</b> & shipped"}, {"session_id", session}},
                 token, uuid::v4())
          .status,
      201);
  ASSERT_EQ(c.send("POST", "/api/v1/tracker/screenshots",
                   multipart("x", session, "2026-03-02T09:10:00Z", kJpeg),
                   "multipart/form-data; boundary=x", token, uuid::v4())
                .status,
            201);
  // Security events are accepted with 202, unlike the 201 of other tracker records.
  ASSERT_EQ(c.api_post("tracker/security-events",
                       {{"items",
                         {{{"kind", "blocked_process"},
                           {"occurred_at", "2026-03-02T09:12:00Z"},
                           {"detail", {{"process", "steam"}}}}}}},
                       token)
                .status,
            202);
  ASSERT_EQ(c.api_post("tracker/heartbeat",
                       {{"state", "active"},
                        {"app_name", "firefox"},
                        {"url", "example.org"},
                        {"window_title", nullptr},
                        {"task_title", "Offline mode for the order list"},
                        {"activity_score", 80}},
                       token)
                .status,
            200);

  const Answer page = c.get("/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  const std::string shot = c.records()["screenshots"][0]["id"];
  // "tracked 34 min" is the 25 plus 9 minutes of the two time logs. The comment and the event
  // detail must appear HTML-escaped, and the screenshot must link to its served path.
  for (const std::string& part : std::vector<std::string>{
           "MOB · Offline mode for the order list", "tracked 34 min", "09:31:00",
           "&lt;b&gt;done&lt;/b&gt; &amp; shipped", "/screenshots/" + shot + ".jpg",
           "blocked_process", "{&quot;process&quot;:&quot;steam&quot;}", "example.org",
           "POST /api/v1/tracker/comments"}) {
    EXPECT_NE(page.body.find(part), std::string::npos) << part;
  }
  // The raw comment markup must not reach the page unescaped, and no issued token may be shown.
  EXPECT_EQ(page.body.find("<b>done"), std::string::npos);
  EXPECT_EQ(page.body.find("tlwdev_"), std::string::npos);
}

TEST(DevServiceMicrosoft, AuthorizationPageReturnsToTheAgentsLoopbackReceiver) {
  Running s;
  Client& c = *s.client;
  const std::string secret = std::string(64, 'a');
  const auto start = [&](const std::string& redirect) {
    return c.api_post("auth/microsoft/start", {{"client", "desktop"},
                                               {"return_to", nullptr},
                                               {"desktop_redirect_uri", redirect},
                                               {"exchange_secret", secret}});
  };
  // Binds the agent's loopback receiver first, so its redirect address can be registered at start.
  auto receiver = LoopbackReceiver::bind();
  ASSERT_TRUE(receiver);
  const Answer started = start(receiver->redirect_uri());
  ASSERT_EQ(started.status, 200) << started.body;
  auto parsed = MicrosoftStartResponse::from_json(started.body);
  ASSERT_TRUE(parsed);
  const std::string url = parsed->authorization_url;
  ASSERT_EQ(url.rfind(s.service->root_url() + "microsoft/authorize?request=", 0), 0u);

  // The page offers both accounts; choosing one returns to the receiver.
  const std::string path = url.substr(s.service->root_url().size() - 1);
  const Answer page = c.get(path);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(kChooser), std::string::npos);
  // The receiver is moved into the thread and waits up to 20 s, while this thread plays the
  // browser.
  auto callback = std::async(std::launch::async, [rx = std::move(*receiver)]() mutable {
    return std::move(rx).receive(std::chrono::seconds(20));
  });
  // A separate client that follows redirects, so choosing an account on the page lands on the
  // receiver, as it would in a browser.
  httplib::Client browser("127.0.0.1", s.service->port());
  browser.set_follow_location(true);
  // The account is chosen by appending it to the authorize URL, with "@" percent-encoded.
  auto followed = browser.Get(path + "&account=consultant%40tallyweave.test");
  ASSERT_TRUE(followed);
  EXPECT_EQ(followed->status, 200);  // the receiver's page
  auto cb = callback.get();
  ASSERT_TRUE(cb) << cb.error().message;
  ASSERT_TRUE(cb->code);
  EXPECT_FALSE(cb->error);

  // The chooser's exchange asks for a workspace, then completes with it.
  const auto exchange = [&](json::Value code, json::Value selection, json::Value workspace,
                            const std::string& with_secret) {
    return c.api_post("auth/microsoft/exchange", {{"code", code},
                                                  {"selection_code", selection},
                                                  {"client", "desktop"},
                                                  {"workspace", workspace},
                                                  {"exchange_secret", with_secret}});
  };
  // An account with two workspaces gets 409 on exchange, with a selection code to use for the
  // second attempt.
  const Answer choose = exchange(*cb->code, nullptr, nullptr, secret);
  const ApiError e = ApiError::from_response(static_cast<uint16_t>(choose.status), choose.body);
  ASSERT_EQ(e.status, 409) << choose.body;
  EXPECT_EQ(e.details["workspaces"].size(), 2u);
  const std::string selection = e.details["selection_code"];
  // The selection code alone is not enough; a mismatched exchange secret is refused with 403.
  EXPECT_EQ(exchange(nullptr, selection, "bluefin", std::string(64, 'b')).status, 403);
  const Answer done = exchange(nullptr, selection, "bluefin", secret);
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.json()["tenant_id"], "8823d957-6410-4816-81ed-1932acd7d951");
  // The authorization code was spent by the first exchange, so sending it again is refused.
  EXPECT_EQ(exchange(*cb->code, nullptr, nullptr, secret).status, 400);  // codes are single-use

  // Cancelling returns the error word; a foreign redirect address is refused.
  const Answer second = start("http://127.0.0.1:4242/microsoft/callback");
  const std::string second_url = second.json()["authorization_url"];
  // Cancelling on the page redirects to the registered address with an error word instead of a
  // code.
  const Answer cancelled = c.get(second_url.substr(s.service->root_url().size() - 1) + "&cancel=1");
  EXPECT_EQ(cancelled.status, 302);
  EXPECT_EQ(cancelled.header("Location"),
            "http://127.0.0.1:4242/microsoft/callback?error=cancelled");
  // Only loopback redirect addresses are accepted at start; any other host is refused with 422.
  EXPECT_EQ(start("http://evil.example/microsoft/callback").status, 422);
}

}  // namespace
}  // namespace tlw::devsvc::test
