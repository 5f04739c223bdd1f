#pragma once

// The desktop policy: how the organisation steers this agent (work mode,
// always-on tracking, intervals, what is captured, the anti-cheat action,
// blocked programs, pausing, relaunch after quit, the day's time zone, how
// often to ask again). The reader is lenient, so any document, broken or
// partial, gives a complete policy. Fetching it is net/sync/desktop_config.
//
//   DesktopPolicy at_start = desktop_config::from_cache(store.get(kCacheKey) text);
//   DesktopPolicy next = DesktopPolicy::from_json(document, current);

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace tlw {

// What the agent does about what the anti-cheat detectors find. Detect
// reports it and acts on a key flood only; Stop acts on a mouse jiggler and
// a blocked program too; Off turns the detectors off.
enum class AnticheatAction : uint8_t { Detect, Stop, Off };

// "detect", "stop", "off": the policy document's words.
std::string_view wire_name(AnticheatAction action);
std::optional<AnticheatAction> parse_anticheat_action(std::string_view wire);

struct DesktopPolicy {
  std::string work_mode = "task_based";  // or "productivity_only"
  bool tasks_enabled = true;
  bool tracking_always_on = false;
  bool capture_window_titles = true;
  bool capture_urls = true;
  uint32_t refresh_after_sec = 900;
  AnticheatAction anticheat_action = AnticheatAction::Detect;
  std::vector<std::string> blocked_processes;
  uint32_t relaunch_after_quit_minutes = 60;
  // Length of the activity intervals, aligned to multiples of it.
  uint32_t screenshot_interval_sec = 600;
  uint32_t idle_threshold_sec = 300;
  bool start_on_os_login = false;
  bool allow_user_pause = false;
  bool background_time_billable = false;
  bool capture_app_usage = true;
  bool capture_screenshots = true;
  bool live_status_enabled = true;
  // IANA name of the zone of the tracked day, unchecked; absent: the
  // system's zone.
  std::optional<std::string> timezone;

  // The built-in policy.
  static DesktopPolicy defaults() { return DesktopPolicy{}; }

  // Reads a server document. Never fails: a key that is absent, of another
  // JSON type or out of range gives that field's default, except the two
  // intervals, which keep `current`'s values. Nothing else of `current` is
  // used.
  static DesktopPolicy from_json(const json::Value& document, const DesktopPolicy& current);

  friend bool operator==(const DesktopPolicy&, const DesktopPolicy&) = default;
};

namespace desktop_config {

inline constexpr std::string_view kCacheKey = "desktop_config_cache";
inline constexpr size_t kMaxBlockedProcesses = 100;

// The policy start-up begins with: the cached document read over the
// defaults, or the defaults when there is no cache or it is not JSON.
DesktopPolicy from_cache(const std::optional<std::string>& cached);

}  // namespace desktop_config
}  // namespace tlw
