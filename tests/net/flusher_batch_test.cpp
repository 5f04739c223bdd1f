// The batched kinds: chunking, grouping, the per-pass cap, resending a
// stored batch byte for byte, backoff and dead-lettering.

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "tests/net/flush_fixture.hpp"

namespace tlw::test {
namespace {


// 1201 items make chunks of 500, 500 and 201, one request each, so sent counts requests (3), not
// items.
TEST_F(FlushTest, ItemsAreCutIntoBatchesOfAtMost500InPendingOrder) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 1201, numbered);
  const auto item_request_ids = rows(store, "SELECT request_id FROM outbox_items");
  svc.on("POST", "/tracker/time-logs", Reply::json(200, R"({"accepted":true})"));

  FlushReport expected;
  expected.sent = 3;
  EXPECT_EQ(pass(), expected);

  auto reqs = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(reqs.size(), 3u);
  size_t next = 0;
  std::set<std::string> ids;
  for (size_t b = 0; b < 3; ++b) {
    SCOPED_TRACE(b);
    const auto items = batch_items(reqs[b]);
    EXPECT_EQ(items.size(), b < 2 ? 500u : 201u);
    for (const auto& item : items) EXPECT_EQ(item, numbered(next++));
    EXPECT_EQ(reqs[b].json()["session_id"], "srv-1");
    EXPECT_EQ(reqs[b].header("Content-Type"), "application/json");
    // A batch of several items gets a fresh hyphenated UUID as its request id, unlike any item's
    // own id and unlike the other batches' ids.
    const auto id = reqs[b].header("X-Client-Request-Id").value_or("");
    EXPECT_TRUE(uuid::is_hyphenated(id));
    for (const auto& r : item_request_ids) EXPECT_NE(id, r[0]);
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(count("1"), 0);
  // Once every batch is confirmed, both the items and the stored batch rows are gone.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
}

TEST_F(FlushTest, ABatchOfOneUsesTheItemsOwnRequestId) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::AppUsage, sid, 1);
  const auto item_request_id = scalar(store, "SELECT request_id FROM outbox_items");
  svc.on("POST", "/tracker/app-usage", Reply::json(201, "{}"));

  EXPECT_EQ(pass().sent, 1u);
  auto reqs = svc.requests("POST", "/tracker/app-usage");
  ASSERT_EQ(reqs.size(), 1u);
  // A batch of one reuses that item's request id, and its body is the items array plus the server
  // session id.
  EXPECT_EQ(reqs[0].header("X-Client-Request-Id"), item_request_id);
  EXPECT_EQ(reqs[0].body, R"({"items":[{"n":0}],"session_id":"srv-1"})");
}

