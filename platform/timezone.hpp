#pragma once

// The machine's time zone as an IANA zone.

#include <filesystem>
#include <optional>
#include <string>

#include "base/tz.hpp"

namespace tlw::platform {

struct ZoneSources {
  std::optional<std::string> tz_env;    // the value of TZ, when set
  std::filesystem::path localtime;      // usually /etc/localtime
  std::filesystem::path timezone_file;  // usually /etc/timezone
};

// TZ when it names a known zone (":Europe/Berlin" and zoneinfo paths too),
// then the zone /etc/localtime links to, then the name in /etc/timezone,
// else UTC. Never fails and logs nothing.
TimeZone local_timezone();
TimeZone local_timezone_from(const ZoneSources& sources);

}  // namespace tlw::platform
