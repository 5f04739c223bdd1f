// A child process records sessions, segments, screenshots and stops in a loop
// and is killed with SIGKILL at random moments. After every kill the database
// must be intact, hold everything the child saw committed, and hold no stop
// that was only half recorded.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <sstream>

#include "core/tracker.hpp"
#include "store/sqlite_store.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::store {
namespace {

using test::rows;
using test::scalar;

const std::string kTask = "11111111-2222-4333-8444-555555555555";
constexpr int64_t kDay = 86'400;

// Reports one committed write to the parent. write(2) on a pipe is atomic
// for short lines, and reaches the parent even if we die right after it.
void report(int fd, const std::string& line) {
  const std::string text = line + "\n";
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(3);
}

// The child's whole life: record until killed. Times are simulated so that
// each round of work has its own, strictly increasing, clock.
[[noreturn]] void child_main(const std::filesystem::path& dir, int fd, int round) {
  auto opened = SqliteStore::open(dir);
  if (!opened) ::_exit(2);
  SqliteStore store = std::move(opened).value();
  const TimeZone utc = TimeZone::utc();
  UtcTime now{1'714'521'600 + round * kDay, 0};  // 2024-05-01 plus one day a round
  auto tick = [&] { now = now + std::chrono::seconds(10); };
  for (;;) {
    Tracker tracker;
    auto started = tracker.start_with_task(kTask, now);
    if (!started || !store.record_session_started("user-1", *started)) ::_exit(4);
    const std::string id = started->get_if<TrackerEffect::Started>()->local_session_id;
    report(fd, "S " + id);
    for (int seg = 0; seg < 3; ++seg) {
      tick();
      if (!store.enqueue_screenshot("user-1", id, now, std::string(2000, 'j'))) ::_exit(5);
      report(fd, "P " + id);
      if (!store.enqueue_item(OutboxKind::ActivityLog, "user-1", id, json::Value{{"n", seg}}, now)) {
        ::_exit(6);
      }
      report(fd, "A " + id);
      tick();
      auto draft = tracker.checkpoint(now);
      if (!draft || !*draft ||
          !store.record_segment("user-1", id, **draft, kTask, now, now, utc)) {
        ::_exit(7);
      }
      report(fd, "G " + id + " " + time::rfc3339_db(now));
      if (!store.put("tracker.last_tick", time::rfc3339_db(now)) ||
          !store.put("tracker.last_active", time::rfc3339_db(now - std::chrono::seconds(3)))) {
        ::_exit(8);
      }
    }
    tick();
    auto effects = tracker.stop_with(now, StopCause::Manual);
    if (!effects || !store.record_stop_effects("user-1", *effects, now, utc, std::string("done"))) {
      ::_exit(9);
    }
    report(fd, "T " + id + " " + time::rfc3339_db(now));
  }
}

struct Seen {
  int screenshots = 0;
  int activity = 0;
  int segments = 0;
  std::string last_segment;
  std::string ended_at;
};

TEST(CrashSafety, KilledWritersLoseNothingTheyReportedAndLeaveNoHalfStop) {
  tlw::test::TempDir dir;
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> progress(0, 25);
  std::uniform_int_distribution<int> delay_us(0, 20'000);
  std::map<std::string, Seen> seen;
  constexpr int kRounds = 30;

  for (int round = 0; round < kRounds; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(fds[0]);
      child_main(dir.path(), fds[1], round);
    }
    ::close(fds[1]);
    // Let the child get some way into its work (none at all in some rounds,
    // so that opening and migrating get killed too), then kill it a moment
    // later, wherever it is.
    std::string out;
    char buf[4096];
    const auto target = static_cast<size_t>(progress(rng));
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (static_cast<size_t>(std::count(out.begin(), out.end(), '\n')) < target &&
           std::chrono::steady_clock::now() < give_up) {
      pollfd pfd{fds[0], POLLIN, 0};
      if (::poll(&pfd, 1, 100) <= 0) continue;
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::usleep(static_cast<useconds_t>(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "child ended by itself with status "
                                     << WEXITSTATUS(status) << " in round " << round;
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    std::istringstream lines(out);
    for (std::string op, id; lines >> op >> id;) {
      Seen& s = seen[id];
      if (op == "P") ++s.screenshots;
      if (op == "A") ++s.activity;
      if (op == "G") {
        ++s.segments;
        lines >> s.last_segment;
      }
      if (op == "T") lines >> s.ended_at;
    }

    SCOPED_TRACE("round " + std::to_string(round));
    auto opened = SqliteStore::open(dir.path());  // migrates and sweeps as at start-up
    ASSERT_TRUE(opened) << opened.error().display();
    SqliteStore store = std::move(opened).value();
    ASSERT_EQ(scalar(store, "PRAGMA integrity_check"), "ok");
    ASSERT_EQ(scalar(store, "PRAGMA foreign_key_check"), "<none>");
    for (const auto& [id, s] : seen) {
      const std::string where = " FROM outbox_items WHERE local_session_id = '" + id + "'";
      ASSERT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions WHERE local_id = '" + id + "'"), "1");
      EXPECT_GE(std::stoi(scalar(store, "SELECT COUNT(*)" + where + " AND type = 'screenshot'")),
                s.screenshots);
      EXPECT_GE(std::stoi(scalar(store, "SELECT COUNT(*)" + where + " AND type = 'activity_log'")),
                s.activity);
      if (!s.last_segment.empty()) {
        EXPECT_GE(scalar(store, "SELECT segment_started_at FROM sessions WHERE local_id = '" + id + "'"),
                  s.last_segment);
      }
      if (!s.ended_at.empty()) {
        EXPECT_EQ(scalar(store, "SELECT ended_at FROM sessions WHERE local_id = '" + id + "'"),
                  s.ended_at);
      }
    }
    // A stop stands whole or not at all: an ended session has its final time
    // log and its one comment; an open one has neither.
    for (const auto& r : rows(store,
                              "SELECT s.local_id, s.ended_at IS NOT NULL, "
                              "(SELECT COUNT(*) FROM outbox_items o WHERE o.local_session_id = "
                              "s.local_id AND o.type = 'comment'), "
                              "(SELECT COUNT(*) FROM outbox_items o WHERE o.local_session_id = "
                              "s.local_id AND o.type = 'time_log'), "
                              "(SELECT COUNT(*) FROM outbox_items o WHERE o.local_session_id = "
                              "s.local_id AND o.type = 'time_log' AND json_extract(o.payload, "
                              "'$.end_ts') > replace(COALESCE(s.segment_started_at, s.started_at), "
                              "'+00:00', 'Z')) FROM sessions s")) {
      SCOPED_TRACE(r[0]);
      const bool ended = r[1] == "1";
      EXPECT_EQ(r[2], ended ? "1" : "0");
      EXPECT_EQ(r[4], ended ? "1" : "0");  // the final segment's time log
    }
    // Every screenshot row has its file and every file its row.
    const auto shots = dir.path() / "outbox" / "screenshots";
    for (const auto& r : rows(store, "SELECT attachment_path FROM outbox_items WHERE type = 'screenshot'")) {
      EXPECT_TRUE(std::filesystem::exists(r[0])) << r[0];
    }
    const auto files = std::distance(std::filesystem::directory_iterator(shots), {});
    EXPECT_EQ(std::to_string(files),
              scalar(store, "SELECT COUNT(*) FROM outbox_items WHERE type = 'screenshot'"));
    if (::testing::Test::HasFailure()) return;
  }

  {
    size_t stops = 0;
    for (const auto& [id, s] : seen) stops += s.ended_at.empty() ? 0 : 1;
    RecordProperty("sessions", static_cast<int>(seen.size()));
    RecordProperty("stops", static_cast<int>(stops));
  }
  // Recovery closes what the crashes left open, at the earlier of the last
  // tick and the last activity, never before the open segment began.
  auto store = test::open_store(dir.path());
  const auto tick = *time::parse_rfc3339(*store.get("tracker.last_tick").value());
  const auto active = *time::parse_rfc3339(*store.get("tracker.last_active").value());
  const auto open = rows(store, "SELECT local_id, COALESCE(segment_started_at, started_at) FROM "
                                "sessions WHERE ended_at IS NULL");
  ASSERT_FALSE(open.empty());
  auto closed = store.recover_open_sessions("user-1", tick, active,
                                            tick + std::chrono::seconds(60), TimeZone::utc());
  ASSERT_TRUE(closed) << closed.error().display();
  EXPECT_EQ(closed->size(), open.size());
  for (const auto& r : open) {
    const auto segment_start = *time::parse_rfc3339(r[1]);
    const auto expected = std::max(segment_start, std::min(tick, active));
    EXPECT_EQ(scalar(store, "SELECT ended_at FROM sessions WHERE local_id = '" + r[0] + "'"),
              time::rfc3339_db(expected));
  }
  EXPECT_EQ(scalar(store, "SELECT COUNT(*) FROM sessions WHERE ended_at IS NULL"), "0");
  EXPECT_EQ(scalar(store, "PRAGMA integrity_check"), "ok");
}

}  // namespace
}  // namespace tlw::store
