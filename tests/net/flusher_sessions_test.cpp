// The start of a pass (sign-in, probe) and the session calls: create,
// backfill, adopt, stop, with every class of answer.

#include <gtest/gtest.h>

#include "tests/net/flush_fixture.hpp"

namespace tlw::test {
namespace {

// Builds the report a pass is expected to return, setting only the sent and dead counts and the
// skipped queue names. Every other field keeps its default, so an EXPECT_EQ against it also
// asserts that the pass was not offline, unauthorized or signed out.
FlushReport report(uint64_t sent, uint64_t dead, std::vector<std::string> skipped = {}) {
  FlushReport r;
  r.sent = sent;
  r.dead = dead;
  r.skipped = std::move(skipped);
  return r;
}

// Body of a successful refresh answer. Both expiries lie far in the future, so the new pair is
// usable. Only the access token varies, which lets a test see which bearer a repeated call
// carried.
std::string token_doc(std::string_view access) {
  return json::compact(json::Value{{"access_token", access},
                                   {"refresh_token", "refresh-2"},
                                   {"access_expires_at", "2100-01-01T00:00:00Z"},
                                   {"refresh_expires_at", "2100-01-01T00:00:00Z"},
                                   {"user_id", kUser},
                                   {"tenant_id", "tenant-1"}});
}

// Every case leaves the store without a usable sign-in: no pair, an expired refresh token, no
// user, or a failing read. The pass must then report only not_signed_in and send nothing, not even
// the health probe.
TEST_F(FlushTest, WithoutAUsableSignInNothingIsRequested) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
  };
  const Case cases[] = {
      {"no pair", [&] { secrets->put(std::nullopt); }},
      {"refresh token expired",
       [&] {
         auto p = signed_in_pair();
         p.refresh_expires_at = now() - 1s;
         secrets->put(p);
       }},
      {"no user",
       [&] {
         auto p = signed_in_pair();
         p.user_id.reset();
         secrets->put(p);
       }},
      {"token store fails", [&] { secrets->fail_get = true; }},
  };
  // A session is waiting, so the empty request list comes from the missing sign-in and not from an
  // empty outbox.
  add_session({});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The flag is cleared before every case, so a failing read left by one case cannot stand in
    // for the next case's condition.
    secrets->fail_get = false;
    c.arrange();
    FlushReport expected;
    expected.not_signed_in = true;
    EXPECT_EQ(pass(true), expected);
    EXPECT_TRUE(svc.requests().empty());
  }
}

// A 503, a dropped connection and a 302 redirect all end the pass as offline after the probe
// alone.
TEST_F(FlushTest, FailedProbeEndsThePassOfflineWithoutTouchingAnything) {
  store::test::SessionSeed s;
  s.ended_at = "2024-05-01T10:00:00+00:00";
  const auto id = add_session(s);
  for (Reply probe : {Reply::json(503, ""), Reply::drop(), Reply::json(302, "")}) {
    svc.clear_requests();
    svc.on("GET", "/health", probe);
    FlushReport expected;
    expected.offline = true;
    EXPECT_EQ(pass(true), expected);
    auto reqs = svc.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, "/health");
  }
  // After three offline passes the ended session was never attempted and no backoff was counted.
  // An offline pass costs a queue nothing.
  EXPECT_EQ(session_col(id, "open_attempted"), "0");
  EXPECT_TRUE(backoff("sessions").is_clear());
}

// With nothing queued, the pass makes the probe and nothing else. The probe is a plain GET that
// asks for JSON and carries neither a bearer token nor a request id.
TEST_F(FlushTest, ProbeCarriesNoTokenAndNoRequestId) {
  EXPECT_EQ(pass(), FlushReport{});
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/health");
  EXPECT_EQ(reqs[0].header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].has_header("Authorization"));
  EXPECT_FALSE(reqs[0].has_header("X-Client-Request-Id"));
}

