#include "core/anticheat.hpp"

#include <algorithm>

#include "base/text.hpp"

namespace tlw {

void KeyFloodDetector::evict_old(Duration now) {
  while (!samples.empty()) {
    const Duration oldest = samples.front().at;
    // A press time ahead of `now` means the caller's clock went backwards;
    // keep everything rather than guess.
    if (now < oldest || now - oldest <= window) return;
    samples.pop_front();
  }
}

bool KeyFloodDetector::is_flooding() const {
  if (samples.size() >= max_presses) return true;
  // Fewer presses than the per-key limit cannot hold that many of one key;
  // this keeps ordinary typing free of any counting.
  if (samples.size() < max_same_key) return false;
  // Sorting the codes puts equal ones next to each other; whether some key
  // reaches the limit does not depend on the order the presses are counted in.
  std::vector<std::string_view> codes;
  codes.reserve(samples.size());
  for (const KeySample& k : samples) codes.push_back(k.key_code);
  std::sort(codes.begin(), codes.end());
  size_t run = 0;
  for (size_t i = 0; i < codes.size(); ++i) {
    run = i > 0 && codes[i] == codes[i - 1] ? run + 1 : 1;
    if (run >= max_same_key) return true;
  }
  return false;
}

bool KeyFloodDetector::record_press(std::string key_code, Duration at) {
  samples.push_back(KeySample{std::move(key_code), at});
  evict_old(at);
  return is_flooding();
}

bool JigglerDetector::observe(MonoInstant now, std::optional<PointerPosition> position, uint32_t keys,
                              uint32_t other_inputs) {
  if (keys != 0 || other_inputs != 0) {
    reset();
    return false;
  }
  if (!position) return false;

  const bool moved = last_position_.has_value() && *last_position_ != *position;
  last_position_ = position;
  samples_.push_back(Sample{now, position->first, position->second, moved});

  while (!samples_.empty()) {
    const MonoInstant oldest = samples_.front().at;
    if (now < oldest) return false;
    if (now - oldest <= kWindow) break;
    samples_.pop_front();
  }

  if (flagged_ || !pattern_complete(now)) return false;
  flagged_ = true;
  return true;
}

bool JigglerDetector::pattern_complete(MonoInstant now) const {
  const MonoInstant start = samples_.front().at;
  // About two minutes of history: at least 119 whole seconds.
  if (time::whole_secs(now - start) <= 118) return false;

  const auto [min_x, max_x] = std::minmax_element(samples_.begin(), samples_.end(),
                                                  [](const Sample& a, const Sample& b) { return a.x < b.x; });
  const auto [min_y, max_y] = std::minmax_element(samples_.begin(), samples_.end(),
                                                  [](const Sample& a, const Sample& b) { return a.y < b.y; });
  // 64-bit differences: positions far apart on a 32-bit axis must not wrap.
  if (int64_t{max_x->x} - min_x->x > kBoxPx || int64_t{max_y->y} - min_y->y > kBoxPx) return false;

  bool slot_moved[kSlots] = {};
  for (const Sample& s : samples_) {
    if (!s.moved) continue;
    const int64_t slot = (s.at - start) / kSlot;
    if (slot >= 0 && slot < kSlots) slot_moved[slot] = true;
  }
  return std::all_of(std::begin(slot_moved), std::end(slot_moved), [](bool m) { return m; });
}

void JigglerDetector::reset() {
  samples_.clear();
  last_position_.reset();
  flagged_ = false;
}

BlockedUpdate BlockedTracker::update(const std::vector<std::string>& matched) {
  const std::set<std::string> current(matched.begin(), matched.end());
  std::erase_if(seen, [&](const std::string& s) { return !current.contains(s); });
  BlockedUpdate out;
  for (const std::string& entry : current) {
    if (seen.insert(entry).second) out.newly_matched.push_back(entry);
  }
  out.any_matched = !current.empty();
  return out;
}

std::string_view wire_name(SecurityEventKind kind) {
  switch (kind) {
    case SecurityEventKind::KeyFlood:
      return "key_flood";
    case SecurityEventKind::MouseJiggler:
      return "mouse_jiggler";
    case SecurityEventKind::ClockDrift:
      return "clock_drift";
    case SecurityEventKind::BlockedProcess:
      return "blocked_process";
  }
  return "key_flood";
}

SecurityEvent SecurityEvent::key_flood(UtcTime at) {
  return SecurityEvent{SecurityEventKind::KeyFlood, at, json::Value::object()};
}

SecurityEvent SecurityEvent::mouse_jiggler(UtcTime at) {
  json::Value detail = json::Value::object();
  detail["window_sec"] = static_cast<uint64_t>(JigglerDetector::kWindow.count());
  detail["box_px"] = static_cast<uint64_t>(JigglerDetector::kBoxPx);
  return SecurityEvent{SecurityEventKind::MouseJiggler, at, std::move(detail)};
}

SecurityEvent SecurityEvent::clock_drift(UtcTime server_time, int64_t drift_secs) {
  json::Value detail = json::Value::object();
  detail["drift_sec"] = drift_secs;
  return SecurityEvent{SecurityEventKind::ClockDrift, server_time, std::move(detail)};
}

SecurityEvent SecurityEvent::blocked_process(UtcTime at, std::string entry) {
  json::Value detail = json::Value::object();
  detail["process"] = std::move(entry);
  return SecurityEvent{SecurityEventKind::BlockedProcess, at, std::move(detail)};
}

json::Value SecurityEvent::to_json() const {
  json::Value v = json::Value::object();
  v["kind"] = wire_name(kind);
  v["occurred_at"] = time::rfc3339_z(occurred_at);
  v["detail"] = detail.is_object() ? detail : json::Value::object();
  return v;
}

namespace anticheat {

std::vector<std::string> blocked_matches(const std::vector<std::string>& process_names,
                                         const std::vector<std::string>& blocked) {
  std::vector<std::string> lowered_names;
  lowered_names.reserve(process_names.size());
  for (const std::string& name : process_names) lowered_names.push_back(text::ascii_lower(name));

  std::vector<std::string> out;
  for (const std::string& raw : blocked) {
    // Trimming needs UTF-8; list entries come from JSON and always are, but
    // a stray byte must not derail the scan.
    const std::string valid = text::is_valid_utf8(raw) ? raw : text::decode_lossy(raw);
    const std::string entry = text::ascii_lower(text::trim(valid));
    if (entry.empty()) continue;
    const bool hit = std::any_of(lowered_names.begin(), lowered_names.end(),
                                 [&](const std::string& n) { return n.find(entry) != std::string::npos; });
    if (hit) out.push_back(entry);
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ClockDrift clock_drift_secs(UtcTime a, UtcTime b) {
  int64_t secs = 0;
  if (__builtin_sub_overflow(b.secs, a.secs, &secs)) {
    secs = b.secs > a.secs ? INT64_MAX : INT64_MIN;
  } else {
    // Truncate toward zero: a fraction of the opposite sign takes the whole
    // seconds one step toward zero (-1.5 s is -1, 120.9 s is 120).
    const int64_t nanos = static_cast<int64_t>(b.nanos) - static_cast<int64_t>(a.nanos);
    if (secs > 0 && nanos < 0) --secs;
    if (secs < 0 && nanos > 0) ++secs;
  }
  const bool exceeded = secs > kClockDriftToleranceSecs || secs < -kClockDriftToleranceSecs;
  return ClockDrift{exceeded, secs};
}

json::Value events_body(const std::vector<SecurityEvent>& events) {
  json::Value items = json::Value::array();
  for (const SecurityEvent& e : events) items.push_back(e.to_json());
  json::Value body = json::Value::object();
  body["items"] = std::move(items);
  return body;
}

}  // namespace anticheat
}  // namespace tlw
