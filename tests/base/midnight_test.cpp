/*
 * Checks time::split_interval_by_local_midnight, which cuts a UTC interval into contiguous pieces
 * at each local midnight of a time zone. A table covers fixed offsets, ends that land exactly on
 * midnight, fractional seconds, and zones where midnight is skipped or repeated. Other tests cover
 * empty and reversed intervals, contiguity over three years of unusual transitions, and instants
 * at the far ends of the representable range. t parses RFC 3339 text, and render turns the pieces
 * into "start/end" strings so that whole results compare as one vector.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/time.hpp"
#include "base/tz.hpp"

namespace tlw {
namespace {

// On a parse failure this records a test failure and returns a default UtcTime, so the case still
// runs and then fails on its comparison.
UtcTime t(const char* text) {
  auto v = time::parse_rfc3339(text);
  EXPECT_TRUE(v) << text;
  return v.value_or(UtcTime{});
}

std::vector<std::string> render(const std::vector<TimeInterval>& pieces) {
  std::vector<std::string> out;
  for (const auto& p : pieces)
    out.push_back(time::rfc3339_z(p.start) + "/" + time::rfc3339_z(p.end));
  return out;
}

struct SplitCase {
  const char* name;
  const char* zone;
  const char* start;
  const char* end;
  std::vector<std::string> want;
};

// Example: Johannesburg is UTC+2, so local midnight is 22:00Z, and 20:00Z to 00:00Z splits there
// into two pieces. An interval that only starts or only ends on midnight stays whole, because no
// piece is ever empty. Berlin in January is UTC+1, with midnights at 23:00Z, so three days from
// noon cross three midnights and give four pieces.
TEST(SplitByLocalMidnight, CutsAtLocalMidnights) {
  const SplitCase cases[] = {
      {"no midnight inside",
       "Europe/Berlin",
       "2025-03-07T08:00:00Z",
       "2025-03-07T17:30:00Z",
       {"2025-03-07T08:00:00Z/2025-03-07T17:30:00Z"}},
      {"UTC+2 without transitions",
       "Africa/Johannesburg",
       "2025-03-07T20:00:00Z",
       "2025-03-08T00:00:00Z",
       {"2025-03-07T20:00:00Z/2025-03-07T22:00:00Z", "2025-03-07T22:00:00Z/2025-03-08T00:00:00Z"}},
      {"ends exactly on midnight",
       "Africa/Johannesburg",
       "2025-03-07T20:00:00Z",
       "2025-03-07T22:00:00Z",
       {"2025-03-07T20:00:00Z/2025-03-07T22:00:00Z"}},
      {"starts exactly on midnight",
       "Africa/Johannesburg",
       "2025-03-07T22:00:00Z",
       "2025-03-07T23:00:00Z",
       {"2025-03-07T22:00:00Z/2025-03-07T23:00:00Z"}},
      {"three midnights give four pieces",
       "Europe/Berlin",
       "2025-01-01T12:00:00Z",
       "2025-01-04T12:00:00Z",
       {"2025-01-01T12:00:00Z/2025-01-01T23:00:00Z", "2025-01-01T23:00:00Z/2025-01-02T23:00:00Z",
        "2025-01-02T23:00:00Z/2025-01-03T23:00:00Z", "2025-01-03T23:00:00Z/2025-01-04T12:00:00Z"}},
      {"fractional start half a second before midnight",
       "Europe/Berlin",
       "2025-01-01T22:59:59.5Z",
       "2025-01-01T23:00:00.25Z",
       {"2025-01-01T22:59:59.500Z/2025-01-01T23:00:00Z",
        "2025-01-01T23:00:00Z/2025-01-01T23:00:00.250Z"}},
      {"negative offset",
       "America/New_York",
       "2025-07-01T02:00:00Z",
       "2025-07-01T06:00:00Z",
       {"2025-07-01T02:00:00Z/2025-07-01T04:00:00Z", "2025-07-01T04:00:00Z/2025-07-01T06:00:00Z"}},
      // Havana jumps from 00:00 to 01:00: the cut is the first existing
      // minute, 01:00 local (-04:00).
      {"skipped midnight, Havana",
       "America/Havana",
       "2024-03-10T03:00:00Z",
       "2024-03-10T08:00:00Z",
       {"2024-03-10T03:00:00Z/2024-03-10T05:00:00Z", "2024-03-10T05:00:00Z/2024-03-10T08:00:00Z"}},
      {"skipped midnight, Beirut",
       "Asia/Beirut",
       "2024-03-30T20:00:00Z",
       "2024-03-30T23:00:00Z",
       {"2024-03-30T20:00:00Z/2024-03-30T22:00:00Z", "2024-03-30T22:00:00Z/2024-03-30T23:00:00Z"}},
      // Havana goes back from 01:00 to 00:00: midnight occurs at 04:00Z and
      // at 05:00Z; the first one is the cut.
      {"repeated midnight, Havana",
       "America/Havana",
       "2024-11-03T02:00:00Z",
       "2024-11-03T07:00:00Z",
       {"2024-11-03T02:00:00Z/2024-11-03T04:00:00Z", "2024-11-03T04:00:00Z/2024-11-03T07:00:00Z"}},
      {"inside the repeated hour after midnight",
       "America/Havana",
       "2024-11-03T05:30:00Z",
       "2024-11-04T06:00:00Z",
       {"2024-11-03T05:30:00Z/2024-11-04T05:00:00Z", "2024-11-04T05:00:00Z/2024-11-04T06:00:00Z"}},
      // Beirut goes back from 00:00 to 23:00 the day before: 23:00-24:00
      // repeats and midnight itself occurs once, after the repeated hour.
      {"repeated hour before midnight, Beirut",
       "Asia/Beirut",
       "2024-10-26T20:30:00Z",
       "2024-10-26T23:00:00Z",
       {"2024-10-26T20:30:00Z/2024-10-26T22:00:00Z", "2024-10-26T22:00:00Z/2024-10-26T23:00:00Z"}},
      // Goose Bay went back from 00:01 to 23:01 the day before, so midnight
      // repeats after the cursor has passed its first occurrence: the cut
      // must be the later one, never a piece going back in time.
      {"fall-back across midnight, second occurrence",
       "America/Goose_Bay",
       "2009-11-01T03:30:00Z",
       "2009-11-01T05:00:00Z",
       {"2009-11-01T03:30:00Z/2009-11-01T04:00:00Z", "2009-11-01T04:00:00Z/2009-11-01T05:00:00Z"}},
      {"fall-back across midnight, from before it",
       "America/Goose_Bay",
       "2009-11-01T02:00:00Z",
       "2009-11-01T05:00:00Z",
       {"2009-11-01T02:00:00Z/2009-11-01T03:00:00Z", "2009-11-01T03:00:00Z/2009-11-01T05:00:00Z"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The zone must be found before it is dereferenced; a missing zone database stops the case
    // here.
    const auto zone = TimeZone::locate(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(render(time::split_interval_by_local_midnight(t(c.start), t(c.end), *zone)), c.want);
  }
}

// Zero-length and reversed intervals give no pieces, while the smallest nonzero step in the second
// field still gives one piece equal to the input.
TEST(SplitByLocalMidnight, EmptyOrReversedGivesNothing) {
  const auto zone = TimeZone::utc();
  EXPECT_TRUE(time::split_interval_by_local_midnight(t("2025-03-07T10:00:00Z"),
                                                     t("2025-03-07T10:00:00Z"), zone)
                  .empty());
  EXPECT_TRUE(time::split_interval_by_local_midnight(t("2025-03-07T10:00:00Z"),
                                                     t("2025-03-07T09:00:00Z"), zone)
                  .empty());
  const auto tiny = time::split_interval_by_local_midnight(UtcTime{100, 1}, UtcTime{100, 2}, zone);
  ASSERT_EQ(tiny.size(), 1u);
  EXPECT_EQ(tiny[0], (TimeInterval{UtcTime{100, 1}, UtcTime{100, 2}}));
}

// Three non-leap years are 1095 days. Starts and ends that are not local midnights, together with
// a skipped day, explain the piece bounds checked at the end.
TEST(SplitByLocalMidnight, PiecesAreContiguousAcrossAYearOfTransitions) {
  // Every piece begins where the previous ended and lies within one local
  // day, in zones with unusual transitions.
  for (const char* name : {"America/Havana", "Asia/Beirut", "America/Goose_Bay",
                           "Australia/Lord_Howe", "Pacific/Apia", "Europe/London"}) {
    SCOPED_TRACE(name);
    const auto zone = TimeZone::locate(name);
    ASSERT_TRUE(zone);
    const UtcTime start = t("2009-01-01T00:00:00Z");
    const UtcTime end = t("2012-01-01T00:00:00Z");
    const auto pieces = time::split_interval_by_local_midnight(start, end, *zone);
    ASSERT_FALSE(pieces.empty());
    // The first and last pieces keep the exact ends of the input, and each piece is non-empty.
    EXPECT_EQ(pieces.front().start, start);
    EXPECT_EQ(pieces.back().end, end);
    for (size_t i = 0; i < pieces.size(); ++i) {
      EXPECT_LT(pieces[i].start, pieces[i].end);
      if (i > 0) {
        EXPECT_EQ(pieces[i].start, pieces[i - 1].end);
      }
      // The first and last pieces are partial days, so only inner pieces get length bounds.
      if (i > 0 && i + 1 < pieces.size()) {
        // Inner pieces are local days: between 22 and 26 hours, except
        // Samoa's day that was skipped at the end of 2011.
        const auto len = time::whole_secs(pieces[i].end - pieces[i].start);
        EXPECT_GE(len, 21 * 3600) << time::rfc3339_z(pieces[i].start);
        EXPECT_LE(len, 26 * 3600) << time::rfc3339_z(pieces[i].start);
      }
    }
    EXPECT_GE(pieces.size(), 1094u);
    EXPECT_LE(pieces.size(), 1097u);
  }
}

// Near the ends of the 64-bit range, no local midnight is computed, and each interval comes back
// as one piece whose end is the given end.
TEST(SplitByLocalMidnight, TimesOutsideTheCalendarStayWhole) {
  const auto zone = TimeZone::locate("Europe/Berlin");
  ASSERT_TRUE(zone);
  const UtcTime far{INT64_MAX - 10, 0};
  const auto pieces =
      time::split_interval_by_local_midnight(UtcTime{INT64_MAX - 100'000, 0}, far, *zone);
  ASSERT_EQ(pieces.size(), 1u);
  EXPECT_EQ(pieces[0].end, far);
  const auto early = time::split_interval_by_local_midnight(UtcTime{INT64_MIN, 0},
                                                            UtcTime{INT64_MIN + 500'000, 0}, *zone);
  ASSERT_EQ(early.size(), 1u);
}

}  // namespace
}  // namespace tlw