// A session with a start and an end but no server id goes out as a single create that carries
// ended_at, under its backfill request id. Keys appear in sorted order, and times are given in UTC
// to milliseconds, so 09:00:00.123456+00:00 becomes 09:00:00.123Z and 10:30:00+00:00 becomes
// 10:30:00.000Z.
TEST_F(FlushTest, SessionThatEndedUnsentIsCreatedWithItsEndInOneCall) {
  store::test::SessionSeed s;
  s.task_id = kTask;
  s.started_at = "2024-05-01T09:00:00.123456+00:00";
  s.ended_at = "2024-05-01T10:30:00+00:00";
  const auto id = add_session(s);
  const auto ids = ids_of(id);
  svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));

  EXPECT_EQ(pass(), report(1, 0));

  auto reqs = svc.requests("POST", "/tracker/sessions");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body,
            R"({"device_id":"5b0f3a8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b","ended_at":"2024-05-01T10:30:00.000Z",)"
            R"("source_device":"desk-7","started_at":"2024-05-01T09:00:00.123Z",)"
            R"("task_id":"0f8e4a52-3c1d-4b7e-9a6f-2d5c8b1e7a90"})");
  EXPECT_EQ(reqs[0].header("X-Client-Request-Id"), ids.backfill);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer access-1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Its end went with it: no stop call, and the row, fully synced and
  // without items, is cleaned up.
  EXPECT_EQ(svc.requests().size(), 2u);
  // Two requests in all, the probe and the create, and the row has been deleted.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions"), "0");
}

// A session keeps the device fields its create carried: a create repeated
// under its request id in a later run, whose device id may differ (the
// first one was never saved), carries them again unchanged. Only a row an
// older version wrote, which kept none, takes the run's.
TEST_F(FlushTest, ACreateCarriesTheDeviceKeptWithItsSession) {
  struct Case {
    std::string name;
    std::string columns;  // the row's device_id, source_device
    std::string expected;
  };
  const Case cases[] = {
      {"kept with the row", "device_id = 'kept-device', source_device = 'old-host'",
       R"("device_id":"kept-device","source_device":"old-host")"},
      {"kept without a host name", "device_id = 'kept-device', source_device = NULL",
       R"("device_id":"kept-device")"},
      {"a row of an older version", "device_id = NULL, source_device = 'ignored'",
       R"("device_id":"5b0f3a8e-1c2d-4e5f-8a9b-0c1d2e3f4a5b","source_device":"desk-7")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    svc.clear_requests();
    store::test::SessionSeed seed;
    seed.started_at = "2024-05-01T09:00:00+00:00";
    const auto id = add_session(seed);
    // The device columns are overwritten after the row is added, so the row holds the case's
    // fields instead of the ones the run would supply.
    store::test::exec(store, "UPDATE sessions SET " + c.columns + " WHERE local_id = '" + id + "'");
    // Each case answers with its own server id, built from the local id.
    svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-)" + id + R"("})"));
    EXPECT_EQ(pass(true), report(1, 0));
    const auto reqs = svc.requests("POST", "/tracker/sessions");
    ASSERT_EQ(reqs.size(), 1u);
    // The body is compared exactly. A NULL source_device therefore leaves the key out instead of
    // sending null, and started_at sorts after the device keys.
    EXPECT_EQ(reqs[0].body, "{" + c.expected + R"(,"started_at":"2024-05-01T09:00:00.000Z"})");
  }
}

