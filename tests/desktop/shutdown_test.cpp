// Closing the session when the process is asked to end (SIGTERM at logout):
// as the page's quit closes it, but without a comment and without the
// relaunch. The real signal to the real agent is in tests/agent.

#include "desktop/shutdown.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <string>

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

    EXPECT_TRUE(shutdown::close_session(app.state(), 15));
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

  // A close that cannot be written (the disk is full: it waits in memory,
  // which the process takes with it) ends with 1; the next start recovers it.
  CommandFixture broken(with_policy(false));
  broken.sign_in("user-1");
  broken.start_session(kTask);
  broken.store().fail_next_writes(1'000'000, SQLITE_FULL);
  shutdown::OnTerminate failing(broken.ui);
  failing.begin(&broken.state(), 15);
  failing.finish();
  EXPECT_EQ(broken.ui->exit_code, 1);
}

}  // namespace
}  // namespace tlw