// Time logs whose request ids are made from their session and start (noted
// and sent from memory while the disk was full, then written or made again
// from the journal) each go alone under that id: the request is the same
// whoever sends it, whatever waited beside it. The others are batched as
// usual, under a new id.
TEST_F(FlushTest, TimeLogsWithSharedIdsEachGoAloneUnderTheirOwnId) {
  const auto sid = known_session("srv-1");
  // Logs a minute wide from a fixed start; items 1, 3 and 4 get the id made from the session and
  // their start, while the others keep random ids.
  const auto at = [](int i) { return UtcTime::from_unix(1'714'550'400 + i * 60); };
  const auto log_at = [&](size_t i) {
    return json::Value{{"start_ts", time::rfc3339_z(at(static_cast<int>(i)))},
                       {"end_ts", time::rfc3339_z(at(static_cast<int>(i) + 1))}};
  };
  enqueue(OutboxKind::TimeLog, sid, 6, log_at);
  const auto ids = store::test::item_ids(store, "1");
  for (const size_t i : {size_t{1}, size_t{3}, size_t{4}}) {
    store::test::exec(store, "UPDATE outbox_items SET request_id = '" +
                                 store::time_log_request_id(sid, at(static_cast<int>(i))) +
                                 "' WHERE id = '" + ids[i] + "'");
  }
  svc.on("POST", "/tracker/time-logs", Reply::json(201, "{}"));

  // Three lone requests under the derived ids, plus one batch of the other three, make four
  // requests.
  EXPECT_EQ(pass().sent, 4u);
  const auto reqs = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(reqs.size(), 4u);
  std::map<std::string, std::vector<json::Value>> by_id;
  for (const auto& r : reqs) by_id[r.header("X-Client-Request-Id").value_or("")] = batch_items(r);
  for (const int i : {1, 3, 4}) {
    EXPECT_EQ(by_id[store::time_log_request_id(sid, at(i))],
              std::vector<json::Value>{log_at(static_cast<size_t>(i))});
  }
  // The remaining batch is the only one with three items, and it keeps pending order 0, 2, 5.
  const auto rest = std::find_if(reqs.begin(), reqs.end(),
                                 [](const auto& r) { return batch_items(r).size() == 3; });
  ASSERT_NE(rest, reqs.end());
  EXPECT_EQ(batch_items(*rest), (std::vector<json::Value>{log_at(0), log_at(2), log_at(5)}));
  EXPECT_EQ(count("1"), 0);
}

// A request the service already has under its id with another body (the
// same stretch of time sent from memory, with another end) is done:
// nothing refused, nothing given up, and the log says so.
TEST_F(FlushTest, ARequestTheServiceAlreadyHasIsDoneAndNotRefused) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 2);
  enqueue(OutboxKind::Comment, sid, 1, [](size_t) { return json::Value{{"body", "done"}}; });
  // The same idempotency_key_reused answer goes to a batched kind and to comments.
  const Reply used =
      Reply::json(422, R"({"code":"idempotency_key_reused","message":"used for another request"})");
  svc.on("POST", "/tracker/time-logs", used);
  svc.on("POST", "/tracker/comments", used);
  LogCapture logs;

  FlushReport r = pass();
  EXPECT_EQ(r.dead, 0u);
  EXPECT_EQ(count("1"), 0) << "nothing is left, nothing dead";
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
  // There is one already_known event per request, in the order kinds are sent: the time-log batch
  // first, then the comment.
  const auto known = logs.find("[Outbox] event=already_known");
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].field("what"), "time_log");
  EXPECT_EQ(known[0].field("status"), "422");
  EXPECT_EQ(known[1].field("what"), "comment");
  // Such an answer counts as success, so the queue's backoff stays clear.
  EXPECT_TRUE(backoff("time_log").is_clear());

  // Any other 422 is still a refusal.
  enqueue(OutboxKind::TimeLog, sid, 1);
  svc.on("POST", "/tracker/time-logs", Reply::json(422, R"({"code":"invalid","message":"bad"})"));
  // A 422 with any other code dead-letters the item.
  EXPECT_EQ(pass().dead, 1u);
}

// Kinds go out in a fixed order whatever order they were written in. Within one kind each server
// session id gets its own batch, and a-session's activity logs come first although b-session's
// were written earlier.
TEST_F(FlushTest, KindsGoInOrderAndGroupsByServerSessionId) {
  const auto b = known_session("b-session");
  const auto a = known_session("a-session");
  enqueue(OutboxKind::AppUsage, a, 1);
  enqueue(OutboxKind::ActivityLog, b, 2);
  enqueue(OutboxKind::ActivityLog, a, 2);
  enqueue(OutboxKind::IdleEvent, b, 1);
  enqueue(OutboxKind::TimeLog, b, 1);
  for (auto path : {"/tracker/time-logs", "/tracker/idle-events", "/tracker/activity-logs", "/tracker/app-usage"}) {
    svc.on("POST", path, Reply::empty(204));
  }

  EXPECT_EQ(pass().sent, 5u);
  std::vector<std::string> order;
  for (const auto& r : svc.requests()) {
    // The fixture answers /health; those requests carry no batch.
    if (r.path == "/health") continue;
    order.push_back(r.path + " " + r.json()["session_id"].get<std::string>());
  }
  const std::vector<std::string> expected = {
      "/tracker/time-logs b-session",         "/tracker/idle-events b-session",
      "/tracker/activity-logs a-session",     "/tracker/activity-logs b-session",
      "/tracker/app-usage a-session",
  };
  EXPECT_EQ(order, expected);
}