// The first pass tries the session while it is still open and gets a 503. The create used the open
// request id without ended_at, the row is marked open_attempted and one failure is counted.
TEST_F(FlushTest, OpenCreateRetriedAfterTheSessionEndedIsThenStoppedAtOnce) {
  const auto id = add_session({});
  const auto ids = ids_of(id);
  svc.queue("POST", "/tracker/sessions", Reply::json(503, ""));

  EXPECT_EQ(pass(), report(0, 0));
  ASSERT_EQ(svc.count("POST", "/tracker/sessions"), 1u);
  const auto first = svc.requests("POST", "/tracker/sessions")[0];
  EXPECT_EQ(first.header("X-Client-Request-Id"), ids.open);
  EXPECT_FALSE(first.json().contains("ended_at"));
  EXPECT_EQ(session_col(id, "open_attempted"), "1");
  EXPECT_EQ(backoff("sessions").failures, 1u);

  // The session is ended in the store before the retry.
  store::test::exec(store, "UPDATE sessions SET ended_at = '2024-05-01T11:00:00+00:00' WHERE local_id = '" + id + "'");
  svc.clear_requests();
  // A server id with characters that would change the path.
  svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv/1 x?"})"));
  svc.on("POST", "/tracker/sessions/*", Reply::empty(204));

  // Because an open create was already attempted, the retry repeats it unchanged: the same open id
  // and still no ended_at. The end follows in a separate stop under the stop id. The create and
  // the stop each count as sent, and success clears the backoff.
  EXPECT_EQ(pass(true), report(2, 0));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/tracker/sessions");
  EXPECT_EQ(reqs[1].header("X-Client-Request-Id"), ids.open);
  EXPECT_FALSE(reqs[1].json().contains("ended_at"));
  // target holds the encoded request target: "/" becomes %2F, the space %20 and "?" %3F. The id
  // therefore stays a single path segment in front of ":stop".
  EXPECT_EQ(reqs[2].target, "/tracker/sessions/srv%2F1%20x%3F:stop");
  EXPECT_EQ(reqs[2].body, R"({"ended_at":"2024-05-01T11:00:00.000Z"})");
  EXPECT_EQ(reqs[2].header("X-Client-Request-Id"), ids.stop);
  EXPECT_TRUE(backoff("sessions").is_clear());
}

TEST_F(FlushTest, WithoutDeviceTheSessionBodyHasNoDeviceKeys) {
  add_session({});
  svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
  // A flusher built with a null device leaves both device keys out of the body.
  EXPECT_EQ(make_flusher(nullptr).flush_once(false), report(1, 0));
  EXPECT_EQ(svc.requests("POST", "/tracker/sessions")[0].body, R"({"started_at":"2024-05-01T09:00:00.000Z"})");
}

// Each create answer is sorted by class. A 201 with a string id stores it. A 200 stores its id as
// adopted and logs that. A 201 without a non-empty string id stores nothing, counts a failure and
// logs session_create_no_id. A 503, 429, 408 or no answer only counts a failure.
TEST_F(FlushTest, CreateAnswersByClass) {
  struct Case {
    std::string name;
    Reply reply;
    FlushReport expected;
    // session_col returns the text "<null>" for a NULL column.
    std::string server_id;  // "<null>" when none is stored
    std::string adopted;
    uint32_t backoff_failures;
    std::string log;  // an event that must be logged, if any
  };
  const Case cases[] = {
      {"201 with id", Reply::json(201, R"({"id":"srv-a"})"), report(1, 0), "srv-a", "0", 0, ""},
      {"200 adopts", Reply::json(200, R"({"id":"srv-b","status":"exists"})"), report(1, 0), "srv-b", "1", 0,
       "[Outbox] event=session_adopted"},
      {"201 empty", Reply::empty(201), report(0, 0), "<null>", "0", 1, "[Outbox] event=session_create_no_id"},
      {"201 not json", Reply::text(201, "created"), report(0, 0), "<null>", "0", 1,
       "[Outbox] event=session_create_no_id"},
      {"201 numeric id", Reply::json(201, R"({"id":7})"), report(0, 0), "<null>", "0", 1,
       "[Outbox] event=session_create_no_id"},
      {"201 empty id", Reply::json(201, R"({"id":""})"), report(0, 0), "<null>", "0", 1,
       "[Outbox] event=session_create_no_id"},
      {"503", Reply::json(503, ""), report(0, 0), "<null>", "0", 1, ""},
      {"429", Reply::json(429, ""), report(0, 0), "<null>", "0", 1, ""},
      {"408", Reply::json(408, ""), report(0, 0), "<null>", "0", 1, ""},
      {"no answer", Reply::drop(), report(0, 0), "<null>", "0", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_all();
    LogCapture logs;
    store::test::SessionSeed s;
    s.ended_at = "2024-05-01T10:00:00+00:00";
    const auto id = kept_session(s);
    svc.on("POST", "/tracker/sessions", c.reply);

    EXPECT_EQ(pass(), c.expected);
    // Exactly one create per case. The session already ended, so its end rides in the create and
    // no stop follows.
    EXPECT_EQ(svc.count("POST", "/tracker/sessions"), 1u);
    EXPECT_EQ(session_col(id, "server_id"), c.server_id);
    // adopted is only compared when a server id was stored.
    if (c.server_id != "<null>") {
      EXPECT_EQ(session_col(id, "adopted"), c.adopted);
    }
    EXPECT_EQ(backoff("sessions").failures, c.backoff_failures);
    if (!c.log.empty()) {
      auto found = logs.find(c.log);
      ASSERT_EQ(found.size(), 1u);
      if (c.log == "[Outbox] event=session_adopted") {
        EXPECT_EQ(found[0].field("session"), id);
      }
    }
  }
}

// A 409 or 422 kills the session and records "status: detail" as its reason. Its two queued
// time-logs die with it, and the next session is still created in the same pass. The report's dead
// count is 1 although the two items also died.
TEST_F(FlushTest, RejectedCreateKillsTheSessionAndTheNextIsTried) {
  for (const int status : {409, 422}) {
    SCOPED_TRACE(status);
    clear_all();
    store::test::SessionSeed first;
    first.started_at = "2024-05-01T08:00:00+00:00";
    first.ended_at = "2024-05-01T08:30:00+00:00";
    const auto killed = add_session(first);
    enqueue(OutboxKind::TimeLog, killed, 2);
    const auto next = add_session({});
    // The queued reply answers the first create only. The standing reply answers the create that
    // follows it.
    svc.queue("POST", "/tracker/sessions", Reply::json(status, R"({"detail":"session overlaps another"})"));
    svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-next"})"));

    EXPECT_EQ(pass(), report(1, 1));
    EXPECT_EQ(session_col(killed, "dead_reason"), std::to_string(status) + ": session overlaps another");
    EXPECT_EQ(count("status = 'dead' AND local_session_id = '" + killed + "'"), 2);
    EXPECT_EQ(session_col(next, "server_id"), "srv-next");
    // No time-logs go out: the killed session's items are dead and the next session has none.
    EXPECT_EQ(svc.count("POST", "/tracker/time-logs"), 0u);
  }
}

