// The bounded drain and what it reports, passes running side by side, a pass
// cut off when the agent ends, and a flusher killed while the server held its
// batch.

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <future>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "net/http.hpp"
#include "tests/support/eventually.hpp"
#include "tests/net/flush_fixture.hpp"

extern char** environ;

namespace tlw::test {
namespace {

using Clock = std::chrono::steady_clock;


// A reply that waits until the test lets it go.
class Gate {
 public:
  ReplyFn hold(Reply reply) {
    return [this, reply](const RecordedRequest&) {
      future_.wait();
      return reply;
    };
  }
  void open() {
    if (!opened_) promise_.set_value();
    opened_ = true;
  }
  ~Gate() { open(); }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_ = promise_.get_future().share();
  bool opened_ = false;
};

TEST_F(FlushTest, DrainEndsAfterOnePassWhenTheServerIsUnreachable) {
  svc.on("GET", "/health", Reply::json(503, ""));
  known_session("srv-1");
  FlushReport expected;
  expected.offline = true;
  EXPECT_EQ(make_flusher().flush_and_wait(10s), expected);
  EXPECT_EQ(svc.count("GET", "/health"), 1u);
}

TEST_F(FlushTest, DrainRepeatsPassesWhileTheySendAndCountsTheRequestsOfAll) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 4001, numbered);
  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));

  // 4000 in the first pass, 1 in the second, nothing in the third.
  FlushReport expected;
  expected.sent = 9;
  EXPECT_EQ(make_flusher().flush_and_wait(60s), expected);
  EXPECT_EQ(svc.count("GET", "/health"), 3u);
  EXPECT_EQ(svc.count("POST", "/tracker/time-logs"), 9u);
  EXPECT_EQ(count("1"), 0);
}

TEST_F(FlushTest, DrainCutsOffAPassAtItsLimitWithoutRecordingTheCutRequest) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 2, numbered);
  // The first batch is answered after a new item was written, so the drain
  // runs a second pass; that pass's batch is never answered.
  std::atomic<int> calls{0};
  svc.on("POST", "/tracker/time-logs", [&](const RecordedRequest&) {
    if (calls++ > 0) return Reply::hang();
    (void)store.enqueue_item(OutboxKind::TimeLog, kUser, sid, numbered(2), now());
    return Reply::json(200, "{}");
  });
  // The client's own limits (two minutes) would keep it waiting far longer.
  TestFlusher flusher(make_api(ApiClient::kHttpTimeouts), store, device, [this] { return now(); });

  const auto started = Clock::now();
  const FlushReport r = flusher.flush_and_wait(5s);
  EXPECT_LT(Clock::now() - started, 30s);
  EXPECT_EQ(r.sent, 1u);
  ASSERT_EQ(svc.count("POST", "/tracker/time-logs"), 2u);
  EXPECT_EQ(scalar(store, "SELECT attempts || ' ' || COALESCE(last_error, '-') FROM batches"), "0 -");
  EXPECT_TRUE(backoff("time_log").is_clear());
  const auto held = svc.requests("POST", "/tracker/time-logs").back();
  EXPECT_EQ(batch_items(held), std::vector<json::Value>{numbered(2)});

  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));
  svc.clear_requests();
  EXPECT_EQ(pass().sent, 1u);
  auto resent = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(resent.size(), 1u);
  EXPECT_EQ(resent[0].body, held.body);
  EXPECT_EQ(resent[0].header("X-Client-Request-Id"), held.header("X-Client-Request-Id"));
  EXPECT_EQ(count("1"), 0);
}

// The limit comes in the middle of the only pass: what it had sent and
// given up by then is what the drain reports, without any flag.
TEST_F(FlushTest, ADrainCutOffInItsFirstPassCountsWhatThatPassHadSent) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 1001, numbered);
  // Three batches: the first is taken, the second refused, the third held.
  std::atomic<int> calls{0};
  svc.on("POST", "/tracker/time-logs", [&](const RecordedRequest&) {
    const int n = calls++;
    if (n == 0) return Reply::json(200, "{}");
    if (n == 1) return Reply::json(422, R"({"detail":"bad batch"})");
    return Reply::hang();
  });
  TestFlusher flusher(make_api(ApiClient::kHttpTimeouts), store, device, [this] { return now(); });

  const std::optional<FlushReport> r = flusher.drain_for(2s);
  ASSERT_EQ(svc.count("POST", "/tracker/time-logs"), 3u);
  ASSERT_TRUE(r.has_value()) << "a drain that sent something knows it";
  FlushReport expected;
  expected.sent = 1;
  expected.dead = 1;
  EXPECT_EQ(*r, expected);
}

