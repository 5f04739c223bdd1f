#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/platform.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace tlw::platform {
namespace {

TEST(SystemPlatformCapture, TakesTheWholeDisplayAsOneJpeg) {
  if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X display";
  test::ScopedEnv no_wayland("WAYLAND_DISPLAY", nullptr);
  test::LogCapture quiet;  // the input monitor's no-device warning
  SystemPlatform platform(InputMonitor::start_readers({}));

  const auto image = platform.capture_blocking();
  ASSERT_TRUE(image.ok()) << image.error().to_string();
  // The wrapper's screen is 1280 x 800.
  EXPECT_EQ(image->width, 1280u);
  EXPECT_EQ(image->height, 800u);
  ASSERT_GE(image->jpeg.size(), 4u);
  EXPECT_EQ(image->jpeg[0], 0xFF);
  EXPECT_EQ(image->jpeg[1], 0xD8);
}

}  // namespace
}  // namespace tlw::platform
