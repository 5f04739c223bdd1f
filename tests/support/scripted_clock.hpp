#pragma once

// Wall and monotonic time for the application core that move only when a
// test (or a benchmark) says so.
//
//   auto clock = std::make_shared<test::ScriptedClock>();   // kAppT0, kAppM0
//   AppClock app_clock(clock);
//   clock->advance(1s);

#include <mutex>

#include "base/time.hpp"
#include "desktop/app_clock.hpp"

namespace tlw::test {

using namespace std::chrono_literals;

// 2025-03-07T10:00:00Z, on a 600 s boundary.
inline const UtcTime kAppT0{1'741'341'600, 0};
inline const MonoInstant kAppM0 = 5000s;

// Wall and monotonic time that move only when told to.
class ScriptedClock final : public ClockSource {
 public:
  ScriptedClock(UtcTime wall = kAppT0, MonoInstant mono = kAppM0) : wall_(wall), mono_(mono) {}

  MonoInstant mono_now() const override {
    std::lock_guard lock(mutex_);
    return mono_;
  }
  UtcTime wall_now() const override {
    std::lock_guard lock(mutex_);
    return wall_;
  }

  // Both clocks move on by `d`.
  void advance(Duration d) {
    std::lock_guard lock(mutex_);
    wall_ = wall_ + d;
    mono_ += d;
  }
  void set_wall(UtcTime t) {
    std::lock_guard lock(mutex_);
    wall_ = t;
  }
  void set_mono(MonoInstant m) {
    std::lock_guard lock(mutex_);
    mono_ = m;
  }

 private:
  mutable std::mutex mutex_;
  UtcTime wall_;
  MonoInstant mono_;
};

}  // namespace tlw::test
