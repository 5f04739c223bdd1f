// Records the store cannot take now (the store's fault seam makes its
// writes fail as a full disk does): they wait in memory in the order they
// were made, keep their ids, and are written once the store takes them
// again; the log and the page hear of it once per episode; what the user
// asked for stands; the bound gives up detail before time.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "desktop/events.hpp"
#include "desktop/held_writes.hpp"
#include "desktop/outputs.hpp"
#include "desktop/runtime.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using store::test::rows;
using store::test::Rows;
using store::test::scalar;
using test::AppFixture;
using test::AppOptions;
using test::CommandFixture;
using test::kAppT0;

const std::string kTaskA = "3f1c0c4e-7e39-4d5b-a1a4-1b6f3b9e2a10";
const std::string kTaskB = "8a2d6f10-44c1-4b7e-9f3a-2c5e7d9b1f04";
const std::string kFull = "Tallyweave cannot save your tracked time: the disk is full";
constexpr int kForever = 1'000'000;

ActivityBucket bucket_of(UtcTime start, Duration length, uint8_t score) {
  ActivityBucket b;
  b.bucket_start = start;
  b.bucket_end = start + length;
  b.keyboard_events = 10;
  b.mouse_events = 20;
  b.activity_score = score;
  return b;
}

// The outbox rows in the order they were written: type, id, request id.
Rows outbox(store::SqliteStore& s) {
  return rows(s, "SELECT type, id, request_id FROM outbox_items ORDER BY created_seq");
}

std::vector<std::string> payloads(const std::vector<test::RecordingUi::Event>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(e.payload);
  return out;
}

class HeldWritesTest : public ::testing::Test {
 protected:
  HeldWritesTest() {
    app.sign_in("user-1");
    session = app.start_session(kTaskA);
    app.state().flush_wake.wait_for(0s);
    app.ui->clear();
  }

  void apply(EngineOutputs outputs = {}) {
    auto rt = app.state().tracking.lock();
    apply_outputs(app.state(), *rt, std::move(outputs), std::nullopt);
  }
  void apply_buckets(int n, uint8_t first_score = 1) {
    for (int i = 0; i < n; ++i) {
      EngineOutputs outputs;
      outputs.push_back(EngineOutput::BucketCutShort{
          session, bucket_of(kAppT0 + std::chrono::minutes(i), 60s, static_cast<uint8_t>(first_score + i))});
      apply(std::move(outputs));
    }
  }
  void fail_writes(int n = kForever, int code = SQLITE_FULL) { app.store().fail_next_writes(n, code); }
  void mend() { app.store().fail_next_writes(0, SQLITE_FULL); }
  size_t held() { return app.state().tracking.lock()->held.size(); }

  AppFixture app;
  std::string session;
};

TEST_F(HeldWritesTest, OnceARecordWaitsTheOnesAfterItQueueBehindItAndKeepTheirIds) {
  fail_writes(1);  // only the first write fails; the store works again after it
  EngineOutputs outputs;
  outputs.push_back(EngineOutput::BucketCutShort{session, bucket_of(kAppT0, 60s, 10)});
  outputs.push_back(EngineOutput::SegmentChanged{
      session, TimeLogDraft{session, kTaskA, kAppT0, kAppT0 + 60s, StopCause::Switch}, kTaskB,
      kAppT0 + 60s});
  outputs.push_back(EngineOutput::BucketCutShort{session, bucket_of(kAppT0 + 60s, 30s, 20)});
  apply(std::move(outputs));

  // The segment and the second interval were never tried: the first waits.
  EXPECT_TRUE(outbox(app.store()).empty());
  EXPECT_EQ(scalar(app.store(), "SELECT segment_task_id FROM sessions"), "<null>");
  std::vector<store::ItemIds> made;
  {
    auto rt = app.state().tracking.lock();
    ASSERT_EQ(rt->held.size(), 3u);
    for (const auto& record : rt->held.records()) {
      made.insert(made.end(), record.ids.begin(), record.ids.end());
    }
  }
  ASSERT_EQ(made.size(), 3u);  // two intervals and one time log

  // Tried again at every tick, the same records each time.
  fail_writes(3);
  for (int tick = 0; tick < 3; ++tick) apply();
  EXPECT_EQ(held(), 3u);
  apply();

  EXPECT_EQ(held(), 0u);
  const Rows written = outbox(app.store());
  ASSERT_EQ(written.size(), 3u);
  const std::vector<std::string> types = {written[0][0], written[1][0], written[2][0]};
  EXPECT_EQ(types, (std::vector<std::string>{"activity_log", "time_log", "activity_log"}));
  for (size_t i = 0; i < made.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(written[i][1], made[i].id);
    EXPECT_EQ(written[i][2], made[i].request_id);
  }
  EXPECT_EQ(scalar(app.store(), "SELECT segment_task_id FROM sessions"), kTaskB);
}

