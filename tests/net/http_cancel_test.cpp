// Cancelling every exchange when the agent ends: one the server holds ends
// at once, later ones fail without being sent, whichever client or thread
// makes them.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "net/http.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_service.hpp"

namespace tlw::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Reply;

// Cancelling is for the whole process: every case leaves it as it found it.
class HttpCancel : public ::testing::Test {
 protected:
  ~HttpCancel() override { resume_all(); }
};

Request request_to(const test::FakeService& svc, std::string_view path) {
  return Request{Method::Get, svc.base_url() + std::string(path), {}, std::nullopt};
}

TEST_F(HttpCancel, EndsAnExchangeTheServerHoldsAndRefusesLaterOnesUnsent) {
  test::FakeService svc;
  svc.on("GET", "/held", Reply::hang());
  svc.on("GET", "/health", Reply::json(200, "{}"));
  // Left alone, the exchange would wait a minute for the first byte.
  const Client client = Client::create({5s, 60s, 120s}).value();
  ASSERT_TRUE(client.send(request_to(svc, "health")).ok());

  auto held = std::async(std::launch::async, [&] { return client.send(request_to(svc, "held")); });
  ASSERT_TRUE(test::eventually([&] { return svc.count("GET", "/held") == 1; }));
  const auto cancelled_at = Clock::now();
  cancel_all();
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  EXPECT_LT(Clock::now() - cancelled_at, 20s);
  const auto r = held.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), kCancelledText);
  EXPECT_TRUE(cancelled());

  // Later exchanges, also of a client made afterwards, fail unsent.
  const Client later = Client::create({5s, 5s, 10s}).value();
  for (const Client* c : {&client, &later}) {
    const auto refused = c->send(request_to(svc, "health"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kCancelledText);
  }
  EXPECT_EQ(svc.count("GET", "/health"), 1u);

  resume_all();
  EXPECT_TRUE(later.send(request_to(svc, "health")).ok());
}

// Giving way: a thread whose exchanges run under an InterruptScope ends
// the one the server holds once the flag is set, and sends nothing more
// while it stays set; other threads' exchanges go on, and so does this
// thread's once the flag is down or the guard gone.
TEST_F(HttpCancel, AnInterruptEndsOnlyTheExchangesOfTheThreadThatGivesWay) {
  test::FakeService svc;
  svc.on("GET", "/held", Reply::hang());
  svc.on("GET", "/health", Reply::json(200, "{}"));
  const Client client = Client::create({5s, 60s, 120s}).value();
  std::atomic<bool> give_way{false};

  auto held = std::async(std::launch::async, [&] {
    const InterruptScope scope(give_way);
    auto first = client.send(request_to(svc, "held"));
    auto second = client.send(request_to(svc, "health"));
    return std::pair(std::move(first), std::move(second));
  });
  ASSERT_TRUE(test::eventually([&] { return svc.count("GET", "/held") == 1; }));
  // Another thread is not bound by it.
  EXPECT_TRUE(client.send(request_to(svc, "health")).ok());
  give_way.store(true);
  ASSERT_EQ(held.wait_for(20s), std::future_status::ready);
  const auto [first, second] = held.get();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), kInterruptedText);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error(), kInterruptedText);
  EXPECT_EQ(svc.count("GET", "/health"), 1u) << "sent while giving way";
  EXPECT_FALSE(cancelled());

  give_way.store(false);
  {
    const InterruptScope scope(give_way);
    EXPECT_TRUE(client.send(request_to(svc, "health")).ok());
  }
  give_way.store(true);
  EXPECT_TRUE(client.send(request_to(svc, "health")).ok()) << "no guard, no giving way";
}

}  // namespace
}  // namespace tlw::http
