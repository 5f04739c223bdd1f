#include "platform/sysinfo.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "platform/procfs.hpp"

namespace tlw::platform::sysinfo {
namespace {

TEST(ProcessName, WidensTheKernelsCutNameToTheExecutable) {
  struct Case {
    std::string_view comm;
    std::optional<std::string_view> exe;
    std::string expected;
  };
  const Case cases[] = {
      {"tlw_platform_te", "/work/build/tlw_platform_tests", "tlw_platform_tests"},
      {"tlw_platform_te", "/work/build/tlw_platform_tests (deleted)", "tlw_platform_tests"},
      // Only a cut name is widened, and only to a name it is the start of.
      {"steamwebhelper", "/opt/steam/steamwebhelper-real", "steamwebhelper"},
      {"chromium-browse", "/usr/lib/chromium/chromium", "chromium-browse"},
      {"abcdefghijklmno", "/bin/abcdefghijklmno", "abcdefghijklmno"},
      {"abcdefghijklmno", std::nullopt, "abcdefghijklmno"},
      {"kworker/0:1", std::nullopt, "kworker/0:1"},
      {"bad\xff", std::nullopt, "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(process_name(c.comm, c.exe), c.expected) << c.comm;
}

TEST(ProcessNames, ListsRunningProcessesWithTheirFullNames) {
  const auto names = process_names();
  // This test program's name is longer than the kernel keeps.
  const std::string self(procfs::file_name(*procfs::exe_path(::getpid())));
  ASSERT_GT(self.size(), 15u);
  EXPECT_NE(std::find(names.begin(), names.end(), self), names.end());
  EXPECT_TRUE(process_names("/nonexistent").empty());
}

TEST(OsLabel, NamesTheDistributionAndItsVersion) {
  EXPECT_EQ(os_label_from("NAME=\"Ubuntu\"\nVERSION_ID=\"24.04\"\nID=ubuntu\n"),
            "Linux (Ubuntu 24.04)");
  EXPECT_EQ(
      os_label_from("PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
                    "VERSION_ID=\"12\"\nVERSION=\"12 (bookworm)\"\n"),
      "Linux (Debian GNU/Linux 12)");
  EXPECT_EQ(os_label_from("NAME=Ubuntu\n"), "Linux (Ubuntu)");
  EXPECT_EQ(os_label_from("VERSION_ID=3.19\n"), "Linux (unknown 3.19)");
  EXPECT_EQ(os_label_from(""), "Linux");
  EXPECT_EQ(os_label_from("# comment\nNAME='Arch Linux'\r\nVERSION_ID=\"\"\n"),
            "Linux (Arch Linux)");
  EXPECT_EQ(os_label_from("NAME=\"Say \\\"hi\\\"\"\n"), "Linux (Say \"hi\")");
  EXPECT_EQ(*os_label(), os_label_from("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"))
      << "this machine is Debian 12";
}

TEST(HostName, IsPresentOnThisMachine) {
  const auto name = host_name();
  ASSERT_TRUE(name.has_value());
  EXPECT_FALSE(name->empty());
}

}  // namespace
}  // namespace tlw::platform::sysinfo
