#pragma once

// IANA time zones over the system's zoneinfo. Lookups never throw: an unknown
// or malformed name simply gives no zone.

#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace date {
class time_zone;
}

namespace tlw {

class TimeZone {
 public:
  // The zone of an IANA name such as "Europe/Berlin"; none when unknown.
  static std::optional<TimeZone> locate(std::string_view name);
  static TimeZone utc();

  const std::string& name() const;
  // Offset from UTC in seconds at the given instant.
  int64_t offset_secs(UtcTime t) const;
  // Calendar date at the given instant in this zone.
  Date local_date(UtcTime t) const;

  // The underlying zone, for the few algorithms that need transitions.
  const date::time_zone* raw() const { return zone_; }

  friend bool operator==(const TimeZone& a, const TimeZone& b) { return a.zone_ == b.zone_; }

 private:
  explicit TimeZone(const date::time_zone* z) : zone_(z) {}
  const date::time_zone* zone_;
};

}  // namespace tlw
