/*
 * Finds the machine's IANA zone by trying sources in order: the TZ value, the target of the
 * localtime link, the first line of the timezone file, then UTC. Each candidate is decoded
 * lossily, trimmed, reduced to a zone name and looked up; an empty or unknown name falls through
 * to the next source.
 */
#include "platform/timezone.hpp"

#include <cstdlib>
#include <fstream>
#include <string_view>
#include <system_error>

#include "base/text.hpp"

namespace tlw::platform {
namespace {

// "Europe/Berlin" from a zone name or a path into a zoneinfo tree
// ("/usr/share/zoneinfo/Europe/Berlin", "../usr/share/zoneinfo/posix/UTC").
std::string zone_name_of(std::string_view text) {
  if (!text.empty() && text.front() == ':') text.remove_prefix(1);
  constexpr std::string_view kTree = "zoneinfo/";
  // The last "zoneinfo/" counts: "../usr/share/zoneinfo/posix/UTC" keeps "posix/UTC", then the
  // loop strips "posix/", leaving "UTC".
  if (const auto at = text.rfind(kTree); at != std::string_view::npos) {
    text.remove_prefix(at + kTree.size());
    for (const std::string_view variant : {"posix/", "right/"}) {
      if (text.substr(0, variant.size()) == variant) text.remove_prefix(variant.size());
    }
  }
  return std::string(text);
}

std::optional<TimeZone> locate(std::string_view text) {
  const std::string decoded = text::decode_lossy(text);
  const std::string name = zone_name_of(text::trim(decoded));
  // A blank candidate, such as an empty TZ, goes to the next source without a lookup.
  if (name.empty()) return std::nullopt;
  return TimeZone::locate(name);
}

}  // namespace

TimeZone local_timezone_from(const ZoneSources& sources) {
  if (sources.tz_env) {
    if (auto zone = locate(*sources.tz_env)) return *zone;
  }
  std::error_code ec;
  // When localtime is a plain file rather than a link, or is missing, `ec` is set and the timezone
  // file is tried.
  const auto target = std::filesystem::read_symlink(sources.localtime, ec);
  if (!ec) {
    if (auto zone = locate(target.string())) return *zone;
  }
  std::ifstream file(sources.timezone_file);
  std::string line;
  if (file && std::getline(file, line)) {
    if (auto zone = locate(line)) return *zone;
  }
  return TimeZone::utc();
}

TimeZone local_timezone() {
  // TZ is set only when the variable exists.
  ZoneSources sources{std::nullopt, "/etc/localtime", "/etc/timezone"};
  if (const char* tz = std::getenv("TZ")) sources.tz_env = tz;
  return local_timezone_from(sources);
}

}  // namespace tlw::platform
