// Upload now: one forced pass, answered with the count of accepted
// requests.

#include <gtest/gtest.h>

#include <string>

#include "net/sync/outbox.hpp"
#include "tests/support/store_fixture.hpp"
#include "tests/support/command_fixture.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using store::test::scalar;
using test::CommandFixture;
using test::serve_everything;
using test::Reply;

using test::kTask;

// A finished session, never sent: its creation goes out with its end.
void record_finished_session(CommandFixture& app) {
  ASSERT_TRUE(app.invoke("start_task", {{"taskId", kTask}}).ok);
  app.run_session_for(40s);
  ASSERT_TRUE(app.invoke("stop_task").ok);
  app.state().blocking.wait_idle();
}

size_t pending_items(CommandFixture& app) {
  return std::stoul(scalar(app.store(), "SELECT COUNT(*) FROM outbox_items"));
}

TEST(FlushNow, SignedOutOrOfflineSendsNothing) {
  CommandFixture app;
  serve_everything(app);
  app.sign_in("user-1");
  record_finished_session(app);
  const size_t waiting = pending_items(app);
  ASSERT_GT(waiting, 0u);

  // The server out of reach: nothing sent, and the offline flag is the
  // loops' business.
  app.service.on("GET", "/health", Reply::json(503, ""));
  EXPECT_EQ(app.invoke("flush_now").envelope, R"({"ok":0})");
  EXPECT_EQ(pending_items(app), waiting);
  {
    auto rt = app.state().tracking.lock();
    EXPECT_FALSE(rt->offline);
  }

  // Signed out: not even the probe.
  ASSERT_TRUE(app.state().api.delete_tokens().ok());
  app.service.clear_requests();
  EXPECT_EQ(app.invoke("flush_now").envelope, R"({"ok":0})");
  EXPECT_EQ(pending_items(app), waiting);
  EXPECT_TRUE(app.service.requests().empty());
}

TEST(FlushNow, SendsABackfillAtOnceAndCountsRequestsNotRecords) {
  CommandFixture app;
  serve_everything(app);
  app.sign_in("user-1");
  EXPECT_EQ(app.invoke("flush_now").envelope, R"({"ok":0})");  // nothing waiting

  record_finished_session(app);
  // A queue waiting out its backoff is sent anyway.
  ASSERT_TRUE(
      app.store().set_backoff(outbox::kSessionsQueue, Backoff{3, app.clock->wall_now() + 1h}).ok());
  app.service.clear_requests();
  const auto r = app.invoke("flush_now");
  ASSERT_TRUE(r.ok) << r.error;

  size_t accepted = 0;
  for (const auto& req : app.service.requests()) {
    if (req.method == "POST") ++accepted;
  }
  EXPECT_EQ(r.value, accepted);
  const auto created = app.service.requests("POST", "/tracker/sessions");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(created[0].json().contains("ended_at"));  // created and ended in one request
  EXPECT_EQ(pending_items(app), 0u);
}

}  // namespace
}  // namespace tlw
