// Answers the store cannot record, for real: the store on a small tmpfs
// (mounted by the test, so root only) that fills up while records wait to
// be sent. What the service took is not sent again while the disk stays
// full, and the marks are written once it has room.

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <set>
#include <string>

#include "tests/net/flush_fixture.hpp"
#include "tests/support/small_disk.hpp"

namespace tlw::test {
namespace {

class FullDiskFlush : public FlushTest {
 protected:
  FullDiskFlush() : disk(dir.path() / "disk", "4m") {
    if (!disk.mounted()) return;
    store = store::test::open_store(disk.path() / "data");
    svc.on("POST", "/tracker/sessions", Reply::json(201, R"({"id":"srv-new"})"));
    svc.on("POST", "/tracker/comments", Reply::json(201, "{}"));
  }

  // Requests other than the health probe.
  size_t sent_requests() const {
    size_t n = 0;
    for (const auto& r : svc.requests()) n += r.path != "/health" ? 1 : 0;
    return n;
  }

  int64_t sessions(const std::string& where) {
    return std::stoll(scalar(store, "SELECT COUNT(*) FROM sessions WHERE " + where));
  }

  SmallDisk disk;
};

json::Value note(size_t i) { return json::Value{{"body", "note " + std::to_string(i)}}; }

TEST_F(FullDiskFlush, WhatTheServiceTookIsSentOnceAndRecordedWhenTheDiskHasRoom) {
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  // Batches built and stored before the disk filled, which the service
  // could not take then; items not batched yet; comments; and a session
  // that ended before the service knew it.
  const auto known = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, known, 600, numbered);
  svc.queue("POST", "/tracker/time-logs", Reply::json(503, ""));
  (void)pass(true);
  ASSERT_EQ(count("status = 'inflight'"), 500);
  enqueue(OutboxKind::ActivityLog, known, 3, numbered);
  enqueue(OutboxKind::Comment, known, 5, note);
  store::test::SessionSeed ended;
  ended.ended_at = "2024-05-01T10:00:00+00:00";
  const auto unsent = add_session(ended);
  enqueue(OutboxKind::Comment, unsent, 1, note);
  svc.clear_requests();
  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));
  svc.on("POST", "/tracker/activity-logs", Reply::json(200, "{}"));

  LogCapture log;
  // The log emptied first: a fold later in the run cannot hand its blocks
  // back to the writes the full disk is to refuse.
  ASSERT_TRUE(store.checkpoint().ok());
  disk.fill();
  const TestFlusher flusher = make_flusher();
  // Passes one after another until one sends nothing: each record once.
  const FlushReport drained = flusher.flush_and_wait(60s);
  EXPECT_EQ(svc.count("POST", "/tracker/sessions"), 1u);
  EXPECT_EQ(svc.count("POST", "/tracker/comments"), 6u);
  EXPECT_GE(svc.count("POST", "/tracker/time-logs"), 1u) << "the stored batch";
  EXPECT_EQ(drained.sent, sent_requests());
  // Nothing of it could be recorded (a write may find room here and there,
  // the answers of the ones above did not), and that is said once.
  EXPECT_EQ(count("type = 'comment'"), 6);
  EXPECT_EQ(log.find("[Outbox] event=record_failed").size(), 1u);

  // The loop's next passes, the disk still full: nothing goes out again.
  const size_t before = sent_requests();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(flusher.flush_once(true).sent, 0u);
  EXPECT_EQ(sent_requests(), before) << "only the health probes";
  EXPECT_EQ(log.find("[Outbox] event=record_failed").size(), 1u);
  EXPECT_LE(log.find("[Outbox] event=create_batch_failed").size(), 1u);

  // With room again the marks are written, and what never went out goes.
  disk.free_space();
  for (int i = 0; i < 2; ++i) (void)flusher.flush_once(true);
  EXPECT_EQ(count("1"), 0);
  EXPECT_EQ(svc.count("POST", "/tracker/comments"), 6u);
  EXPECT_EQ(svc.count("POST", "/tracker/sessions"), 1u);
  // Its end known, its id written and its items gone: the ended session's
  // row is cleared away.
  EXPECT_EQ(sessions("local_id = '" + unsent + "'"), 0);
  EXPECT_EQ(log.find("[Outbox] event=record_recovered").size(), 1u);
  EXPECT_EQ(flusher.ledger().size(), 0u);

  // Over the whole run every request id went once, every item once.
  std::set<std::string> request_ids;
  std::map<std::string, std::multiset<int64_t>> items;
  for (const auto& r : svc.requests()) {
    if (r.path == "/health") continue;
    EXPECT_TRUE(request_ids.insert(r.header("X-Client-Request-Id").value_or("")).second) << r.path;
    for (const auto& item : batch_items(r)) items[r.path].insert(item["n"].get<int64_t>());
  }
  for (const auto& [path, numbers] : items) {
    SCOPED_TRACE(path);
    EXPECT_EQ(std::set<int64_t>(numbers.begin(), numbers.end()).size(), numbers.size());
  }
  EXPECT_EQ(items["/tracker/time-logs"].size(), 600u);
  EXPECT_EQ(items["/tracker/activity-logs"].size(), 3u);
}

}  // namespace
}  // namespace tlw::test
