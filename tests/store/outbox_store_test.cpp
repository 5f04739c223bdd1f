/*
 * Tests the SQLite outbox store: per-kind metadata, timestamp parsing, pending-item reads, the
 * batch life cycle, item and batch outcomes, backoff rows, session queries and outcomes, and
 * session kill, task drop and cleanup. Each item row moves from pending to inflight when
 * create_batch takes it, and to dead through a dead-letter call or kill_session. Completing an
 * item or batch deletes its row. Every test works on the fixture's `store` through the public
 * calls, then reads the tables directly with the `scalar`, `rows` and `exec` SQL helpers to check
 * the exact stored state.
 */
#include <gtest/gtest.h>

#include "store/sqlite_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store {
namespace {

using test::at;
using test::rows;
using test::scalar;
using test::Rows;

// Fixture over test::StoreTest, which supplies `store`. It adds helpers that fill a session with
// items and read back one item's state as a single string.
class OutboxStoreTest : public test::StoreTest {
 protected:

  // Enqueues n items of one kind, each with payload {"n": i, "task_id": "t"} and one fixed time.
  // It returns the ids of every item of that kind in the session, so a second call for the same
  // session and kind also returns the first call's ids. The tests index the result by enqueue
  // order, as with ids[1] holding n = 1.
  std::vector<std::string> enqueue_n(const std::string& session, OutboxKind kind, int n,
                                     const std::string& user = "user-1") {
    for (int i = 0; i < n; ++i) {
      EXPECT_TRUE(store.enqueue_item(kind, user, session, json::Value{{"n", i}, {"task_id", "t"}},
                                     at("2024-05-01T10:00:00Z")));
    }
    return test::item_ids(store, "local_session_id = '" + session + "' AND type = '" +
                                     std::string(outbox::kind_name(kind)) + "'");
  }
  // Packs status, batch_id and last_error into "status|batch|error" with "-" for NULL. For
  // example, an item taken into batch B reads "inflight|B|-" and a fresh one reads "pending|-|-".
  std::string status_of(const std::string& id) {
    return scalar(store, "SELECT status || '|' || COALESCE(batch_id, '-') || '|' || "
                         "COALESCE(last_error, '-') FROM outbox_items WHERE id = '" + id + "'");
  }
};

// Batched kinds all share a pass limit of 4000. The two unbatched kinds have smaller limits: 500
// for comments and 30 for screenshots.
TEST(OutboxKinds, NamesEndpointsAndLimits) {
  struct Row {
    OutboxKind kind;
    std::string_view name, endpoint;
    bool batched;
    int64_t limit;
  };
  const Row table[] = {
      {OutboxKind::TimeLog, "time_log", "tracker/time-logs", true, 4000},
      {OutboxKind::IdleEvent, "idle_event", "tracker/idle-events", true, 4000},
      {OutboxKind::ActivityLog, "activity_log", "tracker/activity-logs", true, 4000},
      {OutboxKind::AppUsage, "app_usage", "tracker/app-usage", true, 4000},
      {OutboxKind::Comment, "comment", "tracker/comments", false, 500},
      {OutboxKind::Screenshot, "screenshot", "tracker/screenshots", false, 30},
  };
  for (const auto& r : table) {
    EXPECT_EQ(outbox::kind_name(r.kind), r.name);
    EXPECT_EQ(outbox::endpoint(r.kind), r.endpoint);
    EXPECT_EQ(outbox::is_batched(r.kind), r.batched);
    EXPECT_EQ(outbox::pass_limit(r.kind), r.limit);
  }
}

// Any offset is normalised to UTC, so 12:00+02:00 equals 10:00Z. A fractional ".5" second becomes
// 500 ms. Unparseable text and an absent value both give nullopt.
TEST(OutboxParseTs, AnyOffsetToUtcAndNothingForJunk) {
  EXPECT_EQ(outbox::parse_ts(std::string("2024-05-01T12:00:00+02:00")), at("2024-05-01T10:00:00Z"));
  EXPECT_EQ(outbox::parse_ts(std::string("2024-05-01T10:00:00.5Z")), at("2024-05-01T10:00:00.500Z"));
  EXPECT_EQ(outbox::parse_ts(std::string("yesterday")), std::nullopt);
  EXPECT_EQ(outbox::parse_ts(std::nullopt), std::nullopt);
}

// Of the four live time logs, ids[1] goes inflight, ids[2] goes dead, and ids[3] is failed with a
// counted attempt but stays pending. Only ids[0] and ids[3] come back, in enqueue order. Items of
// the rejected session, of user-2 and of the other kind are filtered out.
TEST_F(OutboxStoreTest, PendingItemsOnlyOfThatKindUserAndLiveSession) {
  const auto live = test::add_session(store, test::SessionSeed{.server_id = "srv-1"});
  const auto rejected = test::add_session(store, test::SessionSeed{.dead_reason = "gone"});
  const auto other = test::add_session(store, "user-2");
  const auto ids = enqueue_n(live, OutboxKind::TimeLog, 4);
  enqueue_n(live, OutboxKind::IdleEvent, 1);
  enqueue_n(rejected, OutboxKind::TimeLog, 2);
  enqueue_n(other, OutboxKind::TimeLog, 2, "user-2");
  ASSERT_TRUE(store.create_batch(OutboxKind::TimeLog, "srv-1", "rq", "{}", {ids[1]}));
  ASSERT_TRUE(store.dead_letter_item(ids[2], "http 422"));
  ASSERT_TRUE(store.fail_item(ids[3], "timeout", true));

  auto items = store.pending_items(OutboxKind::TimeLog, "user-1", 100).value();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, ids[0]);
  EXPECT_EQ(items[1].id, ids[3]);
  EXPECT_EQ(items[0].server_session_id, "srv-1");
  EXPECT_EQ(items[0].local_session_id, live);
  EXPECT_EQ(items[0].payload, (json::Value{{"n", 0}, {"task_id", "t"}}));
  EXPECT_EQ(items[0].attachment_path, std::nullopt);
  // 36 characters is the length of a hyphenated UUID string.
  EXPECT_EQ(items[0].request_id.size(), 36u);
  // fail_item with `true` counted one attempt on ids[3].
  EXPECT_EQ(items[1].attempts, 1u);
  // The limit caps the number of rows returned.
  EXPECT_EQ(store.pending_items(OutboxKind::TimeLog, "user-1", 1).value().size(), 1u);
  // A session the server has not created yet has no server id.
  const auto fresh = test::add_session(store);
  enqueue_n(fresh, OutboxKind::Comment, 1);
  EXPECT_EQ(store.pending_items(OutboxKind::Comment, "user-1", 10).value().at(0).server_session_id,
            std::nullopt);
}