// Records lent out to be sent from memory keep their place: while they are
// out, what comes after waits behind them (the disk taking writes again or
// not), and when they come back unsent they are written first; sent, they
// are gone and what came after is written.
TEST_F(HeldWritesTest, LentRecordsKeepTheirPlaceInTheOrder) {
  for (const bool sent : {false, true}) {
    SCOPED_TRACE(sent ? "sent" : "not sent");
    fail_writes();
    apply_buckets(2);
    std::deque<RecordWrite> lent;
    {
      auto rt = app.state().tracking.lock();
      lent = rt->held.lend();
      EXPECT_FALSE(rt->held.empty());
      EXPECT_EQ(rt->held.size(), 2u);
    }
    ASSERT_EQ(lent.size(), 2u);
    mend();
    apply_buckets(1, 50);
    EXPECT_EQ(held(), 3u) << "written while the ones before it were out";
    EXPECT_TRUE(outbox(app.store()).empty());
    {
      auto rt = app.state().tracking.lock();
      announce_held(app.state(), *rt, rt->held.settle(std::move(lent), sent));
    }
    apply();
    EXPECT_EQ(held(), 0u);
    const Rows written = outbox(app.store());
    ASSERT_EQ(written.size(), sent ? 1u : 3u);
    // The interval that came last is written last.
    EXPECT_EQ(scalar(app.store(), "SELECT json_extract(payload, '$.activity_score') FROM outbox_items "
                                  "ORDER BY created_seq DESC LIMIT 1"),
              "50");
    exec(app.store(), "DELETE FROM outbox_items");
  }
}

TEST_F(HeldWritesTest, AnEpisodeIsSaidOnceToTheLogAndThePageAndItsEndWakesTheUploader) {
  struct Case {
    int code;
    std::string text;
  };
  const std::vector<Case> cases = {
      {SQLITE_FULL, kFull},
      {SQLITE_IOERR_WRITE, "Tallyweave cannot save your tracked time: the disk reported an error"},
      {SQLITE_READONLY, "Tallyweave cannot save your tracked time: its data folder cannot be written to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    app.ui->clear();
    test::LogCapture log;
    fail_writes(kForever, c.code);
    apply_buckets(10);
    EXPECT_EQ(held(), 10u);
    const auto failed = log.find("[Store] event=write_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("kind"), "activity_log");
    EXPECT_EQ(failed[0].field("error"), "sqlite: " + std::string(sqlite3_errstr(c.code)));
    EXPECT_TRUE(log.find("[Outbox] event=enqueue_failed").empty());
    EXPECT_EQ(payloads(app.ui->events(std::string(events::kSaveFailed))),
              std::vector<std::string>{json::compact(json::Value(c.text))});
    // What waits is noted (and sent, where the service answers) at once.
    EXPECT_TRUE(app.state().flush_wake.wait_for(0s));

    mend();
    apply();
    apply();
    const auto recovered = log.find("[Store] event=write_recovered");
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].field("written"), "10");
    EXPECT_EQ(recovered[0].field("dropped"), "0");
    EXPECT_EQ(payloads(app.ui->events(std::string(events::kSaveFailed))),
              (std::vector<std::string>{json::compact(json::Value(c.text)), "null"}));
    EXPECT_TRUE(app.state().flush_wake.wait_for(0s));
    EXPECT_EQ(log.find("[Store] event=write_failed").size(), 1u);
  }
  EXPECT_EQ(outbox(app.store()).size(), 30u);
}

