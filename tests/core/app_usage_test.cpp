#include "core/app_usage.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/text.hpp"
#include "tests/core/engine_sim.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;
using Opt = std::optional<std::string>;

using test::at;
using test::kT0;
const Opt kS1 = "session-1";

struct Sample {
  int64_t secs;
  Opt app;
  Opt title = std::nullopt;
  Opt url = std::nullopt;
  Opt session = kS1;
};

// Feeds the samples and collects everything that closed, in order.
std::vector<AppUsageInterval> feed(AppUsageRecorder& r, const std::vector<Sample>& samples) {
  std::vector<AppUsageInterval> out;
  for (const auto& s : samples) {
    auto closed = r.observe(s.session, s.app, s.title, s.url, at(s.secs));
    EXPECT_LE(closed.size(), 1u);
    out.insert(out.end(), closed.begin(), closed.end());
  }
  return out;
}

TEST(AppUsageRecorder, MergesSamplesUntilTheForegroundChanges) {
  AppUsageRecorder r;
  std::vector<Sample> samples;
  for (int64_t s = 0; s <= 60; s += 5) samples.push_back({s, "code", "main.cpp"});
  samples.push_back({63, "firefox", "News", "example.org"});
  const auto closed = feed(r, samples);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0],
            (AppUsageInterval{"session-1", "code", "main.cpp", std::nullopt, at(0), at(63)}));
  ASSERT_TRUE(r.current());
  EXPECT_EQ(r.current()->started_at, at(63));
  EXPECT_EQ(r.current()->url, "example.org");
}

TEST(AppUsageRecorder, AnyChangeOfIdentityStartsANewInterval) {
  struct Case {
    const char* name;
    Sample next;
  };
  const Case cases[] = {
      {"title", {10, "code", "other.cpp", "a.org"}},
      {"title gone", {10, "code", std::nullopt, "a.org"}},
      {"address", {10, "code", "main.cpp", "b.org"}},
      {"address gone", {10, "code", "main.cpp", std::nullopt}},
      {"empty address is an address", {10, "code", "main.cpp", ""}},
      {"session", {10, "code", "main.cpp", "a.org", "session-2"}},
      {"application", {10, "Code", "main.cpp", "a.org"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUsageRecorder r;
    const auto closed =
        feed(r, {{0, "code", "main.cpp", "a.org"}, {5, "code", "main.cpp", "a.org"}, c.next});
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].started_at, at(0));
    EXPECT_EQ(closed[0].ended_at, at(10));
    ASSERT_TRUE(r.current());
    EXPECT_EQ(r.current()->started_at, at(10));
    EXPECT_EQ(r.current()->session_id, *c.next.session);
  }
}

TEST(AppUsageRecorder, SilenceLongerThanTheGapEndsAtLastSeen) {
  {
    AppUsageRecorder r;  // 16 s apart: closed at the last sighting
    const auto closed = feed(r, {{0, "code"}, {5, "code"}, {21, "code"}});
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].ended_at, at(5));
    EXPECT_EQ(r.current()->started_at, at(21));
  }
  {
    AppUsageRecorder r;  // exactly 15 s still continues
    EXPECT_TRUE(feed(r, {{0, "code"}, {5, "code"}, {20, "code"}}).empty());
    EXPECT_EQ(r.current()->ended_at, at(20));
  }
  {
    AppUsageRecorder r;  // 15 s and a nanosecond does not
    r.observe(kS1, "code", std::nullopt, std::nullopt, at(0));
    r.observe(kS1, "code", std::nullopt, std::nullopt, at(5));
    const auto closed = r.observe(kS1, "code", std::nullopt, std::nullopt, at(20, 1));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].ended_at, at(5));
  }
}

TEST(AppUsageRecorder, ShortIntervalsAreDropped) {
  struct Case {
    Duration length;
    bool kept;
  };
  const Case cases[] = {{1900ms, false}, {2s, true}, {0s, false}, {1999999999ns, false}};
  for (const auto& c : cases) {
    AppUsageRecorder r;
    r.observe(kS1, "code", std::nullopt, std::nullopt, kT0);
    const auto closed = r.observe(kS1, "term", std::nullopt, std::nullopt, kT0 + c.length);
    EXPECT_EQ(closed.size(), c.kept ? 1u : 0u) << c.length.count();
    // The new foreground is open either way.
    ASSERT_TRUE(r.current());
    EXPECT_EQ(r.current()->app_name, "term");
  }
}

