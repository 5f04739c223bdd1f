// The application status: one consistent snapshot of what the page shows
// besides the one-second tick. It never fails; every read that does falls
// back to its fixed value. Its keys, in this order, are the page's
// AppStatus (ui/src/types.ts); "redirected_to", the last, is the address
// the service last pointed the agent to instead of answering (without user
// information, query or fragment), null while it has not or since a request
// to the configured address succeeded again.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/commands/bodies.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {
namespace {

json::Ordered setting(store::SqliteStore& store, std::string_view key) {
  auto value = store.get(key);
  if (!value || !value->has_value()) return nullptr;
  return **value;
}

}  // namespace

Answer app_status(AppHandle& app, AppState& s) {
  const UtcTime now = s.clock.wall_now();
  // Read before the lock: the token store may be slow (the keyring).
  const auto tokens = s.api.stored_tokens();
  const bool tokens_valid = tokens && tokens->has_value() && (*tokens)->is_logged_in_at(now);
  // A file in the user's configuration: read before the lock too.
  const bool autostart = app.autostart_enabled().value_or(false);
  // Where the service last pointed the agent instead of answering; the
  // configured address may be out of date.
  const std::optional<std::string> redirected_to = s.api.api().redirected_to();

  auto rt = s.tracking.lock();
  int64_t pending = 0;
  int64_t dead = 0;
  if (rt->user_id) {
    // What waits in memory for room on the disk waits to upload too,
    // counted as it will be once stored.
    const HeldWrites::Uploads held = rt->held.uploads_of(*rt->user_id);
    pending = held.rows + held.sessions;
    if (auto counts = s.store.queue_counts(*rt->user_id, held.stops_of_stored)) {
      pending += counts->pending;
      dead = counts->failed;
    }
  }
  const TickPayload tick = AppState::tick_payload(*rt);
  const Engine& engine = rt->engine;
  const DesktopPolicy& policy = rt->policy;

  json::Ordered status = json::Ordered::object();
  status["version"] = TLW_VERSION;
  status["os"] = "linux";
  status["logged_in"] = tokens_valid && rt->user_id.has_value();
  status["email"] = setting(s.store, kEmailKey);
  status["workspace"] = setting(s.store, kTenantSlugKey);
  status["tenant_name"] = setting(s.store, kTenantNameKey);
  status["tracking"] = tick.tracking;
  status["task_id"] = tick.task_id ? json::Ordered(*tick.task_id) : json::Ordered(nullptr);
  status["session_secs"] = tick.session_secs;
  status["today_secs"] = tick.today_secs;
  status["comment_required"] = tick.comment_required;
  if (const auto reminder = engine.policy().reminder) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(*reminder).count();
    status["reminder_minutes"] = static_cast<uint64_t>(secs < 0 ? 0 : secs / 60);
  } else {
    status["reminder_minutes"] = nullptr;
  }
  status["autostart"] = autostart;
  status["screen_recording"] = true;
  status["input_running"] = s.platform->input_running();
  status["pending_uploads"] = pending;
  status["dead_letters"] = dead;
  status["offline"] = rt->offline;
  status["screenshot_interval_sec"] = policy.screenshot_interval_sec;
  status["idle_threshold_sec"] = policy.idle_threshold_sec;
  status["work_mode"] = policy.work_mode;
  status["tasks_enabled"] = policy.tasks_enabled;
  status["tracking_mode"] = policy.tracking_always_on ? "always_on" : "task_required";
  status["allow_user_pause"] = policy.allow_user_pause;
  status["paused"] = engine.paused_by_user();
  status["redirected_to"] = redirected_to ? json::Ordered(*redirected_to) : json::Ordered(nullptr);
  return status;
}

}  // namespace tlw::commands