// What a quit or a sign-out that must wait tells the user: why, and what
// to do before trying again.
TEST(HeldWritesText, LeavingThatMustWaitSaysWhyAndWhatToDo) {
  using store::StoreError;
  // A disk with room: only the error says it was full.
  test::TempDir dir;
  const auto failure = [&](StoreError e) { return WriteFailure::of(std::move(e), dir.path()); };
  struct Case {
    std::optional<WriteFailure> cause;
    std::string quit;
  };
  const std::string kNotSaved = "Tallyweave cannot quit yet: your tracked time is not saved";
  const std::vector<Case> cases = {
      {failure(StoreError::sqlite({SQLITE_FULL, "database or disk is full"})),
       kNotSaved + ", because the disk is full. Free some space on the disk, then quit again."},
      {failure(StoreError::io(EDQUOT)), kNotSaved + ", because the disk is full. Free some space on the disk, then quit again."},
      {failure(StoreError::sqlite({SQLITE_READONLY_DIRECTORY, "readonly"})),
       kNotSaved + ", because its data folder cannot be written to. Make its data folder writable for you, then "
                   "quit again."},
      {failure(StoreError::sqlite({SQLITE_BUSY, "database is locked"})),
       kNotSaved + ", because its database is in use by another program. Close the program that uses its "
                   "database, then quit again."},
      {failure(StoreError::sqlite({SQLITE_IOERR_WRITE, "disk I/O error"})),
       kNotSaved + ", because the disk reported an error. Wait a moment, then quit again."},
      {std::nullopt, kNotSaved + ". Wait a moment, then quit again."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.quit);
    EXPECT_EQ(cannot_leave_text(c.cause, "quit", "quit"), c.quit);
  }
  EXPECT_EQ(cannot_leave_text(failure(StoreError::io(ENOSPC)), "sign you out", "sign out"),
            "Tallyweave cannot sign you out yet: your tracked time is not saved, because the disk is full. Free "
            "some space on the disk, then sign out again.");
}

TEST_F(HeldWritesTest, ARefusedRecordIsGivenUpAtOnceAndHoldsNothingUp) {
  // A write the database refuses for what it holds would fail for ever.
  exec(app.store(),
       "CREATE TRIGGER no_segment BEFORE UPDATE ON sessions "
       "BEGIN SELECT RAISE(ABORT, 'no such segment'); END;");
  test::LogCapture log;
  EngineOutputs outputs;
  outputs.push_back(EngineOutput::SegmentChanged{
      session, TimeLogDraft{session, kTaskA, kAppT0, kAppT0 + 60s, StopCause::Switch}, kTaskB,
      kAppT0 + 60s});
  outputs.push_back(EngineOutput::BucketCutShort{session, bucket_of(kAppT0, 60s, 20)});
  apply(std::move(outputs));

  EXPECT_EQ(log.find("[Tracker] event=segment_persist_failed").size(), 1u);
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(outbox(app.store()).size(), 1u);
  EXPECT_TRUE(log.find("[Store] event=write_failed").empty());
  EXPECT_TRUE(app.ui->events(std::string(events::kSaveFailed)).empty());
}