// A pass stops at 4000 items of the kind, that is 8 batches of 500 ending at item 3999. The last
// 500 wait for the next pass.
TEST_F(FlushTest, APassTakesAtMost4000ItemsOfAKind) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::IdleEvent, sid, 4500, numbered);
  svc.on("POST", "/tracker/idle-events", Reply::json(200, "{}"));

  EXPECT_EQ(pass().sent, 8u);
  EXPECT_EQ(count("1"), 500);
  EXPECT_EQ(batch_items(svc.requests("POST", "/tracker/idle-events").back()).back(), numbered(3999));

  EXPECT_EQ(pass().sent, 1u);
  const auto last = batch_items(svc.requests("POST", "/tracker/idle-events").back());
  ASSERT_EQ(last.size(), 500u);
  EXPECT_EQ(last.front(), numbered(4000));
  EXPECT_EQ(count("1"), 0);
}

TEST_F(FlushTest, FailedBatchIsResentByteForByteAndNeverRebuilt) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 600, numbered);
  enqueue(OutboxKind::IdleEvent, sid, 1);
  // The queued 503 answers only the first time-log request, and the standing 200 answers the rest.
  svc.queue("POST", "/tracker/time-logs", Reply::json(503, R"({"message":"maintenance"})"));
  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));
  svc.on("POST", "/tracker/idle-events", Reply::json(200, "{}"));

  // The first chunk fails: the kind stops (no second batch is built), the
  // other kinds go on.
  FlushReport first = pass();
  EXPECT_EQ(first.sent, 1u);
  EXPECT_EQ(svc.count("POST", "/tracker/time-logs"), 1u);
  const auto held = svc.requests("POST", "/tracker/time-logs")[0];
  // The stored batch records one attempt and the server's message, and its 500 items stay
  // inflight.
  EXPECT_EQ(scalar(store, "SELECT attempts || ' ' || last_error FROM batches"), "1 maintenance");
  EXPECT_EQ(count("status = 'inflight'"), 500);
  const Backoff b = backoff("time_log");
  EXPECT_EQ(b.failures, 1u);
  ASSERT_TRUE(b.next_attempt.has_value());
  // After one failure the next attempt is 2.5 to 7.5 seconds away, so the 2-second advance below
  // still falls inside the hold.
  EXPECT_GE(*b.next_attempt - now(), 2500ms);
  EXPECT_LE(*b.next_attempt - now(), 7500ms);

  // Still held back: nothing of the kind is sent.
  advance(2s);
  svc.clear_requests();
  FlushReport skipped = pass();
  // The held kind is reported as skipped and nothing of it is sent.
  EXPECT_EQ(skipped.skipped, std::vector<std::string>{"time_log"});
  EXPECT_EQ(svc.count("POST", "/tracker/time-logs"), 0u);

  // Items written meanwhile go into a new batch after the stored one.
  enqueue(OutboxKind::TimeLog, sid, 1, [](size_t) { return json::Value{{"n", "late"}}; });
  // Twelve seconds in all passes the longest first delay of 7.5 seconds.
  advance(10s);
  FlushReport second = pass();
  EXPECT_TRUE(second.skipped.empty());
  EXPECT_EQ(second.sent, 2u);
  auto reqs = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(reqs.size(), 2u);
  // The stored batch goes first with the same bytes and id. The 100 leftover items plus the late
  // one then form a new batch of 101.
  EXPECT_EQ(reqs[0].body, held.body);
  EXPECT_EQ(reqs[0].header("X-Client-Request-Id"), held.header("X-Client-Request-Id"));
  EXPECT_EQ(batch_items(reqs[1]).size(), 101u);
  EXPECT_EQ(batch_items(reqs[1]).front(), numbered(500));
  EXPECT_EQ(batch_items(reqs[1]).back(), json::Value({{"n", "late"}}));
  EXPECT_TRUE(backoff("time_log").is_clear());
  EXPECT_EQ(count("1"), 0);
}

