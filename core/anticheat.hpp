#pragma once

// Detectors for activity that is not genuine (a key flood, a mouse jiggler, a
// wrong system clock, blocked programs) and the security event that reports
// each finding. All of it is synchronous and in memory.
//
// Key codes exist only inside the key-flood window: nothing here logs,
// prints or stores them.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/time.hpp"

namespace tlw {

// One key press: the evdev code in decimal digits and the time of the press
// since the input monitor's fixed origin.
struct KeySample {
  std::string key_code;
  Duration at{};
};

// Counts the key presses of the last few seconds. Callers append each press
// to `samples` (in press order), then call evict_old with its time and
// is_flooding, all under one lock; record_press does the three in one call.
struct KeyFloodDetector {
  std::deque<KeySample> samples;
  Duration window = std::chrono::seconds(5);
  size_t max_presses = 130;
  size_t max_same_key = 100;

  // Drops presses older than the window; one exactly `window` old stays.
  void evict_old(Duration now);
  // 130 or more presses, or 100 or more of one key, inside the window.
  bool is_flooding() const;
  bool record_press(std::string key_code, Duration at);
};

using PointerPosition = std::pair<int32_t, int32_t>;

// Recognises a pointer that keeps moving inside a small box for two minutes
// while no key, button or wheel is touched.
class JigglerDetector {
 public:
  struct Sample {
    MonoInstant at{};
    int32_t x = 0;
    int32_t y = 0;
    // The position differs from the previously recorded one.
    bool moved = false;
  };

  static constexpr std::chrono::seconds kWindow{120};
  static constexpr int32_t kBoxPx = 30;
  static constexpr std::chrono::seconds kSlot{10};
  static constexpr int kSlots = 12;

  // `keys` counts key presses and `other_inputs` button clicks plus wheel
  // steps since the previous call (pointer motion counts in neither). True
  // when the pattern completes at this call; at most once between resets.
  bool observe(MonoInstant now, std::optional<PointerPosition> position, uint32_t keys,
               uint32_t other_inputs);
  void reset();

  const std::deque<Sample>& samples() const { return samples_; }
  const std::optional<PointerPosition>& last_position() const { return last_position_; }
  bool flagged() const { return flagged_; }

 private:
  bool pattern_complete(MonoInstant now) const;

  std::deque<Sample> samples_;
  std::optional<PointerPosition> last_position_;
  bool flagged_ = false;
};

struct BlockedUpdate {
  // Entries that match now and did not at the previous update, ascending.
  std::vector<std::string> newly_matched;
  bool any_matched = false;
};

// Remembers which blocked entries matched at the last scan, so that each is
// reported once when it starts to match.
struct BlockedTracker {
  std::set<std::string> seen;

  BlockedUpdate update(const std::vector<std::string>& matched);
};

struct ClockDrift {
  // More than 120 whole seconds apart, in either direction.
  bool exceeded = false;
  int64_t seconds = 0;
};

enum class SecurityEventKind { KeyFlood, MouseJiggler, ClockDrift, BlockedProcess };

// "key_flood", "mouse_jiggler", "clock_drift", "blocked_process".
std::string_view wire_name(SecurityEventKind kind);

// One finding, posted once to the server and never stored.
struct SecurityEvent {
  SecurityEventKind kind = SecurityEventKind::KeyFlood;
  UtcTime occurred_at;
  // Always an object.
  json::Value detail = json::Value::object();

  static SecurityEvent key_flood(UtcTime at);
  static SecurityEvent mouse_jiggler(UtcTime at);
  // `server_time` is when it happened; `drift_secs` is local minus server.
  static SecurityEvent clock_drift(UtcTime server_time, int64_t drift_secs);
  // `entry` is the normalised blocked-list entry, never the process name.
  static SecurityEvent blocked_process(UtcTime at, std::string entry);

  // {"detail": {...}, "kind": "...", "occurred_at": "...Z"}
  json::Value to_json() const;
};

namespace anticheat {

inline constexpr int64_t kClockDriftToleranceSecs = 120;

// The normalised blocked entries (trimmed, A-Z lower-cased) that occur as a
// byte substring of at least one A-Z lower-cased process name; ascending,
// without duplicates.
std::vector<std::string> blocked_matches(const std::vector<std::string>& process_names,
                                         const std::vector<std::string>& blocked);

// b - a in whole seconds truncated toward zero. The policy loop passes the
// server's time as a and the local time as b.
ClockDrift clock_drift_secs(UtcTime a, UtcTime b);

// The request body of "tracker/security-events": {"items": [event, ...]}.
json::Value events_body(const std::vector<SecurityEvent>& events);

}  // namespace anticheat
}  // namespace tlw
