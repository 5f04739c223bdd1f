#include "core/heartbeat.hpp"

#include <algorithm>

#include "base/url.hpp"

namespace tlw {
namespace {

// Live status reports idle after two minutes even when the policy's idle
// threshold (which decides when tracked time stops) is longer.
constexpr int64_t kMaxIdleLimitSecs = 120;

json::Value text_or_null(const std::optional<std::string>& s) {
  if (!s) return nullptr;
  return *s;
}

}  // namespace

std::string_view wire_name(HeartbeatState state) {
  return state == HeartbeatState::Idle ? "idle" : "active";
}

json::Value Heartbeat::to_json() const {
  json::Value v = json::Value::object();
  v["state"] = wire_name(state);
  v["app_name"] = text_or_null(app_name);
  v["url"] = text_or_null(url);
  v["window_title"] = text_or_null(window_title);
  v["task_title"] = text_or_null(task_title);
  v["activity_score"] = activity_score ? json::Value(uint64_t{*activity_score}) : json::Value(nullptr);
  return v;
}

namespace heartbeat {

std::optional<Heartbeat> build(bool tracking, std::optional<uint64_t> idle_secs, Duration idle_threshold,
                               const std::optional<ForegroundWindow>& foreground, bool capture_window_titles,
                               bool capture_urls, std::optional<std::string> task_title,
                               std::optional<uint8_t> last_score) {
  if (!tracking) return std::nullopt;

  Heartbeat hb;
  if (idle_secs) {
    const int64_t limit = std::clamp<int64_t>(time::whole_secs(idle_threshold), 0, kMaxIdleLimitSecs);
    hb.state = *idle_secs >= static_cast<uint64_t>(limit) ? HeartbeatState::Idle : HeartbeatState::Active;
  }
  if (foreground) {
    hb.app_name = foreground->app;
    if (capture_window_titles) hb.window_title = foreground->title;
    if (capture_urls && foreground->url) hb.url = url::domain_of(*foreground->url);
  }
  hb.task_title = std::move(task_title);
  hb.activity_score = last_score;
  return hb;
}

}  // namespace heartbeat
}  // namespace tlw