TEST_F(FlushTest, ConfirmedBatchesAreRecordedTogetherWhenTheirKindIsDone) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 1200, numbered);
  std::vector<int64_t> in_flight;  // as each request arrives
  // The handler notes the inflight count as each request arrives and refuses the third request.
  svc.on("POST", "/tracker/time-logs", [&](const RecordedRequest&) {
    in_flight.push_back(count("status = 'inflight'"));
    if (in_flight.size() == 3) return Reply::json(503, R"({"message":"busy"})");
    return Reply::json(200, "{}");
  });

  // The third batch is to be retried: the kind is done, and the two the
  // server took are recorded then (not one by one as they were taken).
  EXPECT_EQ(pass().sent, 2u);
  // Confirmed batches stay inflight until the kind is done, so the count climbs to 1200 instead of
  // dropping; the third batch holds the last 200.
  EXPECT_EQ(in_flight, (std::vector<int64_t>{500, 1000, 1200}));
  EXPECT_EQ(count("1"), 200);
  EXPECT_EQ(count("status = 'inflight'"), 200);
  // The 1000 confirmed items are removed together at the end, leaving only the failed batch and
  // its 200 inflight items.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "1");
}

TEST_F(FlushTest, ConfirmedBatchesThatWereNotRecordedAreResentByteForByte) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 1000, numbered);
  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));
  // Recording fails, as when the agent stops before it could record them.
  store::test::exec(store,
                    "CREATE TRIGGER keep_batches BEFORE DELETE ON batches "
                    "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  // Deleting batch rows now fails, so both confirmed batches of 500 stay stored and their 1000
  // items stay inflight.
  EXPECT_EQ(pass().sent, 2u);
  EXPECT_EQ(count("status = 'inflight'"), 1000);
  const auto first = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(first.size(), 2u);

  store::test::exec(store, "DROP TRIGGER keep_batches");
  svc.clear_requests();
  // With the trigger dropped, the pass resends both stored batches unchanged instead of building
  // new ones, then clears everything.
  EXPECT_EQ(pass().sent, 2u);
  const auto again = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(again.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(again[i].body, first[i].body);
    EXPECT_EQ(again[i].header("X-Client-Request-Id"), first[i].header("X-Client-Request-Id"));
  }
  EXPECT_EQ(count("1"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
}

TEST_F(FlushTest, RefusedBatchIsDeadLetteredAndTheNextChunkIsSent) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::ActivityLog, sid, 700, numbered);
  // Only the first request is refused; its detail field becomes the last_error "400: bad
  // interval".
  svc.queue("POST", "/tracker/activity-logs", Reply::json(400, R"({"detail":"bad interval"})"));
  svc.on("POST", "/tracker/activity-logs", Reply::json(200, "{}"));

  FlushReport r = pass();
  EXPECT_EQ(r.sent, 1u);
  EXPECT_EQ(r.dead, 1u);
  // The refused 500 items turn dead and leave their batch. The other 200 went in the next chunk,
  // so only dead items remain, and a refusal does not hold the queue.
  EXPECT_EQ(count("status = 'dead' AND last_error = '400: bad interval' AND batch_id IS NULL"), 500);
  EXPECT_EQ(count("1"), 500);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
  EXPECT_TRUE(backoff("activity_log").is_clear());

  // Dead items are never rebuilt into a batch.
  svc.clear_requests();
  // Dead items are not resent and nothing is pending, so the report is empty.
  EXPECT_EQ(pass(), FlushReport{});
  EXPECT_EQ(svc.count("POST", "/tracker/activity-logs"), 0u);
}

