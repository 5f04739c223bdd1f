/*
 * Tests how Tracker effects are written into the store: the session row at start, time logs split
 * at local midnight, stop records with end time, idle events and comment, and recovery of sessions
 * left open. The fixture owns a Tracker and the Berlin zone. `start` drives the tracker and
 * records its Started effect; `items` lists one session's outbox rows by created_seq. Other tests
 * check transactional behaviour: writes with given ItemIds repeat exactly after a failure, a
 * mid-stop failure undoes the whole stop, errors are classed as retryable or not, and records
 * already delivered from memory are written as delivered.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "core/tracker.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store {
namespace {

using test::at;
using test::rows;
using test::scalar;
using test::Rows;

// Two distinct task ids that payloads and session rows are compared against.
const std::string kTaskA = "11111111-2222-4333-8444-555555555555";
const std::string kTaskB = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";

class SessionRecording : public test::StoreTest {
 protected:
  TimeZone berlin = *TimeZone::locate("Europe/Berlin");  // UTC+2 in May
  // Shared tracker; tests assign a fresh Tracker() before starting each further session.
  Tracker tracker;

  // Starts a session in the tracker and records it.
  std::string start(std::optional<std::string> task, std::string_view when,
                    const std::string& user = "user-1") {
    auto started = tracker.start_with_task(std::move(task), at(when));
    EXPECT_TRUE(started);
    EXPECT_TRUE(store.record_session_started(user, *started));
    // The id comes from the Started effect, so callers can query the rows written for it.
    return started->get_if<TrackerEffect::Started>()->local_session_id;
  }
  // A session's items as type, payload and created_seq, in write order.
  Rows items(const std::string& session) {
    return rows(store, "SELECT type, payload, created_seq FROM outbox_items WHERE "
                       "local_session_id = '" + session + "' ORDER BY created_seq");
  }
};

// The session row holds the start with milliseconds and a +00:00 offset, the three request ids
// from the effect, zeroed flags, NULL end and segment fields, and the device and host last.
TEST_F(SessionRecording, StartedEffectBecomesTheSessionRow) {
  auto started = tracker.start_with_task(kTaskA, at("2024-05-01T09:00:00.5Z"));
  ASSERT_TRUE(started);
  ASSERT_TRUE(
      store.record_session_started("user-1", *started, SessionDevice{"device-1", "host-1"}));
  const auto& e = *started->get_if<TrackerEffect::Started>();
  EXPECT_EQ(rows(store, "SELECT * FROM sessions"),
            (Rows{{e.local_session_id, "user-1", kTaskA, "2024-05-01T09:00:00.500+00:00", "<null>",
                   "<null>", e.request_ids.open, e.request_ids.backfill, e.request_ids.stop, "0",
                   "0", "0", "<null>", "<null>", "<null>", "<null>", "device-1", "host-1"}}));
  // Recording the same start twice breaks the uniqueness of the row.
  auto again = store.record_session_started("user-1", *started);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, StoreError::Kind::Sqlite);
  // Other effects write nothing.
  auto idle = tracker.idle_event(at("2024-05-01T09:10:00Z"), at("2024-05-01T09:20:00Z"),
                                 IdleReason::Idle);
  ASSERT_TRUE(idle);
  // A non-Started effect is accepted but writes nothing.
  EXPECT_TRUE(store.record_session_started("user-1", *idle));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions"), "1");
}

// The segment runs from 21:30Z to 22:30Z, which is 23:30 to 00:30 in Berlin. It is split at local
// midnight, 22:00Z, into two time logs with created_seq 1 and 2 and their own request ids. Both
// logs keep the draft's task A, while the session's segment columns move to 22:30 and task B.
TEST_F(SessionRecording, SegmentAcrossLocalMidnight) {
  const auto id = start(kTaskA, "2024-05-01T21:30:00Z");  // 23:30 in Berlin
  auto effects = tracker.set_task(kTaskB, at("2024-05-01T22:30:00Z"), StopCause::Switch);
  ASSERT_TRUE(effects);
  ASSERT_EQ(effects->size(), 1u);
  const auto& draft = effects->at(0).get_if<TrackerEffect::TimeLog>()->draft;
  auto n = store.record_segment("user-1", id, draft, kTaskB, at("2024-05-01T22:30:00Z"),
                                at("2024-05-01T22:30:01Z"), berlin);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 2u);
  // Payload keys come out sorted, so the text between end_ts and start_ts is the same in every
  // time log.
  const std::string tail = R"(","is_billable":true,"source":"tracker","start_ts":")";
  EXPECT_EQ(items(id),
            (Rows{{"time_log",
                   R"({"end_ts":"2024-05-01T22:00:00Z)" + tail + R"(2024-05-01T21:30:00Z","task_id":")" + kTaskA + "\"}",
                   "1"},
                  {"time_log",
                   R"({"end_ts":"2024-05-01T22:30:00Z)" + tail + R"(2024-05-01T22:00:00Z","task_id":")" + kTaskA + "\"}",
                   "2"}}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(DISTINCT request_id) FROM outbox_items"), "2");
  // created_at is the time of recording (22:30:01), not the segment's end.
  EXPECT_EQ(scalar(store, "SELECT DISTINCT created_at FROM outbox_items"),
            "2024-05-01T22:30:01+00:00");
  EXPECT_EQ(rows(store, "SELECT segment_started_at, segment_task_id FROM sessions"),
            (Rows{{"2024-05-01T22:30:00+00:00", kTaskB}}));
}

// With no task the payload has no task_id and is_billable is false. UTC means there is no midnight
// split, so one row is written.
TEST_F(SessionRecording, SegmentWithoutTaskIsNotBillable) {
  const auto id = start(std::nullopt, "2024-05-01T09:00:00Z");
  const TimeLogDraft draft{id, std::nullopt, at("2024-05-01T09:00:00Z"), at("2024-05-01T09:05:00Z"),
                           StopCause::Switch};
  ASSERT_EQ(store.record_segment("user-1", id, draft, std::nullopt, at("2024-05-01T09:05:00Z"),
                                 at("2024-05-01T09:05:00Z"), TimeZone::utc())
                .value(),
            1u);
  EXPECT_EQ(items(id).at(0).at(1),
            R"({"end_ts":"2024-05-01T09:05:00Z","is_billable":false,"source":"tracker","start_ts":"2024-05-01T09:00:00Z"})");
}

// With no closed draft nothing is queued, but the segment start moves and the segment task becomes
// NULL.
TEST_F(SessionRecording, SegmentMoveWithoutClosedSegmentOnlyMovesTheColumns) {
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  EXPECT_EQ(store.record_segment("user-1", id, std::nullopt, std::nullopt,
                                 at("2024-05-01T09:00:00Z"), at("2024-05-01T09:00:00Z"), berlin)
                .value(),
            0u);
  EXPECT_EQ(rows(store, "SELECT segment_started_at, segment_task_id FROM sessions"),
            (Rows{{"2024-05-01T09:00:00+00:00", "<null>"}}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "0");
}

// A session of another user, an ended session and an unknown id all fail. The error names the
// session and user, and the kind is SessionNotFound.
TEST_F(SessionRecording, SegmentOfAnEndedMissingOrForeignSessionIsRefused) {
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  const TimeLogDraft draft{id, kTaskA, at("2024-05-01T09:00:00Z"), at("2024-05-01T10:00:00Z"),
                           StopCause::Switch};
  auto foreign = store.record_segment("user-2", id, draft, kTaskB, at("2024-05-01T10:00:00Z"),
                                      at("2024-05-01T10:00:00Z"), berlin);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().display(), "session " + id + " for user user-2 was not found");
  auto stop = tracker.stop_with(at("2024-05-01T09:30:00Z"), StopCause::Manual);
  ASSERT_TRUE(store.record_stop_effects("user-1", *stop, at("2024-05-01T09:30:00Z"), berlin,
                                        std::nullopt));
  const auto before = scalar(store, "SELECT COUNT(*) FROM outbox_items");
  auto ended = store.record_segment("user-1", id, draft, kTaskB, at("2024-05-01T10:00:00Z"),
                                    at("2024-05-01T10:00:00Z"), berlin);
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().kind, StoreError::Kind::SessionNotFound);
  // The refused write leaves no new item and no segment start.
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), before);
  EXPECT_EQ(scalar(store, "SELECT segment_started_at FROM sessions"), "<null>");
  EXPECT_EQ(store.record_segment("user-1", "missing", std::nullopt, std::nullopt,
                                 at("2024-05-01T10:00:00Z"), at("2024-05-01T10:00:00Z"), berlin)
                .error()
                .kind,
            StoreError::Kind::SessionNotFound);
}

// The switch at 09:30 only moves the segment, so the stop's time log covers 09:30–10:00 with task
// B, followed by the idle event and the comment.
TEST_F(SessionRecording, StopWritesEndTimeLogsIdleAndComment) {
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  ASSERT_TRUE(tracker.set_task(kTaskB, at("2024-05-01T09:30:00Z"), StopCause::Switch));
  ASSERT_TRUE(store.record_segment("user-1", id, std::nullopt, kTaskB, at("2024-05-01T09:30:00Z"),
                                   at("2024-05-01T09:30:00Z"), berlin));
  auto effects = tracker.stop_at(at("2024-05-01T10:00:00Z"), StopCause::IdleThreshold,
                                 IdlePeriod{at("2024-05-01T09:55:00Z"), at("2024-05-01T10:00:00Z"),
                                            IdleReason::Idle});
  ASSERT_TRUE(effects);
  // The comment text is trimmed and its inner whitespace collapsed, so "  wrapped \t up " becomes
  // "wrapped up". The end comes from the effect (10:00), not from the record time (10:00:05).
  auto n = store.record_stop_effects("user-1", *effects, at("2024-05-01T10:00:05Z"), berlin,
                                     std::string("  wrapped \t up "));
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(rows(store, "SELECT ended_at, stop_synced FROM sessions"),
            (Rows{{"2024-05-01T10:00:00+00:00", "0"}}));
  EXPECT_EQ(items(id),
            (Rows{{"time_log",
                   R"({"end_ts":"2024-05-01T10:00:00Z","is_billable":true,"source":"tracker",)"
                   R"("start_ts":"2024-05-01T09:30:00Z","task_id":")" + kTaskB + "\"}",
                   "1"},
                  {"idle_event",
                   R"({"ended_at":"2024-05-01T10:00:00Z","reason":"idle","started_at":"2024-05-01T09:55:00Z"})",
                   "2"},
                  // The comment names the session's task, not the last segment's.
                  {"comment", R"({"body":"wrapped up","task_id":")" + kTaskA + "\"}", "3"}}));
}

// A write tried again after a failure makes the same rows: they take the
// ids their record was given, in the order they are written, and the
// caller can count them beforehand.
TEST_F(SessionRecording, RowsTakeTheIdsTheirRecordWasGiven) {
  // Start at 21:00Z and switch at 21:30Z, both before Berlin midnight (22:00Z), so the segment
  // makes one row.
  const auto id = start(kTaskA, "2024-05-01T21:00:00Z");  // 23:00 in Berlin
  auto switched = tracker.set_task(kTaskB, at("2024-05-01T21:30:00Z"), StopCause::Switch);
  ASSERT_TRUE(switched);
  const auto& draft = switched->at(0).get_if<TrackerEffect::TimeLog>()->draft;
  const auto segment_ids = ItemIds::fresh(segment_row_count(draft, berlin));
  ASSERT_EQ(segment_ids.size(), 1u);
  ASSERT_TRUE(store.record_segment("user-1", id, draft, kTaskB, at("2024-05-01T21:30:00Z"),
                                   at("2024-05-01T21:30:00Z"), berlin, segment_ids));
  // Idle and the last segment across midnight: two rows each, and the comment.
  auto effects = tracker.stop_at(at("2024-05-01T22:30:00Z"), StopCause::IdleThreshold,
                                 IdlePeriod{at("2024-05-01T21:50:00Z"), at("2024-05-01T22:30:00Z"),
                                            IdleReason::Idle});
  ASSERT_TRUE(effects);
  // The stop makes 5 rows: the last segment 21:30–22:30Z splits into 2, the idle period
  // 21:50–22:30Z splits into 2, and the comment adds 1.
  const auto stop_ids = ItemIds::fresh(stop_row_count(*effects, berlin));
  ASSERT_EQ(stop_ids.size(), 5u);

  // Fails the next write with SQLITE_FULL. The stop is refused as a whole, and the session keeps
  // no end.
  store.fail_next_writes(1, SQLITE_FULL);
  auto failed = store.record_stop_effects("user-1", *effects, at("2024-05-01T22:30:00Z"), berlin,
                                          std::nullopt, stop_ids);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "sqlite: database or disk is full");
  EXPECT_EQ(scalar(store, "SELECT ended_at FROM sessions"), "<null>");
  // The retry with the same stop_ids writes all 5 rows. The check below shows every row carries
  // the id and request id it was given, in order.
  auto n = store.record_stop_effects("user-1", *effects, at("2024-05-01T22:30:00Z"), berlin,
                                     std::nullopt, stop_ids);
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(*n, 5u);

  std::vector<ItemIds> given = segment_ids;
  given.insert(given.end(), stop_ids.begin(), stop_ids.end());
  Rows expected;
  for (const auto& ids : given) expected.push_back({ids.id, ids.request_id});
  EXPECT_EQ(rows(store, "SELECT id, request_id FROM outbox_items ORDER BY created_seq"), expected);
}

// A write that may go through later (a full or failing disk, a busy
// database) against one the database refuses for what it holds, which
// would fail again at every try.
TEST_F(SessionRecording, WhatMaySucceedLaterAndWhatNever) {
  // Each of these result codes yields a retryable error, and no item is written by any of them.
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  for (const int code : {SQLITE_FULL, SQLITE_IOERR_WRITE, SQLITE_BUSY, SQLITE_READONLY}) {
    SCOPED_TRACE(code);
    store.fail_next_writes(1, code);
    auto r = store.enqueue_item(OutboxKind::ActivityLog, "user-1", id, json::Value::object(),
                                at("2024-05-01T09:01:00Z"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().retryable()) << r.error().display();
  }
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "0");

  Tracker other;
  auto twice = other.start_with_task(kTaskB, at("2024-05-01T10:00:00Z"));
  ASSERT_TRUE(twice);
  ASSERT_TRUE(store.record_session_started("user-1", *twice));
  // Starting the same session again, enqueuing to an unknown session, recording a segment of an
  // unknown session and a JSON error all give errors that are not retryable.
  auto again = store.record_session_started("user-1", *twice);  // the same row once more
  ASSERT_FALSE(again);
  auto unknown = store.enqueue_item(OutboxKind::ActivityLog, "user-1", "no-such-session",
                                    json::Value::object(), at("2024-05-01T10:01:00Z"));
  ASSERT_FALSE(unknown);
  auto ended = store.record_segment("user-1", "no-such-session", std::nullopt, std::nullopt,
                                    at("2024-05-01T10:01:00Z"), at("2024-05-01T10:01:00Z"), berlin);
  ASSERT_FALSE(ended);
  for (const StoreError& e : {again.error(), unknown.error(), ended.error(), StoreError::json("bad")}) {
    EXPECT_FALSE(e.retryable()) << e.display();
  }
}

// A taskless stop writes the time log and a comment. The default body is used and the comment has
// no task_id.
TEST_F(SessionRecording, StopWithoutCommentTextGetsTheDefaultBody) {
  const auto id = start(std::nullopt, "2024-05-01T09:00:00Z");
  auto effects = tracker.stop_with(at("2024-05-01T09:10:00Z"), StopCause::Manual);
  ASSERT_EQ(store.record_stop_effects("user-1", *effects, at("2024-05-01T09:10:00Z"), berlin,
                                      std::nullopt)
                .value(),
            2u);
  EXPECT_EQ(items(id).back().at(1), R"({"body":"System inactivity. The tracker is paused"})");
}

// Without a TimeLog effect, no comment is written even though text is given. The idle period,
// 21:00–23:00Z, crosses 22:00Z and so gives two rows.
TEST_F(SessionRecording, StopWithoutTimeLogWritesNoComment) {
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  const std::vector<TrackerEffect> effects = {
      TrackerEffect::Closed{id, "stop-req", at("2024-05-01T10:00:00Z"), StopCause::ScreenLock},
      TrackerEffect::Idle{id, at("2024-05-01T21:00:00Z"), at("2024-05-01T23:00:00Z"),
                          IdleReason::ScreenLock}};
  ASSERT_EQ(store.record_stop_effects("user-1", effects, at("2024-05-01T10:00:00Z"), berlin,
                                      std::string("a comment"))
                .value(),
            2u);  // the idle period crosses midnight in Berlin
  const auto r = items(id);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0][0], "idle_event");
  EXPECT_EQ(r[1][0], "idle_event");
}

// A TimeLog effect with no Closed effect writes nothing and leaves the session open.
TEST_F(SessionRecording, StopsThatWriteNothing) {
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  // No Closed effect.
  const std::vector<TrackerEffect> no_close = {TrackerEffect::TimeLog{
      TimeLogDraft{id, kTaskA, at("2024-05-01T09:00:00Z"), at("2024-05-01T10:00:00Z"),
                   StopCause::Manual}}};
  EXPECT_EQ(store.record_stop_effects("user-1", no_close, at("2024-05-01T10:00:00Z"), berlin,
                                      std::nullopt)
                .value(),
            0u);
  EXPECT_EQ(scalar(store, "SELECT ended_at FROM sessions"), "<null>");
  // An ended session is not stopped twice.
  auto effects = tracker.stop_with(at("2024-05-01T10:00:00Z"), StopCause::Manual);
  ASSERT_EQ(store.record_stop_effects("user-1", *effects, at("2024-05-01T10:00:00Z"), berlin,
                                      std::nullopt)
                .value(),
            2u);
  // Once the session is stop-synced, a repeated stop writes nothing and keeps the first end time
  // (10:00, not 11:00).
  test::exec(store, "UPDATE sessions SET stop_synced = 1");
  EXPECT_EQ(store.record_stop_effects("user-1", *effects, at("2024-05-01T11:00:00Z"), berlin,
                                      std::nullopt)
                .value(),
            0u);
  EXPECT_EQ(rows(store, "SELECT ended_at, stop_synced FROM sessions"),
            (Rows{{"2024-05-01T10:00:00+00:00", "1"}}));
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "2");
}

// A Closed effect for an unknown session fails with the not-found message, before any item is
// written.
TEST_F(SessionRecording, StopOfAMissingSessionFailsAndWritesNothing) {
  const std::vector<TrackerEffect> effects = {
      TrackerEffect::Closed{"missing", "stop-req", at("2024-05-01T10:00:00Z"), StopCause::Manual}};
  auto r = store.record_stop_effects("user-1", effects, at("2024-05-01T10:00:00Z"), berlin,
                                     std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "session missing for user user-1 was not found");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "0");
}

TEST_F(SessionRecording, AFailureHalfWayThroughAStopUndoesAllOfIt) {
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  // The second time log names a session that does not exist: its insert
  // fails after the end and the first items were written.
  const std::vector<TrackerEffect> effects = {
      TrackerEffect::Closed{id, "stop-req", at("2024-05-01T10:00:00Z"), StopCause::Manual},
      TrackerEffect::TimeLog{TimeLogDraft{id, kTaskA, at("2024-05-01T09:00:00Z"),
                                          at("2024-05-01T09:30:00Z"), StopCause::Manual}},
      TrackerEffect::TimeLog{TimeLogDraft{"ghost", kTaskA, at("2024-05-01T09:30:00Z"),
                                          at("2024-05-01T10:00:00Z"), StopCause::Manual}}};
  // The ghost draft's insert fails on the foreign key after the end and the first log were
  // written. Both are undone.
  auto r = store.record_stop_effects("user-1", effects, at("2024-05-01T10:00:00Z"), berlin,
                                     std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "sqlite: FOREIGN KEY constraint failed");
  EXPECT_EQ(scalar(store, "SELECT ended_at FROM sessions"), "<null>");
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM outbox_items"), "0");
  // The numbering was not advanced by the undone rows.
  ASSERT_TRUE(store.enqueue_item(OutboxKind::ActivityLog, "user-1", id, json::Value::object(),
                                 at("2024-05-01T10:00:00Z")));
  // The next item gets created_seq 1, so the undone rows did not advance the sequence.
  EXPECT_EQ(scalar(store, "SELECT created_seq FROM outbox_items"), "1");
}

// One recovery scenario: the last known tick and activity, an optional later segment start, the
// expected end text, and the expected "start end" of the time log.
struct RecoveryCase {
  std::string name;
  std::optional<std::string> last_tick;
  std::optional<std::string> last_active;
  std::optional<std::string> segment_start;  // none: the segment began with the session
  std::string expected_end;
  std::optional<std::string> time_log;  // "start end" of the one time log, if any
};

// The end is the earlier of tick and activity, but never before the segment start. A clamped end
// writes no time log, as in the case where activity at 09:20 falls before a segment starting at
// 09:40. Each case uses its own temporary store.
TEST_F(SessionRecording, RecoveryClosesAtTheRightTime) {
  const RecoveryCase cases[] = {
      {"earlier of tick and activity", "2024-05-01T10:05:00Z", "2024-05-01T10:02:00Z", std::nullopt,
       "2024-05-01T10:02:00+00:00", "2024-05-01T09:00:00Z 2024-05-01T10:02:00Z"},
      {"tick only", "2024-05-01T10:05:00Z", std::nullopt, std::nullopt,
       "2024-05-01T10:05:00+00:00", "2024-05-01T09:00:00Z 2024-05-01T10:05:00Z"},
      {"nothing known", std::nullopt, std::nullopt, std::nullopt, "2024-05-01T09:00:00+00:00",
       std::nullopt},
      {"nothing known, later segment", std::nullopt, std::nullopt, "2024-05-01T09:40:00Z",
       "2024-05-01T09:40:00+00:00", std::nullopt},
      {"activity before the segment", "2024-05-01T10:05:00Z", "2024-05-01T09:20:00Z",
       "2024-05-01T09:40:00Z", "2024-05-01T09:40:00+00:00", std::nullopt},
      {"segment then activity", "2024-05-01T10:05:00Z", "2024-05-01T10:00:00Z",
       "2024-05-01T09:40:00Z", "2024-05-01T10:00:00+00:00",
       "2024-05-01T09:40:00Z 2024-05-01T10:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tlw::test::TempDir d;
    SqliteStore s = test::open_store(d.path());
    Tracker t;
    auto started = t.start_with_task(kTaskA, at("2024-05-01T09:00:00Z"));
    ASSERT_TRUE(s.record_session_started("user-1", *started));
    const auto id = started->get_if<TrackerEffect::Started>()->local_session_id;
    if (c.segment_start) {
      ASSERT_TRUE(s.record_segment("user-1", id, std::nullopt, kTaskB, at(*c.segment_start),
                                   at(*c.segment_start), TimeZone::utc()));
    }
    // Maps an optional text to an optional UtcTime through `at`.
    auto opt_at = [](const std::optional<std::string>& v) -> std::optional<UtcTime> {
      return v ? std::optional(at(*v)) : std::nullopt;
    };
    // The fourth argument, the next morning, is the record time that ends up in created_at.
    auto closed = s.recover_open_sessions("user-1", opt_at(c.last_tick), opt_at(c.last_active),
                                          at("2024-05-02T08:00:00Z"), TimeZone::utc());
    ASSERT_TRUE(closed) << closed.error().display();
    EXPECT_EQ(*closed, std::vector<std::string>{id});
    EXPECT_EQ(scalar(s, "SELECT ended_at FROM sessions"), c.expected_end);
    const auto logs = rows(s, "SELECT json_extract(payload, '$.start_ts') || ' ' || "
                              "json_extract(payload, '$.end_ts'), json_extract(payload, '$.task_id') "
                              "FROM outbox_items WHERE type = 'time_log'");
    if (c.time_log) {
      ASSERT_EQ(logs.size(), 1u);
      EXPECT_EQ(logs[0][0], *c.time_log);
      // The time log carries the segment's task; the comment carries the session's task with the
      // default body.
      EXPECT_EQ(logs[0][1], c.segment_start ? kTaskB : kTaskA);
      EXPECT_EQ(scalar(s, "SELECT payload FROM outbox_items WHERE type = 'comment'"),
                R"({"body":"System inactivity. The tracker is paused","task_id":")" + kTaskA + "\"}");
      // The ids a delivery from memory at the end of the previous run gave
      // the same stretch and the same stop's comment.
      const auto from = at(c.segment_start.value_or("2024-05-01T09:00:00Z"));
      EXPECT_EQ(scalar(s, "SELECT request_id FROM outbox_items WHERE type = 'time_log'"),
                time_log_request_id(id, from));
      EXPECT_EQ(scalar(s, "SELECT request_id FROM outbox_items WHERE type = 'comment'"),
                stop_comment_request_id(id));
    } else {
      EXPECT_TRUE(logs.empty());
    }
    EXPECT_EQ(scalar(s, "SELECT DISTINCT created_at FROM outbox_items"),
              c.time_log ? "2024-05-02T08:00:00+00:00" : "<none>");
  }
}

// Sets up six user sessions: two live and open, one rejected, one of user-2, one with an
// unreadable start, and one already ended. Only the first two are closed, returned in start order
// (09:00 then 11:00).
TEST_F(SessionRecording, RecoveryTouchesOnlyTheUsersLiveOpenSessions) {
  const auto mine_late = start(std::nullopt, "2024-05-01T11:00:00Z");
  tracker = Tracker();
  const auto mine_early = start(std::nullopt, "2024-05-01T09:00:00Z");
  tracker = Tracker();
  const auto rejected = start(std::nullopt, "2024-05-01T08:00:00Z");
  ASSERT_TRUE(store.kill_session(rejected, "gone"));
  tracker = Tracker();
  const auto theirs = start(std::nullopt, "2024-05-01T08:00:00Z", "user-2");
  tracker = Tracker();
  const auto unreadable = start(std::nullopt, "2024-05-01T07:00:00Z");
  test::exec(store, "UPDATE sessions SET started_at = 'not a time' WHERE local_id = '" + unreadable + "'");
  tracker = Tracker();
  const auto ended = start(std::nullopt, "2024-05-01T06:00:00Z");
  ASSERT_TRUE(store.record_stop_effects("user-1", *tracker.stop_with(at("2024-05-01T06:30:00Z"), StopCause::Manual),
                                        at("2024-05-01T06:30:00Z"), berlin, std::nullopt));

  auto closed = store.recover_open_sessions("user-1", at("2024-05-01T12:00:00Z"),
                                            at("2024-05-01T12:00:00Z"), at("2024-05-01T12:00:00Z"),
                                            berlin);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, (std::vector<std::string>{mine_early, mine_late}));
  auto end_of = [&](const std::string& id) {
    return scalar(store, "SELECT ended_at FROM sessions WHERE local_id = '" + id + "'");
  };
  EXPECT_EQ(end_of(rejected), "<null>");
  EXPECT_EQ(end_of(theirs), "<null>");
  EXPECT_EQ(end_of(unreadable), "<null>");
  EXPECT_EQ(end_of(ended), "2024-05-01T06:30:00+00:00");
  EXPECT_EQ(end_of(mine_early), "2024-05-01T12:00:00+00:00");
  // What it closed goes as a session whose open create may have gone (its
  // mark may have waited in memory): never created again with its end.
  auto opened = [&](const std::string& id) {
    return scalar(store, "SELECT open_attempted FROM sessions WHERE local_id = '" + id + "'");
  };
  // Recovered sessions get open_attempted set, while the session that ended normally keeps 0.
  EXPECT_EQ(opened(mine_early), "1");
  EXPECT_EQ(opened(mine_late), "1");
  EXPECT_EQ(opened(ended), "0");
  // A second recovery has nothing left to do.
  EXPECT_TRUE(store.recover_open_sessions("user-1", std::nullopt, std::nullopt,
                                          at("2024-05-01T13:00:00Z"), berlin)
                  ->empty());
}

// An open create that may have gone (its mark refused by a full disk, or
// sent from memory) goes into the row with the session's end, whichever
// write takes the end: the session is then never created again with it.
TEST_F(SessionRecording, AnEndIsWrittenWithTheMarkOfAnOpenThatMayHaveGone) {
  // Three open sessions: `refused` has its mark refused by a trigger, `remembered` has its mark
  // held only in memory, and `plain` gets neither.
  const auto refused = start(std::nullopt, "2024-05-01T09:00:00Z");
  tracker = Tracker();
  const auto remembered = start(std::nullopt, "2024-05-01T09:00:00Z");
  tracker = Tracker();
  const auto plain = start(std::nullopt, "2024-05-01T09:00:00Z");
  // The mark's write refused, as a full disk refuses it.
  test::exec(store,
             "CREATE TEMP TRIGGER refuse BEFORE UPDATE OF open_attempted ON sessions "
             "BEGIN SELECT RAISE(FAIL, 'database or disk is full'); END");
  EXPECT_FALSE(store.mark_open_attempted(refused));
  test::exec(store, "DROP TRIGGER refuse");
  // The mark is kept in memory only; the row is not touched yet.
  store.remember_open(remembered);
  auto opened = [&](const std::string& id) {
    return scalar(store, "SELECT open_attempted FROM sessions WHERE local_id = '" + id + "'");
  };
  EXPECT_EQ(opened(refused), "0");

  // A restored Tracker in Tracking state yields the stop effects for each session. The request id
  // strings are arbitrary.
  for (const auto& id : {refused, plain}) {
    Tracker t;
    t.restore(TrackerState::Tracking{id, SessionRequestIds{"o-" + id, "b-" + id, "s-" + id},
                                     std::nullopt, at("2024-05-01T09:00:00Z"),
                                     at("2024-05-01T09:00:00Z")});
    ASSERT_TRUE(store.record_stop_effects("user-1", *t.stop_with(at("2024-05-01T10:00:00Z"),
                                                                 StopCause::Manual),
                                          at("2024-05-01T10:00:00Z"), berlin, std::nullopt));
  }
  // Writing the end stores the mark for both `refused` and `remembered`, but not for `plain`.
  ASSERT_TRUE(store.set_session_end(remembered, at("2024-05-01T10:00:00Z")));
  EXPECT_EQ(opened(refused), "1");
  EXPECT_EQ(opened(remembered), "1");
  EXPECT_EQ(opened(plain), "0");
}

// What a delivery from memory made of a record is what the record writes
// when the disk takes it later: nothing for what the service took, a dead
// row for what it refused, a row in flight on the very request for what
// it has not answered (two rows of one request on one batch); and the
// time logs and comment of a shared record take the ids made from their
// session.
TEST_F(SessionRecording, RecordsThatWentFromMemoryAreWrittenAsTheyWent) {
  // Of five pre-assigned ids: Taken writes no row (n 0 is absent), Refused writes a dead row with
  // the answer's text, Unanswered writes inflight rows, and ids[4] stays pending.
  const auto id = start(kTaskA, "2024-05-01T09:00:00Z");
  using Went = ItemIds::Went;
  auto ids = ItemIds::fresh(5);
  ids[0].went = Went{Went::Answer::Taken, "", "", "", ""};
  ids[1].went = Went{Went::Answer::Refused, "422: too late", "", "", ""};
  const std::string body = R"({"items":[{"n":2},{"n":3}],"session_id":"srv-1"})";
  ids[2].went = Went{Went::Answer::Unanswered, "", "req-1", "srv-1", body};
  // Two items share one unanswered request, so they end up in a single batch with that request id
  // and body.
  ids[3].went = ids[2].went;
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_TRUE(store.enqueue_json(OutboxKind::ActivityLog, "user-1", id,
                                   "{\"n\":" + std::to_string(i) + "}", at("2024-05-01T09:01:00Z"),
                                   ids[i]));
  }
  EXPECT_EQ(rows(store, "SELECT payload, status, COALESCE(last_error, '-') FROM outbox_items "
                        "ORDER BY created_seq"),
            (Rows{{"{\"n\":1}", "dead", "422: too late"},
                  {"{\"n\":2}", "inflight", "-"},
                  {"{\"n\":3}", "inflight", "-"},
                  {"{\"n\":4}", "pending", "-"}}));
  auto batches = store.inflight_batches(OutboxKind::ActivityLog, "user-1");
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ(batches->at(0).request_id, "req-1");
  EXPECT_EQ(batches->at(0).body, body);

  // A shared segment and stop.
  auto segment = tracker.set_task(kTaskB, at("2024-05-01T09:30:00Z"), StopCause::Switch);
  ASSERT_TRUE(segment);
  auto shared = ItemIds::fresh(1);
  shared[0].shared = true;
  // Ids marked shared make the store derive request ids from the session: the segment time log
  // (from 09:00), the stop's time log (from 09:30) and the stop comment.
  ASSERT_TRUE(store.record_segment("user-1", id,
                                   segment->at(0).get_if<TrackerEffect::TimeLog>()->draft, kTaskB,
                                   at("2024-05-01T09:30:00Z"), at("2024-05-01T09:30:00Z"), berlin,
                                   shared));
  auto stop = tracker.stop_with(at("2024-05-01T10:00:00Z"), StopCause::Manual);
  ASSERT_TRUE(stop);
  auto stop_ids = ItemIds::fresh(stop_row_count(*stop, berlin));
  for (auto& i : stop_ids) i.shared = true;
  ASSERT_TRUE(store.record_stop_effects("user-1", *stop, at("2024-05-01T10:00:00Z"), berlin,
                                        std::string("done"), stop_ids));
  EXPECT_EQ(rows(store, "SELECT request_id FROM outbox_items WHERE type != 'activity_log' "
                        "ORDER BY created_seq"),
            (Rows{{time_log_request_id(id, at("2024-05-01T09:00:00Z"))},
                  {time_log_request_id(id, at("2024-05-01T09:30:00Z"))},
                  {stop_comment_request_id(id)}}));
  // The outbox reads such time logs as shared.
  auto logs = store.pending_items(OutboxKind::TimeLog, "user-1", 10);
  ASSERT_TRUE(logs);
  ASSERT_EQ(logs->size(), 2u);
  EXPECT_TRUE(logs->at(0).shared);
  EXPECT_TRUE(logs->at(1).shared);
}

}  // namespace
}  // namespace tlw::store
