// Where the popup goes; the rest of the windows is tested on a display
// (windows_display_test.cpp).

#include <gtest/gtest.h>

#include "desktop/windows.hpp"

namespace tlw::windows {
namespace {

TEST(PopupPosition, TopRightOfThePrimaryMonitorInLogicalPixels) {
  struct Case {
    std::optional<shell::MonitorGeometry> monitor;
    Position at;
  };
  const std::vector<Case> cases = {
      // A second monitor right of the first, at scale 2.
      {shell::MonitorGeometry{1920, 0, 2560, 1440, 2}, {1884, 40}},
      {shell::MonitorGeometry{0, 0, 1920, 1080, 1}, {1564, 40}},
      // A monitor above and left of the origin.
      {shell::MonitorGeometry{-1280, -1024, 1280, 1024, 1}, {-356, -984}},
      {std::nullopt, {16, 16}},
  };
  for (const auto& c : cases) EXPECT_EQ(popup_position(c.monitor), c.at);
}

}  // namespace
}  // namespace tlw::windows