// Each case runs 20 forced passes. A dropped answer, a 429 and a local failure each raise the
// queue's failure count but leave the batch's attempts at 0 and never dead-letter. A 500 adds an
// attempt every pass, and the batch dies on the 20th with the message as last_error.
TEST_F(FlushTest, OnlyCountedFailuresDeadLetterABatch) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string attempts_after_20;
    uint64_t dead_on_20th;
  };
  const Case cases[] = {
      {"no answer", [&] { svc.on("POST", "/tracker/time-logs", Reply::drop()); }, "0", 0},
      {"429", [&] { svc.on("POST", "/tracker/time-logs", Reply::json(429, "")); }, "0", 0},
      {"local failure", [&] { make_local_failure(); }, "0", 0},
      {"500", [&] { svc.on("POST", "/tracker/time-logs", Reply::json(500, R"({"message":"boom"})")); }, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty store, a signed-in pair and an empty script, so /health is
    // answered again after clear_script.
    clear_all();
    secrets->put(signed_in_pair());
    svc.clear_script();
    svc.on("GET", "/health", Reply::json(200, "{}"));
    const auto sid = known_session("srv-1");
    enqueue(OutboxKind::TimeLog, sid, 2);
    c.arrange();

    uint64_t dead = 0;
    for (int i = 1; i <= 20; ++i) {
      // Forcing ignores the backoff hold, so every pass sends.
      FlushReport r = pass(true);
      dead += r.dead;
      if (i < 20) {
        ASSERT_EQ(r.dead, 0u) << "pass " << i;
      }
      if (i == 20) {
        EXPECT_EQ(r.dead, c.dead_on_20th);
      }
    }
    EXPECT_EQ(dead, c.dead_on_20th);
    // All four kinds of failure count toward the queue's backoff.
    EXPECT_EQ(backoff("time_log").failures, 20u);
    if (c.dead_on_20th == 0) {
      EXPECT_EQ(scalar(store, "SELECT attempts FROM batches"), c.attempts_after_20);
      EXPECT_EQ(count("status = 'inflight'"), 2);
    } else {
      EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
      EXPECT_EQ(count("status = 'dead' AND last_error = 'boom'"), 2);
    }
  }
}

// With 3 failures, a next attempt ahead of now holds the queue only when it is more than 0 and at
// most 900 seconds away. Anything further is taken as the clock having gone back, and a time now
// or past is due.
TEST_F(FlushTest, BackoffHoldsAQueueOnlyWithinItsLongestDelay) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 1);
  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));
  struct Case {
    std::string name;
    Duration ahead;
    bool held;
  };
  const Case cases[] = {
      {"due exactly now", 0s, false},
      {"one second ahead", 1s, true},
      {"the longest delay ahead", 900s, true},
      {"further than any delay: the clock went back", 901s, false},
      {"a day ahead", 86'400s, false},
      {"in the past", -5s, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store.set_backoff("time_log", Backoff{3, now() + c.ahead}).ok());
    FlushReport r = pass();
    EXPECT_EQ(r.skipped, c.held ? std::vector<std::string>{"time_log"} : std::vector<std::string>{});
    EXPECT_EQ(r.sent, c.held ? 0u : 1u);
    // A pass that sends clears the backoff and removes the item, so a new item is written for the
    // next case.
    if (!c.held) {
      EXPECT_TRUE(backoff("time_log").is_clear());
      enqueue(OutboxKind::TimeLog, sid, 1);
    }
  }
}

// The hold is 60 seconds ahead, yet the forced pass sends; the 502 raises failures from 3 to 4.
TEST_F(FlushTest, ForcedPassIgnoresTheHoldButRecordsTheFailure) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::Comment, sid, 1, [](size_t) { return json::Value{{"body", "x"}}; });
  ASSERT_TRUE(store.set_backoff("comment", Backoff{3, now() + 60s}).ok());
  svc.on("POST", "/tracker/comments", Reply::json(502, ""));
  LogCapture logs;

  FlushReport r = pass(true);
  EXPECT_TRUE(r.skipped.empty());
  EXPECT_EQ(svc.count("POST", "/tracker/comments"), 1u);
  const Backoff b = backoff("comment");
  EXPECT_EQ(b.failures, 4u);
  // After four failures the new delay falls between 20 and 60 seconds.
  EXPECT_GE(*b.next_attempt - now(), 20s);
  EXPECT_LE(*b.next_attempt - now(), 60s);
  auto events = logs.find("[Outbox] event=backoff");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].field("queue"), "comment");
  EXPECT_EQ(events[0].field("failures"), "4");
  // The logged delay_sec is the delay in whole seconds.
  EXPECT_EQ(events[0].field("delay_sec"), std::to_string(time::whole_secs(*b.next_attempt - now())));
}

}  // namespace
}  // namespace tlw::test
