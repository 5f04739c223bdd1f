/*
 * Checks the activity-bucket helpers: the score from key and mouse counts over a bucket length,
 * the next epoch-aligned boundary, closing a bucket into a record, and saturating counter
 * addition. Instants come from RFC 3339 text through t.
 */
#include "core/productivity.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace tlw {
namespace {

using namespace std::chrono_literals;

// A parse failure marks the test failed and returns the default time, so the remaining rows still
// run.
UtcTime t(const char* text) {
  auto v = time::parse_rfc3339(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(UtcTime{});
}

TEST(ActivityScore, Table) {
  struct Case {
    Duration length;
    uint32_t keys, mouse;
    int want;
  };
  // The rows fit a score where half comes from keys at up to 50 per minute and half from mouse
  // events at up to 20 per minute. Each share is capped, and the sum is rounded half away from
  // zero. For example, 10 minutes with 250 keys and 100 mouse events give 25 + 25 = 50.
  const Case cases[] = {
      {10min, 250, 100, 50},
      {10min, 600, 0, 50},  // keyboard ratio capped at 1
      {10min, 500, 200, 100},
      {10min, 5000, 5000, 100},
      {10min, 0, 0, 0},
      {5min, 250, 100, 100},
      {5min, 125, 0, 25},
      {10min, 1, 0, 0},    // 0.1 rounds down
      {10min, 5, 0, 1},    // 0.5 rounds away from zero
      {10min, 15, 0, 2},   // 1.5 rounds away from zero
      {10min, 0, 1, 0},    // 0.25
      {10min, 0, 3, 1},    // 0.75
      {0s, 500, 200, 0},   // no length
      {-5s, 500, 200, 0},  // negative length
      {1ns, 1, 0, 50},     // a tiny bucket with any input is capped, not infinite
      {10min, std::numeric_limits<uint32_t>::max(), std::numeric_limits<uint32_t>::max(), 100},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(productivity::activity_score(c.length, c.keys, c.mouse), c.want)
        << c.length.count() << "ns k=" << c.keys << " m=" << c.mouse;
  }
}

TEST(BucketBoundary, AlignsToTheEpoch) {
  struct Case {
    const char* at;
    Duration interval;
    const char* want;
  };
  // The boundary is the next whole-second multiple of the interval counted from the epoch,
  // strictly after the given instant. Flooring keeps this correct for instants before 1970.
  const Case cases[] = {
      {"2025-03-07T10:03:20Z", 600s, "2025-03-07T10:10:00Z"},
      {"2025-03-07T10:10:00Z", 600s, "2025-03-07T10:20:00Z"},  // on a boundary: the next one
      {"2025-03-07T10:09:59.999999999Z", 600s, "2025-03-07T10:10:00Z"},
      {"2025-03-07T10:03:20.75Z", 0s, "2025-03-07T10:03:21Z"},   // 0 behaves as 1 s
      {"2025-03-07T10:03:20Z", 1500ms, "2025-03-07T10:03:21Z"},  // whole seconds only
      {"2025-03-07T10:03:20Z", 3600s, "2025-03-07T11:00:00Z"},
      {"1969-12-31T23:55:00Z", 600s, "1970-01-01T00:00:00Z"},  // before the epoch
  };
  for (const auto& c : cases) {
    EXPECT_EQ(time::rfc3339_z(productivity::next_bucket_boundary(t(c.at), c.interval)), c.want)
        << c.at;
  }
  // Near the end of the int64_t range the boundary cannot be reached, so the input instant comes
  // back unchanged.
  const UtcTime last{std::numeric_limits<int64_t>::max() - 5, 0};
  EXPECT_EQ(productivity::next_bucket_boundary(last, 600s), last);
}

TEST(ActivityBucket, ClosesOnlyWithLengthAndWritesPayload) {
  const UtcTime start = t("2025-03-07T10:00:00Z");
  // An end at or before the start yields no bucket.
  EXPECT_FALSE(productivity::close_bucket(start, start, 1, 1));
  EXPECT_FALSE(productivity::close_bucket(start, start - 1s, 1, 1));
  const auto b = productivity::close_bucket(start, t("2025-03-07T10:10:00.5Z"), 250, 100);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->activity_score, 50);
  // The end keeps its half second as milliseconds, while the whole-second start is written with no
  // fraction.
  EXPECT_EQ(json::compact(productivity::to_json(*b)),
            R"({"activity_score":50,"bucket_end":"2025-03-07T10:10:00.500Z",)"
            R"("bucket_start":"2025-03-07T10:00:00Z","keyboard_events":250,"mouse_events":100})");
}

TEST(ActivityBucket, CountersSaturate) {
  constexpr uint32_t kMax = std::numeric_limits<uint32_t>::max();
  EXPECT_EQ(productivity::saturating_add(1, 2), 3u);
  EXPECT_EQ(productivity::saturating_add(kMax - 1, 5), kMax);
  EXPECT_EQ(productivity::saturating_add(kMax, std::numeric_limits<uint64_t>::max()), kMax);
}

}  // namespace
}  // namespace tlw
