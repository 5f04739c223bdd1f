#pragma once

// The live-status report posted every 30 s while a session runs and the
// policy enables live status.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/time.hpp"
#include "core/interfaces.hpp"

namespace tlw {

enum class HeartbeatState { Active, Idle };

// "active" or "idle".
std::string_view wire_name(HeartbeatState state);

struct Heartbeat {
  HeartbeatState state = HeartbeatState::Active;
  std::optional<std::string> app_name;
  // The bare host only, never a full address.
  std::optional<std::string> url;
  std::optional<std::string> window_title;
  std::optional<std::string> task_title;
  // Score (0 to 100) of the last closed activity bucket.
  std::optional<uint8_t> activity_score;

  // All six keys, absent values as null: the body of "tracker/heartbeat".
  json::Value to_json() const;

  friend bool operator==(const Heartbeat&, const Heartbeat&) = default;
};

namespace heartbeat {

// The heartbeat for the current readings, or none while not tracking. The
// user counts as idle from the idle threshold on, but from 120 s at the
// latest. Title and host are included only when the policy captures them.
std::optional<Heartbeat> build(bool tracking, std::optional<uint64_t> idle_secs, Duration idle_threshold,
                               const std::optional<ForegroundWindow>& foreground, bool capture_window_titles,
                               bool capture_urls, std::optional<std::string> task_title,
                               std::optional<uint8_t> last_score);

}  // namespace heartbeat
}  // namespace tlw