TEST(AppUsageRecorder, UnusableSamplesCloseAndOpenNothing) {
  struct Case {
    const char* name;
    Opt session;
    Opt app;
  };
  const Case cases[] = {
      {"no window", kS1, std::nullopt},
      {"blank name", kS1, " \t\u00a0"},
      {"empty name", kS1, ""},
      {"no session", std::nullopt, "code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUsageRecorder r;
    feed(r, {{0, "code"}, {5, "code"}});
    const auto closed = r.observe(c.session, c.app, std::nullopt, std::nullopt, at(8));
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].ended_at, at(8));
    EXPECT_FALSE(r.current());
    // Nothing open: another unusable sample is a no-op.
    EXPECT_TRUE(r.observe(c.session, c.app, std::nullopt, std::nullopt, at(9)).empty());
  }
  // After a long silence the unusable sample closes at the last sighting.
  AppUsageRecorder r;
  feed(r, {{0, "code"}, {5, "code"}});
  const auto closed = r.observe(kS1, std::nullopt, std::nullopt, std::nullopt, at(30));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_EQ(closed[0].ended_at, at(5));
}

TEST(AppUsageRecorder, BlankTitleCountsAsNoneButTitlesStayUntrimmed) {
  AppUsageRecorder r;
  EXPECT_TRUE(feed(r, {{0, "code", "   "}, {5, "code", std::nullopt}}).empty());
  EXPECT_EQ(r.current()->window_title, std::nullopt);
  const auto closed = feed(r, {{10, "code", "  padded  "}, {20, "term"}});
  ASSERT_EQ(closed.size(), 2u);
  EXPECT_EQ(closed[1].window_title, "  padded  ");
}

TEST(AppUsageRecorder, CloseUsesNowUnlessSilenceExceedsTheGap) {
  AppUsageRecorder r;
  EXPECT_FALSE(r.close(kT0));
  feed(r, {{0, "code"}, {5, "code"}});
  const auto a = r.close(at(20));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->ended_at, at(20));
  EXPECT_FALSE(r.current());

  feed(r, {{100, "code"}, {105, "code"}});
  const auto b = r.close(at(121));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ended_at, at(105));

  feed(r, {{200, "code"}});
  r.reset();
  EXPECT_FALSE(r.current());
  EXPECT_FALSE(r.close(at(260)));
  EXPECT_EQ(r.gap(), 15s);
}

TEST(AppUsageRecorder, CutsTextsByCharactersWhenEmitted) {
  std::string app;
  for (int i = 0; i < 250; ++i) app += "\u00e9";  // two bytes each
  std::string title(1500, 't');
  title.replace(998, 1, "\U0001F600");  // a four-byte character across the limit
  AppUsageRecorder r;
  r.observe(kS1, app, title, std::string(3000, 'u'), kT0);
  const auto closed = r.close(at(10));
  ASSERT_TRUE(closed);
  EXPECT_EQ(text::char_count(closed->app_name), 200u);
  EXPECT_EQ(closed->app_name.size(), 400u);
  EXPECT_EQ(text::char_count(*closed->window_title), 1000u);
  EXPECT_TRUE(text::is_valid_utf8(*closed->window_title));
  EXPECT_EQ(closed->url->size(), 3000u);  // the address is never cut
}

TEST(AppUsageRecorder, InvalidUtf8NeverThrowsAndIsRepaired) {
  AppUsageRecorder r;
  const std::string bad_app = "ed\xff\xfeitor";
  const std::string bad_title = std::string(1200, 'x') + "\xc3";
  EXPECT_NO_THROW(r.observe(kS1, bad_app, bad_title, std::nullopt, kT0));
  EXPECT_TRUE(r.observe(kS1, bad_app, bad_title, std::nullopt, at(5)).empty());
  const auto closed = r.close(at(6));
  ASSERT_TRUE(closed);
  EXPECT_TRUE(text::is_valid_utf8(closed->app_name));
  EXPECT_TRUE(text::is_valid_utf8(*closed->window_title));
  EXPECT_NO_THROW(json::compact(app_usage::to_json(*closed)));
}

TEST(AppUsageInterval, JsonLeavesOutAbsentFields) {
  AppUsageInterval with{"s", "code", "main.cpp", "example.org", at(0, 500'000'000), at(90)};
  EXPECT_EQ(json::compact(app_usage::to_json(with)),
            R"({"app_name":"code","ended_at":"2025-03-07T10:01:30Z",)"
            R"("started_at":"2025-03-07T10:00:00.500Z","url":"example.org",)"
            R"("window_title":"main.cpp"})");
  AppUsageInterval without{"s", "code", std::nullopt, std::nullopt, at(0), at(90)};
  EXPECT_EQ(json::compact(app_usage::to_json(without)),
            R"({"app_name":"code","ended_at":"2025-03-07T10:01:30Z",)"
            R"("started_at":"2025-03-07T10:00:00Z"})");
}

}  // namespace
}  // namespace tlw
