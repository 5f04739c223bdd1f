// The blocked-program scan: when the process list is read, what is
// reported (once per start of a match), and how the "stop" action ends the
// session or drops its task.

#include "desktop/blocked_scan.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "desktop/events.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/scripted_timer.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using test::AppFixture;
using test::AppOptions;
using test::LogCapture;
using test::Reply;

using test::kTask;

// Every fixture built here blocks the same two entries: one written in mixed case, one with spaces
// around it. The first test expects a running "AnyDesk" to be reported as "anydesk" and
// "teamviewer_service" as "teamviewer", so reports carry the lowercased, trimmed blocked entry,
// not the process name.
AppOptions with_action(AnticheatAction action, bool always_on = false) {
  AppOptions o;
  o.policy.anticheat_action = action;
  o.policy.tracking_always_on = always_on;
  o.policy.blocked_processes = {"AnyDesk", " teamviewer "};
  return o;
}

class Scan : public ::testing::Test {
 protected:
  // Detect is the default action, so the checks that follow end nothing. The 200 reply lets each
  // security-event post succeed. The fixture signs in "user-1" in the constructor body, after all
  // members are built, so the log capture is already running.
  explicit Scan(AppOptions options = with_action(AnticheatAction::Detect)) : app(std::move(options)) {
    app.service.on("POST", "/tracker/security-events", Reply::json(200, "{}"));
    app.sign_in("user-1");
  }

  // Replaces the fake platform's whole process list under its mutex. The loop test reads that list
  // from a separate thread.
  void running(std::vector<std::string> names) {
    std::lock_guard lock(app.platform->mutex);
    app.platform->processes = std::move(names);
  }
  // Each scan first moves the clock a full minute, then runs one pass with the fixture's tracker.
  // It then waits for the workers to go idle, so any post made off this thread is recorded before
  // the test counts requests.
  void scan() {
    app.clock->advance(60s);
    runtime::process_scan(app.state(), seen);
    app.state().workers.wait_idle();
  }
  // Every event posted so far, request by request.
  std::vector<std::vector<json::Value>> posts() {
    // One inner vector per recorded request, holding that request's "items" array. So p[i][j] is
    // event j of request i.
    std::vector<std::vector<json::Value>> out;
    for (const auto& r : app.service.requests("POST", "/tracker/security-events")) {
      std::vector<json::Value> items;
      const json::Value body = r.json();
      for (const auto& item : body["items"]) items.push_back(item);
      out.push_back(std::move(items));
    }
    return out;
  }
  bool tracking() { return app.state().tracking.lock()->engine.is_tracking(); }

  AppFixture app;
  // Persists across every scan in a test. It remembers what matched before, so a program is
  // reported only on the scan where it starts to match.
  BlockedTracker seen;
  LogCapture logs;
};

TEST_F(Scan, AProgramIsReportedOnceWhenItStartsToMatch) {
  app.start_session(kTask);
  // A negative offset on the tracking clock: the event's occurred_at must be wall time minus 30s.
  // So the time comes from that offset, not from the wall clock alone.
  app.state().tracking.lock()->clock_offset = -30s;
  running({"bash", "AnyDesk", "teamviewer_service"});
  scan();
  auto p = posts();
  // Both programs that start to match at the same scan go out in a single request with two items.
  ASSERT_EQ(p.size(), 1u) << "one request for both";
  ASSERT_EQ(p[0].size(), 2u);
  EXPECT_EQ(p[0][0]["kind"], "blocked_process");
  EXPECT_EQ(p[0][0]["detail"]["process"], "anydesk");
  EXPECT_EQ(p[0][1]["detail"]["process"], "teamviewer");
  EXPECT_EQ(p[0][0]["occurred_at"], time::rfc3339_z(app.clock->wall_now() - 30s));

  // Still running, restarted between two scans: nothing new.
  scan();
  running({"bash", "anydesk"});
  scan();
  EXPECT_EQ(posts().size(), 1u);
  // Gone at one scan, back at the next: reported again.
  running({"bash", "teamviewer"});
  scan();
  p = posts();
  ASSERT_EQ(p.size(), 2u);
  ASSERT_EQ(p[1].size(), 1u);
  EXPECT_EQ(p[1][0]["detail"]["process"], "teamviewer");
  EXPECT_TRUE(tracking()) << "detect does not touch tracking";
  EXPECT_TRUE(logs.find("[Security] event=blocked_process_stop").empty());
}

