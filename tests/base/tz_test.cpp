#include "base/tz.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

TEST(TimeZone, LooksUpZonesWithoutThrowing) {
  EXPECT_TRUE(TimeZone::locate("Europe/Berlin"));
  EXPECT_TRUE(TimeZone::locate("America/Havana"));
  EXPECT_FALSE(TimeZone::locate("Mars/Olympus_Mons"));
  EXPECT_FALSE(TimeZone::locate(""));
  EXPECT_FALSE(TimeZone::locate("../../etc/passwd"));
  EXPECT_EQ(TimeZone::utc().offset_secs(UtcTime{1741341600, 0}), 0);
}

TEST(TimeZone, FollowsDaylightSavingTime) {
  const auto berlin = *TimeZone::locate("Europe/Berlin");
  // 2025-01-15 12:00Z is winter (+1 h), 2025-07-15 12:00Z summer (+2 h).
  EXPECT_EQ(berlin.offset_secs(UtcTime{1736942400, 0}), 3600);
  EXPECT_EQ(berlin.offset_secs(UtcTime{1752580800, 0}), 7200);
  // 22:30Z on 2025-07-15 is already the 16th in Berlin.
  EXPECT_EQ(berlin.local_date(UtcTime{1752618600, 0}),
            (Date{std::chrono::year{2025}, std::chrono::July, std::chrono::day{16}}));
  EXPECT_EQ(berlin.name(), "Europe/Berlin");
}

}  // namespace
}  // namespace tlw
