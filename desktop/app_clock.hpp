#pragma once

// The clocks of the application core: the system's wall and monotonic
// clocks, or in tests a scripted source. A plain value, cheap to copy into
// tasks and threads.

#include <memory>

#include "base/time.hpp"
#include "core/interfaces.hpp"

namespace tlw {

// Where scripted time comes from. Called from any thread.
class ClockSource {
 public:
  virtual ~ClockSource() = default;
  virtual MonoInstant mono_now() const = 0;
  virtual UtcTime wall_now() const = 0;
};

class AppClock {
 public:
  // The system's clocks (platform::SystemClock).
  AppClock() = default;
  explicit AppClock(std::shared_ptr<const ClockSource> source) : source_(std::move(source)) {}

  MonoInstant mono_now() const;
  UtcTime wall_now() const;

 private:
  std::shared_ptr<const ClockSource> source_;
};

static_assert(Clock<AppClock>);

}  // namespace tlw
