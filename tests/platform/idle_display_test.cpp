#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.hpp"
#include "tests/platform/x_helpers.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/log_capture.hpp"

namespace tlw::platform {
namespace {

using std::chrono::seconds;

TEST(Idle, GrowsWithoutInputAndResetsOnInput) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  if (!test::have_program("xdotool")) GTEST_SKIP() << "xdotool is not installed";
  test::LogCapture quiet;  // the input monitor's no-device warning
  SystemPlatform platform(InputMonitor::start_readers({}));

  std::optional<uint64_t> idle;
  ASSERT_TRUE(test::eventually(
      [&] {
        idle = platform.idle_secs_now();
        return idle.has_value() && *idle >= 2;
      },
      seconds(60)))
      << "idle time did not grow past 2 s";

  // Input through XTEST counts as user input for the screen saver.
  ASSERT_EQ(std::system("xdotool mousemove 10 10 mousemove 300 200"), 0);
  const uint64_t before = *idle;
  ASSERT_TRUE(test::eventually(
      [&] {
        const auto now = platform.idle_secs_now();
        return now.has_value() && *now < before;
      },
      seconds(30)))
      << "idle time did not reset after input";
}

}  // namespace
}  // namespace tlw::platform
