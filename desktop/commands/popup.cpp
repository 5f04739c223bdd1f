// The popup's notice and answer, and the reminder interval.

#include <string>

#include "desktop/commands/bodies.hpp"
#include "desktop/state.hpp"

namespace tlw::commands {

Answer popup_state(AppState& s) {
  std::optional<Notice> notice;
  {
    auto rt = s.tracking.lock();
    notice = rt->notice;
  }
  if (!notice) return json::Ordered(nullptr);
  return notice->to_json();
}

Answer popup_action(AppHandle& app, AppState& s, std::string action) {
  {
    auto rt = s.tracking.lock();
    rt->notice.reset();
  }
  app.ui().close_popup();
  // Only brings the window forward: tracking is the user's next step.
  if (action == "resume") app.ui().show_main();
  return json::Ordered(nullptr);
}

Answer set_reminder(AppState& s, std::optional<uint64_t> minutes) {
  const std::string stored = minutes ? std::to_string(*minutes) : std::string("off");
  // Stored first, so that the interval in force never differs from the
  // setting the next start reads.
  if (auto put = s.store.put(state::kReminderKey, stored); !put) return err(put.error().display());
  auto rt = s.tracking.lock();
  const UtcTime now = s.clock.wall_now();
  const auto reminder = state::reminder_from_kv(s.store);
  rt->engine.set_policy(engine_policy_for(rt->policy, reminder), now);
  return json::Ordered(nullptr);
}

}  // namespace tlw::commands