// A 404 for a session that names a task does not kill it. The task is cleared from the row and
// from every queued payload, and all three request ids are replaced, each new one differing from
// each old one. That keeps the changed body off ids that were already used with the task. One
// failure is counted.
TEST_F(FlushTest, NotFoundForASessionWithATaskDropsTheTaskAndRenewsItsIds) {
  store::test::SessionSeed s;
  s.task_id = kTask;
  s.ended_at = "2024-05-01T10:00:00+00:00";
  const auto id = add_session(s);
  enqueue(OutboxKind::TimeLog, id, 2, [](size_t i) {
    return json::Value{{"n", i}, {"task_id", kTask}};
  });
  const auto before = ids_of(id);
  svc.queue("POST", "/tracker/sessions", Reply::json(404, R"({"detail":"task not found"})"));

  EXPECT_EQ(pass(), report(0, 0));
  EXPECT_EQ(session_col(id, "task_id"), "<null>");
  EXPECT_EQ(session_col(id, "dead_reason"), "<null>");
  const auto after = ids_of(id);
  for (const auto& old : {before.open, before.backfill, before.stop}) {
    EXPECT_NE(after.open, old);
    EXPECT_NE(after.backfill, old);
    EXPECT_NE(after.stop, old);
  }
  EXPECT_EQ(count("payload LIKE '%task_id%'"), 0);
  EXPECT_EQ(backoff("sessions").failures, 1u);

  svc.clear_requests();
  svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));
  // On the retry the create has no task_id and uses the new backfill id. The session and its
  // time-log batch count as two sent, and every row is cleaned up.
  EXPECT_EQ(pass(true), report(2, 0));
  auto create = svc.requests("POST", "/tracker/sessions");
  ASSERT_EQ(create.size(), 1u);
  EXPECT_FALSE(create[0].json().contains("task_id"));
  EXPECT_EQ(create[0].header("X-Client-Request-Id"), after.backfill);
  EXPECT_EQ(count("1"), 0);
}

