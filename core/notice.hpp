#pragma once

// A message for the popup window: the idle stop, an irregularity, or the
// reminder to start tracking. Its JSON form keeps the fields in declaration
// order ("kind", "title", "body") because the page reads it as written.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace tlw {

enum class NoticeKind : uint8_t {
  Idle = 0,
  Irregularity = 1,
  Reminder = 2,
};

// "idle", "irregularity", "reminder".
std::string_view wire_name(NoticeKind kind);

struct Notice {
  NoticeKind kind = NoticeKind::Idle;
  std::string title;
  std::string body;

  // The idle stop's notice. It names the threshold in whole minutes (at
  // least 1), not the idle time measured, so the user sees the rule.
  static Notice idle(uint64_t idle_secs);

  // {"kind":..,"title":..,"body":..} in that order.
  json::Ordered to_json() const;

  friend bool operator==(const Notice&, const Notice&) = default;
};

}  // namespace tlw