// The agent is ending (http::cancel_all) while the server holds a batch: the
// pass stops there at once and reports what it had sent. The held batch
// failed through no fault of its own or the server's: no attempt, no error,
// no backoff, so the next start sends it again as it is, at once.
TEST_F(FlushTest, WhenTheAgentEndsAPassStopsWhereItStandsAndRecordsNoFailure) {
  struct Resume {
    ~Resume() { http::resume_all(); }
  } resume;
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 501, numbered);
  std::atomic<int> calls{0};
  svc.on("POST", "/tracker/time-logs", [&](const RecordedRequest&) {
    if (calls++ > 0) return Reply::hang();
    return Reply::json(200, "{}");
  });
  const TestFlusher flusher(make_api(ApiClient::kHttpTimeouts), store, device, [this] { return now(); });
  auto running = std::async(std::launch::async, [&] { return flusher.flush_once(false); });
  ASSERT_TRUE(eventually([&] { return svc.count("POST", "/tracker/time-logs") == 2; }));

  http::cancel_all();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  FlushReport expected;
  expected.sent = 1;
  EXPECT_EQ(running.get(), expected);
  EXPECT_EQ(count("1"), 1);  // the held batch's item
  EXPECT_EQ(scalar(store, "SELECT attempts || ' ' || COALESCE(last_error, '-') FROM batches"), "0 -");
  EXPECT_TRUE(backoff("time_log").is_clear());
  EXPECT_EQ(make_flusher().flush_and_wait(5s), FlushReport{});
  EXPECT_EQ(svc.count("POST", "/tracker/time-logs"), 2u) << "nothing is sent once the agent is ending";
}

TEST_F(FlushTest, DrainWithNoTimeLeftSendsNothing) {
  EXPECT_EQ(make_flusher().flush_and_wait(0s), FlushReport{});
  EXPECT_EQ(make_flusher().flush_and_wait(-5s), FlushReport{});
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(FlushTest, ConcurrentPassesNeverSendARecordTwice) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 1201, numbered);
  // The first batch is held until every other pass has had time to start.
  Gate gate;
  std::atomic<int> calls{0};
  auto held = gate.hold(Reply::json(200, "{}"));
  svc.on("POST", "/tracker/time-logs", [&](const RecordedRequest& r) {
    if (calls++ == 0) return held(r);
    return Reply::json(200, "{}").after(20ms);
  });

  std::vector<FlushReport> reports(4);
  std::vector<std::thread> passes;
  auto start = [&](size_t i) {
    passes.emplace_back([&, i] {
      auto f = make_flusher();
      reports[i] = i == 2 ? f.flush_and_wait(60s) : f.flush_once(i % 2 == 1);
    });
  };
  start(0);
  ASSERT_TRUE(eventually([&] { return calls.load() == 1; }));
  for (size_t i = 1; i < reports.size(); ++i) start(i);
  // Passes that did not wait would resend the batch in flight, or build
  // their own from the same items, within this time.
  std::this_thread::sleep_for(500ms);
  gate.open();
  for (auto& t : passes) t.join();

  for (const auto& r : reports) EXPECT_EQ(r.dead, 0u);
  std::multiset<int64_t> seen;
  std::set<std::string> request_ids;
  const auto reqs = svc.requests("POST", "/tracker/time-logs");
  for (const auto& r : reqs) {
    for (const auto& item : batch_items(r)) seen.insert(item["n"].get<int64_t>());
    request_ids.insert(r.header("X-Client-Request-Id").value_or(""));
  }
  EXPECT_EQ(reqs.size(), 3u);
  EXPECT_EQ(request_ids.size(), reqs.size());
  EXPECT_EQ(seen.size(), 1201u);
  for (int64_t n = 0; n < 1201; ++n) {
    ASSERT_EQ(seen.count(n), 1u) << n;
  }
}

TEST_F(FlushTest, ForcedDrainWaitsForARunningPassOnlyUntilItsOwnLimit) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 3);
  Gate gate;
  svc.on("POST", "/tracker/time-logs", gate.hold(Reply::json(200, "{}")));

  auto running = std::async(std::launch::async, [&] { return make_flusher().flush_once(false); });
  ASSERT_TRUE(eventually([&] { return svc.count("POST", "/tracker/time-logs") == 1; }));

  EXPECT_EQ(make_flusher().flush_and_wait(300ms), FlushReport{});
  EXPECT_EQ(svc.count("GET", "/health"), 1u);  // no pass of its own began
  EXPECT_EQ(running.wait_for(0s), std::future_status::timeout);

  gate.open();
  EXPECT_EQ(running.get().sent, 1u);
  // Now the lock is free and a drain runs at once.
  EXPECT_EQ(make_flusher().flush_and_wait(30s), FlushReport{});
  EXPECT_EQ(svc.count("GET", "/health"), 2u);
}

