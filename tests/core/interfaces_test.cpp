/*
 * Pins the shape of the clock and platform concepts and the defaults of the sensor reading types,
 * mostly at compile time.
 */
#include "core/interfaces.hpp"

#include <gtest/gtest.h>

namespace tlw {
namespace {

struct FakeClock {
  MonoInstant mono{};
  UtcTime wall{};
  MonoInstant mono_now() const { return mono; }
  UtcTime wall_now() const { return wall; }
};

struct ClockWithWrongTypes {
  int64_t mono_now() const { return 0; }
  UtcTime wall_now() const { return {}; }
};

struct ClockThatMutates {
  MonoInstant mono_now() { return {}; }
  UtcTime wall_now() { return {}; }
};

struct FakePlatform {
  std::optional<ForegroundWindow> foreground() { return ForegroundWindow{"code", {}, {}}; }
};

// The engine and the application are templates over these; a fake with the
// wrong shape must be refused at build time.
static_assert(Clock<FakeClock>);
// A wrong return type from mono_now alone is enough to fail the concept.
static_assert(!Clock<ClockWithWrongTypes>);
// Non-const methods fail the concept, so both readers must be callable on a const clock.
static_assert(!Clock<ClockThatMutates>);
static_assert(Platform<FakePlatform>);
// A clock has no foreground(), so it is not a platform.
static_assert(!Platform<FakeClock>);
// Both enums are held to one byte each.
static_assert(sizeof(LockState) == 1 && sizeof(PowerEvent) == 1);

TEST(SensorReadings, EmptyReadingsAreValid) {
  const InputCounts none;
  EXPECT_FALSE(none.position);
  EXPECT_EQ(none, (InputCounts{std::nullopt, 0, 0, 0, 0}));
  const ForegroundWindow bare{"code", std::nullopt, std::nullopt};
  EXPECT_EQ(bare.app, "code");
  EXPECT_FALSE(bare.title || bare.url);
  // The numeric values of LockState are fixed here, so reordering its members breaks this test.
  EXPECT_EQ(static_cast<int>(LockState::Locked), 0);
  EXPECT_EQ(static_cast<int>(LockState::Unlocked), 1);
  EXPECT_EQ(static_cast<int>(LockState::Unknown), 2);
}

}  // namespace
}  // namespace tlw
