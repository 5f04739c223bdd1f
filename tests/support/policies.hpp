#pragma once

// Desktop policies the tests start from.

#include <cstdint>

#include "core/desktop_policy.hpp"

namespace tlw::test {

// A current policy with these two intervals, and every other field unlike
// the defaults: a reading that takes anything but the intervals from the
// current policy shows it.
inline DesktopPolicy current_with_intervals(uint32_t shot, uint32_t idle) {
  DesktopPolicy p;
  p.screenshot_interval_sec = shot;
  p.idle_threshold_sec = idle;
  p.work_mode = "productivity_only";
  p.tasks_enabled = false;
  p.refresh_after_sec = 77;
  p.blocked_processes = {"game"};
  p.timezone = "Asia/Tokyo";
  p.live_status_enabled = false;
  return p;
}

}  // namespace tlw::test
