#include "shell/crash_reloads.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

using namespace std::chrono_literals;
using shell::CrashReloads;

MonoInstant at(Duration d) { return MonoInstant(d); }

TEST(CrashReloads, ARowOfQuickCrashesEndsInABlankPage) {
  CrashReloads guard;
  for (int i = 0; i < CrashReloads::kMaxInARow; ++i) {
    EXPECT_TRUE(guard.allow(at(i * 30s))) << "crash " << i + 1;
  }
  EXPECT_FALSE(guard.allow(at(150s)));
  // Crashes keep coming within the quiet time: still no reload, and the row
  // does not start again by itself.
  EXPECT_FALSE(guard.allow(at(150s + CrashReloads::kQuiet - 1ms)));
  EXPECT_FALSE(guard.allow(at(2 * CrashReloads::kQuiet)));
}

TEST(CrashReloads, CrashesFarApartAreEachReloaded) {
  CrashReloads guard;
  // One crash a day for a month.
  for (int day = 0; day < 30; ++day) {
    EXPECT_TRUE(guard.allow(at(day * 24h))) << "day " << day;
  }
}

TEST(CrashReloads, AQuietTimeStartsANewRow) {
  CrashReloads guard;
  for (int i = 0; i <= CrashReloads::kMaxInARow; ++i) guard.allow(at(i * 1s));
  const MonoInstant later = at(CrashReloads::kMaxInARow * 1s + CrashReloads::kQuiet);
  for (int i = 0; i < CrashReloads::kMaxInARow; ++i) {
    EXPECT_TRUE(guard.allow(later + i * 1s)) << "crash " << i + 1 << " of the new row";
  }
  EXPECT_FALSE(guard.allow(later + 10s));
}

}  // namespace
}  // namespace tlw
