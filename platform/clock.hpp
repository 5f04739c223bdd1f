#pragma once

// The real clocks. The monotonic one is CLOCK_MONOTONIC, which stands still
// while the machine sleeps: the engine sees a suspend as a jump of the wall
// clock against it.

#include "base/time.hpp"
#include "core/interfaces.hpp"

namespace tlw::platform {

class SystemClock {
 public:
  // Time since the process's first call (which answers about zero); never
  // goes backwards. The origin is one for the whole process, whichever
  // SystemClock value asks.
  MonoInstant mono_now() const;
  // The system's UTC time, nanosecond resolution.
  UtcTime wall_now() const;
};

static_assert(Clock<SystemClock>);

}  // namespace tlw::platform
