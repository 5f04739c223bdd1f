#pragma once

// Activity buckets: key presses and mouse events counted over consecutive
// intervals whose boundaries fall on multiples of the interval since the Unix
// epoch, each closed interval scored from 0 to 100.

#include <cstdint>
#include <optional>

#include "base/json.hpp"
#include "base/time.hpp"

namespace tlw {

struct ActivityBucket {
  UtcTime bucket_start;
  UtcTime bucket_end;
  uint32_t keyboard_events = 0;
  uint32_t mouse_events = 0;
  uint8_t activity_score = 0;

  friend bool operator==(const ActivityBucket&, const ActivityBucket&) = default;
};

namespace productivity {

// Full marks take 500 key presses and 200 mouse events per 10 minutes; each
// half is capped, so the score is 0..100. A bucket of no length scores 0.
uint8_t activity_score(Duration length, uint32_t keyboard_events, uint32_t mouse_events);

// The first boundary strictly after t: the next multiple of the interval's
// whole seconds (at least 1) since the epoch, with t's nanoseconds ignored.
// Answers t itself when that boundary cannot be represented.
UtcTime next_bucket_boundary(UtcTime t, Duration interval);

// The bucket [start, end] with its score; none unless end is after start.
std::optional<ActivityBucket> close_bucket(UtcTime start, UtcTime end, uint32_t keyboard_events,
                                           uint32_t mouse_events);

// Counters that stop at their maximum instead of wrapping.
uint32_t saturating_add(uint32_t a, uint64_t b);

// The "activity_log" payload: the five fields, times in the payload form.
json::Value to_json(const ActivityBucket& bucket);

}  // namespace productivity
}  // namespace tlw