// One row of 500 gets a truncated JSON payload. A read with limit 500 yields 499 items and moves
// the bad row to dead, with no batch and an error prefixed "corrupt payload: ". It logs exactly
// one corrupt_payload event.
TEST_F(OutboxStoreTest, UnreadablePayloadIsDeadLetteredAndTheRestFlows) {
  tlw::test::LogCapture logs;
  const auto session = test::add_session(store);
  const auto ids = enqueue_n(session, OutboxKind::TimeLog, 500);
  test::exec(store, "UPDATE outbox_items SET payload = '{\"n\": 1,' WHERE id = '" + ids[7] + "'");
  auto items = store.pending_items(OutboxKind::TimeLog, "user-1", 500).value();
  EXPECT_EQ(items.size(), 499u);
  // rfind with start position 0 is a prefix test: it equals 0 only if the string begins with the
  // expected text.
  EXPECT_EQ(status_of(ids[7]).rfind("dead|-|corrupt payload: ", 0), 0u) << status_of(ids[7]);
  EXPECT_EQ(logs.find("[Outbox] event=corrupt_payload").size(), 1u);
  // The limit counts rows before the unreadable one is dropped; the next
  // read goes on normally.
  EXPECT_EQ(store.pending_items(OutboxKind::TimeLog, "user-1", 500).value().size(), 499u);
}

