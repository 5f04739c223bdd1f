// A pass belongs to the user signed in when it started: another user's
// sign-in stored during the pass ends it before anything more goes out, and
// nothing is counted against the first user's records.

#include <gtest/gtest.h>

#include "tests/net/flush_fixture.hpp"

namespace tlw::test {
namespace {

TokenPair other_user_pair() {
  TokenPair p = signed_in_pair();
  p.access_token = "access-2";
  p.refresh_token = "refresh-2";
  p.user_id = "user-2";
  return p;
}

TEST_F(FlushTest, AnotherUsersSignInDuringAPassEndsItBeforeItsNextRequest) {
  struct Case {
    std::string name;
    // How the first batch is answered once user-2 has signed in.
    Reply answer;
    uint64_t sent;
  };
  const Case cases[] = {
      {"between two requests", Reply::json(200, "{}"), 1},
      // The 401 would make the client refresh, and the stored pair it finds
      // is user-2's: its token must not carry user-1's records.
      {"during a request refused with 401", Reply::json(401, ""), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_all();
    secrets->put(signed_in_pair());
    const auto sid = known_session("srv-1");
    enqueue(OutboxKind::TimeLog, sid, 600);
    enqueue(OutboxKind::Comment, sid, 1);
    int calls = 0;
    svc.on("POST", "/tracker/time-logs", [&, answer = c.answer](const RecordedRequest&) {
      if (++calls == 1) secrets->put(other_user_pair());
      return answer;
    });
    svc.on("POST", "/auth/refresh", Reply::json(500, ""));
    svc.on("POST", "/tracker/comments", Reply::json(201, "{}"));

    FlushReport expected;
    expected.sent = c.sent;
    expected.user_changed = true;
    EXPECT_EQ(pass(), expected);

    for (const auto& r : svc.requests()) {
      EXPECT_NE(r.header("Authorization"), "Bearer access-2") << r.method << " " << r.path;
    }
    EXPECT_EQ(svc.count("POST", "/tracker/time-logs"), 1u);
    EXPECT_EQ(svc.count("POST", "/auth/refresh"), 0u);
    EXPECT_EQ(svc.count("POST", "/tracker/comments"), 0u);
    // Nothing counted, nothing held back: user-1's next pass goes on.
    EXPECT_EQ(scalar(store, "SELECT COALESCE(SUM(attempts), 0) FROM batches"), "0");
    EXPECT_EQ(scalar(store, "SELECT COALESCE(SUM(attempts), 0) FROM outbox_items"), "0");
    EXPECT_EQ(backoff("time_log").failures, 0u);
    EXPECT_EQ(count("status = 'dead'"), 0);
    // user-2's pair is left alone.
    EXPECT_EQ(secrets->pair(), other_user_pair());
  }
}

TEST_F(FlushTest, APassForTheUserWhoIsBackSendsTheRest) {
  const auto sid = known_session("srv-1");
  enqueue(OutboxKind::TimeLog, sid, 600);
  int calls = 0;
  svc.on("POST", "/tracker/time-logs", [&](const RecordedRequest&) {
    if (++calls == 1) secrets->put(other_user_pair());
    return Reply::json(200, "{}");
  });
  EXPECT_TRUE(pass().user_changed);

  secrets->put(signed_in_pair());
  FlushReport expected;
  expected.sent = 1;
  EXPECT_EQ(pass(), expected);
  EXPECT_EQ(count("1"), 0);
  for (const auto& r : svc.requests("POST", "/tracker/time-logs")) {
    EXPECT_EQ(r.header("Authorization"), "Bearer access-1");
  }
}

}  // namespace
}  // namespace tlw::test
