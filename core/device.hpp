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

  // "device_id=..&agent_version=..[&hostname=..][&os=..]", form-encoded
  // (url::form_encode), without a leading "?".
  std::string config_query() const;
  // The device id trimmed and cut to 128 characters (possibly empty).
  std::string session_device_id() const;
  // The host name trimmed and cut to 100 characters; none when that is empty.
  std::optional<std::string> source_device() const;

  friend bool operator==(const DeviceInfo&, const DeviceInfo&) = default;
};

}  // namespace tlw