// create_batch writes a batches row with attempts 0 and a NULL last_error, and moves only the
// listed items to inflight. inflight_batches filters by both kind and user.
TEST_F(OutboxStoreTest, BatchLifecycle) {
  const auto session = test::add_session(store, test::SessionSeed{.server_id = "srv-1"});
  const auto ids = enqueue_n(session, OutboxKind::ActivityLog, 3);
  auto batch = store.create_batch(OutboxKind::ActivityLog, "srv-1", "req-1", R"({"items":[]})",
                                  {ids[0], ids[1]});
  ASSERT_TRUE(batch);
  EXPECT_EQ(rows(store, "SELECT type, request_id, server_session_id, body, attempts, last_error "
                        "FROM batches WHERE id = '" + *batch + "'"),
            (Rows{{"activity_log", "req-1", "srv-1", R"({"items":[]})", "0", "<null>"}}));
  EXPECT_EQ(status_of(ids[0]), "inflight|" + *batch + "|-");
  EXPECT_EQ(status_of(ids[2]), "pending|-|-");
  EXPECT_EQ(store.inflight_batches(OutboxKind::ActivityLog, "user-1").value(),
            (std::vector<BatchRow>{{*batch, "req-1", "srv-1", R"({"items":[]})", 0}}));
  EXPECT_TRUE(store.inflight_batches(OutboxKind::ActivityLog, "user-2").value().empty());
  EXPECT_TRUE(store.inflight_batches(OutboxKind::AppUsage, "user-1").value().empty());

  // Each fail_batch returns the batch's attempts afterwards: `true` raises it from 0 to 1, `false`
  // leaves it at 1. Either call overwrites last_error, which is why it ends as "offline".
  EXPECT_EQ(store.fail_batch(*batch, "http 503", true).value(), 1u);
  EXPECT_EQ(store.fail_batch(*batch, "offline", false).value(), 1u);
  EXPECT_EQ(scalar(store, "SELECT last_error FROM batches"), "offline");

  // Completing a batch deletes both its row and its items. The where clause "1" matches all rows,
  // so only the unbatched ids[2] is left.
  ASSERT_TRUE(store.complete_batches({*batch}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
  EXPECT_EQ(test::item_ids(store, "1"), (std::vector<std::string>{ids[2]}));

  auto second = store.create_batch(OutboxKind::ActivityLog, "srv-1", "req-2", "{}", {ids[2]});
  // Dead-lettering a batch marks its items dead with the given error, clears their batch_id and
  // deletes the batch row.
  ASSERT_TRUE(store.dead_letter_batch(*second, "http 400: bad"));
  EXPECT_EQ(status_of(ids[2]), "dead|-|http 400: bad");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");
}

// Four one-item batches. An empty list succeeds with no effect. Completing b0 and b2 leaves their
// siblings' items and two batch rows.
TEST_F(OutboxStoreTest, CompleteBatchesRemovesAllListedBatchesOrNone) {
  const auto session = test::add_session(store);
  const auto ids = enqueue_n(session, OutboxKind::TimeLog, 5);
  std::vector<std::string> b;
  for (size_t i = 0; i < 4; ++i) {
    b.push_back(store.create_batch(OutboxKind::TimeLog, "srv", "r" + std::to_string(i), "{}",
                                   {ids[i]})
                    .value());
  }
  ASSERT_TRUE(store.complete_batches({}));
  ASSERT_TRUE(store.complete_batches({b[0], b[2]}));
  EXPECT_EQ(test::item_ids(store, "1"), (std::vector<std::string>{ids[1], ids[3], ids[4]}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "2");

  // One batch that cannot go keeps every other listed one too.
  test::exec(store, "CREATE TRIGGER keep BEFORE DELETE ON batches WHEN old.id = '" + b[3] +
                        "' BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  ASSERT_FALSE(store.complete_batches({b[1], b[3]}));
  EXPECT_EQ(status_of(ids[1]), "inflight|" + b[1] + "|-");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "2");
}

// b1 is created first even though it holds the later items ids[2] and ids[3]. The order returned
// follows batch creation, not item order.
TEST_F(OutboxStoreTest, InflightBatchesInCreationOrderEachOnce) {
  const auto session = test::add_session(store);
  const auto ids = enqueue_n(session, OutboxKind::TimeLog, 4);
  const auto b1 = store.create_batch(OutboxKind::TimeLog, "srv", "r1", "{}", {ids[2], ids[3]});
  const auto b2 = store.create_batch(OutboxKind::TimeLog, "srv", "r2", "{}", {ids[0], ids[1]});
  auto batches = store.inflight_batches(OutboxKind::TimeLog, "user-1").value();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].id, *b1);
  EXPECT_EQ(batches[1].id, *b2);
  // A batch emptied by a rejected session is no longer handed out.
  ASSERT_TRUE(store.kill_session(session, "gone"));
  EXPECT_TRUE(store.inflight_batches(OutboxKind::TimeLog, "user-1").value().empty());
}

// Each case pairs the still-pending ids[2] with one id that is not pending. Each must fail with
// the same count message, and no batch row or item status may change.
TEST_F(OutboxStoreTest, CreateBatchTakesOnlyItemsThatAreStillPending) {
  const auto session = test::add_session(store);
  const auto ids = enqueue_n(session, OutboxKind::TimeLog, 3);
  const auto first = store.create_batch(OutboxKind::TimeLog, "srv", "r1", "{}", {ids[0]});
  ASSERT_TRUE(first);
  ASSERT_TRUE(store.dead_letter_item(ids[1], "http 422"));
  struct Case {
    std::string name;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      {"in another batch", {ids[2], ids[0]}},
      {"dead", {ids[2], ids[1]}},
      {"missing", {ids[2], "no-such-item"}},
      {"listed twice", {ids[2], ids[2]}},
      {"an id that is no UUID", {ids[2], R"(x", "' OR 1=1 --\)"}},
  };
  for (const auto& c : cases) {
    auto r = store.create_batch(OutboxKind::TimeLog, "srv", "r-" + c.name, "{}", c.ids);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), "conflict: only 1 of 2 batch items are still pending") << c.name;
    EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "1") << c.name;
    EXPECT_EQ(status_of(ids[2]), "pending|-|-") << c.name;
    EXPECT_EQ(status_of(ids[0]), "inflight|" + *first + "|-") << c.name;
  }
}

