#include "core/productivity.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

namespace tlw::productivity {

uint8_t activity_score(Duration length, uint32_t keyboard_events, uint32_t mouse_events) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(length);
  const auto nanos = length - secs;
  const double minutes =
      (static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) / 60.0;
  if (!(minutes > 0.0)) return 0;
  const double tenths = minutes / 10.0;
  const double kr = std::min(1.0, keyboard_events / (500.0 * tenths));
  const double pr = std::min(1.0, mouse_events / (200.0 * tenths));
  // std::round rounds halves away from zero.
  const double score = std::round((kr + pr) * 0.5 * 100.0);
  return static_cast<uint8_t>(std::clamp(score, 0.0, 255.0));
}

UtcTime next_bucket_boundary(UtcTime t, Duration interval) {
  const int64_t len = std::max<int64_t>(1, time::whole_secs(interval));
  // Floor division, so that times before the epoch align the same way.
  int64_t q = t.secs / len;
  if (t.secs % len != 0 && t.secs < 0) --q;
  int64_t next = 0;
  if (__builtin_add_overflow(q, 1, &q) || __builtin_mul_overflow(q, len, &next)) return t;
  return UtcTime{next, 0};
}

std::optional<ActivityBucket> close_bucket(UtcTime start, UtcTime end, uint32_t keyboard_events,
                                           uint32_t mouse_events) {
  if (!(start < end)) return std::nullopt;
  return ActivityBucket{start, end, keyboard_events, mouse_events,
                        activity_score(end - start, keyboard_events, mouse_events)};
}

uint32_t saturating_add(uint32_t a, uint64_t b) {
  const uint64_t sum = static_cast<uint64_t>(a) + std::min<uint64_t>(b, UINT32_MAX);
  return static_cast<uint32_t>(std::min<uint64_t>(sum, std::numeric_limits<uint32_t>::max()));
}

json::Value to_json(const ActivityBucket& bucket) {
  json::Value v = json::Value::object();
  v["bucket_start"] = time::rfc3339_z(bucket.bucket_start);
  v["bucket_end"] = time::rfc3339_z(bucket.bucket_end);
  v["keyboard_events"] = bucket.keyboard_events;
  v["mouse_events"] = bucket.mouse_events;
  v["activity_score"] = bucket.activity_score;
  return v;
}

}  // namespace tlw::productivity