// Each stop answer is sorted by class. 204 is sent. 404 means the session is gone: it is no longer
// stopped, without an error or a failure. A plain 422 is refused: the status and message are
// stored and the session counts as dead. A 503 or no answer leaves it to stop with one failure.
// The two coded answers in the last cases count as already known.
TEST_F(FlushTest, StopAnswersByClass) {
  struct Case {
    std::string name;
    Reply reply;
    FlushReport expected;
    bool still_to_stop;
    std::string stop_error;
    uint32_t backoff_failures;
    std::string log;
  };
  const Case cases[] = {
      {"204", Reply::empty(204), report(1, 0), false, "<null>", 0, ""},
      {"404 gone", Reply::json(404, ""), report(0, 0), false, "<null>", 0, "[Outbox] event=session_stop_gone"},
      {"422 refused", Reply::json(422, R"({"message":"ended before it started"})"), report(0, 1), false,
       "422: ended before it started", 0, "[Outbox] event=session_stop_rejected"},
      {"503", Reply::json(503, ""), report(0, 0), true, "<null>", 1, ""},
      {"no answer", Reply::drop(), report(0, 0), true, "<null>", 1, ""},
      // The service has an end already (one sent from memory at the end of
      // an earlier run): it stands, nothing is refused or given up.
      {"409 already stopped",
       Reply::json(409, R"({"code":"session_already_stopped","message":"stopped"})"), report(0, 0),
       false, "<null>", 0, "[Outbox] event=already_known"},
      {"422 request id used with another end",
       Reply::json(422, R"({"code":"idempotency_key_reused","message":"used"})"), report(0, 0),
       false, "<null>", 0, "[Outbox] event=already_known"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_all();
    LogCapture logs;
    store::test::SessionSeed s;
    s.server_id = "srv-s";
    // A half second is sent as .500Z, as the body check below shows.
    s.ended_at = "2024-05-01T10:00:00.5+00:00";
    const auto id = kept_session(s);
    svc.on("POST", "/tracker/sessions/srv-s:stop", c.reply);

    EXPECT_EQ(pass(), c.expected);
    auto reqs = svc.requests("POST", "/tracker/sessions/srv-s:stop");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, R"({"ended_at":"2024-05-01T10:00:00.500Z"})");
    EXPECT_EQ(reqs[0].header("X-Client-Request-Id"), ids_of(id).stop);
    // Only the cases that count a failure leave the session among those still to stop.
    EXPECT_EQ(store.sessions_to_stop(kUser)->size(), c.still_to_stop ? 1u : 0u);
    EXPECT_EQ(session_col(id, "stop_error"), c.stop_error);
    EXPECT_EQ(backoff("sessions").failures, c.backoff_failures);
    if (!c.log.empty()) {
      auto found = logs.find(c.log);
      ASSERT_EQ(found.size(), 1u);
      // Every logged stop event names the local session.
      EXPECT_EQ(found[0].field("session"), id);
      if (c.log == "[Outbox] event=session_stop_rejected") {
        EXPECT_EQ(found[0].field("status"), "422");
        EXPECT_EQ(found[0].field("error"), "ended before it started");
      }
    }
  }
}

// A failure on the client's own side, before any request, backs off the sessions queue. The
// session is neither killed nor removed from those to create.
TEST_F(FlushTest, LocalFailureBacksOffWithoutKillingTheSession) {
  store::test::SessionSeed ended;
  ended.ended_at = "2024-05-01T10:00:00+00:00";
  const auto id = add_session(ended);
  make_local_failure();

  EXPECT_EQ(pass(), report(0, 0));
  EXPECT_EQ(session_col(id, "dead_reason"), "<null>");
  EXPECT_EQ(store.sessions_to_create(kUser)->size(), 1u);
  EXPECT_EQ(backoff("sessions").failures, 1u);
  EXPECT_EQ(svc.count("POST", "/tracker/sessions"), 0u);  // it never got that far
}

