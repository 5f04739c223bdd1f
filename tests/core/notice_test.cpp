/*
 * Checks the user-facing notices: the idle notice built from a threshold in seconds, and the JSON
 * form with its wire kind names.
 */
#include "core/notice.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

TEST(Notice, IdleNamesTheThresholdInWholeMinutes) {
  // Seconds are cut down to whole minutes with a floor of 1, so 359 gives 5, while 0 and 119 both
  // give 1.
  const std::pair<uint64_t, const char*> rows[] = {
      {300, "5"}, {359, "5"}, {119, "1"}, {0, "1"}, {60, "1"}, {3600, "60"},
  };
  for (const auto& [secs, minutes] : rows) {
    const Notice n = Notice::idle(secs);
    EXPECT_EQ(n.kind, NoticeKind::Idle);
    EXPECT_EQ(n.title, "Idle System Detected");
    EXPECT_EQ(n.body, std::string("We've observed system inactivity for ") + minutes +
                          " minutes. The tracker is paused. Press play when you are back.");
  }
}

TEST(Notice, JsonKeepsFieldOrder) {
  const Notice n{NoticeKind::Reminder, "Forgot To Start Tracker", "Body \"quoted\""};
  // Keys stay in kind, title, body order rather than alphabetical, and quotes in the body are
  // escaped.
  EXPECT_EQ(json::compact(n.to_json()),
            R"({"kind":"reminder","title":"Forgot To Start Tracker","body":"Body \"quoted\""})");
  EXPECT_EQ(json::compact(Notice{NoticeKind::Irregularity, "z", "a"}.to_json()),
            R"({"kind":"irregularity","title":"z","body":"a"})");
  EXPECT_EQ(wire_name(NoticeKind::Idle), "idle");
}

}  // namespace
}  // namespace tlw