// A second batch reusing request_id "same" fails on the UNIQUE index, and ids[1] stays pending, so
// the item update is undone along with the insert.
TEST_F(OutboxStoreTest, CreateBatchWithAReusedRequestIdLeavesNothing) {
  const auto session = test::add_session(store);
  const auto ids = enqueue_n(session, OutboxKind::TimeLog, 2);
  ASSERT_TRUE(store.create_batch(OutboxKind::TimeLog, "srv", "same", "{}", {ids[0]}));
  auto r = store.create_batch(OutboxKind::TimeLog, "srv", "same", "{}", {ids[1]});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "sqlite: UNIQUE constraint failed: batches.request_id");
  EXPECT_EQ(status_of(ids[1]), "pending|-|-");
}

// attempts is forced to 19 to show the bool decides whether the attempt counts. `false` returns 19
// and `true` returns 20. Both calls replace last_error and leave the item pending.
TEST_F(OutboxStoreTest, ItemOutcomes) {
  const auto session = test::add_session(store);
  const auto ids = enqueue_n(session, OutboxKind::Comment, 3);
  test::exec(store, "UPDATE outbox_items SET attempts = 19 WHERE id = '" + ids[0] + "'");
  EXPECT_EQ(store.fail_item(ids[0], "offline", false).value(), 19u);
  EXPECT_EQ(status_of(ids[0]), "pending|-|offline");
  EXPECT_EQ(store.fail_item(ids[0], "http 500", true).value(), 20u);
  EXPECT_EQ(status_of(ids[0]), "pending|-|http 500");

  // fail_item and fail_batch on an unknown id return an error, while complete_item and
  // dead_letter_item on an unknown id succeed with no effect.
  auto missing = store.fail_item("no-such-item", "x", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "sqlite: Query returned no rows");
  EXPECT_EQ(store.fail_batch("no-such-batch", "x", true).error().text(),
            "sqlite: Query returned no rows");

  ASSERT_TRUE(store.dead_letter_item(ids[1], "http 413"));
  EXPECT_EQ(status_of(ids[1]), "dead|-|http 413");
  ASSERT_TRUE(store.complete_item(ids[2]));
  ASSERT_TRUE(store.complete_item("no-such-item"));
  ASSERT_TRUE(store.dead_letter_item("no-such-item", "x"));
  EXPECT_EQ(test::item_ids(store, "1"), (std::vector<std::string>{ids[0], ids[1]}));
}

