#pragma once

// Time types shared by every module: durations and monotonic instants as
// nanosecond counts, a UTC wall time with 64-bit seconds (so that expiries in
// year 9999 still work), calendar dates and the RFC 3339 forms we write.

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tlw {

class TimeZone;

using Duration = std::chrono::nanoseconds;
// A monotonic instant is the duration since the monotonic clock's origin.
using MonoInstant = Duration;
using Date = std::chrono::year_month_day;

inline constexpr int64_t kNanosPerSecond = 1'000'000'000;

// A UTC date-time: seconds since the Unix epoch plus nanoseconds in [0, 1e9).
struct UtcTime {
  int64_t secs = 0;
  uint32_t nanos = 0;

  static constexpr UtcTime from_unix(int64_t secs, uint32_t nanos = 0) {
    return UtcTime{secs + nanos / kNanosPerSecond, static_cast<uint32_t>(nanos % kNanosPerSecond)};
  }
  static UtcTime from_sys(std::chrono::sys_time<Duration> t);

  friend constexpr auto operator<=>(const UtcTime&, const UtcTime&) = default;
};

// One piece of a split interval.
struct TimeInterval {
  UtcTime start;
  UtcTime end;

  friend constexpr bool operator==(const TimeInterval&, const TimeInterval&) = default;
};

// Saturating arithmetic: results clamp to the representable range instead of
// wrapping, so overflow never turns a late time into an early one.
UtcTime operator+(UtcTime t, Duration d);
UtcTime operator-(UtcTime t, Duration d);
// a - b, clamped to the range of Duration.
Duration operator-(UtcTime a, UtcTime b);

namespace time {

// Calendar date of a UTC time in UTC.
Date utc_date(UtcTime t);
// "YYYY-MM-DD".
std::string date_text(Date d);

// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits as the value
// needs (0.5 s is written ".500"): the form inside record payloads.
std::string rfc3339_z(UtcTime t);
// The same with the offset written "+00:00": the database form.
std::string rfc3339_db(UtcTime t);
// Exactly three fraction digits (truncated) and "Z": session and screenshot
// times sent to the server.
std::string rfc3339_millis(UtcTime t);

// Reads RFC 3339 with "Z" or any numeric offset and converts to UTC.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Cuts [start, end) at every local midnight of the zone so that no piece
// crosses a local day. Pieces are contiguous, non-empty and in time order;
// none when start is not before end. A skipped midnight is replaced by the
// first existing local minute after it; a repeated one cuts at its first
// occurrence that lies after the piece's start. Never fails: where no cut
// can be found the rest stays one piece (and an error is logged).
std::vector<TimeInterval> split_interval_by_local_midnight(UtcTime start, UtcTime end,
                                                           const TimeZone& zone);

// Whole seconds of a non-negative duration.
inline int64_t whole_secs(Duration d) {
  return std::chrono::duration_cast<std::chrono::seconds>(d).count();
}

}  // namespace time
}  // namespace tlw
