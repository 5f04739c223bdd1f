// Cutting intervals at local midnights. Kept apart from time.cpp because it is
// the one time function that needs the zone database.

#include <date/tz.h>

#include <algorithm>
#include <exception>
#include <string>

#include "base/log.hpp"
#include "base/time.hpp"
#include "base/tz.hpp"

namespace tlw::time {
namespace {

constexpr int64_t kSecsPerDay = 86'400;
constexpr int64_t kSearchStep = 60;
constexpr int64_t kSearchLimit = 48 * 3600;
// date's calendar covers the years -32767..32767; stay well inside so that
// the local-time arithmetic cannot overflow.
constexpr int64_t kMinSecs = -62'135'596'800;  // 0001-01-01T00:00:00Z
constexpr int64_t kMaxSecs = 253'402'300'799;  // 9999-12-31T23:59:59Z

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::string local_text(int64_t local_secs) {
  // The UTC formatter prints the local wall time when fed local seconds;
  // drop its zone designator.
  std::string s = rfc3339_z(UtcTime{local_secs, 0});
  s.pop_back();
  return s;
}

// The first UTC instant after `after` at which the local wall time reads
// `local_secs`; none when that wall time does not occur (clocks jumped over
// it). When it occurs twice the earlier instant counts, unless that one is
// not after `after`: a fall-back that crosses midnight repeats it after the
// cursor has already passed its first occurrence, and cutting there would
// cover the same time twice.
std::optional<int64_t> resolve_local(const date::time_zone& zone, int64_t local_secs,
                                     UtcTime after) {
  const auto info = zone.get_info(date::local_seconds(std::chrono::seconds(local_secs)));
  if (info.result == date::local_info::nonexistent) return std::nullopt;
  const int64_t first = local_secs - info.first.offset.count();
  if (info.result == date::local_info::unique || UtcTime{first, 0} > after) return first;
  return local_secs - info.second.offset.count();
}

// The UTC instant at which the local day after `cursor`'s local day begins.
std::optional<int64_t> next_local_midnight(const date::time_zone& zone, UtcTime cursor) {
  const auto offset =
      zone.get_info(date::sys_seconds(std::chrono::seconds(cursor.secs))).offset.count();
  const int64_t local_day = floor_div(cursor.secs + offset, kSecsPerDay);
  const int64_t midnight = (local_day + 1) * kSecsPerDay;
  for (int64_t delta = 0; delta <= kSearchLimit; delta += kSearchStep) {
    if (auto t = resolve_local(zone, midnight + delta, cursor)) return t;
  }
  log::error(
      "tlw::core::time", "[Time] event=midnight_search_failed",
      {{"zone", zone.name()},
       {"error", "no valid local time found within 48 hours after " + local_text(midnight)}});
  return std::nullopt;
}

}  // namespace

std::vector<TimeInterval> split_interval_by_local_midnight(UtcTime start, UtcTime end,
                                                           const TimeZone& zone) {
  std::vector<TimeInterval> pieces;
  if (!(start < end)) return pieces;
  UtcTime cursor = start;
  while (cursor < end) {
    std::optional<int64_t> cut;
    if (cursor.secs >= kMinSecs && cursor.secs <= kMaxSecs) {
      try {
        cut = next_local_midnight(*zone.raw(), cursor);
      } catch (const std::exception& e) {
        log::error("tlw::core::time", "[Time] event=midnight_search_failed",
                   {{"zone", zone.name()}, {"error", e.what()}});
      }
    }
    // Without a cut the rest of the interval stays one piece: a record that
    // crosses a local day is better than a lost one.
    const UtcTime piece_end = cut ? std::min(UtcTime{*cut, 0}, end) : end;
    if (cursor < piece_end) {
      pieces.push_back({cursor, piece_end});
    } else {
      // A zone that places the next midnight at or before the cursor would
      // loop for ever; take the rest whole.
      pieces.push_back({cursor, end});
      break;
    }
    cursor = piece_end;
  }
  return pieces;
}

}  // namespace tlw::time
