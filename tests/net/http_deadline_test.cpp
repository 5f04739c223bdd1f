/*
 * Checks that DeadlineScope gives the current thread a deadline that Client::send obeys: an
 * exchange the server holds fails once the deadline arrives but not earlier, nothing is sent once
 * it has passed, nested scopes keep the earliest deadline, and leaving a scope restores the one
 * before it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/http.hpp"
#include "tests/support/fake_service.hpp"

namespace tlw::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Reply;

TEST(HttpDeadline, ExchangeIsCutOffAtTheDeadlineNotBefore) {
  test::FakeService svc;
  svc.on("GET", "/slow", Reply::hang());
  auto client = Client::create({5s, 60s, 120s}).value();

  const auto start = Clock::now();
  const auto deadline = start + 500ms;
  {
    DeadlineScope scope(deadline);
    auto r = client.send(Request{Method::Get, svc.base_url() + "slow", {}, std::nullopt});
    EXPECT_FALSE(r.ok());
    // The failure must come at or after the deadline, and well before the client's own timeouts
    // would end the hang.
    EXPECT_GE(Clock::now(), deadline);
    EXPECT_LT(Clock::now() - start, 30s);
  }
  EXPECT_EQ(svc.count("GET", "/slow"), 1u);
  EXPECT_FALSE(DeadlineScope::current().has_value());
}

TEST(HttpDeadline, NothingIsSentOnceTheDeadlineHasPassed) {
  test::FakeService svc;
  svc.on("GET", "/health", Reply::json(200, "{}"));
  auto client = Client::create({5s, 5s, 10s}).value();
  DeadlineScope scope(Clock::now() - 1ms);
  auto r = client.send(Request{Method::Get, svc.base_url() + "health", {}, std::nullopt});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no time left for the request");
  EXPECT_TRUE(svc.requests().empty());
}

TEST(HttpDeadline, NestedScopesKeepTheEarliestAndStayOnTheirThread) {
  const auto t = Clock::now();
  DeadlineScope outer(t + 10s);
  {
    DeadlineScope inner(t + 1s);
    EXPECT_EQ(DeadlineScope::current(), t + 1s);
  }
  {
    DeadlineScope later(t + 20s);
    EXPECT_EQ(DeadlineScope::current(), t + 10s);
  }
  EXPECT_EQ(DeadlineScope::current(), t + 10s);
  std::optional<Clock::time_point> elsewhere = t;
  // The thread overwrites the preset t with what it sees, so an empty result shows the scope does
  // not reach other threads.
  std::thread([&] { elsewhere = DeadlineScope::current(); }).join();
  EXPECT_FALSE(elsewhere.has_value());
}

}  // namespace
}  // namespace tlw::http
