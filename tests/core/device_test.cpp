#include "core/device.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "base/uuid.hpp"

namespace tlw {
namespace {

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(DeviceInfo, NewDeviceIdIsAFreshLowerCaseUuid) {
  const std::string a = DeviceInfo::new_device_id();
  const std::string b = DeviceInfo::new_device_id();
  EXPECT_EQ(a.size(), 36u);
  EXPECT_TRUE(uuid::is_hyphenated(a));
  EXPECT_EQ(a, text::ascii_lower(a));
  EXPECT_EQ(a[14], '4');
  EXPECT_NE(a, b);
}

TEST(DeviceInfo, ConfigQuery) {
  struct Case {
    const char* name;
    DeviceInfo device;
    std::string query;
  };
  const Case cases[] = {
      {"all four pairs",
       {"0b5e2a36-9d7c-4c1e-8f00-1234567890ab", "0.1.1", "dev box", "Debian GNU/Linux 12 (bookworm)"},
       "device_id=0b5e2a36-9d7c-4c1e-8f00-1234567890ab&agent_version=0.1.1&hostname=dev+box"
       "&os=Debian+GNU%2FLinux+12+%28bookworm%29"},
      {"no operating-system label", {"id", "0.1.1", "host", std::nullopt},
       "device_id=id&agent_version=0.1.1&hostname=host"},
      {"neither host nor label", {"id", "0.1.1", std::nullopt, std::nullopt}, "device_id=id&agent_version=0.1.1"},
      {"blank values still give their pairs", {"  ", "", "   ", " "}, "device_id=&agent_version=&hostname=&os="},
      {"surrounding white space trimmed", {" \tid\n", " 1.0 ", "\u00a0host\u2003", " os "},
       "device_id=id&agent_version=1.0&hostname=host&os=os"},
      {"a host name cannot inject pairs", {"id", "1", "x&device_id=evil=1#?+%", std::nullopt},
       "device_id=id&agent_version=1&hostname=x%26device_id%3Devil%3D1%23%3F%2B%25"},
      {"kept and encoded characters", {"*-._~!'()", "1", std::nullopt, std::nullopt},
       "device_id=*-._%7E%21%27%28%29&agent_version=1"},
      {"non-ASCII as UTF-8 bytes", {"id", "1", "Müller-PC", std::nullopt},
       "device_id=id&agent_version=1&hostname=M%C3%BCller-PC"},
      {"bytes that are not UTF-8", {"id", "1", "a\xff", std::nullopt},
       "device_id=id&agent_version=1&hostname=a%EF%BF%BD"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.device.config_query(), c.query) << c.name;
}

TEST(DeviceInfo, LengthLimitsCountCharacters) {
  // Appended: GCC 12 at -O3 reports a false -Wrestrict for " " + a string.
  std::string padded_id = " ";
  padded_id += repeat("d", 200);
  padded_id += " ";
  DeviceInfo d{padded_id, repeat("v", 60), repeat("h", 150), repeat("o", 60)};
  EXPECT_EQ(d.config_query(), "device_id=" + repeat("d", 128) + "&agent_version=" + repeat("v", 50) +
                                  "&hostname=" + repeat("h", 150) + "&os=" + repeat("o", 50));
  EXPECT_EQ(d.session_device_id(), repeat("d", 128));
  EXPECT_EQ(d.source_device(), repeat("h", 100));

  // Two-byte characters are cut by character, never inside one.
  d.hostname = repeat("é", 250);
  EXPECT_EQ(d.source_device(), repeat("é", 100));
  EXPECT_EQ(d.config_query().find("&hostname=") + 10 + 200 * 6, d.config_query().find("&os="));
}

TEST(DeviceInfo, SessionFields) {
  struct Case {
    const char* name;
    DeviceInfo device;
    std::string device_id;
    std::optional<std::string> source;
  };
  const Case cases[] = {
      {"plain", {"abc", "1", "host", "os"}, "abc", "host"},
      {"trimmed", {" abc ", "1", " host ", std::nullopt}, "abc", "host"},
      {"no host name", {"abc", "1", std::nullopt, std::nullopt}, "abc", std::nullopt},
      {"host name of spaces", {"abc", "1", "   ", std::nullopt}, "abc", std::nullopt},
      {"empty device id", {"", "1", "", std::nullopt}, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.device.session_device_id(), c.device_id) << c.name;
    EXPECT_EQ(c.device.source_device(), c.source) << c.name;
  }
}

}  // namespace
}  // namespace tlw
