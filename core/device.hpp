#pragma once

// This installation's identity as the server sees it: sent as the query of
// every desktop-policy request and as the device fields of a new session.
// The record owns the trimming and length limits both places apply.

#include <optional>
#include <string>
#include <string_view>

namespace tlw {

struct DeviceInfo {
  // A UUID text, kept in the setting "device.id".
  std::string device_id;
  std::string agent_version;
  std::optional<std::string> hostname;
  std::optional<std::string> os;

  // A fresh random version-4 UUID, lower-case and hyphenated.
  static std::string new_device_id();

  // "device_id=..&agent_version=..[&hostname=..][&os=..]", form-encoded,
  // without a leading "?".
  std::string config_query() const;
  // The device id trimmed and cut to 128 characters (possibly empty).
  std::string session_device_id() const;
  // The host name trimmed and cut to 100 characters; none when that is empty.
  std::optional<std::string> source_device() const;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

namespace device {

// application/x-www-form-urlencoded form of one value, as the URL Standard
// writes it: space as "+", ASCII letters, digits and "*-._" kept, every
// other byte of the UTF-8 text as upper-case %XX.
std::string form_encode(std::string_view value);

}  // namespace device
}  // namespace tlw