TEST_F(FlushTest, BatchesHeldOrUnrecordedWhenTheFlusherWasKilledAreResentByteForByte) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 1201, numbered);
  // The server takes the first batch and holds the second: the child dies
  // with one batch confirmed but not yet recorded and one unanswered.
  std::atomic<int> calls{0};
  svc.on("POST", "/tracker/time-logs", [&](const RecordedRequest&) {
    if (calls++ > 0) return Reply::hang();
    return Reply::json(200, "{}");
  });

  const std::string data_dir = dir.path().string();
  const std::string base_url = svc.base_url();
  std::vector<char*> argv = {const_cast<char*>(TLW_FLUSH_CHILD), const_cast<char*>(data_dir.c_str()),
                             const_cast<char*>(base_url.c_str()), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, TLW_FLUSH_CHILD, nullptr, nullptr, argv.data(), environ), 0);
  const bool arrived = eventually([&] { return svc.count("POST", "/tracker/time-logs") == 2; }, 60s);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(arrived);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  const auto sent = svc.requests("POST", "/tracker/time-logs");

  EXPECT_EQ(scalar(store, "SELECT GROUP_CONCAT(attempts) FROM batches"), "0,0");
  EXPECT_EQ(count("status = 'inflight'"), 1000);
  EXPECT_TRUE(backoff("time_log").is_clear());

  svc.on("POST", "/tracker/time-logs", Reply::json(200, "{}"));
  svc.clear_requests();
  EXPECT_EQ(pass().sent, 3u);
  auto reqs = svc.requests("POST", "/tracker/time-logs");
  ASSERT_EQ(reqs.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(reqs[i].body, sent[i].body) << i;
    EXPECT_EQ(reqs[i].header("X-Client-Request-Id"), sent[i].header("X-Client-Request-Id")) << i;
  }
  EXPECT_EQ(batch_items(reqs[2]).front(), numbered(1000));
  EXPECT_EQ(batch_items(reqs[2]).back(), numbered(1200));
  EXPECT_EQ(count("1"), 0);
}

TEST_F(FlushTest, FlushersKilledAtAnyPointLoseNothingAndNeverSendARecordUnderTwoRequestIds) {
  // Two sessions and two kinds: several batches a pass, recorded per kind.
  const auto a = known_session("srv-a");
  const auto b = known_session("srv-b");
  enqueue(OutboxKind::TimeLog, a, 1700, numbered);
  enqueue(OutboxKind::TimeLog, b, 900, [](size_t i) { return numbered(10'000 + i); });
  enqueue(OutboxKind::ActivityLog, a, 700, [](size_t i) { return numbered(20'000 + i); });
  const std::vector<std::string> paths = {"/tracker/time-logs", "/tracker/activity-logs"};
  for (const auto& path : paths) svc.on("POST", path, Reply::json(200, "{}"));

  // Flushers in processes of their own, each killed a random few
  // milliseconds after the server got the batches left in flight and a
  // random number more: while the flusher reads an answer, records what was
  // confirmed, builds and stores the next batch, or sends it.
  const std::string data_dir = dir.path().string();
  const std::string base_url = svc.base_url();
  std::vector<char*> argv = {const_cast<char*>(TLW_FLUSH_CHILD), const_cast<char*>(data_dir.c_str()),
                             const_cast<char*>(base_url.c_str()), nullptr};
  const auto requests = [&] { return svc.count("POST", paths[0]) + svc.count("POST", paths[1]); };
  std::mt19937 rng(24);
  for (int round = 0; round < 6 && count("1") > 0; ++round) {
    const size_t target = requests() + std::stoul(scalar(store, "SELECT COUNT(*) FROM batches")) +
                          std::uniform_int_distribution<size_t>(0, 3)(rng);
    pid_t pid = 0;
    ASSERT_EQ(::posix_spawn(&pid, TLW_FLUSH_CHILD, nullptr, nullptr, argv.data(), environ), 0);
    bool exited = false;
    eventually([&] {
      exited = ::waitpid(pid, nullptr, WNOHANG) == pid;
      return exited || requests() >= target;
    }, 60s);
    if (exited) continue;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 30)(rng)));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, nullptr, 0), pid);
  }
  // What is left goes out in ordinary passes.
  for (int i = 0; i < 3 && count("1") > 0; ++i) pass();
  EXPECT_EQ(count("1"), 0);
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM batches"), "0");

  std::map<std::string, std::string> body_of;        // request id -> body
  std::map<int64_t, std::set<std::string>> sent_as;  // record -> request ids
  for (const auto& path : paths) {
    for (const auto& req : svc.requests("POST", path)) {
      const std::string id = req.header("X-Client-Request-Id").value_or("");
      EXPECT_FALSE(id.empty());
      const auto [known, fresh] = body_of.emplace(id, req.body);
      EXPECT_EQ(known->second, req.body) << "request " << id << " was sent again with another body";
      for (const auto& item : batch_items(req)) sent_as[item["n"].get<int64_t>()].insert(id);
    }
  }
  EXPECT_EQ(sent_as.size(), 3300u);  // every record reached the server
  for (const auto& [n, ids] : sent_as) {
    EXPECT_EQ(ids.size(), 1u) << "record " << n << " was sent under " << ids.size() << " request ids";
  }
}

}  // namespace
}  // namespace tlw::test
