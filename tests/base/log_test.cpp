/*
 * Checks that a warning reaches the capture with its level, its target and its typed fields turned
 * to text, and that with no sink installed nothing is enabled.
 */
#include "base/log.hpp"

#include <gtest/gtest.h>

#include "tests/support/log_capture.hpp"

namespace tlw {
namespace {

TEST(Log, FieldsFormatTheirValues) {
  test::LogCapture capture;
  log::warn("tlw::core::engine", "[Tracker] event=tick_stall action=keep_tracking",
            {{"gap_sec", 31}, {"ok", false}, {"name", std::string("x")}, {"ratio", 0.5}});
  const auto events = capture.find("[Tracker] event=tick_stall action=keep_tracking");
  ASSERT_EQ(events.size(), 1U);
  EXPECT_EQ(events[0].level, log::Level::Warn);
  EXPECT_EQ(events[0].target, "tlw::core::engine");
  EXPECT_EQ(events[0].field("gap_sec"), "31");
  EXPECT_EQ(events[0].field("ok"), "false");
  EXPECT_EQ(events[0].field("name"), "x");
  // Only the prefix is compared, leaving the rest of the double's formatting open.
  EXPECT_EQ(events[0].field("ratio").substr(0, 3), "0.5");
}

TEST(Log, NoSinkMeansNothingHappens) {
  // The previous sink is kept and restored afterwards so that later tests still log.
  auto previous = log::replace_for_tests(nullptr);
  log::error("t", "[App] event=start");
  EXPECT_FALSE(log::enabled(log::Level::Error, "t"));
  log::replace_for_tests(previous);
}

}  // namespace
}  // namespace tlw
