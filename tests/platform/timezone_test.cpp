#include "platform/timezone.hpp"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace tlw::platform {
namespace {

class LocalZone : public ::testing::Test {
 protected:
  ZoneSources sources(std::optional<std::string> tz) const {
    return ZoneSources{std::move(tz), dir_ / "localtime", dir_ / "timezone"};
  }
  void link_localtime(const std::string& target) const {
    std::filesystem::create_symlink(target, dir_ / "localtime");
  }
  std::string zone(std::optional<std::string> tz) const {
    return local_timezone_from(sources(std::move(tz))).name();
  }

  test::TempDir dir_;
};

TEST_F(LocalZone, HonoursAValidTzFirst) {
  link_localtime("/usr/share/zoneinfo/America/New_York");
  EXPECT_EQ(zone("Europe/Berlin"), "Europe/Berlin");
  EXPECT_EQ(zone(":Asia/Tokyo"), "Asia/Tokyo");
  EXPECT_EQ(zone(":/usr/share/zoneinfo/Europe/Paris"), "Europe/Paris");
  // Not an IANA zone: the next source answers.
  EXPECT_EQ(zone("Mars/Olympus_Mons"), "America/New_York");
  EXPECT_EQ(zone("CET-1CEST"), "America/New_York");
  EXPECT_EQ(zone(""), "America/New_York");
}

TEST_F(LocalZone, ReadsTheZoneLocaltimeLinksTo) {
  link_localtime("../usr/share/zoneinfo/posix/Australia/Sydney");
  EXPECT_EQ(zone(std::nullopt), "Australia/Sydney");
}

TEST_F(LocalZone, FallsBackToTheTimezoneFileThenUtc) {
  dir_.write("localtime", "TZif copied, not linked");
  dir_.write("timezone", "  Europe/Lisbon\n");
  EXPECT_EQ(zone(std::nullopt), "Europe/Lisbon");
  dir_.write("timezone", "Nowhere/Special\n");
  EXPECT_EQ(local_timezone_from(sources(std::nullopt)), TimeZone::utc());
  std::filesystem::remove(dir_ / "timezone");
  EXPECT_EQ(local_timezone_from(sources("Bad/Zone")), TimeZone::utc());
}

TEST(LocalTimezone, FollowsTheEnvironment) {
  test::ScopedEnv tz("TZ", "Pacific/Auckland");
  EXPECT_EQ(local_timezone().name(), "Pacific/Auckland");
}

}  // namespace
}  // namespace tlw::platform