// Sessions are added out of order but handled by start time. The 09:00 stop goes first, then the
// 10:00 create, which gets a 500. The 11:00 create is never tried, as its open_attempted of 0
// shows. Requests: probe, stop, create.
TEST_F(FlushTest, SessionsGoInStartOrderAndAFailureLeavesTheRestForLater) {
  store::test::SessionSeed late;  // to create
  late.started_at = "2024-05-01T10:00:00+00:00";
  const auto late_id = add_session(late);
  store::test::SessionSeed early;  // to stop
  early.started_at = "2024-05-01T09:00:00+00:00";
  early.ended_at = "2024-05-01T09:30:00+00:00";
  early.server_id = "srv-early";
  add_session(early);
  store::test::SessionSeed later;  // to create, after the failure
  later.started_at = "2024-05-01T11:00:00+00:00";
  const auto later_id = add_session(later);

  svc.on("POST", "/tracker/sessions/srv-early:stop", Reply::empty(204));
  svc.queue("POST", "/tracker/sessions", Reply::json(500, ""));

  EXPECT_EQ(pass(), report(1, 0));
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[1].path, "/tracker/sessions/srv-early:stop");
  EXPECT_EQ(reqs[2].path, "/tracker/sessions");
  EXPECT_EQ(reqs[2].header("X-Client-Request-Id"), ids_of(late_id).open);
  EXPECT_EQ(session_col(later_id, "open_attempted"), "0");
  // The queue is held back; a pass in the meantime skips it.
  svc.clear_requests();
  EXPECT_EQ(pass(), report(0, 0, {"sessions"}));
  EXPECT_EQ(svc.requests().size(), 1u);
}

// Items of a session without a server id wait for it. While its create fails, none of them is sent
// and none is charged an attempt.
TEST_F(FlushTest, ItemsWaitForTheirSessionAndFollowItInTheSamePass) {
  const auto id = add_session({});
  enqueue(OutboxKind::ActivityLog, id, 3);
  svc.on("POST", "/tracker/activity-logs", Reply::json(200, "{}"));
  svc.queue("POST", "/tracker/sessions", Reply::json(503, ""));

  EXPECT_EQ(pass(), report(0, 0));
  EXPECT_EQ(svc.count("POST", "/tracker/activity-logs"), 0u);
  EXPECT_EQ(count("status = 'pending' AND attempts = 0"), 3);

  svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-1"})"));
  // Once the create succeeds, the three items follow in the same pass as one batch that names the
  // new server id. The session and the batch count as two sent.
  EXPECT_EQ(pass(true), report(2, 0));
  auto batches = svc.requests("POST", "/tracker/activity-logs");
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].json()["session_id"], "srv-1");
  EXPECT_EQ(batch_items(batches[0]).size(), 3u);
}

// A 401 on the time-log batch triggers one refresh and a repeat of the identical batch with the
// new token. When that is refused too, the pass reports only unauthorized.
TEST_F(FlushTest, UnauthorizedEndsThePassBeforeSinglesAndCleanUp) {
  const auto known = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, known, 2);
  enqueue(OutboxKind::Comment, known, 1, [](size_t) { return json::Value{{"body", "hi"}}; });
  store::test::SessionSeed done;
  done.server_id = "srv-done";
  done.ended_at = "2024-05-01T10:00:00+00:00";
  done.stop_synced = 1;
  const auto done_id = add_session(done);
  svc.on("POST", "/tracker/time-logs", Reply::json(401, ""));
  // The client refreshes once and repeats the call, which is refused again.
  svc.on("POST", "/auth/refresh", Reply::json(200, token_doc("access-2")));

  FlushReport expected;
  expected.unauthorized = true;
  EXPECT_EQ(pass(), expected);
  auto batches = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].header("Authorization"), "Bearer access-2");
  EXPECT_EQ(batches[0].body, batches[1].body);
  // Nothing after the batch ran. The comment was not sent, the fully synced session still has its
  // row, the batch was charged no attempt and its queue counted no failure.
  EXPECT_EQ(svc.count("POST", "/tracker/comments"), 0u);
  EXPECT_EQ(session_col(done_id, "server_id"), "srv-done");  // no clean-up ran
  EXPECT_EQ(std::stoll(scalar(store, "SELECT attempts FROM batches")), 0);
  EXPECT_TRUE(backoff("time_log").is_clear());
}

}  // namespace
}  // namespace tlw::test
