#include "base/tz.hpp"

#include <date/tz.h>

#include <exception>

namespace tlw {

std::optional<TimeZone> TimeZone::locate(std::string_view name) {
  if (name.empty()) return std::nullopt;
  try {
    return TimeZone(date::locate_zone(name));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

TimeZone TimeZone::utc() {
  static const date::time_zone* const kUtc = [] {
    try {
      return date::locate_zone("Etc/UTC");
    } catch (const std::exception&) {
      return date::locate_zone("UTC");
    }
  }();
  return TimeZone(kUtc);
}

const std::string& TimeZone::name() const { return zone_->name(); }

int64_t TimeZone::offset_secs(UtcTime t) const {
  const auto secs = date::sys_seconds(std::chrono::seconds(t.secs));
  return zone_->get_info(secs).offset.count();
}

Date TimeZone::local_date(UtcTime t) const {
  return time::utc_date(UtcTime{t.secs + offset_secs(t), t.nanos});
}

}  // namespace tlw
