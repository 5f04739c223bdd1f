#include "core/device.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "base/uuid.hpp"

namespace tlw {
namespace {

constexpr size_t kDeviceIdChars = 128;
constexpr size_t kVersionChars = 50;
constexpr size_t kQueryHostChars = 200;
constexpr size_t kSessionHostChars = 100;
constexpr size_t kOsChars = 50;

// Trimmed and cut to `max` characters. Host names come from the system and
// are not guaranteed to be UTF-8; such bytes become U+FFFD so that trimming
// and cutting stay on character boundaries.
std::string limited(std::string_view value, size_t max) {
  if (!text::is_valid_utf8(value)) {
    const std::string valid = text::decode_lossy(value);
    return std::string(text::cut_chars(text::trim(valid), max));
  }
  return std::string(text::cut_chars(text::trim(value), max));
}

void append_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  out += url::form_encode(name);
  out += '=';
  out += url::form_encode(value);
}

}  // namespace

std::string DeviceInfo::new_device_id() { return uuid::v4(); }

std::string DeviceInfo::config_query() const {
  std::string out;
  append_pair(out, "device_id", limited(device_id, kDeviceIdChars));
  append_pair(out, "agent_version", limited(agent_version, kVersionChars));
  if (hostname) append_pair(out, "hostname", limited(*hostname, kQueryHostChars));
  if (os) append_pair(out, "os", limited(*os, kOsChars));
  return out;
}

std::string DeviceInfo::session_device_id() const { return limited(device_id, kDeviceIdChars); }

std::optional<std::string> DeviceInfo::source_device() const {
  if (!hostname) return std::nullopt;
  std::string host = limited(*hostname, kSessionHostChars);
  if (host.empty()) return std::nullopt;
  return host;
}

}  // namespace tlw