// enqueue_screenshot creates a file at attachment_path, and complete_item removes that file as
// well as the row.
TEST_F(OutboxStoreTest, CompleteItemRemovesItsScreenshotFile) {
  const auto session = test::add_session(store);
  ASSERT_TRUE(store.enqueue_screenshot("user-1", session, at("2024-05-01T10:00:00Z"), "jpeg"));
  auto items = store.pending_items(OutboxKind::Screenshot, "user-1", 30).value();
  ASSERT_EQ(items.size(), 1u);
  ASSERT_TRUE(items[0].attachment_path);
  EXPECT_TRUE(std::filesystem::exists(*items[0].attachment_path));
  ASSERT_TRUE(store.complete_item(items[0].id));
  EXPECT_FALSE(std::filesystem::exists(*items[0].attachment_path));
}

// A key with no row reads as a default Backoff. A next time of nullopt reads back as UtcTime{0,
// 0}.
TEST_F(OutboxStoreTest, Backoff) {
  EXPECT_EQ(store.backoff("sessions").value(), Backoff{});
  ASSERT_TRUE(store.set_backoff("time_log", Backoff{3, std::nullopt}));
  EXPECT_EQ(store.backoff("time_log").value(), (Backoff{3, UtcTime{0, 0}}));
  const auto next = at("2024-05-01T10:00:30.123Z");
  ASSERT_TRUE(store.set_backoff("time_log", Backoff{4, next}));
  // The next attempt time is stored as epoch milliseconds: 2024-05-01T10:00:30.123Z is 1714557630
  // s plus 123 ms.
  EXPECT_EQ(scalar(store, "SELECT next_attempt_mono_ms FROM queue_backoff"), "1714557630123");
  EXPECT_EQ(store.backoff("time_log").value(), (Backoff{4, next}));
  // Setting a default Backoff deletes the row instead of storing zeros.
  ASSERT_TRUE(store.set_backoff("time_log", Backoff{}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM queue_backoff"), "0");
  EXPECT_EQ(store.backoff("time_log").value(), Backoff{});
  // An unreadable table reads as no backoff rather than an error.
  test::exec(store, "DROP TABLE queue_backoff");
  EXPECT_EQ(store.backoff("time_log").value(), Backoff{});
}

// sessions_to_create returns only user-1's live sessions that have no server id, ordered by
// started_at, so b (09:00) comes before a (11:00). sessions_to_stop wants an ended session with a
// server id that is neither stop-synced nor has a stop error, which leaves only `ended`.
TEST_F(OutboxStoreTest, SessionQueries) {
  using test::SessionSeed;
  const auto a = test::add_session(store, SessionSeed{.started_at = "2024-05-01T11:00:00+00:00"});
  const auto b = test::add_session(store, SessionSeed{.task_id = "t-1", .started_at = "2024-05-01T09:00:00+00:00"});
  test::add_session(store, SessionSeed{.dead_reason = "gone"});
  test::add_session(store, SessionSeed{.user_id = "user-2"});
  const auto ended = test::add_session(
      store, SessionSeed{.started_at = "2024-05-01T08:00:00+00:00",
                         .ended_at = "2024-05-01T08:30:00+00:00", .server_id = "srv-e"});
  const auto synced = test::add_session(
      store, SessionSeed{.ended_at = "2024-05-01T08:30:00+00:00", .server_id = "srv-s", .stop_synced = 1});
  const auto refused = test::add_session(
      store, SessionSeed{.ended_at = "2024-05-01T08:30:00+00:00", .server_id = "srv-r", .stop_error = "409"});
  (void)synced;
  (void)refused;

  auto create = store.sessions_to_create("user-1").value();
  ASSERT_EQ(create.size(), 2u);
  EXPECT_EQ(create[0].local_id, b);
  EXPECT_EQ(create[1].local_id, a);
  EXPECT_EQ(create[0].task_id, "t-1");
  EXPECT_EQ(create[0].started_at, at("2024-05-01T09:00:00Z"));
  EXPECT_EQ(create[0].ended_at, std::nullopt);
  EXPECT_FALSE(create[0].open_attempted);

  auto stop = store.sessions_to_stop("user-1").value();
  ASSERT_EQ(stop.size(), 1u);
  EXPECT_EQ(stop[0].local_id, ended);
  EXPECT_EQ(stop[0].server_id, "srv-e");
  EXPECT_EQ(stop[0].ended_at, at("2024-05-01T08:30:00Z"));

  // Recording a stop failure removes the session from the stop list.
  ASSERT_TRUE(store.mark_stop_failed(ended, "http 409"));
  EXPECT_TRUE(store.sessions_to_stop("user-1").value().empty());
}

// An unparseable started_at reads as UtcTime{0, 0}, and an unparseable ended_at reads as nullopt.
TEST_F(OutboxStoreTest, SessionRowsWithUnreadableTimes) {
  const auto s = test::add_session(store, test::SessionSeed{.started_at = "garbage"});
  test::exec(store, "UPDATE sessions SET ended_at = 'later' WHERE local_id = '" + s + "'");
  auto rows = store.sessions_to_create("user-1").value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].started_at, (UtcTime{0, 0}));
  EXPECT_EQ(rows[0].ended_at, std::nullopt);  // reported as open
}

