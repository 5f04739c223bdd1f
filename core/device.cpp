#include "core/device.hpp"

#include "base/text.hpp"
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

bool keeps(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
         c == '.' || c == '_';
}

void append_pair(std::string& out, std::string_view name, std::string_view value) {
  if (!out.empty()) out += '&';
  out += device::form_encode(name);
  out += '=';
  out += device::form_encode(value);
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

namespace device {

std::string form_encode(std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unpaired bytes are encoded as U+FFFD, as the URL Standard's UTF-8
  // encoder would see them.
  const std::string valid = text::is_valid_utf8(value) ? std::string(value) : text::decode_lossy(value);
  std::string out;
  out.reserve(valid.size());
  for (char ch : valid) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == ' ') {
      out += '+';
    } else if (keeps(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace device
}  // namespace tlw
