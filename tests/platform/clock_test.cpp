#include "platform/clock.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "platform/power.hpp"

namespace tlw::platform {
namespace {

TEST(SystemClock, MonotonicTimeStartsSmallAndNeverGoesBack) {
  SystemClock clock;
  const MonoInstant first = clock.mono_now();
  EXPECT_GE(first, Duration::zero());
  EXPECT_LT(first, std::chrono::hours(1)) << "counted from the first use in this process";
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      SystemClock c;
      MonoInstant last = c.mono_now();
      for (int i = 0; i < 10000; ++i) {
        const MonoInstant now = c.mono_now();
        ASSERT_GE(now, last);
        last = now;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_GE(SystemClock().mono_now(), first) << "one origin for every clock value";
}

TEST(SystemClock, WallTimeIsTheSystemsUtcTime) {
  const auto before = std::chrono::system_clock::now();
  const UtcTime wall = SystemClock().wall_now();
  const auto after = std::chrono::system_clock::now();
  EXPECT_GE(wall, UtcTime::from_sys(std::chrono::time_point_cast<Duration>(before)));
  EXPECT_LE(wall, UtcTime::from_sys(std::chrono::time_point_cast<Duration>(after)));
}

TEST(Power, TakesWhatWasQueuedOnce) {
  EXPECT_TRUE(power::take_events().empty());
  power::record(PowerEvent{});
  power::record(PowerEvent{});
  EXPECT_EQ(power::take_events().size(), 2u);
  EXPECT_TRUE(power::take_events().empty());
}

}  // namespace
}  // namespace tlw::platform