TEST_F(Scan, TheProcessListIsReadOnlyWhenThereIsSomethingToEnforce) {
  running({"anydesk"});
  struct Case {
    const char* name;
    AnticheatAction action;
    std::vector<std::string> blocked;
    bool session;
    int reads;
  };
  const Case cases[] = {
      {"no session", AnticheatAction::Detect, {"anydesk"}, false, 0},
      {"action off", AnticheatAction::Off, {"anydesk"}, true, 0},
      {"empty list", AnticheatAction::Detect, {}, true, 0},
      {"enforced", AnticheatAction::Detect, {"anydesk"}, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts a session only when none runs, so every case after "action off" reuses the same
    // session.
    if (c.session && !tracking()) app.start_session(kTask);
    {
      auto rt = app.state().tracking.lock();
      rt->policy.anticheat_action = c.action;
      rt->policy.blocked_processes = c.blocked;
    }
    // The read counter is reset per case, so each case counts only its own scan.
    app.platform->process_reads = 0;
    scan();
    EXPECT_EQ(app.platform->process_reads.load(), c.reads);
  }
  // A scan that did not read the list left the tracker alone: anydesk,
  // already running, is reported at the first scan that reads the list.
  EXPECT_EQ(posts().size(), 1u);
}

TEST_F(Scan, AProcessListThatFailsIsLoggedAndChangesNothing) {
  app.start_session(kTask);
  running({"anydesk"});
  // While the fake's list fails, the scan must log the failure and post nothing.
  app.platform->processes_fail = true;
  scan();
  const auto warned = logs.find("[Security] event=process_list_panicked");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_FALSE(warned[0].field("error").empty());
  EXPECT_TRUE(posts().empty());
  app.platform->processes_fail = false;
  // Once the list can be read again, the still-running anydesk is reported exactly once. The
  // failed read did not disturb the tracker.
  scan();
  EXPECT_EQ(posts().size(), 1u);
}

class ScanStop : public Scan {
 protected:
  // Same options as the base fixture, but with the Stop action and tracking not always on.
  ScanStop() : Scan(with_action(AnticheatAction::Stop)) {}
};

TEST_F(ScanStop, TaskRequiredModeEndsTheSessionAtEveryScanWhileTheProgramRuns) {
  app.start_session(kTask);
  running({"anydesk"});
  scan();
  EXPECT_FALSE(tracking());
  const auto stopped = app.ui->events(events::kStopped);
  ASSERT_EQ(stopped.size(), 1u);
  // The stop event carries the reason as a JSON string.
  EXPECT_EQ(stopped[0].payload, R"("blocked_process")");
  ASSERT_EQ(app.ui->popups().size(), 1u);
  EXPECT_EQ(app.ui->popups()[0].kind, NoticeKind::Irregularity);
  EXPECT_EQ(app.ui->popups()[0].title, "Irregularity Detected");
  EXPECT_EQ(app.ui->popups()[0].body, "A blocked program is running. Tracking has stopped.");
  EXPECT_EQ(logs.find("[Security] event=blocked_process_stop").size(), 1u);

  // No session: nothing to stop, nothing read.
  scan();
  // The user starts again while the program still runs.
  app.start_session(kTask);
  // The scan at 165 had no session and read nothing, so the tracker still holds anydesk as
  // running. The new session is ended again, but no second report is posted.
  scan();
  EXPECT_FALSE(tracking());
  EXPECT_EQ(app.ui->events(events::kStopped).size(), 2u);
  EXPECT_EQ(posts().size(), 1u) << "reported once";
}

class ScanStopAlwaysOn : public Scan {
 protected:
  ScanStopAlwaysOn() : Scan(with_action(AnticheatAction::Stop, /*always_on=*/true)) {}
};

TEST_F(ScanStopAlwaysOn, AlwaysOnModeDropsTheTaskAndKeepsTheSession) {
  app.start_session(kTask);
  app.state().tracking.lock()->task_title = "Write the report";
  running({"anydesk"});
  scan();
  // Two scans with the program running, to show the task is dropped and the notice repeats at
  // every scan.
  scan();
  {
    auto rt = app.state().tracking.lock();
    ASSERT_TRUE(rt->engine.is_tracking());
    // The session goes on with no task id, and the task title is cleared with it.
    EXPECT_FALSE(rt->engine.session()->task_id);
    EXPECT_FALSE(rt->task_title);
  }
  EXPECT_TRUE(app.ui->events(events::kStopped).empty());
  ASSERT_EQ(app.ui->popups().size(), 2u) << "the notice at every scan";
  EXPECT_EQ(app.ui->popups()[1].title, "Irregularity Detected");
}

TEST_F(Scan, TheLoopScansAMinuteAfterItStartsAndAfterEachScan) {
  // A timer scripted by the test. Each next() hands back the wait the loop asked for, and finish()
  // ends that wait.
  test::ScriptedTimer timer(app.clock);
  app.start_session(kTask);
  running({"anydesk"});
  // The jthread's destructor requests stop through this token and joins when the test ends.
  std::jthread loop([&](std::stop_token st) { runtime::process_loop(app.state(), timer, st); });
  EXPECT_EQ(timer.next().period, 60s);
  EXPECT_EQ(app.platform->process_reads.load(), 0);
  // Ending the first 60s wait makes the loop scan exactly once, then ask for another 60s.
  timer.finish();
  EXPECT_EQ(timer.next().period, 60s);
  EXPECT_EQ(app.platform->process_reads.load(), 1);
}

}  // namespace
}  // namespace tlw