// The last two arguments of set_server_id set adopted and stop_synced. Passing `false` clears
// adopted but never clears stop_synced.
TEST_F(OutboxStoreTest, SessionOutcomes) {
  const auto s = test::add_session(store);
  ASSERT_TRUE(store.mark_open_attempted(s));
  ASSERT_TRUE(store.set_server_id(s, "srv-1", true, true));
  EXPECT_EQ(rows(store, "SELECT open_attempted, server_id, adopted, stop_synced FROM sessions"),
            (Rows{{"1", "srv-1", "1", "1"}}));
  // stop_synced never goes back.
  ASSERT_TRUE(store.set_server_id(s, "srv-1", false, false));
  EXPECT_EQ(rows(store, "SELECT adopted, stop_synced FROM sessions"), (Rows{{"0", "1"}}));
  test::exec(store, "UPDATE sessions SET stop_synced = 0");
  ASSERT_TRUE(store.mark_stop_synced(s));
  EXPECT_EQ(scalar(store, "SELECT stop_synced FROM sessions"), "1");
  // Marking an unknown session succeeds without effect.
  ASSERT_TRUE(store.mark_open_attempted("no-such-session"));
}

// ids[0] is inflight, ids[1] was dead already, and ids[2] is pending. kill_session rewrites the
// error of every item that was not yet dead to "session rejected: <reason>", keeps the earlier
// error of ids[1], and leaves the batch row in place.
TEST_F(OutboxStoreTest, KillSessionTakesItAndItsItemsOutOfEveryQueue) {
  const auto s = test::add_session(store, test::SessionSeed{.ended_at = "2024-05-01T10:00:00+00:00",
                                                            .server_id = "srv"});
  const auto ids = enqueue_n(s, OutboxKind::TimeLog, 3);
  const auto batch = store.create_batch(OutboxKind::TimeLog, "srv", "r", "{}", {ids[0]});
  ASSERT_TRUE(store.dead_letter_item(ids[1], "earlier"));
  ASSERT_TRUE(store.kill_session(s, "task not found"));
  EXPECT_EQ(status_of(ids[0]), "dead|-|session rejected: task not found");
  EXPECT_EQ(status_of(ids[1]), "dead|-|earlier");
  EXPECT_EQ(status_of(ids[2]), "dead|-|session rejected: task not found");
  EXPECT_EQ(scalar(store, "SELECT dead_reason FROM sessions"), "task not found");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches WHERE id = '" + *batch + "'"), "1");
  EXPECT_TRUE(store.sessions_to_stop("user-1").value().empty());
  EXPECT_TRUE(store.pending_items(OutboxKind::TimeLog, "user-1", 10).value().empty());
}

