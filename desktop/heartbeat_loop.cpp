#include "desktop/heartbeat_loop.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "core/heartbeat.hpp"
#include "desktop/outputs.hpp"

namespace tlw::runtime {
namespace {

constexpr std::string_view kTarget = "tlw::desktop::heartbeat";

}  // namespace

void heartbeat_cycle(AppState& s) {
  std::optional<Heartbeat> beat;
  std::optional<std::string> user;
  std::optional<std::string> session;
  // A sensor reading (a round trip to the display server): never under the
  // tracking lock.
  const std::optional<uint64_t> idle = s.platform->idle_secs_now();
  {
    auto rt = s.tracking.lock();
    if (!rt->policy.live_status_enabled) return;
    const Engine& engine = rt->engine;
    const EnginePolicy& policy = engine.policy();
    beat = heartbeat::build(engine.is_tracking(), idle, policy.idle_threshold,
                            rt->foreground, policy.capture_window_titles, policy.capture_urls,
                            rt->task_title, rt->last_score);
    user = rt->user_id;
    if (const auto* open = engine.session()) session = open->local_session_id;
  }
  // Nothing is sent while nobody is tracked.
  if (!beat || !session || !user) return;

  // Bound to the user the beat describes: while another user's sign-in is
  // being stored, it is not sent under that user's token.
  auto answer = s.api.for_user(*user).post_json("tracker/heartbeat", beat->to_json());
  if (!answer) {
    log::debug(kTarget, "[Live] event=heartbeat_failed", {{"error", answer.error().text()}});
    return;
  }
  const auto reply = answer->json();
  if (!reply || !reply->is_object()) return;
  const json::Value* capture = json::get(*reply, "capture_now");
  if (capture == nullptr || !capture->is_boolean() || !capture->get<bool>()) return;

  bool still = false;
  {
    auto rt = s.tracking.lock();
    const auto* open = rt->engine.session();
    still = rt->engine.policy().capture_screenshots && open != nullptr &&
            open->local_session_id == *session && rt->user_id == user;
  }
  if (!still) {
    log::debug(kTarget, "[Live] event=capture_skipped_stale_session");
    return;
  }
  log::info(kTarget, "[Live] event=capture_requested");
  spawn_capture(s, *user, *session, true);
}

void heartbeat_loop(AppState& s, LoopTimer& timer, std::stop_token stop) {
  for (;;) {
    timer.wait(stop, kHeartbeatPeriod, nullptr);
    if (stop.stop_requested()) return;
    try {
      heartbeat_cycle(s);
    } catch (const std::exception& e) {
      log::error(kTarget, "[App] event=loop_failed", {{"loop", "heartbeat"}, {"error", e.what()}});
    }
  }
}

}  // namespace tlw::runtime
