#include "platform/clock.hpp"

#include <chrono>

namespace tlw::platform {

MonoInstant SystemClock::mono_now() const {
  static_assert(std::chrono::steady_clock::is_steady);
  // A function-local static is initialised exactly once, also when the
  // first calls race.
  static const auto origin = std::chrono::steady_clock::now();
  return std::chrono::duration_cast<MonoInstant>(std::chrono::steady_clock::now() - origin);
}

UtcTime SystemClock::wall_now() const {
  return UtcTime::from_sys(
      std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()));
}

}  // namespace tlw::platform
