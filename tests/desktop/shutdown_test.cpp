// Closing the session when the process is asked to end (SIGTERM at logout):
// as the page's quit closes it, but without a comment and without the
// relaunch; and the tray's Quit taken without the page. The real signal and
// tray to the real agent are in tests/agent.

#include "desktop/shutdown.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>
#include <vector>

#include "desktop/events.hpp"
#include "desktop/runtime.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/command_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::exec;
using store::test::scalar;
using test::AppOptions;
using test::CommandFixture;
using test::kTask;
using test::Reply;
using test::serve_everything;
using test::with_policy;

TEST(SignalClose, ClosesWithoutACommentOrARelaunchAndUploads) {
  struct Case {
    const char* name;
    bool always_on;
  };
  for (const Case& c : {Case{"task required, past the comment minute", false},
                        Case{"always on", true}}) {
    SCOPED_TRACE(c.name);
    CommandFixture app(with_policy(c.always_on));
    serve_everything(app);
    app.sign_in("user-1");
    app.start_session(c.always_on ? std::nullopt : std::optional<std::string>(kTask));
    app.run_session_for(2min);
    test::LogCapture logs;

    // The upload's bound given room: a busy machine may need more than
    // the two seconds of a real logout to answer this fake service.
    EXPECT_TRUE(shutdown::close_session(app.state(), 15, 60s));
    {
      // Paused in either mode: neither the tick nor a policy that turns
      // always-on mode on while the agent ends opens a new session.
      auto rt = app.state().tracking.lock();
      EXPECT_FALSE(rt->engine.is_tracking());
      EXPECT_TRUE(rt->engine.paused_by_user());
      rt->policy.tracking_always_on = true;
      rt->engine.set_policy(engine_policy_for(rt->policy, std::nullopt), app.clock->wall_now());
      runtime::apply_tracking_mode(app.state(), *rt);
      EXPECT_FALSE(rt->engine.is_tracking());
    }
    EXPECT_EQ(app.ui->events(events::kStopped).at(0).payload, R"("close")");
    // Sent before the end (a session closed before it was created goes out
    // whole): nothing left in the outbox.
    EXPECT_EQ(app.service.count("POST", "/tracker/sessions"), 1u);
    EXPECT_EQ(app.service.count("POST", "/tracker/time-logs"), 1u);
    EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items"), "0");
    EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE stop_synced = 0"), "0");
    EXPECT_TRUE(app.store().get(std::string(state::kLastTickKey)).value().has_value());
    EXPECT_TRUE(app.handle->relaunch_delays.empty());
    EXPECT_FALSE(app.ui->exit_code.has_value()) << "ending is the caller's";
    const auto quit = logs.find("[App] event=signal_quit");
    ASSERT_EQ(quit.size(), 1u);
    EXPECT_EQ(quit[0].field("signal"), "15");
    EXPECT_EQ(quit[0].field("offline"), "false");
    // Every request of the upload, not only those of its last pass (which
    // finds nothing left to send).
    const auto requests = app.service.requests();
    const auto posts = std::count_if(requests.begin(), requests.end(),
                                     [](const auto& r) { return r.method == "POST"; });
    EXPECT_GE(posts, 2);
    EXPECT_EQ(quit[0].field("sent"), std::to_string(posts));
  }
}

TEST(SignalClose, OnTerminateEndsTheMainLoopWhenTheCloseIsDone) {
  // Before the setup step finished there is nothing to close.
  {
    CommandFixture app;
    shutdown::OnTerminate closing(app.ui);
    closing.begin(nullptr, 15);
    EXPECT_EQ(app.ui->exit_code, 0);
  }
  CommandFixture app(with_policy(false));
  app.service.on("GET", "/health", Reply::json(503, ""));
  app.sign_in("user-1");
  app.start_session(kTask);
  app.run_session_for(2min);
  shutdown::OnTerminate closing(app.ui);
  closing.begin(&app.state(), 15);
  closing.finish();
  EXPECT_EQ(app.ui->exit_code, 0);
  // Out of reach: the closed session waits in the store for the next start.
  EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"), "1");
  EXPECT_TRUE(app.state().write_at_exit());
  EXPECT_EQ(shutdown::exit_status(*app.ui->exit_code, true), 0);
}

// A close that can be neither written (the disk is full: it waits in
// memory) nor sent (the service is down) leaves its records to the end of
// the state, their last try. Only what is lost there makes the status 1:
// a disk that has room again by then loses nothing, and the agent ends
// with 0.
TEST(SignalClose, TheStatusIsOneOnlyWhenTheEndOfTheStateLosesWhatTheCloseLeft) {
  for (const bool room_at_the_end : {true, false}) {
    SCOPED_TRACE(room_at_the_end ? "room at the end" : "full to the end");
    CommandFixture app(with_policy(false));
    app.service.on("GET", "/health", Reply::json(503, ""));
    app.sign_in("user-1");
    app.start_session(kTask);
    app.run_session_for(2min);
    test::LogCapture logs;
    app.store().fail_next_writes(1'000'000, SQLITE_FULL);
    shutdown::OnTerminate closing(app.ui);
    closing.begin(&app.state(), 15);
    closing.finish();
    ASSERT_EQ(logs.find("[App] event=signal_close_failed").size(), 1u) << logs.all_text();
    ASSERT_TRUE(app.ui->exit_code.has_value());

    if (room_at_the_end) app.store().fail_next_writes(0, SQLITE_FULL);
    const bool kept = app.state().write_at_exit();
    EXPECT_EQ(kept, room_at_the_end);
    EXPECT_EQ(shutdown::exit_status(*app.ui->exit_code, kept), room_at_the_end ? 0 : 1);
    EXPECT_EQ(logs.find("[Store] event=unsaved_at_exit").size(), room_at_the_end ? 0u : 1u)
        << logs.all_text();
    EXPECT_EQ(logs.find("[Store] event=write_recovered").size(), room_at_the_end ? 1u : 0u)
        << logs.all_text();
    // The end of the state does it once: the fixture's own end adds no line.
    EXPECT_EQ(app.state().write_at_exit(), kept);
    EXPECT_LE(logs.find("[Store] event=unsaved_at_exit").size(), 1u);
    if (room_at_the_end) {
      EXPECT_EQ(scalar(app.store(), "SELECT COUNT(*) FROM sessions WHERE ended_at IS NOT NULL"),
                "1");
    }
  }
  // A loop that ended with 1 (a close that could not even begin) keeps it.
  EXPECT_EQ(shutdown::exit_status(1, true), 1);
}

}  // namespace
}  // namespace tlw