// Sets up one item of each kind: a pending item whose payload has escaped text, an inflight item,
// a dead item, and an item with an unreadable payload.
TEST_F(OutboxStoreTest, DropSessionTaskRewritesPendingPayloadsAndRequestIds) {
  const auto s = test::add_session(store, test::SessionSeed{.task_id = "t-1"});
  ASSERT_TRUE(store.mark_open_attempted(s));
  const auto before = rows(store, "SELECT open_req_id, backfill_req_id, stop_req_id FROM sessions")[0];
  const auto ids = enqueue_n(s, OutboxKind::TimeLog, 4);
  test::exec(store, "UPDATE outbox_items SET payload = '{\"end_ts\":\"2024-05-01T10:00:00Z\","
                    "\"is_billable\":true,\"note\":\"d\\u00e9j\\u00e0 \\\"vu\\\"\",\"task_id\":\"t-1\"}' "
                    "WHERE id = '" + ids[0] + "'");
  ASSERT_TRUE(store.create_batch(OutboxKind::TimeLog, "srv", "r", "{}", {ids[1]}));
  ASSERT_TRUE(store.dead_letter_item(ids[2], "x"));
  test::exec(store, "UPDATE outbox_items SET payload = 'not json' WHERE id = '" + ids[3] + "'");

  // Only the pending readable payload loses task_id. Its other keys and escaped string come back
  // compact but otherwise as stored, while inflight and dead payloads keep their task.
  ASSERT_TRUE(store.drop_session_task(s));
  EXPECT_EQ(scalar(store, "SELECT payload FROM outbox_items WHERE id = '" + ids[0] + "'"),
            "{\"end_ts\":\"2024-05-01T10:00:00Z\",\"is_billable\":true,"
            "\"note\":\"d\\u00e9j\\u00e0 \\\"vu\\\"\"}");
  EXPECT_EQ(scalar(store, "SELECT payload FROM outbox_items WHERE id = '" + ids[1] + "'"),
            R"({"n":1,"task_id":"t"})");
  EXPECT_EQ(scalar(store, "SELECT payload FROM outbox_items WHERE id = '" + ids[2] + "'"),
            R"({"n":2,"task_id":"t"})");
  // The unreadable row did not block the change; the next read retires it.
  EXPECT_EQ(scalar(store, "SELECT payload FROM outbox_items WHERE id = '" + ids[3] + "'"), "not json");
  // The session's three request ids are regenerated as hyphenated UUIDs, each new one unlike all
  // three old ones. task_id becomes NULL and open_attempted returns to 0.
  const auto after = rows(store, "SELECT open_req_id, backfill_req_id, stop_req_id, task_id, "
                                 "open_attempted FROM sessions")[0];
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(uuid::is_hyphenated(after[i]));
    for (const auto& old : before) EXPECT_NE(after[i], old);
  }
  EXPECT_NE(after[0], after[1]);
  EXPECT_EQ(after[3], "<null>");
  EXPECT_EQ(after[4], "0");
}

// Sets up four sessions: an ended, stop-synced session with no items (removed); the same with one
// dead item (kept); an ended session that is not synced (kept); and a synced session that has not
// ended (kept). The done pair belongs to user-2, so cleanup is not limited to one user.
TEST_F(OutboxStoreTest, CleanupRemovesOnlyFinishedSessionsWithoutItems) {
  using test::SessionSeed;
  const SessionSeed done{.user_id = "user-2", .ended_at = "2024-05-01T10:00:00+00:00",
                         .server_id = "srv-1", .stop_synced = 1};
  const auto gone = test::add_session(store, done);
  SessionSeed with_dead_item = done;
  with_dead_item.local_id = uuid::v4();
  with_dead_item.server_id = "srv-2";
  const auto kept = test::add_session(store, with_dead_item);
  const auto id = enqueue_n(kept, OutboxKind::Comment, 1, "user-2").at(0);
  ASSERT_TRUE(store.dead_letter_item(id, "x"));
  test::add_session(store, SessionSeed{.ended_at = "2024-05-01T10:00:00+00:00", .server_id = "srv-3"});
  test::add_session(store, SessionSeed{.server_id = "srv-4", .stop_synced = 1});
  ASSERT_TRUE(store.cleanup_synced_sessions());
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions WHERE local_id = '" + gone + "'"), "0");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions"), "3");
}

// A hostile string is stored verbatim as a dead reason, matches no user, and works as a backoff
// key. The sessions table survives with its one row.
TEST_F(OutboxStoreTest, TextsFromOutsideAreBoundNeverSpliced) {
  const std::string hostile = "x' OR '1'='1'; DROP TABLE sessions; --";
  const auto s = test::add_session(store);
  ASSERT_TRUE(store.kill_session(s, hostile));
  EXPECT_EQ(scalar(store, "SELECT dead_reason FROM sessions"), hostile);
  EXPECT_TRUE(store.pending_items(OutboxKind::TimeLog, hostile, 10).value().empty());
  ASSERT_TRUE(store.set_backoff(hostile, Backoff{1, std::nullopt}));
  EXPECT_EQ(store.backoff(hostile).value().failures, 1u);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions"), "1");
}

}  // namespace
}  // namespace tlw::store
