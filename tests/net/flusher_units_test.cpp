// The flusher's pure pieces: status classes, the backoff formula, the time
// format, path encoding, batch bodies and the screenshot reader.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>

#include "net/sync/flusher.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw {
namespace {

using namespace std::chrono_literals;

// Each status is checked for its class and for whether a failure with it counts as an attempt: 408
// and 5xx retry and count; 0, 1, 3xx and 429 retry without counting; 2 and the other 4xx codes
// apart from 401 are rejected.
TEST(FlusherStatus, ClassesAndCountedAttempts) {
  struct Case {
    uint16_t status;
    flusher::StatusClass cls;
    bool counted;
  };
  using C = flusher::StatusClass;
  // A 3xx (the service pointing elsewhere) waits like 429: never a
  // counted attempt, so it can never give a record up.
  const Case cases[] = {
      {401, C::Unauthorized, false}, {0, C::RetryLater, false},   {1, C::RetryLater, false},
      {300, C::RetryLater, false},   {301, C::RetryLater, false}, {302, C::RetryLater, false},
      {307, C::RetryLater, false},   {308, C::RetryLater, false}, {399, C::RetryLater, false},
      {408, C::RetryLater, true},    {429, C::RetryLater, false}, {500, C::RetryLater, true},
      {503, C::RetryLater, true},    {599, C::RetryLater, true},  {2, C::Rejected, false},
      {400, C::Rejected, false},     {403, C::Rejected, false},   {404, C::Rejected, false},
      {409, C::Rejected, false},     {422, C::Rejected, false},   {499, C::Rejected, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(flusher::classify(c.status), c.cls);
    EXPECT_EQ(flusher::counts_attempt(c.status), c.counted);
  }
}

// The table fixes the formula: 5s doubled per failure past the first, scaled by 0.5 plus the
// jitter and capped at 900s, so 9 failures with jitter 0 give 5s × 256 × 0.5 = 640s, while 10
// would give 1280s and are cut to 900s.
TEST(FlusherBackoff, DelayFormulaWorkedValues) {
  struct Case {
    uint32_t failures;
    double jitter;
    Duration expected;
  };
  // Zero failures behave as one (0 with jitter 0.5 gives 5s), jitter outside 0..1 is clamped (−3
  // acts as 0, 7 as 1), NaN acts as 0, and UINT32_MAX still lands on the cap.
  const Case cases[] = {
      {1, 0.0, 2500ms},  {1, 1.0, 7500ms}, {4, 0.5, 40s},   {12, 0.0, 900s},  {0, 0.5, 5s},
      {1, -3.0, 2500ms}, {1, 7.0, 7500ms}, {2, 0.0, 5s},    {2, 1.0, 15s},    {3, 0.0, 10s},
      {3, 1.0, 30s},     {10, 0.0, 900s},  {9, 0.0, 640s},  {UINT32_MAX, 1.0, 900s},
      {1, std::nan(""), 2500ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.failures) + " / " + std::to_string(c.jitter));
    EXPECT_EQ(flusher::backoff_delay(c.failures, c.jitter), c.expected);
  }
}

TEST(FlusherBackoff, RandomUnitStaysInRangeAndVaries) {
  // lo and hi start at the opposite ends, so the first draw moves both.
  double lo = 1.0;
  double hi = 0.0;
  for (int i = 0; i < 2000; ++i) {
    const double u = flusher::random_unit();
    ASSERT_GE(u, 0.0);
    ASSERT_LE(u, 1.0);
    lo = std::min(lo, u);
    hi = std::max(hi, u);
  }
  // Version and variant bits sit past the first eight bytes, so the whole
  // range is reachable.
  EXPECT_LT(lo, 0.05);
  EXPECT_GT(hi, 0.95);
}

// Fractions are truncated to milliseconds, not rounded: .999999999 stays in second 09 as .999, a
// whole second gets .000, and the +02:00 offset is folded into UTC.
TEST(FlusherFormat, IsoHasExactlyThreeTruncatedDigits) {
  EXPECT_EQ(flusher::iso(*time::parse_rfc3339("2024-03-05T07:08:09.123987Z")), "2024-03-05T07:08:09.123Z");
  EXPECT_EQ(flusher::iso(*time::parse_rfc3339("2024-03-05T07:08:09Z")), "2024-03-05T07:08:09.000Z");
  EXPECT_EQ(flusher::iso(*time::parse_rfc3339("2024-03-05T09:08:09.999999999+02:00")),
            "2024-03-05T07:08:09.999Z");
}

// Anything that could split or end a segment is percent-encoded, ':' and '%' included, so the id
// stays one segment before ':stop'; a bare '..' has its dots encoded too.
TEST(FlusherFormat, StopPathKeepsTheServerIdOneSegment) {
  EXPECT_EQ(flusher::stop_path("9c1d2e3f-aaaa-4bbb-8ccc-123456789abc"),
            "tracker/sessions/9c1d2e3f-aaaa-4bbb-8ccc-123456789abc:stop");
  EXPECT_EQ(flusher::stop_path("a/../b?c#d e"), "tracker/sessions/a%2F..%2Fb%3Fc%23d%20e:stop");
  EXPECT_EQ(flusher::stop_path(".."), "tracker/sessions/%2E%2E:stop");
  EXPECT_EQ(flusher::stop_path("x:y%z"), "tracker/sessions/x%3Ay%25z:stop");
}

// Keys come out sorted (end_ts before start_ts, items before session_id) with no whitespace, and
// items keep the order of the pointers passed.
TEST(FlusherFormat, BatchBodyIsCompactWithItemsInOrder) {
  PendingItem a;
  a.payload = json::Value{{"start_ts", "2024-05-01T09:00:00Z"}, {"end_ts", "2024-05-01T09:05:00Z"}};
  PendingItem b;
  b.payload = json::Value{{"n", 2}};
  EXPECT_EQ(flusher::batch_body({&a, &b}, "srv-1"),
            R"({"items":[{"end_ts":"2024-05-01T09:05:00Z","start_ts":"2024-05-01T09:00:00Z"},{"n":2}],)"
            R"("session_id":"srv-1"})");
}

// Containment is judged before existence, so a missing file inside the directory gives the
// system's error text rather than the containment reason.
TEST(FlusherScreenshots, OnlyRegularFilesDirectlyInsideTheDirectoryAreRead) {
  test::TempDir tmp;
  const auto shots = tmp.path() / "outbox" / "screenshots";
  const auto inside = tmp.write("outbox/screenshots/a.jpg", "JPEG");
  const auto outside = tmp.write("secret.txt", "do not upload");
  std::filesystem::create_directories(shots / "sub");
  tmp.write("outbox/screenshots/sub/b.jpg", "nested");
  std::filesystem::create_symlink(outside, shots / "link.jpg");

  auto ok = flusher::read_screenshot(shots, inside.string());
  ASSERT_TRUE(ok.ok()) << ok.error();
  EXPECT_EQ(std::string(ok->begin(), ok->end()), "JPEG");
  // A directory given with a trailing slash is the same directory.
  EXPECT_TRUE(flusher::read_screenshot(shots.string() + "/", inside.string()).ok());

  struct Case {
    std::string path;
    std::string reason;
  };
  // A relative name such as a.jpg is refused even though that file exists, and the link is refused
  // with the symlink-loop error rather than being followed to its outside target.
  const Case refused[] = {
      {outside.string(), "not inside the screenshot directory"},
      {(shots / ".." / ".." / "secret.txt").string(), "not inside the screenshot directory"},
      {(shots / "sub" / "b.jpg").string(), "not inside the screenshot directory"},
      {"", "not inside the screenshot directory"},
      {"a.jpg", "not inside the screenshot directory"},
      {(shots / "..").string(), "not inside the screenshot directory"},
      {(shots / "missing.jpg").string(), "No such file or directory"},
      {(shots / "link.jpg").string(), "Too many levels of symbolic links"},
      {(shots / "sub").string(), "not a regular file"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    auto r = flusher::read_screenshot(shots, c.path);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.reason);
  }
}

// The name is what follows the last '/', empty for a trailing slash or empty input, and a byte
// that isn't valid UTF-8 comes back as the U+FFFD replacement character.
TEST(FlusherScreenshots, FileNameIsTheLastComponent) {
  EXPECT_EQ(flusher::file_name_of("/data/outbox/screenshots/abc.jpg"), "abc.jpg");
  EXPECT_EQ(flusher::file_name_of("/data/outbox/screenshots/"), "");
  EXPECT_EQ(flusher::file_name_of(""), "");
  EXPECT_EQ(flusher::file_name_of("/a/b\xFF.jpg"), "b\xEF\xBF\xBD.jpg");
}

}  // namespace
}  // namespace tlw
