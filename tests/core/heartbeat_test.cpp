/*
 * Checks heartbeat::build, which turns one sample into an optional heartbeat whose to_json gives
 * the record to send. The sample is a tracking flag, idle seconds, an idle threshold, the
 * foreground window, two capture switches, a task title and an activity score. Nothing is built
 * while not tracking. Otherwise the idle seconds decide the state, the switches decide whether the
 * window title and host appear, and the task title and score pass through unchanged, with absent
 * values written as null.
 */
#include "core/heartbeat.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

using namespace std::chrono_literals;

TEST(Heartbeat, BuildsTheWorkedExample) {
  const ForegroundWindow fg{"firefox", "Pull requests - Mozilla Firefox", "https://WWW.GitHub.com:443/org/repo?q=1#x"};
  const auto hb = heartbeat::build(true, 30, 300s, fg, true, true, "Write report", 87);
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(json::compact(hb->to_json()),
            R"({"activity_score":87,"app_name":"firefox","state":"active","task_title":"Write report",)"
            R"("url":"github.com","window_title":"Pull requests - Mozilla Firefox"})");
}

TEST(Heartbeat, NothingWhileNotTracking) {
  EXPECT_FALSE(heartbeat::build(false, 0, 300s, ForegroundWindow{"x", {}, {}}, true, true, "t", 5).has_value());
}

TEST(Heartbeat, IdleState) {
  struct Case {
    std::optional<uint64_t> idle;
    Duration threshold;
    HeartbeatState expected;
  };
  // The rows pin the cutoff rather than the threshold itself. At 300 s, 120 idle seconds are
  // already idle and 119 are not; at 60 s the cutoff is 60, and an extra 999 ms does not raise it.
  // A zero or negative threshold makes even 0 idle seconds idle, a missing idle reading stays
  // active at both thresholds, and the largest value is idle without overflowing.
  const Case cases[] = {
      {119, 300s, HeartbeatState::Active},    {120, 300s, HeartbeatState::Idle},
      {59, 60s, HeartbeatState::Active},      {60, 60s, HeartbeatState::Idle},
      {60, 60s + 999ms, HeartbeatState::Idle}, {0, 0s, HeartbeatState::Idle},
      {0, -5s, HeartbeatState::Idle},         {std::nullopt, 0s, HeartbeatState::Active},
      {std::nullopt, 300s, HeartbeatState::Active}, {UINT64_MAX, 300s, HeartbeatState::Idle},
  };
  for (const Case& c : cases) {
    const auto hb = heartbeat::build(true, c.idle, c.threshold, std::nullopt, true, true, std::nullopt, std::nullopt);
    ASSERT_TRUE(hb.has_value());
    EXPECT_EQ(hb->state, c.expected) << (c.idle ? std::to_string(*c.idle) : "none") << " / "
                                     << c.threshold.count();
  }
}

TEST(Heartbeat, CaptureSettingsDecideTitleAndHost) {
  const ForegroundWindow full{"chrome", "Inbox", "https://mail.example.com/u/0"};
  struct Case {
    const char* name;
    std::optional<ForegroundWindow> fg;
    bool titles;
    bool urls;
    const char* json;
  };
  const Case cases[] = {
      {"both captured", full, true, true,
       R"({"activity_score":null,"app_name":"chrome","state":"active","task_title":null,"url":"mail.example.com","window_title":"Inbox"})"},
      {"titles off", full, false, true,
       R"({"activity_score":null,"app_name":"chrome","state":"active","task_title":null,"url":"mail.example.com","window_title":null})"},
      {"addresses off", full, true, false,
       R"({"activity_score":null,"app_name":"chrome","state":"active","task_title":null,"url":null,"window_title":"Inbox"})"},
      {"address without a usable host", ForegroundWindow{"chrome", "Inbox", "chrome://settings"}, true, true,
       R"({"activity_score":null,"app_name":"chrome","state":"active","task_title":null,"url":null,"window_title":"Inbox"})"},
      {"reading without title or address", ForegroundWindow{"code", {}, {}}, true, true,
       R"({"activity_score":null,"app_name":"code","state":"active","task_title":null,"url":null,"window_title":null})"},
      {"no foreground reading", std::nullopt, true, true,
       R"({"activity_score":null,"app_name":null,"state":"active","task_title":null,"url":null,"window_title":null})"},
  };
  for (const Case& c : cases) {
    const auto hb = heartbeat::build(true, std::nullopt, 300s, c.fg, c.titles, c.urls, std::nullopt, std::nullopt);
    ASSERT_TRUE(hb.has_value()) << c.name;
    EXPECT_EQ(json::compact(hb->to_json()), c.json) << c.name;
  }
}

TEST(Heartbeat, ScoreAndTaskTitlePassThrough) {
  // An empty task title stays an empty string and a score of 0 stays 0 rather than null, while 500
  // idle seconds against a 60 s threshold give idle.
  const auto hb = heartbeat::build(true, 500, 60s, std::nullopt, false, false, "", 0);
  ASSERT_TRUE(hb.has_value());
  EXPECT_EQ(json::compact(hb->to_json()),
            R"({"activity_score":0,"app_name":null,"state":"idle","task_title":"","url":null,"window_title":null})");
  EXPECT_EQ(heartbeat::build(true, 0, 60s, std::nullopt, false, false, std::nullopt, 100)->to_json()["activity_score"],
            100);
}

}  // namespace
}  // namespace tlw