TEST_F(HeldWritesTest, BeyondTheBoundActivityGoesFirstAndTheRecordsOfTimeAreKeptLonger) {
  app.state().tracking.lock()->held = HeldWrites(HeldWrites::Limits{4, 6, size_t{1} << 20, 3});
  test::LogCapture log;
  fail_writes();
  apply_buckets(6);  // four wait, two are given up
  for (int i = 0; i < 4; ++i) {  // two more records of time wait, two are given up
    EngineOutputs outputs;
    outputs.push_back(EngineOutput::SegmentChanged{session, std::nullopt, std::nullopt,
                                                   kAppT0 + std::chrono::minutes(10 + i)});
    apply(std::move(outputs));
  }
  EXPECT_EQ(held(), 6u);
  const auto dropped = log.find("[Store] event=held_dropped");
  ASSERT_EQ(dropped.size(), 3u);  // detail once per episode, every record of time
  EXPECT_EQ(dropped[0].field("kind"), "activity_log");
  EXPECT_EQ(dropped[1].field("kind"), "segment");

  // Written back a few at a time; the page hears the end once all are in.
  mend();
  apply();
  EXPECT_EQ(held(), 3u);
  EXPECT_EQ(app.ui->events(std::string(events::kSaveFailed)).size(), 1u);
  apply();
  EXPECT_EQ(held(), 0u);
  EXPECT_EQ(app.ui->events(std::string(events::kSaveFailed)).back().payload, "null");
  const auto recovered = log.find("[Store] event=write_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].field("written"), "6");
  EXPECT_EQ(recovered[0].field("dropped"), "4");
  const auto scores = rows(app.store(),
                           "SELECT json_extract(payload, '$.activity_score') FROM outbox_items "
                           "WHERE type = 'activity_log' ORDER BY created_seq");
  EXPECT_EQ(scores, (Rows{{"1"}, {"2"}, {"3"}, {"4"}}));
}

TEST_F(HeldWritesTest, AScreenshotThatCannotBeWrittenIsDroppedAndSaidOncePerEpisode) {
  test::LogCapture log;
  fail_writes();
  for (int i = 0; i < 3; ++i) spawn_capture(app.state(), "user-1", session, true);
  app.state().blocking.wait_idle();
  EXPECT_EQ(log.find("[Screenshot] event=dropped").size(), 1u);
  EXPECT_EQ(held(), 0u);

  mend();
  spawn_capture(app.state(), "user-1", session, true);
  app.state().blocking.wait_idle();
  const auto recovered = log.find("[Screenshot] event=write_recovered");
  ASSERT_EQ(recovered.size(), 1u);
  EXPECT_EQ(recovered[0].field("dropped"), "3");
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'screenshot'"), "1");
}

TEST_F(HeldWritesTest, RecoveryWaitsWhileAStopOfThisRunWaits) {
  app.clock->advance(90s);
  fail_writes();
  {
    auto rt = app.state().tracking.lock();
    apply_outputs(app.state(), *rt,
                  rt->engine.stop(StopCause::Manual, app.clock->wall_now(), app.clock->mono_now()),
                  std::nullopt);
  }
  const UtcTime stopped_at = app.clock->wall_now();
  // Signed in again while the stop waits: the session row is still open,
  // but it is not a crash's to close.
  test::LogCapture log;
  {
    auto rt = app.state().tracking.lock();
    app.state().recover_open_sessions(*rt, "user-1");
    rt->sign_in("user-1");
  }
  EXPECT_EQ(log.find("[Recovery] event=put_off").size(), 1u);
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at FROM sessions"), "<null>");

  mend();
  apply();
  EXPECT_EQ(scalar(app.store(), "SELECT ended_at FROM sessions"), time::rfc3339_db(stopped_at));
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'time_log'"), "1");
}

// What the user asks for happens and is answered as done; the records follow.
TEST(HeldCommands, ASwitchAndAStopWhileTheDiskIsFullStandAndAreRecordedLater) {
  CommandFixture app;
  app.sign_in("user-1");
  ASSERT_TRUE(app.invoke("start_task", {{"taskId", kTaskA}, {"comment", nullptr}}).ok);
  app.run_session_for(90s);
  app.store().fail_next_writes(kForever, SQLITE_FULL);

  const auto switched = app.invoke("start_task", {{"taskId", kTaskB}, {"comment", "Report done"}});
  EXPECT_TRUE(switched.ok) << switched.error;
  EXPECT_EQ(app.state().tracking.lock()->engine.session()->task_id, kTaskB);
  app.run_session_for(120s);
  const auto stopped = app.invoke("stop_task", {{"comment", "Reviewed"}});
  EXPECT_TRUE(stopped.ok) << stopped.error;
  EXPECT_FALSE(app.state().tracking.lock()->engine.is_tracking());
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), "1");

  app.store().fail_next_writes(0, SQLITE_FULL);
  {
    auto rt = app.state().tracking.lock();
    write_held(app.state(), *rt);
  }
  EXPECT_EQ(rows(app.store(), "SELECT task_id, ended_at IS NOT NULL FROM sessions ORDER BY started_at"),
            (Rows{{kTaskA, "1"}, {kTaskB, "1"}}));
  const auto comments = rows(app.store(),
                             "SELECT json_extract(payload, '$.body') FROM outbox_items "
                             "WHERE type = 'comment' ORDER BY created_seq");
  EXPECT_EQ(comments, (Rows{{"Report done"}, {"Reviewed"}}));
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'time_log'"), "2");
}

TEST(HeldCommands, AnAlwaysOnStartAndPauseWhileTheDiskIsFullStandAndAreRecordedLater) {
  AppOptions options;
  options.policy.tracking_always_on = true;
  options.policy.allow_user_pause = true;
  CommandFixture app(options);
  app.sign_in("user-1");
  app.store().fail_next_writes(kForever, SQLITE_FULL);
  test::LogCapture log;
  runtime::TickScratch scratch;
  runtime::tick_once(app.state(), scratch);  // the background session starts
  EXPECT_TRUE(app.state().tracking.lock()->engine.is_tracking());
  EXPECT_EQ(log.find("[Tracker] event=background_started").size(), 1u);
  app.run_session_for(60s);
  const auto paused = app.invoke("stop_task");
  EXPECT_TRUE(paused.ok) << paused.error;
  {
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->engine.is_tracking());
    EXPECT_TRUE(rt->engine.paused_by_user());
  }
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions"), "0");

  app.store().fail_next_writes(0, SQLITE_FULL);
  runtime::tick_once(app.state(), scratch);
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), "1");
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items WHERE type = 'time_log'"), "1");
  EXPECT_TRUE(app.state().tracking.lock()->engine.paused_by_user());
}

}  // namespace
}  // namespace tlw
